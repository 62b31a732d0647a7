#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <system_error>

// Caps the size any file of this process may grow to, as a full disk would: write(2) stops
// at the cap and then fails with EFBIG (SIGXFSZ is ignored meanwhile). Restores both on
// destruction. Affects the whole process, so only for tests that run alone in theirs.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(std::size_t maxBytes) {
    if (::getrlimit(RLIMIT_FSIZE, &Saved) != 0) {
      throw std::system_error(errno, std::generic_category(), "getrlimit");
    }
    OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = Saved;
    limit.rlim_cur = maxBytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::signal(SIGXFSZ, OldHandler);
      throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &Saved);
    std::signal(SIGXFSZ, OldHandler);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit Saved{};
  void (*OldHandler)(int) = SIG_DFL;
};
