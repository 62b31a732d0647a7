#pragma once

#include "TOfflineFileSystem.h"

// Real files: open(2) (with O_CREAT when asked to create), then flock(LOCK_EX | LOCK_NB) on the
// descriptor. flock belongs to the open file description, so a second open of the same file is
// refused even from this process. Symbolic links are not followed: a link planted in the store
// folder cannot redirect writes elsewhere. Thread safe (keeps no state).
class TPosixOfflineFileSystem : public TOfflineFileSystem {
 public:
  std::unique_ptr<TOfflineFile> OpenExclusive(const std::filesystem::path& path,
                                              std::error_code& error, bool create = true) override;
};
