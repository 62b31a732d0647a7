#include "TOfflineStore.h"

#include <cstdio>
#include <cstring>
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

}  // namespace

TOfflineStore::TOfflineStore(std::filesystem::path tempDir, std::int32_t maxFrameLength,
                             std::shared_ptr<TOfflineFileSystem> files)
    : TempDir(std::move(tempDir)),
      MaxFrameLength(maxFrameLength),
      Files(files ? std::move(files) : std::make_shared<TPosixOfflineFileSystem>()) {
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
      return 0;
    }
    std::error_code error;
    auto file = Files->OpenExclusive(FileFor(message.ToCode), error);
    if (!file)
      return 0;
    const std::int64_t oldSize = file->Size();
    if (oldSize < 0)
      return 0;
    // One write per record, so a failure leaves at most one partial record to cut off.
    std::vector<std::uint8_t> record(kMarker, kMarker + kMarkerSize);
    record.insert(record.end(), message.FrameData(), message.FrameData() + message.FrameSize());
    if (!file->WriteAt(oldSize, record.data(), record.size())) {
      // Cut the partial record off so the next record starts where a reader expects one.
      file->Truncate(oldSize);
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
    std::error_code error;
    auto file = Files->OpenExclusive(FileFor(code), error);
    if (!file)
      return 255;
    std::int64_t offset = 0;
    std::vector<std::uint8_t> frame;
    for (;;) {
      char marker[kMarkerSize];
      const std::int64_t markerRead = file->ReadAt(offset, marker, kMarkerSize);
      if (markerRead < 0)
        return 255;
      if (markerRead < static_cast<std::int64_t>(kMarkerSize) ||
          std::memcmp(marker, kMarker, kMarkerSize) != 0) {
        break;
      }
      std::uint8_t lengthBytes[TMessageObject::kLengthFieldSize];
      const std::int64_t lengthRead =
          file->ReadAt(offset + kMarkerSize, lengthBytes, sizeof lengthBytes);
      if (lengthRead < 0)
        return 255;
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
      // A record cut short: keep the file, so nothing in it is lost.
      if (frameRead != static_cast<std::int64_t>(frameSize))
        return 255;
      auto message = std::make_unique<TMessageObject>();
      message->LoadFromBuffer(frame.data(), frame.size());
      queue.Push(std::move(message));
      offset += static_cast<std::int64_t>(kMarkerSize + frameSize);
    }
    return file->Truncate(0) ? 0 : 255;
  } catch (...) {
    return 255;
  }
}
