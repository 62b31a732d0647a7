#include "TOfflineStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "AsciiText.h"
#include "MessageTypes.h"
#include "TPosixOfflineFileSystem.h"

namespace {

// Inside a catch block: reports the exception being handled (out of memory, or a path the
// system refuses: rare, but the operator hears of it) and gives false.
bool ReportCaught(TFailureLog& log, const char* what) {
  try {
    throw;
  } catch (const std::exception& error) {
    log.Report(what, error.what());
  } catch (...) {
    log.Report(what, "unknown exception");
  }
  return false;
}

// strerror is not safe on several threads at once; the category's message is.
std::string SystemReason(int error) {
  return std::generic_category().message(error);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

constexpr std::size_t kMergeChunk = 1 << 20;

}  // namespace

TOfflineStore::TOfflineStore(std::filesystem::path tempDir, std::int32_t maxFrameLength,
                             std::shared_ptr<TOfflineFileSystem> files, TFailureLog& log)
    : TempDir(std::move(tempDir)),
      MaxFrameLength(maxFrameLength),
      Files(files ? std::move(files) : std::make_shared<TPosixOfflineFileSystem>()),
      Log(log) {
  std::filesystem::create_directories(TempDir);
  RemoveParts();
  FoldOldFileNames();
  SplitTrailFoldedFiles();
  CountFolder();
}

void TOfflineStore::RemoveParts() {
  std::vector<std::filesystem::path> parts;
  std::error_code error;
  for (std::filesystem::directory_iterator it(TempDir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().ends_with(kPartExtension))
      parts.push_back(it->path());
  }
  for (const auto& part : parts)
    std::filesystem::remove(part, error);
}

void TOfflineStore::ReportNotKept(const char* cause, const std::string& detail) {
  if (NotKeptInEpisode++ == 0)
    Log.Report(cause, detail);
}

void TOfflineStore::SplitTrailFoldedFiles() {
  const std::string extension = kExtension;
  std::vector<std::pair<std::filesystem::path, std::string>> candidates;
  std::error_code error;
  for (std::filesystem::directory_iterator it(TempDir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= extension.size() || !name.ends_with(extension) ||
        name.find("%~") != std::string::npos) {
      continue;
    }
    // The code back from the name: FileFor escapes only '/', NUL and '%'.
    std::string code;
    bool trailLetter = false;
    const std::size_t codeEnd = name.size() - extension.size();
    for (std::size_t i = 0; i < codeEnd; ++i) {
      if (name[i] == '%' && i + 2 < codeEnd) {
        const std::string escape = name.substr(i + 1, 2);
        code += escape == "2F" ? '/' : escape == "00" ? '\0' : '%';
        i += 2;
        continue;
      }
      code += name[i];
    }
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      const auto byte = static_cast<unsigned char>(code[i]);
      if (byte >= 0x81 && byte <= 0xFE) {
        trailLetter = trailLetter || (code[i + 1] >= 'a' && code[i + 1] <= 'z');
        ++i;
      }
    }
    std::error_code statError;
    if (trailLetter && it->symlink_status(statError).type() == std::filesystem::file_type::regular)
      candidates.emplace_back(it->path(), std::move(code));
  }
  for (const auto& [path, code] : candidates)
    SplitTrailFoldedFile(path, code);
}

