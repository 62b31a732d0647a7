#include "TPosixOfflineFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

TPosixOfflineFile::TPosixOfflineFile(int fd) : Fd(fd) {}

TPosixOfflineFile::~TPosixOfflineFile() {
  ::close(Fd);
}

std::int64_t TPosixOfflineFile::Size() {
  struct stat info {};
  if (::fstat(Fd, &info) != 0)
    return -1;
  return info.st_size;
}

std::int64_t TPosixOfflineFile::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // pread may return less than asked before the end of the file (signals, large counts).
  while (done < count) {
    const ssize_t n = ::pread(Fd, out + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool TPosixOfflineFile::WriteAt(std::int64_t offset, const void* data, std::size_t count) {
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(Fd, in + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      return false;  // no progress: treat as full rather than spin
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool TPosixOfflineFile::Truncate(std::int64_t size) {
  while (::ftruncate(Fd, size) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}
