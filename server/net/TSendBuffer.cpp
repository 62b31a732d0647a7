#include "TSendBuffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace {

// Sent bytes are cut off the front once this many have piled up and they are most of the
// buffer, so a connection that never drains fully does not grow without end.
constexpr std::size_t kCompactAfter = 64 * 1024;

}  // namespace

void TSendBuffer::Append(const std::uint8_t* bytes, std::size_t count) {
  Bytes.insert(Bytes.end(), bytes, bytes + count);
}

bool TSendBuffer::SetPresence(TSharedFrame frame) {
  const bool replaced = Presence != nullptr;
  Presence = std::move(frame);
  PresenceAt = Bytes.size();
  return replaced;
}

TSendBuffer::TWriteResult TSendBuffer::WriteTo(int socket) {
  while (!Empty()) {
    iovec parts[3];
    int count = 0;
    const std::size_t beforePresence = (Presence ? PresenceAt : Bytes.size()) - Start;
    if (beforePresence > 0)
      parts[count++] = {Bytes.data() + Start, beforePresence};
    if (Presence) {
      parts[count++] = {const_cast<std::uint8_t*>(Presence->data()), Presence->size()};
      if (PresenceAt < Bytes.size())
        parts[count++] = {Bytes.data() + PresenceAt, Bytes.size() - PresenceAt};
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = static_cast<std::size_t>(count);
    const std::size_t wanted = Unsent();
    const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return TWriteResult::Blocked;
      Clear();
      return TWriteResult::Failed;
    }
    Consume(static_cast<std::size_t>(sent));
    if (static_cast<std::size_t>(sent) < wanted)
      return TWriteResult::Blocked;  // the socket took what it had room for
  }
  return TWriteResult::Done;
}

void TSendBuffer::Consume(std::size_t count) {
  if (count == 0)
    return;
  if (Presence) {
    const std::size_t before = PresenceAt - Start;
    if (count < before) {
      Start += count;
    } else {
      count -= before;
      Start = PresenceAt;
      if (count < Presence->size()) {
        // Begun but not finished: the rest of it leaves as plain bytes, ahead of what follows,
        // and a newer notice can queue behind it.
        Bytes.insert(Bytes.begin() + static_cast<std::ptrdiff_t>(PresenceAt),
                     Presence->begin() + static_cast<std::ptrdiff_t>(count), Presence->end());
        count = 0;
      } else {
        count -= Presence->size();
      }
      Presence.reset();
      Start += count;
    }
  } else {
    Start += count;
  }
  if (Start == Bytes.size() && !Presence) {
    // Empty: most connections go quiet after a burst, and each keeping its largest buffer
    // would cost every idle connection memory.
    std::vector<std::uint8_t>().swap(Bytes);
    Start = 0;
  } else if (Start >= kCompactAfter && Start * 2 >= Bytes.size()) {
    Bytes.erase(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Start));
    if (Presence)
      PresenceAt -= Start;
    Start = 0;
  }
}

void TSendBuffer::Clear() {
  std::vector<std::uint8_t>().swap(Bytes);
  Start = 0;
  Presence.reset();
  PresenceAt = 0;
}