void TOfflineStore::SplitTrailFoldedFile(const std::filesystem::path& path,
                                         const std::string& code) {
  if (FileFor(code) != path)
    return;
  std::vector<std::unique_ptr<TMessageObject>> records;
  if (!ReadOfflineMessages(code, records))
    return;
  std::vector<std::unique_ptr<TMessageObject>> own;
  std::vector<std::unique_ptr<TMessageObject>> moved;
  for (auto& record : records)
    (FileFor(record->ToCode) == path ? own : moved).push_back(std::move(record));
  if (moved.empty())
    return;
  for (const auto& record : moved) {
    if (!StoreOfflineMessage(*record))
      return;  // what was moved so far is sent twice, never lost
  }
  // The file keeps its own records, in their order, written over its start and cut after them
  // (stored again, a sender's share could refuse some of them).
  std::vector<std::uint8_t> kept;
  for (const auto& record : own) {
    record->MsgType = mtOfflineChat;
    record->Serialize();
    kept.insert(kept.end(), kMarker, kMarker + kMarkerSize);
    kept.insert(kept.end(), record->FrameData(), record->FrameData() + record->FrameSize());
  }
  std::error_code error;
  const auto file = Files->OpenExclusive(path, error, false);
  Tallies.erase(path.string());
  if (!file || (!kept.empty() && !file->WriteAt(0, kept.data(), kept.size())) ||
      !file->Truncate(static_cast<std::int64_t>(kept.size()))) {
    Log.Report("offline store cannot rewrite a file", path.string() + ": " + SystemReason(errno));
  }
}

std::string TOfflineStore::FoldedFileName(const std::string& name) {
  // The runs between escapes are folded as codes are; an escape keeps its own case. No byte an
  // escape stands for ('/', NUL, '%') is a GBK trail byte, so a run starts where a character
  // of the code starts.
  std::string folded;
  folded.reserve(name.size());
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && IsHexDigit(name[i + 1]) &&
        IsHexDigit(name[i + 2])) {
      folded += FoldCode(std::string_view(name).substr(runStart, i - runStart));
      folded.append(name, i, 3);
      i += 2;
      runStart = i + 1;
    }
  }
  folded += FoldCode(std::string_view(name).substr(std::min(runStart, name.size())));
  return folded;
}

void TOfflineStore::FoldOldFileNames() {
  const std::string extension = kExtension;
  std::vector<std::filesystem::path> unfolded;
  std::error_code error;
  for (std::filesystem::directory_iterator it(TempDir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A shortened name carries a hash of the code as it was, which the name alone cannot
    // give back: such a file is left where it is.
    if (name.size() <= extension.size() || !name.ends_with(extension) ||
        name.find("%~") != std::string::npos || FoldedFileName(name) == name) {
      continue;
    }
    std::error_code statError;
    if (it->symlink_status(statError).type() == std::filesystem::file_type::regular)
      unfolded.push_back(it->path());
  }
  if (error)
    Log.Report("offline store cannot list its folder", TempDir.string() + ": " + error.message());
  for (const auto& from : unfolded)
    MergeFile(from, TempDir / FoldedFileName(from.filename().string()));
}

void TOfflineStore::MergeFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No file under the folded name yet: a hard link makes it without replacing one that
  // appeared meanwhile, and the old name goes after.
  if (::link(from.c_str(), to.c_str()) == 0) {
    std::error_code ignored;
    std::filesystem::remove(from, ignored);
    return;
  }
  if (errno != EEXIST) {
    Log.Report("offline store cannot rename a file",
               from.string() + " to " + to.string() + ": " + SystemReason(errno));
    return;
  }
  std::error_code error;
  auto source = Files->OpenExclusive(from, error, false);
  auto target = source ? Files->OpenExclusive(to, error, false) : nullptr;
  const std::int64_t targetSize = target ? target->Size() : -1;
  if (!target || targetSize < 0) {
    Log.Report("offline store cannot merge a file",
               from.string() + " into " + to.string() + ": " + error.message());
    return;
  }
  std::vector<std::uint8_t> chunk(kMergeChunk);
  std::int64_t offset = 0;
  for (;;) {
    const std::int64_t got = source->ReadAt(offset, chunk.data(), chunk.size());
    if (got < 0 || (got > 0 && !target->WriteAt(targetSize + offset, chunk.data(),
                                                static_cast<std::size_t>(got)))) {
      const int failure = errno;
      target->Truncate(targetSize);
      Log.Report("offline store cannot merge a file",
                 from.string() + " into " + to.string() + ": " + SystemReason(failure));
      return;
    }
    if (got == 0)
      break;
    offset += got;
  }
  source.reset();
  // A crash before this line merges the file again at the next start: its records would
  // come twice, never not at all.
  std::filesystem::remove(from, error);
}

