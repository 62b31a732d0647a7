#include "TSuperTcpPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TEngineOptions.h"
#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TPlainTransport.h"
#include "TSendBatch.h"
#include "TSenderHolds.h"
#include "TStallWatch.h"
#include "TWriteScheduler.h"

namespace {

// Inside a batch, a connection that has this much queued is written at once instead of at
// the batch's end, so one busy batch does not pile up a client's bytes in memory.
constexpr std::size_t kEarlyWriteBytes = 64 * 1024;

}  // namespace

TSuperTcpPeer::TSuperTcpPeer(const TEngineParts& engine, int socket, std::string remoteIp,
                             int remotePort, std::unique_ptr<TTransport> transport)
    : Socket(socket),
      RemoteIp(std::move(remoteIp)),
      RemotePort(remotePort),
      Options(engine.Options),
      Engine(engine),
      OwnTransport(std::move(transport)),
      Transport(OwnTransport ? *OwnTransport : TPlainTransport::Shared()) {}

TSuperTcpPeer::~TSuperTcpPeer() {
  if (Socket >= 0)
    ::close(Socket);
}

void TSuperTcpPeer::Send(TMessageObject& message) {
  message.Serialize();
  SendFrame(message.FrameData(), message.FrameSize());
}

void TSuperTcpPeer::SendInPlace(const TMessageObject& message) {
  const std::size_t size = message.WireSize();
  if (!Takes(size, message.MsgType))
    return;
  if (Output.ExtendsWell(size)) {
    message.WriteFrame(Output.Extend(size));
  } else {
    // Built aside and copied in, spanning pieces. The thread keeps no large buffer for it.
    thread_local std::vector<std::uint8_t> frame;
    frame.resize(size);
    message.WriteFrame(frame.data());
    Output.Append(frame.data(), size);
    if (frame.capacity() > TSendBuffer::kPieceSize)
      std::vector<std::uint8_t>().swap(frame);
  }
  Queued();
}

void TSuperTcpPeer::SendFrame(const std::uint8_t* frame, std::size_t size) {
  if (!Takes(size, size > 4 ? frame[4] : 0))
    return;
  Output.Append(frame, size);
  Queued();
}

bool TSuperTcpPeer::Takes(std::size_t size, std::uint8_t type) {
  if (Closed || TooSlow)
    return false;
  // A client that has left its socket full would pass the cap with this frame: it is closed
  // now, and the frame never takes memory.
  if (SocketFull && Waiting() + size > Options.MaxOutputBytes) {
    CloseAsTooSlow();
    return false;
  }
  // A client that holds us to our own receive cap would drop the connection for it.
  if (size - TMessageObject::kLengthFieldSize > static_cast<std::size_t>(Options.MaxFrameLength)) {
    TFailureLog::Process().Report(
        TFailureLog::TLevel::Warning, "frame above the frame cap not sent",
        RemoteIp + ":" + std::to_string(RemotePort) + ": " + std::to_string(size) +
            " bytes, message type " + std::to_string(type));
    return false;
  }
  if (Waiting() + size > Options.OutputSoftLimit)
    TSenderHolds::NoteFull(*this);
  return true;
}

void TSuperTcpPeer::HoldSender(const std::shared_ptr<TSuperTcpPeer>& sender) {
  TMutexLock lock(Lock);
  // Below half the limit no write would let it go again.
  if (Closed || TooSlow || Waiting() <= Options.OutputSoftLimit / 2)
    return;
  try {
    if (!HeldSenders) {
      HeldSenders = std::make_unique<std::vector<std::weak_ptr<TSuperTcpPeer>>>();
    } else {
      for (const auto& held : *HeldSenders) {
        if (held.lock() == sender)
          return;
      }
    }
    HeldSenders->push_back(sender);
  } catch (...) {
    return;  // out of memory: not held; MaxOutputBytes still bounds the output
  }
  sender->HeldBy.fetch_add(1);
}

void TSuperTcpPeer::ReleaseSenders(bool all) {
  if (HeldSenders && !HeldSenders->empty() && (all || Waiting() <= Options.OutputSoftLimit / 2)) {
    Engine.Holds.Release(*HeldSenders);
    HeldSenders.reset();
  }
}

void TSuperTcpPeer::SendPresence(TSendBuffer::TSharedFrame frame) {
  if (Closed || TooSlow)
    return;
  Output.SetPresence(std::move(frame));
  WriteOutput();
}

