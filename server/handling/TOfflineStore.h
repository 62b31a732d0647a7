#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TFailureLog.h"
#include "TMessageObject.h"
#include "TMessageQueueObject.h"
#include "TOfflineFileSystem.h"

// Chat messages kept for users who are not online: one file per user code in Folder(), a
// sequence of records appended in order, each the 5 marker bytes "[qel]" followed by the
// whole serialised frame (its FrameLength field included):
//
//   +-------+-------------+-------------------------------------+-------+----
//   | [qel] | FrameLength | rest of the frame (FrameLength bytes) | [qel] | ...
//   +-------+-------------+-------------------------------------+-------+----
//     5       4 (LE)
//
// A login empties the file back into MessageQueue. Files are never deleted.
//
// The store has no lock of its own: every call runs under the engine's EngineLock, so at
// most one file operation is under way at a time. Each file is also held with an exclusive
// lock while open, so no other process can touch it meanwhile.
class TOfflineStore {
 public:
  static constexpr char kMarker[] = "[qel]";
  static constexpr std::size_t kMarkerSize = 5;
  static constexpr char kExtension[] = ".dat";
  // Longest file name component the file systems we run on accept.
  static constexpr std::size_t kMaxFileNameLength = 255;

  // Creates tempDir when missing (throws std::filesystem::filesystem_error on failure).
  // maxFrameLength is the largest FrameLength a record may have, the same cap the engine
  // puts on received frames. files null: real files. A file that cannot be opened, written or
  // read is reported to log, with the file and the system's reason.
  explicit TOfflineStore(std::filesystem::path tempDir, std::int32_t maxFrameLength = 1 << 20,
                         std::shared_ptr<TOfflineFileSystem> files = nullptr,
                         TFailureLog& log = TFailureLog::Process());

  // REQUIRES: EngineLock held. Sets MsgType to mtOfflineChat, serialises the message and
  // appends its record to the file of ToCode. 1 stored, 0 failed (the file is then left as
  // it was before the call). Never throws.
  std::uint8_t StoreOfflineMessage(TMessageObject& message);

  // REQUIRES: EngineLock held. Pushes one new message per record of code's file, in file
  // order, and empties the file (creating it when missing). 0 done; 255 failed, in which case
  // messages pushed so far stay queued and the file is left as it was. A record with a
  // damaged marker or an impossible FrameLength ends the replay without failure and is
  // discarded with everything after it. Never throws.
  std::uint8_t ReplayOfflineMessages(const std::string& code, TMessageQueueObject& queue);

  // The one mapping from a user code to its file. Codes that are plain file names map
  // verbatim to code + ".dat"; '/', NUL and '%' are percent-encoded, so distinct codes get
  // distinct names and none leaves Folder(); a name longer than kMaxFileNameLength is cut
  // and given a hash suffix. Thread safe.
  std::filesystem::path FileFor(const std::string& code) const;
  const std::filesystem::path& Folder() const { return TempDir; }

 private:
  const std::filesystem::path TempDir;
  const std::int32_t MaxFrameLength;
  const std::shared_ptr<TOfflineFileSystem> Files;
  TFailureLog& Log;
};