void TOfflineStore::CountFolder() {
  StoredBytes = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(TempDir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code sizeError;
    if (it->symlink_status(sizeError).type() != std::filesystem::file_type::regular)
      continue;
    const std::uintmax_t size = it->file_size(sizeError);
    if (!sizeError)
      StoredBytes += size;
  }
}

std::filesystem::path TOfflineStore::FileFor(const std::string& rawCode) const {
  const std::string code = FoldCode(rawCode);
  std::string name;
  name.reserve(code.size() + sizeof(kExtension));
  for (char c : code) {
    switch (c) {
      case '/':
        name += "%2F";
        break;
      case '\0':
        name += "%00";
        break;
      case '%':
        name += "%25";
        break;
      default:
        name += c;
    }
  }
  const std::size_t extensionLength = sizeof(kExtension) - 1;
  if (name.size() + extensionLength > kMaxFileNameLength) {
    // "%~" never comes out of the encoding above (every '%' there is followed by a hex
    // digit), so a shortened name cannot equal the name of a short code.
    char suffix[2 + 16 + 1];
    std::snprintf(suffix, sizeof suffix, "%%~%016llx",
                  static_cast<unsigned long long>(Fnv1a64(code)));
    name.resize(kMaxFileNameLength - extensionLength - (sizeof suffix - 1));
    name += suffix;
  }
  name += kExtension;
  return TempDir / name;
}

bool TOfflineStore::StoreOfflineMessage(TMessageObject& message) {
  try {
    message.MsgType = mtOfflineChat;
    message.Serialize();
    // A record the replay would refuse must not be written: it would end every later replay
    // at that point and take the records after it along.
    if (message.FrameSize() - TMessageObject::kLengthFieldSize >
        static_cast<std::size_t>(MaxFrameLength)) {
      Log.Report(TFailureLog::TLevel::Warning,
                 "offline store refuses a message above the frame cap",
                 std::to_string(message.FrameSize()) + " bytes; the message is lost");
      return false;
    }
    const std::filesystem::path path = FileFor(message.ToCode);
    const std::uint64_t recordSize = kMarkerSize + message.FrameSize();
    // Checked before the file is opened, so a full folder gets no new files either.
    if (StoredBytes + recordSize > Limits.MaxFolderBytes) {
      ReportNotKept("offline store refuses a chat: the folder is full",
                    path.string() + ": " + std::to_string(StoredBytes) +
                        " bytes stored, the cap is " + std::to_string(Limits.MaxFolderBytes) +
                        "; the chat is not stored");
      return false;
    }
    std::error_code error;
    auto file = Files->OpenExclusive(path, error);
    if (!file) {
      Log.Report("offline store cannot open a file", path.string() + ": " + error.message());
      return false;
    }
    std::int64_t oldSize = file->Size();
    if (oldSize < 0) {
      Log.Report("offline store cannot write", path.string() + ": " + SystemReason(errno));
      return false;
    }
    TSenderBytes* const tally = TallyOf(*file, path, oldSize);
    if (!tally)
      return false;
    if (static_cast<std::uint64_t>(oldSize) + recordSize > Limits.MaxFileBytes) {
      Log.Report(TFailureLog::TLevel::Warning,
                 "offline store refuses a chat: the addressee's file is full",
                 path.string() + ": " + std::to_string(oldSize) + " bytes, the cap is " +
                     std::to_string(Limits.MaxFileBytes) + "; the chat is not stored");
      return false;
    }
    const std::string sender = FoldCode(message.FromCode);
    const auto senderBytes = tally->find(sender);
    // Refused once the share is taken, not before: a chat as large as the frame cap is more
    // than a share of the default caps, and must still be kept.
    if (senderBytes != tally->end() && senderBytes->second >= Limits.MaxFileBytes / kSenderShare) {
      Log.Report(TFailureLog::TLevel::Warning,
                 "offline store refuses a chat: the sender's share of the addressee's file is full",
                 path.string() + ": from " + message.FromCode + ", the share is " +
                     std::to_string(Limits.MaxFileBytes / kSenderShare) +
                     " bytes; the chat is not stored");
      return false;
    }
    // One write per record, so a failure leaves at most one partial record to cut off.
    std::vector<std::uint8_t> record(recordSize);
    std::memcpy(record.data(), kMarker, kMarkerSize);
    std::memcpy(record.data() + kMarkerSize, message.FrameData(), message.FrameSize());
    if (!file->WriteAt(oldSize, record.data(), record.size())) {
      const int writeError = errno;
      // Cut the partial record off so the next record starts where a reader expects one.
      file->Truncate(oldSize);
      ReportNotKept("offline store cannot write",
                    path.string() + ": " + SystemReason(writeError) + "; the message is lost");
      return false;
    }
    if (NotKeptInEpisode != 0) {
      Log.Report(TFailureLog::TLevel::Notice, "offline store keeps chats again",
                 std::to_string(NotKeptInEpisode) + " chats were not kept meanwhile");
      NotKeptInEpisode = 0;
    }
    StoredBytes += recordSize;
    (*tally)[sender] += recordSize;
    return true;
  } catch (...) {
    return ReportCaught(Log, "offline store cannot store a chat");
  }
}

