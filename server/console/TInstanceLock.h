#pragma once

#include <filesystem>

// One server per data directory: an exclusive flock on a lock file there, held for the life
// of the object (and so of the process).
class TInstanceLock {
 public:
  // Throws std::system_error when the lock file cannot be opened.
  explicit TInstanceLock(const std::filesystem::path& dataDir);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // False when another process holds the lock.
  bool Acquired() const { return Held; }

  static constexpr const char* kFileName = "qelTikoServer.lock";

 private:
  int Fd = -1;
  bool Held = false;
};
