#include "TPosixOfflineFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "FileLock.h"
#include "TPosixOfflineFile.h"

std::unique_ptr<TOfflineFile> TPosixOfflineFileSystem::OpenExclusive(
    const std::filesystem::path& path, std::error_code& error, bool create) {
  error.clear();
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = OpenRetryingSignals(path, flags, 0644);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  // Wrapped first so that the descriptor is closed on every path below.
  auto file = std::make_unique<TPosixOfflineFile>(fd);
  if (const int lockError = LockExclusiveNow(fd); lockError != 0) {
    // EWOULDBLOCK and EAGAIN are the same value on Linux.
    error.assign(lockError, std::generic_category());
    return nullptr;
  }
  return file;
}