bool TOfflineStore::ReplayOfflineMessages(const std::string& code,
                                          std::vector<std::unique_ptr<TMessageObject>>& out) {
  return Replay(
      code, [&out](std::unique_ptr<TMessageObject> message) { out.push_back(std::move(message)); },
      true);
}

bool TOfflineStore::ReadOfflineMessages(const std::string& code,
                                        std::vector<std::unique_ptr<TMessageObject>>& out) {
  return Replay(
      code, [&out](std::unique_ptr<TMessageObject> message) { out.push_back(std::move(message)); },
      false);
}

std::unique_ptr<TOfflineFile> TOfflineStore::OpenStored(const std::string& code,
                                                        std::filesystem::path& path, bool& ok) {
  path = FileFor(code);
  std::error_code error;
  auto file = Files->OpenExclusive(path, error, false);
  if (!file) {
    // No file: nothing was ever stored for this code.
    ok = error == std::errc::no_such_file_or_directory;
    if (!ok)
      Log.Report("offline store cannot open a file", path.string() + ": " + error.message());
  }
  return file;
}

bool TOfflineStore::Replay(const std::string& code, const TSink& sink, bool empty) {
  try {
    std::filesystem::path path;
    bool opened = true;
    const auto file = OpenStored(code, path, opened);
    if (!file)
      return opened;
    std::int64_t fileSize = file->Size();
    const auto readFailed = [&] {
      Log.Report("offline store cannot read", path.string() + ": " + SystemReason(errno));
      return false;
    };
    std::int64_t offset = 0;
    std::vector<std::uint8_t> frame;
    for (;;) {
      char marker[kMarkerSize];
      const std::int64_t markerRead = file->ReadAt(offset, marker, kMarkerSize);
      if (markerRead < 0)
        return readFailed();
      if (markerRead < static_cast<std::int64_t>(kMarkerSize) ||
          std::memcmp(marker, kMarker, kMarkerSize) != 0) {
        break;
      }
      std::uint8_t lengthBytes[TMessageObject::kLengthFieldSize];
      const std::int64_t lengthRead =
          file->ReadAt(offset + kMarkerSize, lengthBytes, sizeof lengthBytes);
      if (lengthRead < 0)
        return readFailed();
      if (lengthRead < static_cast<std::int64_t>(sizeof lengthBytes))
        break;
      const std::int32_t frameLength = TMessageObject::ReadFrameLength(lengthBytes);
      // No frame is shorter than its fixed part, and none we store is above the cap; such a
      // length is damage, and trusting it could mean allocating gigabytes.
      if (frameLength < TMessageObject::kMinFrameLength || frameLength > MaxFrameLength)
        break;
      const std::size_t frameSize =
          TMessageObject::kLengthFieldSize + static_cast<std::size_t>(frameLength);
      frame.resize(frameSize);
      const std::int64_t frameRead = file->ReadAt(offset + kMarkerSize, frame.data(), frameSize);
      if (frameRead < 0)
        return readFailed();
      if (frameRead != static_cast<std::int64_t>(frameSize))
        break;
      auto message = std::make_unique<TMessageObject>();
      message->LoadFromBuffer(frame.data(), frame.size());
      sink(std::move(message));
      offset += static_cast<std::int64_t>(kMarkerSize + frameSize);
    }
    // A record a crash cut short, or damage: the whole records before it are delivered and it
    // goes, so the next replay does not deliver them again and the next store appends after
    // them.
    if (offset < fileSize && !CutTail(*file, path, fileSize, offset))
      return false;
    if (empty)
      return Empty(*file, path, fileSize);
    return true;
  } catch (...) {
    return ReportCaught(Log, "offline store cannot replay a file");
  }
}

