/*
 * Wraps open and flock so that a call interrupted by a signal (EINTR) is simply made again, and
 * only a real failure is returned.
 */
#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

int OpenRetryingSignals(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int LockExclusiveNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // errno is read at once, before any other call can change it.
  return rc == 0 ? 0 : errno;
}
