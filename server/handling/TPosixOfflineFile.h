#pragma once

#include "TOfflineFile.h"

// An offline file over a POSIX descriptor that already carries an exclusive flock. Closing
// the descriptor in the destructor releases the lock.
class TPosixOfflineFile : public TOfflineFile {
 public:
  // Takes ownership of fd.
  explicit TPosixOfflineFile(int fd);
  ~TPosixOfflineFile() override;
  TPosixOfflineFile(const TPosixOfflineFile&) = delete;
  TPosixOfflineFile& operator=(const TPosixOfflineFile&) = delete;

  std::int64_t Size() override;
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
  bool WriteAt(std::int64_t offset, const void* data, std::size_t count) override;
  bool Truncate(std::int64_t size) override;

 private:
  int Fd;
};
