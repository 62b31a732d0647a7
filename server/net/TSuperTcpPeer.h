#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "TMessageObject.h"
#include "TSuperTcpCommand.h"

class TSuperTcpServer;

// One accepted connection. Peers are held by std::shared_ptr: the PeerTable slot holds one
// reference, and any thread that found the peer keeps it alive while it sends to it. The
// socket is closed when the last reference goes, so a descriptor is never reused under a
// thread that still writes to it.
class TSuperTcpPeer {
 public:
  TSuperTcpPeer(TSuperTcpServer& server, int socket, std::string remoteIp, int remotePort);
  ~TSuperTcpPeer();
  TSuperTcpPeer(const TSuperTcpPeer&) = delete;
  TSuperTcpPeer& operator=(const TSuperTcpPeer&) = delete;

  void Enter() { Lock.lock(); }
  void Leave() { Lock.unlock(); }

  // REQUIRES: Lock held (it serialises sends). Serialises the message and writes the whole
  // frame, waiting for the socket while it is full. If no progress is made for the engine's
  // send time-out, the connection is shut down and the loop thread then takes it down.
  // Errors are swallowed.
  // holdBack lets the kernel keep the frame until PushHeldFrames or a later Send without it,
  // so frames that follow each other closely leave in one segment (see
  // TSuperTcpServer::SendRelayed, which guarantees the push).
  void Send(TMessageObject& message, bool holdBack = false);
  // REQUIRES: Lock held. As Send, but writes message's FrameBuffer as it stands, so one
  // serialised frame can go to many peers.
  void SendFrame(const TMessageObject& message, bool holdBack = false);
  // Sends whatever frames the kernel holds back for this connection now. Any thread, no lock
  // needed (the kernel orders it with every send).
  void PushHeldFrames();

  // Takes Lock; owes this connection one more presence notice and wakes the presence thread.
  void MarkPresence();
  // As MarkPresence without the wake-up, for marking many peers at once: the caller then
  // calls Server.SignalPresenceMark once.
  void OwePresence();

  // Shuts the connection down in both directions; the loop thread sees it and runs
  // DisconnectPeer. Any thread.
  void Shutdown();

  TSuperTcpServer& Server;
  // Guards Command.Buffer and PresencePending, and serialises sends. Order: after EngineLock.
  std::mutex Lock;
  std::int32_t Slot = -1;  // Written on the loop thread under EngineLock before the peer is shared.
  const int Socket;
  const std::string RemoteIp;
  const int RemotePort;
  TSuperTcpCommand Command;
  const std::string SessionId;       // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", never changes.
  std::string LoginCode;             // Written under EngineLock by the request half.
  std::int32_t PresencePending = 0;  // Guarded by Lock.
  // Set while the peer is on the engine's list of connections with frames held back.
  std::atomic<bool> FramesHeld{false};
};
