#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "TOfflineFile.h"

// The one place through which the offline store touches the disk, so that a test can put a
// failing file in place of a real one.
class TOfflineFileSystem {
 public:
  virtual ~TOfflineFileSystem();

  // Opens path for reading and writing, creating it empty when missing and create is set, and
  // holds it so that no other opener (in this process or another) gets it until the returned
  // file is destroyed. Null with error set when the file cannot be opened (a missing file
  // without create: std::errc::no_such_file_or_directory) or is held elsewhere (error is then
  // std::errc::resource_unavailable_try_again).
  virtual std::unique_ptr<TOfflineFile> OpenExclusive(const std::filesystem::path& path,
                                                      std::error_code& error,
                                                      bool create = true) = 0;
  // Puts the file at from in the place of the one at to in one step (rename(2)), so a crash
  // leaves the one or the other. Empty when done.
  virtual std::error_code Replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
};
