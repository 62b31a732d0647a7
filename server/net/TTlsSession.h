#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TSendBuffer.h"
#include "TTransport.h"

struct ssl_st;
struct bio_st;
struct bio_method_st;
class TTlsContext;

// The TLS end of one accepted connection, driven without ever blocking: records are read
// straight from the socket, and what the session writes (handshake, alerts, encrypted output)
// is collected in Sealed and sent with non-blocking calls, so no call ever waits for the
// socket to take bytes, and a read that needs to answer (a handshake step) never fails for
// want of room. Output is only encrypted once the previous records have left, so at most a
// few records wait here beside the plain bytes in the connection's TSendBuffer.
//
// Not thread safe: the owning peer's Lock serialises every call (the loop thread reads,
// message threads and the loop thread write). Established may be read anywhere.
class TTlsSession final : public TTransport {
 public:
  // Throws std::bad_alloc when OpenSSL cannot make the session.
  TTlsSession(const TTlsContext& context, int socket);
  ~TTlsSession() override;
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  // As recv(2): bytes of plain text, 0 at the client's end, or -1 with errno EAGAIN when the
  // socket has no more for now (or the handshake has not finished: it is Handshake's),
  // ECONNRESET when the connection failed (a bad handshake, a forged record) or the socket's
  // own error. The socket is the session's own.
  ssize_t Read(int socket, std::uint8_t* buffer, std::size_t size) override;
  // Encrypts what output holds and writes it, as far as the socket takes it. Blocked also when
  // the handshake has yet to finish (WritesAfterRead: it must finish first).
  TSendBuffer::TWriteResult Write(int socket, TSendBuffer& output) override;
  bool AwaitsHandshake() const override { return !HandshakeDone.load() && !Failed.load(); }
  THandshake Handshake() override;
  // Sends what waits sealed; Done when nothing is left.
  TSendBuffer::TWriteResult SendSealed();

  bool Stateful() const override { return true; }
  // One record at a time.
  bool ShortReadDrains() const override { return false; }
  // The handshake has finished.
  bool Established() const override { return HandshakeDone.load(); }
  // Encrypted bytes not yet taken by the socket.
  std::size_t HeldBytes() const override { return Sealed.size() - SealedSent; }
  // Drops what waits sealed and gives the memory back.
  void DropHeld() override {
    std::vector<std::uint8_t>().swap(Sealed);
    SealedSent = 0;
  }
  bool HasWritesAfterRead() const override { return HeldBytes() != 0 || WriteWantsRead; }
  // A write stopped because the session must read first; the next read that makes progress
  // should be followed by a write.
  bool WritesAfterRead() const override { return WriteWantsRead; }
  bool ShutDownWhenWriteFails() const override { return true; }
  TServerMetrics::TTransport Kind() const override { return TServerMetrics::TTransport::Tls; }

 private:
  // The output BIO: whatever the session writes is appended to Sealed.
  static const bio_method_st* SealedMethod();
  static int WriteSealed(bio_st* bio, const char* bytes, std::size_t count, std::size_t* written);
  static long ControlSealed(bio_st* bio, int command, long number, void* pointer);
  // Maps the result of an SSL call that failed to errno and the flags; -1.
  ssize_t Fail(int result);

  ssl_st* Ssl = nullptr;
  const int Socket;
  std::vector<std::uint8_t> Sealed;
  std::size_t SealedSent = 0;
  bool WriteWantsRead = false;
  // Set once the connection cannot be used; read anywhere.
  std::atomic<bool> Failed{false};
  // Set by the calls above once the handshake has finished; read anywhere.
  std::atomic<bool> HandshakeDone{false};
};
