#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TFailureLog.h"
#include "TMessageObject.h"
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
// A login reads the file back and empties it once its messages have left for the user (or,
// through ReplayOfflineMessages, at once). Files are never deleted, except a file
// whose records were moved into the file of the same code in another letter case (at start).
//
// The store is bounded: a file takes no record past Limits.MaxFileBytes, no record of a
// sender who holds a kSenderShare-th of that already, and the folder none past
// Limits.MaxFolderBytes; such a chat is refused (never something stored dropped to make room). So
// one sender cannot fill another's file.
//
// A record a crash cut short (a torn tail) is cut off, with one log line: by the replay, which
// delivers the whole records before it, and before the first record is appended to the file,
// so the records after it are whole and found. The folder's total is counted once at start and kept
// up to date by every store and replay, so a store costs no look at the folder.
//
// The store has no lock of its own: every call runs under the engine's EngineLock, so at
// most one file operation is under way at a time. Each file is also held with an exclusive
// lock while open, so no other process can touch it meanwhile.
class TOfflineStore {
 public:
  static constexpr char kMarker[] = "[qel]";
  static constexpr std::size_t kMarkerSize = 5;
  static constexpr char kExtension[] = ".dat";
  // A file's rest being written by ForgetFirstOfflineMessages; one found at start is left
  // from a crash before it took its file's place, and goes.
  static constexpr char kPartExtension[] = ".dat.part";
  // One sender may fill at most this part of an addressee's file.
  static constexpr std::uint64_t kSenderShare = 4;
  // Files whose tallies are kept at most; past it they are made again as files are stored to.
  static constexpr std::size_t kMaxTallies = 1 << 16;
  // Longest file name component the file systems we run on accept.
  static constexpr std::size_t kMaxFileNameLength = 255;

  struct TLimits {
    std::uint64_t MaxFileBytes = std::uint64_t{4} << 20;    // one addressee's file
    std::uint64_t MaxFolderBytes = std::uint64_t{1} << 30;  // all files together
  };

  // Creates tempDir when missing (throws std::filesystem::filesystem_error on failure). Moves
  // the records of a file whose name is not in the one letter case FileFor makes (written by
  // an older version) into the file FileFor names, then counts the bytes in the folder.
  // maxFrameLength is the largest FrameLength a record may have, the same cap the engine
  // puts on received frames. files null: real files. A file that cannot be opened, written or
  // read is reported to log, with the file and the system's reason.
  explicit TOfflineStore(std::filesystem::path tempDir,
                         std::int32_t maxFrameLength = TMessageObject::kMaxFrameLength,
                         std::shared_ptr<TOfflineFileSystem> files = nullptr,
                         TFailureLog& log = TFailureLog::Process());

  // REQUIRES: EngineLock held. Sets MsgType to mtOfflineChat, serialises the message and
  // appends its record to the file of ToCode. False when it failed or was refused for want
  // of room under Limits: the file is then left as it was before the call, and the log says
  // why. Never throws.
  bool StoreOfflineMessage(TMessageObject& message);

  // REQUIRES: EngineLock held. Appends to out one new message per record of code's file, in
  // file order, and empties the file. A code without a file has nothing to replay: true, and no
  // file is made. False when it failed (the log says why): messages appended so far stay in
  // out and the file is left as it was. A record with a damaged marker or an impossible
  // FrameLength ends the replay without failure and is discarded with everything after it.
  // Never throws.
  bool ReplayOfflineMessages(const std::string& code,
                             std::vector<std::unique_ptr<TMessageObject>>& out);
  // REQUIRES: EngineLock held. As ReplayOfflineMessages, but the file is kept: it
  // goes with ForgetOfflineMessages once the messages have left for their user, so a crash in
  // between only delivers them again.
  bool ReadOfflineMessages(const std::string& code,
                           std::vector<std::unique_ptr<TMessageObject>>& out);
  // REQUIRES: EngineLock held. Empties code's file. False when it failed (the log says why).
  bool ForgetOfflineMessages(const std::string& code);
  // REQUIRES: EngineLock held. Drops the first count records of code's file (those a client
  // said it has taken), keeping the rest in order; all of them when count reaches past the
  // end. The rest is written to a file beside it (kPartExtension) that then takes the file's
  // place, so a crash at any point leaves either the old file or the new one, whole. False when
  // it failed (the log says why): the file is then as it was.
  bool ForgetFirstOfflineMessages(const std::string& code, std::size_t count);