void TSuperTcpPeer::Queued() {
  if (TSendBatch::Current() != nullptr && Output.Unsent() < kEarlyWriteBytes) {
    if (WriteDeferred)
      return;
    try {
      Engine.Writes.DeferWrite(shared_from_this());
      WriteDeferred = true;
      return;
    } catch (...) {
      // Not listed, so no flush would come for it: write it now.
    }
  }
  WriteOutput();
}

void TSuperTcpPeer::WriteOutput() {
  // A socket found full stays full until the loop thread is told it has room; trying it for
  // every frame queued meanwhile would cost a system call each.
  if (!SocketFull) {
    WaitingForRoom.store(true);
    const TSendBuffer::TWriteResult result = Transport.Write(Socket, Output);
    if (result != TSendBuffer::TWriteResult::Blocked) {
      // Done, or the connection broke (the loop thread sees that and takes it down; a TLS
      // session that failed on a sound socket is shut down so that it does).
      WaitingForRoom.store(false);
      ReleaseSenders(result == TSendBuffer::TWriteResult::Failed);
      if (result == TSendBuffer::TWriteResult::Failed && Transport.ShutDownWhenWriteFails())
        Shutdown();
      return;
    }
    SocketFull = true;
    ReleaseSenders(false);
    // A handshake that waits for the client is the handshake time-out's to end.
    if (Transport.Established()) {
      try {
        Engine.Stalls.Watch(shared_from_this());
      } catch (...) {
        // Not shared any more (the engine's end): nobody is left to watch it for.
      }
    }
  }
  if (Waiting() > Options.MaxOutputBytes)
    CloseAsTooSlow();
}

void TSuperTcpPeer::CloseAsTooSlow() {
  DropAndReset();
  Shutdown();
}

