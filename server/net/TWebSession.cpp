#include "TWebSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TPlainTransport.h"

namespace {

// Bytes read from the socket per try, and tries per Read that make no frame before the
// caller gets its turn back (EINTR): pings or a message's fragments cannot hold the loop.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kTriesPerRead = 8;
// JSON made ahead of the socket, so a large backlog leaves in large writes while little waits
// converted.
constexpr std::size_t kConvertAhead = 64 * 1024;
// Buffers larger than this are given back once drained, so idle connections hold little.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

TWebSession::TWebSession(const TWebConnection::TSettings& settings,
                         std::unique_ptr<TTransport> inner)
    : OwnInner(std::move(inner)),
      Inner(OwnInner ? *OwnInner : TPlainTransport::Shared()),
      Connection(settings) {}

ssize_t TWebSession::Hand(std::uint8_t* buffer, std::size_t size) {
  const std::size_t count = std::min(size, ToEngine.size() - ToEngineTaken);
  std::memcpy(buffer, ToEngine.data() + ToEngineTaken, count);
  ToEngineTaken += count;
  if (ToEngineTaken == ToEngine.size()) {
    ToEngineTaken = 0;
    if (ToEngine.capacity() > kKeptCapacity)
      std::string().swap(ToEngine);
    else
      ToEngine.clear();
  }
  return static_cast<ssize_t>(count);
}

ssize_t TWebSession::Read(int socket, std::uint8_t* buffer, std::size_t size) {
  if (ToEngineTaken < ToEngine.size())
    return Hand(buffer, size);
  std::uint8_t raw[kReadChunk];
  for (int i = 0; i < kTriesPerRead; ++i) {
    const ssize_t count = Inner.Read(socket, raw, sizeof raw);
    if (count < 0 && errno == EAGAIN && SendingEnded) {
      // The last answer has left and what came after it is drained: the connection may
      // close now without a reset cutting that answer off.
      return 0;
    }
    if (count <= 0)
      return count;
    if (Connection.Finished())
      continue;  // after the last answer: read until the client's end, and drop
    std::string toClient;
    Connection.FromClient(
        std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(count)),
        ToClient.Unsent(), ToEngine, toClient);
    if (!toClient.empty())
      ToClient.Append(reinterpret_cast<const std::uint8_t*>(toClient.data()), toClient.size());
    if (Connection.Open())
      Upgraded.store(true);
    if (!ToEngine.empty())
      return Hand(buffer, size);
  }
  errno = EINTR;
  return -1;
}

TSendBuffer::TWriteResult TWebSession::Write(int socket, TSendBuffer& output) {
  for (;;) {
    const TSendBuffer::TWriteResult sent = Inner.Write(socket, ToClient);
    if (sent != TSendBuffer::TWriteResult::Done) {
      if (sent == TSendBuffer::TWriteResult::Failed)
        output.Clear();
      return sent;
    }
    if (Connection.Finished()) {
      // The last answer has left: the client sees the end, answers with its own, and the
      // loop closes the connection then.
      output.Clear();
      if (!SendingEnded) {
        SendingEnded = true;
        ::shutdown(socket, SHUT_WR);
      }
      return TSendBuffer::TWriteResult::Done;
    }
    if (output.Empty())
      return TSendBuffer::TWriteResult::Done;
    if (!Connection.Open()) {
      // Nothing is sent before the upgrade; the read that answers it writes this.
      WriteWantsRead = true;
      return TSendBuffer::TWriteResult::Blocked;
    }
    WriteWantsRead = false;
    std::string toClient;
    while (!output.Empty() && toClient.size() < kConvertAhead) {
      const auto [bytes, count] = output.Front();
      Connection.FromEngine(std::string_view(reinterpret_cast<const char*>(bytes), count),
                            toClient);
      output.Consume(count);
    }
    if (!toClient.empty())
      ToClient.Append(reinterpret_cast<const std::uint8_t*>(toClient.data()), toClient.size());
  }
}

void TWebSession::DropHeld() {
  ToClient.Clear();
  Inner.DropHeld();
  Connection.DropHeld();
}
