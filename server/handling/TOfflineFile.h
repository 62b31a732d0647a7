#pragma once

#include <cstddef>
#include <cstdint>

// One offline file, open for reading and writing and held exclusively by its owner until
// destroyed. Offsets are absolute, so a failed append can be undone by cutting the file back
// to the size it had. Used by one thread at a time (the store runs under EngineLock).
class TOfflineFile {
 public:
  virtual ~TOfflineFile();

  // Current size in bytes, or -1 on error.
  virtual std::int64_t Size() = 0;
  // Reads up to count bytes at offset; fewer only at the end of the file. -1 on error.
  virtual std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) = 0;
  // Writes all count bytes at offset. False when not all of them were written (errno tells
  // why): some may have been, so the caller decides what to cut back.
  virtual bool WriteAt(std::int64_t offset, const void* data, std::size_t count) = 0;
  // Sets the size, dropping everything from size on.
  virtual bool Truncate(std::int64_t size) = 0;
};
