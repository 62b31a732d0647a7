#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "TSendBuffer.h"
#include "TServerMetrics.h"

// How one connection's bytes cross its socket: as they are (TPlainTransport), or through a
// session that turns them into records of its own (TTlsSession). A new kind of connection is
// one new implementation and the listener that makes it; the peer and the loop never ask
// which kind they have.
//
// Not thread safe unless Stateful() is false: the owning peer serialises every call of a
// stateful transport under its Lock. Established may be read anywhere.
class TTransport {
 public:
  // How far a handshake step got.
  enum class THandshake {
    Done,     // established: frames may flow
    Waiting,  // the client must send more first
    Failed,   // the connection cannot be used
  };

  virtual ~TTransport() = default;

  // As recv(2) on socket: bytes of plain text, 0 at the client's end, or -1 with errno set
  // (EAGAIN when there is no more for now).
  virtual ssize_t Read(int socket, std::uint8_t* buffer, std::size_t size) = 0;
  // Writes what output holds, as far as the socket takes it.
  virtual TSendBuffer::TWriteResult Write(int socket, TSendBuffer& output) = 0;

  // Reads change the transport's own state, so the peer takes its Lock around them, and a
  // read may leave something to write at once (HasWritesAfterRead).
  virtual bool Stateful() const = 0;
  // Whether a read shorter than asked leaves the socket drained (not when the transport
  // returns one record at a time).
  virtual bool ShortReadDrains() const = 0;
  // Whether the connection may carry frames yet (a handshake has finished).
  virtual bool Established() const = 0;
  // Whether a handshake must still run (it has neither finished nor failed); Read and Write
  // do not run it. Any thread.
  virtual bool AwaitsHandshake() const = 0;
  // Runs the handshake as far as what the client has sent allows, and sends what it answers
  // (what the socket does not take stays held). Costly (the key exchange): the engine runs it
  // on its handshake threads, never on the loop thread.
  virtual THandshake Handshake() = 0;
  // Bytes the transport holds for the socket beside the peer's output.
  virtual std::size_t HeldBytes() const = 0;
  // Drops what HeldBytes counts (the connection is being closed).
  virtual void DropHeld() = 0;
  // After a read: the transport has something of its own to send, or a write waited for the
  // read (WritesAfterRead).
  virtual bool HasWritesAfterRead() const = 0;
  // A write stopped because the transport had to read first; the socket's room is no reason
  // to wait.
  virtual bool WritesAfterRead() const = 0;
  // A write that failed on a sound socket (the transport's own failure): the connection must
  // be shut down so that the loop sees its end.
  virtual bool ShutDownWhenWriteFails() const = 0;
  // What the metrics call connections of this kind.
  virtual TServerMetrics::TTransport Kind() const = 0;
};