void TSuperTcpPeer::DropAndReset() {
  TooSlow = true;
  Dropped = true;
  WaitingForRoom.store(false);
  Output.Clear();
  Transport.DropHeld();
  ReleaseSenders(true);
  // Reset rather than a graceful close when the socket goes: the client reads nothing, so the
  // kernel would otherwise keep retrying to deliver what it still holds for it.
  const linger reset{1, 0};
  ::setsockopt(Socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool TSuperTcpPeer::MarkStalled() {
  TMutexLock lock(Lock);
  if (Closed || TooSlow)
    return false;
  StalledWaiting = std::max<std::size_t>(Waiting(), 1);
  DropAndReset();
  return true;
}

void TSuperTcpPeer::FlushOutput(bool roomReported) {
  TMutexLock lock(Lock);
  WriteDeferred = false;
  if (roomReported)
    SocketFull = false;
  if (Waiting() != 0)
    WriteOutput();
}

std::size_t TSuperTcpPeer::Waiting() const {
  return Output.Unsent() + Transport.HeldBytes();
}

std::size_t TSuperTcpPeer::UnsentBytes() {
  TMutexLock lock(Lock);
  return Waiting();
}

ssize_t TSuperTcpPeer::ReadSome(std::uint8_t* buffer, std::size_t size) {
  if (!Transport.Stateful())
    return Transport.Read(Socket, buffer, size);
  TMutexLock lock(Lock);
  const ssize_t count = Transport.Read(Socket, buffer, size);
  const int readError = errno;
  // What the read made the transport say (a handshake step), and a write that waited for the
  // read, go out now; a full socket leaves them to the room it reports later.
  if (!Closed && !TooSlow && Waiting() != 0 && Transport.HasWritesAfterRead()) {
    if (Transport.WritesAfterRead())
      SocketFull = false;
    WriteOutput();
  }
  errno = readError;
  return count;
}

TTransport::THandshake TSuperTcpPeer::StepHandshake() {
  TMutexLock lock(Lock);
  if (Closed || TooSlow)
    return TTransport::THandshake::Failed;
  const TTransport::THandshake step = Transport.Handshake();
  if (step == TTransport::THandshake::Done) {
    // Frames sent before the handshake finished waited for it, not for room in the socket.
    SocketFull = false;
    if (Waiting() != 0)
      WriteOutput();
  } else if (step == TTransport::THandshake::Waiting && Transport.HeldBytes() != 0) {
    // The socket did not take the whole answer: the rest leaves when it reports room.
    SocketFull = true;
    WaitingForRoom.store(true);
  }
  return step;
}

bool TSuperTcpPeer::HasUnsentPresence() {
  TMutexLock lock(Lock);
  return Output.HasPresence();
}

void TSuperTcpPeer::CloseOutput() {
  Closed = true;
  Dropped = Dropped || Waiting() != 0;
  WaitingForRoom.store(false);
  Output.Clear();
  Transport.DropHeld();
  ReleaseSenders(true);
}

TSuperTcpPeer::TReceived TSuperTcpPeer::Receive(const std::uint8_t* bytes, std::size_t count,
                                                const TCutHere* cutHere) {
  TMutexLock lock(Lock);
  const std::int32_t maxFrameLength =
      AwaitingLogin.load() ? std::min(Options.MaxFrameLength, Options.MaxFrameLengthBeforeLogin)
                           : Options.MaxFrameLength;
  const auto appended = Command.Append(bytes, count, maxFrameLength);
  TReceived result;
  result.Ok = appended.Ok;
  result.Unfinished = Command.UnfinishedSize();
  std::uint32_t uncutFrames = appended.CompletedFrames;
  std::size_t uncutBytes = appended.CompletedBytes;
  // Nothing pending means every earlier frame has been handled, so the buffer holds no other
  // complete frame and no task thread will cut one: these are cut here, in the same hold of
  // the Lock as their arrival.
  if (cutHere != nullptr && appended.Ok && uncutFrames != 0 && PendingFrames == 0) {
    const std::size_t before = cutHere->Sizes.size();
    try {
      bool more = false;
      Command.ExtractMessages({Id(), LoginCode}, cutHere->Pool, cutHere->Messages, uncutFrames,
                              more, &cutHere->Sizes);
    } catch (...) {
      // Out of memory: what was not cut goes to the task thread as usual.
    }
    for (std::size_t i = before; i < cutHere->Sizes.size(); ++i) {
      --uncutFrames;
      uncutBytes -= cutHere->Sizes[i];
    }
  }
  result.NewFrames = uncutFrames != 0;
  PendingFrames += uncutFrames;
  PendingBytes += uncutBytes;
  if (PendingFrames >= Options.MaxPendingFrames || PendingBytes >= Options.MaxPendingBytes)
    ReadPaused = true;
  result.Paused = ReadPaused;
  // Room for whole frames, by bytes and by count at this connection's average frame size.
  if (appended.CompletedFrames != 0) {
    const std::size_t latest = appended.CompletedBytes / appended.CompletedFrames;
    AverageFrame = static_cast<std::uint32_t>(
        AverageFrame == 0 ? latest : (std::size_t{AverageFrame} * 7 + latest) / 8);
  }
  std::size_t room =
      PendingBytes < Options.MaxPendingBytes ? Options.MaxPendingBytes - PendingBytes : 0;
  if (AverageFrame != 0 && PendingFrames < Options.MaxPendingFrames) {
    room = std::min<std::size_t>(
        room, std::size_t{Options.MaxPendingFrames - PendingFrames} * AverageFrame);
  }
  result.Room = room;
  return result;
}

bool TSuperTcpPeer::HoldInput(std::uint32_t frames, std::size_t bytes) {
  TMutexLock lock(Lock);
  PendingFrames += frames;
  PendingBytes += bytes;
  if (PendingFrames >= Options.MaxPendingFrames || PendingBytes >= Options.MaxPendingBytes)
    ReadPaused = true;
  return ReadPaused;
}

TSuperTcpPeer::TPendingInput TSuperTcpPeer::PendingInput() {
  TMutexLock lock(Lock);
  return {PendingFrames, PendingBytes, ReadPaused};
}

bool TSuperTcpPeer::ReturnInput(std::uint32_t frames, std::size_t bytes) {
  TMutexLock lock(Lock);
  PendingFrames -= std::min(frames, PendingFrames);
  PendingBytes -= std::min(bytes, PendingBytes);
  // Resuming at half the limits, not just below them, gives the handlers a run of frames per
  // pause instead of a pause per frame.
  if (!ReadPaused || PendingFrames > Options.MaxPendingFrames / 2 ||
      PendingBytes > Options.MaxPendingBytes / 2) {
    return false;
  }
  ReadPaused = false;
  return true;
}

std::size_t TSuperTcpPeer::CutMessages(TMessagePool& pool,
                                       std::vector<std::unique_ptr<TMessageObject>>& out,
                                       std::size_t maxFrames, bool& more) {
  TMutexLock lock(Lock);
  return Command.ExtractMessages({Id(), LoginCode}, pool, out, maxFrames, more);
}

std::size_t TSuperTcpPeer::UncutBytes() {
  TMutexLock lock(Lock);
  return Command.BufferedSize();
}

std::string TSuperTcpPeer::CurrentLoginCode() {
  TMutexLock lock(Lock);
  return LoginCode;
}

bool TSuperTcpPeer::OutputWasDropped() {
  TMutexLock lock(Lock);
  return Dropped;
}

void TSuperTcpPeer::Shutdown() {
  ::shutdown(Socket, SHUT_RDWR);
}
