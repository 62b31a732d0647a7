/*
 * Keeps the bytes a non-blocking socket has not yet taken in one string with a read offset Start_.
 * Write tries the socket first and copies only the remainder; Drain sends from Start_; both end in
 * Settle, which frees or compacts the string. MSG_NOSIGNAL makes a closed peer produce an error
 * instead of SIGPIPE.
 */
#include "TOutBuffer.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// Sent bytes are cut off the front once this many have piled up.
constexpr std::size_t kCompactAfter = 256 * 1024;

}  // namespace

bool TOutBuffer::Write(int fd, const void* bytes, std::size_t count) {
  if (!Empty()) {
    Append(bytes, count);
    return Drain(fd);
  }
  const auto* next = static_cast<const char*>(bytes);
  while (count > 0) {
    // EINTR retries; 0, EAGAIN or any other error stops the loop, and the rest is appended.
    const ssize_t sent = send(fd, next, count, MSG_NOSIGNAL);
    if (sent > 0) {
      next += sent;
      count -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  Append(next, count);
  return count == 0;
}

bool TOutBuffer::Drain(int fd) {
  while (Start_ < Bytes_.size()) {
    const ssize_t count = send(fd, Bytes_.data() + Start_, Bytes_.size() - Start_, MSG_NOSIGNAL);
    if (count > 0) {
      Start_ += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EAGAIN: wait for EPOLLOUT
    }
  }
  return Settle();
}

bool TOutBuffer::Settle() {
  if (Start_ == Bytes_.size()) {
    if (Bytes_.capacity() > kKeptCapacity) {
      std::string().swap(Bytes_);
    } else {
      Bytes_.clear();
    }
    Start_ = 0;
    return true;
  }
  // Compaction waits until more than 256 KiB has been sent, so erase moves the remainder only
  // rarely rather than after every partial send.
  if (Start_ > kCompactAfter) {
    Bytes_.erase(0, Start_);
    Start_ = 0;
  }
  return false;
}
