#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TMessageObject.h"
#include "TSendBuffer.h"
#include "TSuperTcpCommand.h"

class TSuperTcpServer;
class TTlsSession;

// One accepted connection. Peers are held by std::shared_ptr: the PeerTable slot holds one
// reference, and any thread that found the peer keeps it alive while it sends to it. The
// socket is closed when the last reference goes, so a descriptor is never reused under a
// thread that still writes to it.
//
// Sending never waits for the client: frames are queued in Output and written with
// non-blocking calls; what the socket does not take is written by the loop thread once the
// client reads. A client that lets more than the engine's MaxOutputBytes pile up is closed as
// too slow. Receiving is paced the same way from the other side: once the frames received and
// not yet handled pass the engine's limits, the loop thread stops reading the connection
// until the handlers have caught up (ReturnInput).
class TSuperTcpPeer : public std::enable_shared_from_this<TSuperTcpPeer> {
 public:
  // What one Receive found.
  struct TReceived {
    bool Ok = true;              // false: a bad FrameLength; the connection must end
    bool NewFrames = false;      // complete frames wait to be cut
    bool Paused = false;         // enough waits unhandled: stop reading until ReturnInput says
    std::size_t Unfinished = 0;  // bytes of the frame still arriving
    std::size_t Room = 0;        // bytes of whole frames that may come before reading pauses
  };

  // Frames received and not handled yet.
  struct TPendingInput {
    std::uint32_t Frames = 0;
    std::size_t Bytes = 0;
    bool ReadPaused = false;
  };

  // The loop thread's own view of the connection.
  struct TLoopState {
    bool ReadReady = false;   // on the loop's list of connections that may have bytes to read
    bool ReadPaused = false;  // not read until the message threads ask for it again
    bool Gone = false;        // DisconnectPeer ran
    bool EndSeen = false;     // the client's end (or a reset) was reported: read until found
    std::uint32_t UnfinishedCounted = 0;  // its share of the engine's total of unfinished frames
    std::uint32_t ReadSize = 0;           // the most the next read may take (0: none read yet)
    std::uint64_t Serial = 0;  // tells this connection from a later one on its descriptor
  };

  // tls: the connection came to the TLS listener; its bytes pass through this session.
  TSuperTcpPeer(TSuperTcpServer& server, int socket, std::string remoteIp, int remotePort,
                std::unique_ptr<TTlsSession> tls);
  TSuperTcpPeer(TSuperTcpServer& server, int socket, std::string remoteIp, int remotePort);
  ~TSuperTcpPeer();
  TSuperTcpPeer(const TSuperTcpPeer&) = delete;
  TSuperTcpPeer& operator=(const TSuperTcpPeer&) = delete;

  void Enter() { Lock.lock(); }
  void Leave() { Lock.unlock(); }

  // REQUIRES: Lock held (it orders the frames of every sender). Serialises the message and
  // queues its frame behind everything queued for this connection; never waits. Inside a
  // TSendBatch of the calling thread the write is left to the engine's next FlushDeferred
  // (at once, though, once much is queued); otherwise it is written at once. Frames for a
  // closed connection are dropped, and so (with a line in the failure log) is a frame larger
  // than the engine's MaxFrameLength.
  void Send(TMessageObject& message);
  // REQUIRES: Lock held. As Send, for a frame serialised already.
  void SendFrame(const std::uint8_t* frame, std::size_t size);
  // REQUIRES: Lock held. Queues the shared presence notice, written at once; a notice still
  // waiting to leave is replaced by it, so a connection never holds more than one unsent.
  void SendPresence(TSendBuffer::TSharedFrame frame);
  // Takes Lock. Writes what waits in Output: a deferred write, or (roomReported) the loop
  // thread once the socket reported room again after a write found it full.
  void FlushOutput(bool roomReported = false);
  // Takes Lock. Bytes queued and not yet taken by the socket.
  std::size_t UnsentBytes();
  // Takes Lock. Whether a presence notice waits that has not begun to leave.
  bool HasUnsentPresence();