bool TOfflineStore::ForgetOfflineMessages(const std::string& code) {
  try {
    std::filesystem::path path;
    bool opened = true;
    const auto file = OpenStored(code, path, opened);
    if (!file)
      return opened;
    return Empty(*file, path, file->Size());
  } catch (...) {
    return ReportCaught(Log, "offline store cannot empty a file");
  }
}

bool TOfflineStore::ForgetFirstOfflineMessages(const std::string& code, std::size_t count) {
  if (count == 0)
    return true;
  try {
    std::filesystem::path path;
    bool opened = true;
    const auto file = OpenStored(code, path, opened);
    return file ? DropFront(*file, path, count) : opened;
  } catch (...) {
    return ReportCaught(Log, "offline store cannot drop delivered chats");
  }
}

bool TOfflineStore::DropFront(TOfflineFile& file, const std::filesystem::path& path,
                              std::size_t count) {
  const std::int64_t size = file.Size();
  std::size_t seen = 0;
  std::int64_t keepFrom = 0;
  const std::int64_t whole = WholeRecords(file, size, [&](std::string_view, std::uint64_t bytes) {
    if (seen++ < count)
      keepFrom += static_cast<std::int64_t>(bytes);
  });
  if (whole < 0) {
    Log.Report("offline store cannot read", path.string() + ": " + SystemReason(errno));
    return false;
  }
  // A torn tail is no record anybody took; it goes with the rest's copy.
  if (keepFrom >= whole)
    return Empty(file, path, size);
  std::vector<std::uint8_t> rest(static_cast<std::size_t>(whole - keepFrom));
  if (file.ReadAt(keepFrom, rest.data(), rest.size()) != static_cast<std::int64_t>(rest.size())) {
    Log.Report("offline store cannot read", path.string() + ": " + SystemReason(errno));
    return false;
  }
  std::filesystem::path part = path;
  part.replace_extension(kPartExtension);
  std::error_code error;
  auto partFile = Files->OpenExclusive(part, error);
  if (!partFile || !partFile->Truncate(0) || !partFile->WriteAt(0, rest.data(), rest.size())) {
    const std::string why = partFile ? SystemReason(errno) : error.message();
    partFile.reset();
    std::filesystem::remove(part, error);
    Log.Report("offline store cannot drop delivered chats", part.string() + ": " + why);
    return false;
  }
  partFile.reset();
  error = Files->Replace(part, path);
  if (error) {
    std::filesystem::remove(part, error);
    Log.Report("offline store cannot drop delivered chats", path.string() + ": " + error.message());
    return false;
  }
  Tallies.erase(path.string());
  StoredBytes -=
      std::min<std::uint64_t>(StoredBytes, static_cast<std::uint64_t>(size) - rest.size());
  return true;
}

