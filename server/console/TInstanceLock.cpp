/*
 * Opens or creates the lock file in the data directory and tries an exclusive lock at once,
 * without waiting. The descriptor stays open until destruction, so the lock lasts exactly as long
 * as the object.
 */
#include "TInstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FileLock.h"

TInstanceLock::TInstanceLock(const std::filesystem::path& dataDir) {
  const std::filesystem::path path = dataDir / kFileName;
  Fd = OpenRetryingSignals(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (Fd < 0)
    throw std::system_error(errno, std::generic_category(), path.string());
  // A lock held by another process is not an error: Held stays false, the descriptor stays open,
  // and the caller learns of it through Acquired.
  Held = LockExclusiveNow(Fd) == 0;
}

TInstanceLock::~TInstanceLock() {
  if (Fd >= 0)
    ::close(Fd);
}
