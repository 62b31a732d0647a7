#include "TPosixOfflineFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Repeats a pread/pwrite-shaped call (given the bytes moved so far) until count bytes are
// moved, it moves none (end of file, or a write that cannot progress) or it fails with
// anything but EINTR. One call may move fewer bytes than asked without anything being wrong.
// Returns the bytes moved, or -1 on failure.
template <class TCall>
std::int64_t Transfer(std::size_t count, TCall call) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = call(done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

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
  return Transfer(count, [&](std::size_t done) {
    return ::pread(Fd, out + done, count - done, offset + static_cast<off_t>(done));
  });
}

bool TPosixOfflineFile::WriteAt(std::int64_t offset, const void* data, std::size_t count) {
  const auto* in = static_cast<const char*>(data);
  return Transfer(count, [&](std::size_t done) {
           return ::pwrite(Fd, in + done, count - done, offset + static_cast<off_t>(done));
         }) == static_cast<std::int64_t>(count);
}

bool TPosixOfflineFile::Truncate(std::int64_t size) {
  while (::ftruncate(Fd, size) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}
