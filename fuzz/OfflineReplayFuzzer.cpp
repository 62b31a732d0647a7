// TOfflineStore::ReplayOfflineMessages over any offline file, in memory. A replay that succeeds
// empties the file; one that fails leaves it as it was; every message pushed has a frame within
// the cap; and storing the pushed messages again and replaying them gives them back unchanged.
// Dropping the first records of such a file, as a client's acknowledgement of a replay does
// (ForgetFirstOfflineMessages), leaves exactly the records after them.

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSeeds.h"
#include "MessageTypes.h"
#include "TOfflineStore.h"

namespace {

// Small, so the cap's edges are within the fuzzer's reach.
constexpr std::int32_t kMaxFrameLength = 4096;

class TMemoryFile : public TOfflineFile {
 public:
  explicit TMemoryFile(std::string& bytes) : Bytes(bytes) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(Bytes.size()); }
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
    if (offset < 0)
      return -1;
    const auto from = static_cast<std::size_t>(offset);
    if (from >= Bytes.size())
      return 0;
    const std::size_t n = std::min(count, Bytes.size() - from);
    std::memcpy(buffer, Bytes.data() + from, n);
    return static_cast<std::int64_t>(n);
  }
  bool WriteAt(std::int64_t offset, const void* data, std::size_t count) override {
    const auto at = static_cast<std::size_t>(offset);
    if (Bytes.size() < at + count)
      Bytes.resize(at + count);
    std::memcpy(Bytes.data() + at, data, count);
    return true;
  }
  bool Truncate(std::int64_t size) override {
    Bytes.resize(static_cast<std::size_t>(size));
    return true;
  }

 private:
  std::string& Bytes;
};

// Every file name maps to the one string, which the target fills and inspects.
class TMemoryFileSystem : public TOfflineFileSystem {
 public:
  std::unique_ptr<TOfflineFile> OpenExclusive(const std::filesystem::path&, std::error_code&,
                                              bool = true) override {
    return std::make_unique<TMemoryFile>(Bytes);
  }
  // The part file was the one string already.
  std::error_code Replace(const std::filesystem::path&, const std::filesystem::path&) override {
    return {};
  }
  std::string Bytes;
};

std::filesystem::path MakeFolder() {
  char pattern[] = "/tmp/qel-fuzz-offline.XXXXXX";
  return ::mkdtemp(pattern);
}

// The store wants a folder of its own; the files themselves live in memory.
struct TFixture {
  ~TFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::filesystem::path Folder = MakeFolder();
  std::shared_ptr<TMemoryFileSystem> Files = std::make_shared<TMemoryFileSystem>();
  TFailureLog QuietLog{[](std::string_view) {}};
  TOfflineStore Store{Folder, kMaxFrameLength, Files, QuietLog};
};

// The folder, made once for every input.
const std::filesystem::path& SharedFolder() {
  static const struct TFolder {
    ~TFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
    std::filesystem::path Path = MakeFolder();
  } folder;
  return folder.Path;
}

// A store of its own for each input: the target puts each input's file in place behind the
// store's back, which a store kept from input to input would count against its folder's bytes.
struct TRunFixture {
  std::shared_ptr<TMemoryFileSystem> Files = std::make_shared<TMemoryFileSystem>();
  TFailureLog QuietLog{[](std::string_view) {}};
  TOfflineStore Store{SharedFolder(), kMaxFrameLength, Files, QuietLog};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TRunFixture fixture;
  const std::string file = AsSeed(data, size);
  fixture.Files->Bytes = file;
  std::vector<std::unique_ptr<TMessageObject>> replayed;
  const bool done = fixture.Store.ReplayOfflineMessages("10002", replayed);
  FUZZ_CHECK(done ? fixture.Files->Bytes.empty() : fixture.Files->Bytes == file);
  for (const auto& message : replayed) {
    const std::int32_t length = TMessageObject::ReadFrameLength(message->FrameData());
    FUZZ_CHECK(length >= TMessageObject::kMinFrameLength && length <= kMaxFrameLength);
  }

  // Stored again (as the dispatcher does for an addressee still offline), they come back alike.
  fixture.Files->Bytes.clear();
  std::vector<TMessageObject> kept;
  for (const auto& message : replayed) {
    kept.push_back(*message);
    FUZZ_CHECK(fixture.Store.StoreOfflineMessage(kept.back()));
  }
  std::vector<std::unique_ptr<TMessageObject>> again;
  FUZZ_CHECK(fixture.Store.ReplayOfflineMessages("10002", again));
  FUZZ_CHECK(again.size() == kept.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i]->MsgType == mtOfflineChat);
    FUZZ_CHECK(again[i]->FromCode == kept[i].FromCode && again[i]->ToCode == kept[i].ToCode &&
               again[i]->Content == kept[i].Content);
  }

  // An acknowledgement of the first few: the others come back, in order.
  for (auto& message : kept) {
    FUZZ_CHECK(fixture.Store.StoreOfflineMessage(message));
  }
  const std::size_t taken = size == 0 ? 0 : data[0] % (kept.size() + 2);
  FUZZ_CHECK(fixture.Store.ForgetFirstOfflineMessages("10002", taken));
  std::vector<std::unique_ptr<TMessageObject>> rest;
  FUZZ_CHECK(fixture.Store.ReplayOfflineMessages("10002", rest));
  FUZZ_CHECK(rest.size() == kept.size() - std::min(taken, kept.size()));
  for (std::size_t i = 0; i < rest.size(); ++i)
    FUZZ_CHECK(rest[i]->Content == kept[kept.size() - rest.size() + i].Content);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  TFixture fixture;
  auto store = [&](const std::string& from, const std::string& content) {
    TMessageObject message;
    message.MsgType = mtChat;
    message.FromCode = from;
    message.ToCode = "10002";
    message.Content = content;
    fixture.Store.StoreOfflineMessage(message);
  };
  std::vector<std::string> seeds;
  store("10001", "one");
  seeds.push_back(fixture.Files->Bytes);
  store("10003", "\xC4\xE3\xBA\xC3");
  store("10001", std::string(300, 'x'));
  const std::string three = fixture.Files->Bytes;
  seeds.push_back(three);
  seeds.push_back(three.substr(0, three.size() - 7));  // the last record cut short
  std::string damaged = three;
  damaged[seeds[0].size() + 1] = 'Q';  // the second marker
  seeds.push_back(damaged);
  return seeds;
}