  // The one mapping from a user code to its file. Codes are folded first as the online
  // registry compares them (FoldCode, AsciiText.h), so every letter case of a code
  // finds one file. Folded codes that are plain file names map verbatim to code + ".dat";
  // '/', NUL and '%' are percent-encoded, so codes that differ in more than letter case get
  // distinct names and none leaves Folder(); a name longer than kMaxFileNameLength is cut
  // and given a hash suffix. Thread safe.
  std::filesystem::path FileFor(const std::string& code) const;
  const std::filesystem::path& Folder() const { return TempDir; }
  // REQUIRES: EngineLock held. Bytes in the folder's files as the store counts them.
  std::uint64_t FolderBytes() const { return StoredBytes; }

  // Change only before the engine starts.
  TLimits Limits;

 private:
  // Constructor: a name FileFor could have made, in the letter case it makes now.
  static std::string FoldedFileName(const std::string& name);
  // Constructor: the old-case files moved into their folded names, then the folder counted.
  void FoldOldFileNames();
  // Constructor: an older version folded the trail byte of a GBK character too, so one file
  // may hold the chats of two codes (0x81 0x41 and 0x81 0x61 both went to the second's file).
  // The records of such a file whose addressee has another file now are moved there, so each
  // code's chats reach it alone; on any failure the file stays as it was (its chats are then
  // sent as before, rather than lost).
  void SplitTrailFoldedFiles();
  void SplitTrailFoldedFile(const std::filesystem::path& path, const std::string& code);
  void CountFolder();
  // Constructor: the rests ForgetFirstOfflineMessages left unfinished go.
  void RemoveParts();
  // A chat is not kept because the disk refused a write or the folder is full: one line when
  // this begins (cause, detail), none for the chats after it until a store succeeds again,
  // which says how many there were.
  void ReportNotKept(const char* cause, const std::string& detail);
  // Appends the records of from to the end of to and removes from; on any failure both stay
  // as they were.
  void MergeFile(const std::filesystem::path& from, const std::filesystem::path& to);

  using TSink = std::function<void(std::unique_ptr<TMessageObject>)>;
  // The file of code (its path to path) when it exists, held exclusively. Null otherwise, with
  // ok true when there is none and false (reported) when it cannot be opened.
  std::unique_ptr<TOfflineFile> OpenStored(const std::string& code, std::filesystem::path& path,
                                           bool& ok);
  // The records of code's file to sink, in order; then, when empty is set, the file emptied.
  bool Replay(const std::string& code, const TSink& sink, bool empty);
  // The bytes of each sender (folded) in one file, whose records are all whole.
  using TSenderBytes = std::unordered_map<std::string, std::uint64_t>;
  // The tally of the file at path, open as file with size bytes; made at the first store since
  // start, when a torn tail is also cut off (size then becomes the new size). Null when the
  // file cannot be read or cut.
  TSenderBytes* TallyOf(TOfflineFile& file, const std::filesystem::path& path, std::int64_t& size);
  // Walks the records of file from its start: sender and record size of each whole one to
  // visit. The offset where whole records end (size when every record is whole); -1 when the
  // file cannot be read.
  std::int64_t WholeRecords(TOfflineFile& file, std::int64_t size,
                            const std::function<void(std::string_view, std::uint64_t)>& visit);
  // Cuts file at offset, where a torn or damaged record begins; says so in the log.
  bool CutTail(TOfflineFile& file, const std::filesystem::path& path, std::int64_t& size,
               std::int64_t offset);
  // ForgetFirstOfflineMessages on the open file at path; count is not 0.
  bool DropFront(TOfflineFile& file, const std::filesystem::path& path, std::size_t count);
  // Cuts file to nothing and takes its bytes off the folder's count.
  bool Empty(TOfflineFile& file, const std::filesystem::path& path, std::int64_t fileSize);

  const std::filesystem::path TempDir;
  const std::int32_t MaxFrameLength;
  const std::shared_ptr<TOfflineFileSystem> Files;
  TFailureLog& Log;
  std::uint64_t StoredBytes = 0;  // Guarded by EngineLock.
  // Guarded by EngineLock: chats not kept since the disk or the folder last refused one; the
  // episode ends at the next chat kept.
  std::uint64_t NotKeptInEpisode = 0;
  // Guarded by EngineLock: by file path, the files stored to since start.
  std::unordered_map<std::string, TSenderBytes> Tallies;
};