  // Loop thread. Reads from the connection as recv(2) does, through TLS when it has it
  // (taking Lock then, and writing what the session has to answer).
  ssize_t ReadSome(std::uint8_t* buffer, std::size_t size);
  // Whether a read shorter than asked leaves the socket drained. Not through TLS, which
  // returns one record at a time.
  bool ShortReadDrains() const { return Tls == nullptr; }
  // Whether the TLS handshake has finished; true for a plain connection. Any thread.
  bool Established() const;

  // Loop thread. Appends received bytes and counts the frames they complete against the
  // read limits.
  TReceived Receive(const std::uint8_t* bytes, std::size_t count);
  // Message threads, no lock held: frames of this connection were handled. True when reading
  // had paused and may resume now (the caller tells the loop thread).
  bool ReturnInput(std::uint32_t frames, std::size_t bytes);
  // Takes Lock.
  TPendingInput PendingInput();

  // REQUIRES: Lock held. DisconnectPeer: frames queued from now on are dropped, and those
  // waiting are dropped with their memory.
  void CloseOutput();
  // REQUIRES: Lock held. Whether bytes queued for the connection were dropped unsent when it
  // closed (or was closed as too slow, which also discards what the kernel still held).
  bool DroppedOutput() const { return Dropped; }
  // REQUIRES: Lock held. Whether the connection passed the output cap.
  bool ClosedAsTooSlow() const { return TooSlow; }

  // Shuts the connection down in both directions; the loop thread sees it and runs
  // DisconnectPeer. Any thread.
  void Shutdown();

  TSuperTcpServer& Server;
  // Guards Command.Buffer, Output and the input counts, and orders sends. After EngineLock.
  std::mutex Lock;
  std::int32_t Slot = -1;  // Written on the loop thread under EngineLock before the peer is shared.
  const int Socket;
  const std::string RemoteIp;
  const int RemotePort;
  TSuperTcpCommand Command;
  const std::string SessionId;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", never changes.
  // Written under EngineLock and Lock by the request half, so either lock is enough to read
  // it (the cutter reads it under Lock into each message's SenderCode).
  std::string LoginCode;

  // Set (under Lock) before every write attempt and cleared when Output is empty after it,
  // so the loop thread, reading it without the Lock when the socket has room again, never
  // misses bytes left by a write that found the socket full.
  std::atomic<bool> WaitingForRoom{false};
  // Set by the loop thread when it queued the slot for its task thread, cleared by the task
  // thread before it cuts: a connection is queued once however many reads come meanwhile.
  std::atomic<bool> CutQueued{false};
  // Set at accept while the connection counts among its address's connections that have not
  // logged in; cleared once, by whoever takes it off that count first (a login or the end).
  std::atomic<bool> AwaitingLogin{false};
  TLoopState Loop;  // Loop thread only.

 private:
  // REQUIRES: Lock held. Lists the connection with the calling thread's batch or writes now.
  void Queued();
  // REQUIRES: Lock held. Writes Output; closes the connection as too slow past the cap.
  void WriteOutput();
  // REQUIRES: Lock held.
  void CloseAsTooSlow();

  // REQUIRES: Lock held. Bytes queued or sealed, not yet taken by the socket.
  std::size_t Waiting() const;

  TSendBuffer Output;  // Guarded by Lock.
  // Null for a plain connection; the session itself is guarded by Lock.
  const std::unique_ptr<TTlsSession> Tls;
  bool WriteDeferred = false;       // Guarded by Lock: listed for the engine's FlushDeferred.
  bool SocketFull = false;          // Guarded by Lock: the last write found no room.
  std::uint32_t PendingFrames = 0;  // Guarded by Lock: complete frames not handled yet.
  std::size_t PendingBytes = 0;     // Guarded by Lock: their bytes.
  bool ReadPaused = false;          // Guarded by Lock.
  // Guarded by Lock: the size of this connection's recent frames, on average.
  std::uint32_t AverageFrame = 0;
  // Guarded by Lock. Set when the connection passed the output cap; nothing is queued for it
  // any more.
  bool TooSlow = false;
  bool Closed = false;   // Guarded by Lock. Set by CloseOutput.
  bool Dropped = false;  // Guarded by Lock.
};
