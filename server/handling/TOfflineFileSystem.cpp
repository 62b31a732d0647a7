#include "TOfflineFileSystem.h"

// Out of line so the vtable has one home.
TOfflineFileSystem::~TOfflineFileSystem() = default;

std::error_code TOfflineFileSystem::Replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return error;
}
