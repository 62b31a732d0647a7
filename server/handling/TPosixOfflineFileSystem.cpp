#include "TPosixOfflineFileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "TPosixOfflineFile.h"

std::unique_ptr<TOfflineFile> TPosixOfflineFileSystem::OpenExclusive(
    const std::filesystem::path& path, std::error_code& error, bool create) {
  error.clear();
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  // Wrapped first so that the descriptor is closed on every path below.
  auto file = std::make_unique<TPosixOfflineFile>(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK and EAGAIN are the same value on Linux.
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  return file;
}