TOfflineStore::TSenderBytes* TOfflineStore::TallyOf(TOfflineFile& file,
                                                    const std::filesystem::path& path,
                                                    std::int64_t& size) {
  const auto known = Tallies.find(path.string());
  if (known != Tallies.end())
    return &known->second;
  TSenderBytes tally;
  const std::int64_t whole = WholeRecords(
      file, size,
      [&tally](std::string_view sender, std::uint64_t bytes) { tally[FoldCode(sender)] += bytes; });
  if (whole < 0) {
    Log.Report("offline store cannot read", path.string() + ": " + SystemReason(errno));
    return nullptr;
  }
  if (whole < size && !CutTail(file, path, size, whole))
    return nullptr;
  // Bounded by the addressees stored to since start; starting again costs only a new walk.
  if (Tallies.size() >= kMaxTallies)
    Tallies.clear();
  return &Tallies.emplace(path.string(), std::move(tally)).first->second;
}

std::int64_t TOfflineStore::WholeRecords(
    TOfflineFile& file, std::int64_t size,
    const std::function<void(std::string_view, std::uint64_t)>& visit) {
  // Marker, FrameLength, MsgType and the length of FromCode, which starts right after.
  constexpr std::size_t kHeadSize = kMarkerSize + TMessageObject::kLengthFieldSize + 1 + 4;
  std::int64_t offset = 0;
  std::string sender;
  while (offset < size) {
    std::uint8_t head[kHeadSize];
    const std::int64_t got = file.ReadAt(offset, head, kHeadSize);
    if (got < 0)
      return -1;
    if (got < static_cast<std::int64_t>(kHeadSize) ||
        std::memcmp(head, kMarker, kMarkerSize) != 0) {
      return offset;
    }
    const std::int32_t frameLength = TMessageObject::ReadFrameLength(head + kMarkerSize);
    if (frameLength < TMessageObject::kMinFrameLength || frameLength > MaxFrameLength)
      return offset;
    const std::int64_t end = offset + static_cast<std::int64_t>(kMarkerSize) +
                             TMessageObject::kLengthFieldSize + frameLength;
    const std::int32_t senderLength = TMessageObject::ReadFrameLength(head + kHeadSize - 4);
    if (end > size || senderLength < 0 || senderLength > frameLength)
      return offset;
    sender.resize(static_cast<std::size_t>(senderLength));
    if (file.ReadAt(offset + static_cast<std::int64_t>(kHeadSize), sender.data(), sender.size()) !=
        senderLength) {
      return -1;
    }
    visit(sender, static_cast<std::uint64_t>(end - offset));
    offset = end;
  }
  return offset;
}

bool TOfflineStore::CutTail(TOfflineFile& file, const std::filesystem::path& path,
                            std::int64_t& size, std::int64_t offset) {
  if (!file.Truncate(offset)) {
    Log.Report("offline store cannot cut a torn record off",
               path.string() + ": " + SystemReason(errno));
    return false;
  }
  Log.Report(TFailureLog::TLevel::Warning, "offline file ends in a torn record",
             path.string() + ": cut off at byte " + std::to_string(offset) + " (" +
                 std::to_string(size - offset) + " bytes); the whole records before it are kept");
  StoredBytes -= std::min<std::uint64_t>(StoredBytes, static_cast<std::uint64_t>(size - offset));
  size = offset;
  Tallies.erase(path.string());
  return true;
}

bool TOfflineStore::Empty(TOfflineFile& file, const std::filesystem::path& path,
                          std::int64_t fileSize) {
  Tallies.erase(path.string());
  if (!file.Truncate(0)) {
    Log.Report("offline store cannot empty a file", path.string() + ": " + SystemReason(errno));
    return false;
  }
  StoredBytes -= std::min<std::uint64_t>(StoredBytes, fileSize > 0 ? fileSize : 0);
  return true;
}
