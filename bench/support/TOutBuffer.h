#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes waiting for a non-blocking socket. Used by one thread at a time.
class TOutBuffer {
 public:
  // Capacity an emptied buffer keeps; a larger one is released so that an idle connection
  // does not hold on to the largest message it ever sent.
  static constexpr std::size_t kKeptCapacity = 1024;

  void Append(std::string_view bytes) { Bytes_.append(bytes); }
  void Append(const void* bytes, std::size_t count) {
    Bytes_.append(static_cast<const char*>(bytes), count);
  }
  bool Empty() const { return Start_ == Bytes_.size(); }
  std::size_t Size() const { return Bytes_.size() - Start_; }
  // Sends bytes behind whatever is pending; while nothing is pending they go straight to the
  // socket and only what it does not take now is copied. True when nothing is left.
  bool Write(int fd, const void* bytes, std::size_t count);
  // Writes what the socket takes now; true when nothing is left. A socket error leaves the
  // bytes in place: the caller learns of it from its next read.
  bool Drain(int fd);
  // As Drain, through send(bytes, count), which returns how many it took (0: none now).
  template <typename TSend>
  bool DrainWith(TSend send) {
    while (Start_ < Bytes_.size()) {
      const std::size_t taken = send(Bytes_.data() + Start_, Bytes_.size() - Start_);
      if (taken == 0)
        break;
      Start_ += taken;
    }
    return Settle();
  }

 private:
  // After a drain: gives back the memory of what left; true when nothing is left.
  bool Settle();

  std::string Bytes_;
  std::size_t Start_ = 0;
};
