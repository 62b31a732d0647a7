#include "TOfflineStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "MessageTypes.h"
#include "TPosixOfflineFileSystem.h"

namespace {

// FNV-1a, 64 bits. It only shortens over-long names, so it needs to be stable across builds
// (std::hash is not promised to be), not secure: two codes sharing a file mixes records in
// one file but misdelivers nothing, since a replayed record goes to its own ToCode.
std::uint64_t NameHash(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// strerror is not safe on several threads at once; the category's message is.
std::string SystemReason(int error) {
  return std::generic_category().message(error);
}

}  // namespace

TOfflineStore::TOfflineStore(std::filesystem::path tempDir, std::int32_t maxFrameLength,
                             std::shared_ptr<TOfflineFileSystem> files, TFailureLog& log)
    : TempDir(std::move(tempDir)),
      MaxFrameLength(maxFrameLength),
      Files(files ? std::move(files) : std::make_shared<TPosixOfflineFileSystem>()),
      Log(log) {
  std::filesystem::create_directories(TempDir);
}

std::filesystem::path TOfflineStore::FileFor(const std::string& code) const {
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
                  static_cast<unsigned long long>(NameHash(code)));
    name.resize(kMaxFileNameLength - extensionLength - (sizeof suffix - 1));
    name += suffix;
  }
  name += kExtension;
  return TempDir / name;
}

std::uint8_t TOfflineStore::StoreOfflineMessage(TMessageObject& message) {
  try {
    message.MsgType = mtOfflineChat;
    message.Serialize();
    // A record the replay would refuse must not be written: it would end every later replay
    // at that point and take the records after it along.
    if (message.FrameSize() - TMessageObject::kLengthFieldSize >
        static_cast<std::size_t>(MaxFrameLength)) {
      Log.Report("offline store refuses a message above the frame cap",
                 std::to_string(message.FrameSize()) + " bytes; the message is lost");
      return 0;
    }
    const std::filesystem::path path = FileFor(message.ToCode);
    std::error_code error;
    auto file = Files->OpenExclusive(path, error);
    if (!file) {
      Log.Report("offline store cannot open a file", path.string() + ": " + error.message());
      return 0;
    }
    const std::int64_t oldSize = file->Size();
    if (oldSize < 0) {
      Log.Report("offline store cannot write", path.string() + ": " + SystemReason(errno));
      return 0;
    }
    // One write per record, so a failure leaves at most one partial record to cut off.
    std::vector<std::uint8_t> record(kMarker, kMarker + kMarkerSize);
    record.insert(record.end(), message.FrameData(), message.FrameData() + message.FrameSize());
    if (!file->WriteAt(oldSize, record.data(), record.size())) {
      const int writeError = errno;
      // Cut the partial record off so the next record starts where a reader expects one.
      file->Truncate(oldSize);
      Log.Report("offline store cannot write",
                 path.string() + ": " + SystemReason(writeError) + "; the message is lost");
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

std::uint8_t TOfflineStore::ReplayOfflineMessages(const std::string& code,
                                                  TMessageQueueObject& queue) {
  try {
    const std::filesystem::path path = FileFor(code);
    std::error_code error;
    auto file = Files->OpenExclusive(path, error);
    if (!file) {
      Log.Report("offline store cannot open a file", path.string() + ": " + error.message());
      return 255;
    }
    const auto readFailed = [&] {
      Log.Report("offline store cannot read", path.string() + ": " + SystemReason(errno));
      return 255;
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
      // A record cut short: keep the file, so nothing in it is lost.
      if (frameRead != static_cast<std::int64_t>(frameSize)) {
        Log.Report("offline file ends in a partial record",
                   path.string() + ": the record at byte " + std::to_string(offset) +
                       " is cut short; the file is kept and replayed again at the next login");
        return 255;
      }
      auto message = std::make_unique<TMessageObject>();
      message->LoadFromBuffer(frame.data(), frame.size());
      queue.Push(std::move(message));
      offset += static_cast<std::int64_t>(kMarkerSize + frameSize);
    }
    if (!file->Truncate(0)) {
      Log.Report("offline store cannot empty a file", path.string() + ": " + SystemReason(errno));
      return 255;
    }
    return 0;
  } catch (...) {
    return 255;
  }
}
