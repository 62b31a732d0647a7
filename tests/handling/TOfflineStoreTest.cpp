#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FileBytes.h"
#include "MessageTypes.h"
#include "TFileSizeLimit.h"
#include "TLogLines.h"
#include "TOfflineStore.h"
#include "TPosixOfflineFileSystem.h"
#include "TTempFolder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = TFileBytes;

void Append(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

void Append32(Bytes& out, std::int32_t value) {
  std::uint8_t b[4];
  std::memcpy(b, &value, 4);
  out.insert(out.end(), b, b + 4);
}

TMessageObject Chat(const std::string& from, const std::string& to, const std::string& content,
                    double sendTime) {
  TMessageObject m;
  m.MsgType = mtChat;
  m.FromCode = from;
  m.ToCode = to;
  m.Content = content;
  m.SendTime = sendTime;
  for (std::size_t i = 0; i < m.ExtraBlock.size(); ++i)
    m.ExtraBlock[i] = static_cast<std::uint8_t>(i + 1);
  return m;
}

// One stored record as the store writes it: marker and the whole frame.
Bytes Record(TMessageObject m) {
  m.MsgType = mtOfflineChat;
  m.Serialize();
  Bytes r;
  Append(r, "[qel]");
  r.insert(r.end(), m.FrameData(), m.FrameData() + m.FrameSize());
  return r;
}

using TReplayed = std::vector<std::unique_ptr<TMessageObject>>;

// What a replay appended, taken out so the next replay starts empty.
TReplayed Drain(TReplayed& replayed) {
  return std::exchange(replayed, {});
}

// A file whose writes can be made to stop half-way and report failure, as a full disk does.
class THalfWritingFile : public TOfflineFile {
 public:
  THalfWritingFile(std::unique_ptr<TOfflineFile> real, bool& failWrites)
      : Real(std::move(real)), FailWrites(failWrites) {}
  std::int64_t Size() override { return Real->Size(); }
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
    return Real->ReadAt(offset, buffer, count);
  }
  bool WriteAt(std::int64_t offset, const void* data, std::size_t count) override {
    if (!FailWrites)
      return Real->WriteAt(offset, data, count);
    Real->WriteAt(offset, data, count / 2);
    return false;
  }
  bool Truncate(std::int64_t size) override { return Real->Truncate(size); }

 private:
  std::unique_ptr<TOfflineFile> Real;
  bool& FailWrites;
};

class THalfWritingFileSystem : public TOfflineFileSystem {
 public:
  std::unique_ptr<TOfflineFile> OpenExclusive(const fs::path& path, std::error_code& error,
                                              bool create = true) override {
    auto real = Real.OpenExclusive(path, error, create);
    if (!real)
      return nullptr;
    return std::make_unique<THalfWritingFile>(std::move(real), FailWrites);
  }
  bool FailWrites = false;

 private:
  TPosixOfflineFileSystem Real;
};

class TOfflineStoreTest : public ::testing::Test {
 protected:
  // A chat from 10001 to `to`, stored; whether the store kept it.
  static bool StoreText(TOfflineStore& store, const std::string& to, const std::string& content) {
    TMessageObject m = Chat("10001", to, content, 45000.0);
    return store.StoreOfflineMessage(m);
  }

  // Replays code, expecting it to succeed or (done false) fail, and returns the contents
  // pushed, in order.
  std::vector<std::string> Replayed(TOfflineStore& store, const std::string& code,
                                    bool done = true) {
    EXPECT_EQ(store.ReplayOfflineMessages(code, Queue), done);
    std::vector<std::string> contents;
    for (const auto& m : Drain(Queue))
      contents.push_back(m->Content);
    return contents;
  }

  using Texts = std::vector<std::string>;

  TTempFolder Temp{"qel-store"};
  const fs::path Root = Temp.Path();
  const fs::path Folder = Root / "temp";
  TReplayed Queue;
};

TEST_F(TOfflineStoreTest, ReplaysStoredMessagesInOrderAndEmptiesTheFile) {
  TOfflineStore store(Folder);
  ASSERT_TRUE(fs::is_directory(Folder));
  const std::vector<TMessageObject> sent = {Chat("10001", "10002", "one", 45000.25),
                                            Chat("10003", "10002", "two", 45000.5),
                                            Chat("10001", "10002", "\xc4\xe3\xba\xc3", 45001.75)};
  Bytes expectedFile;
  for (TMessageObject m : sent) {
    Bytes r = Record(m);
    expectedFile.insert(expectedFile.end(), r.begin(), r.end());
    EXPECT_TRUE(store.StoreOfflineMessage(m));
    EXPECT_EQ(m.MsgType, mtOfflineChat);
  }
  const fs::path file = Folder / "10002.dat";
  EXPECT_EQ(store.FileFor("10002"), file);
  EXPECT_EQ(ReadFileBytes(file), expectedFile);

  EXPECT_TRUE(store.ReplayOfflineMessages("10002", Queue));
  auto replayed = Drain(Queue);
  ASSERT_EQ(replayed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replayed[i]->MsgType, mtOfflineChat);
    EXPECT_EQ(replayed[i]->FromCode, sent[i].FromCode);
    EXPECT_EQ(replayed[i]->ToCode, "10002");
    EXPECT_EQ(replayed[i]->Content, sent[i].Content);
    EXPECT_EQ(replayed[i]->SendTime, sent[i].SendTime);
    EXPECT_EQ(replayed[i]->ExtraBlock, sent[i].ExtraBlock);
  }
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(TOfflineStoreTest, ReplayOfAnUnknownCodeMakesNoFile) {
  TOfflineStore store(Folder);
  EXPECT_TRUE(store.ReplayOfflineMessages("55555", Queue));
  EXPECT_TRUE(Queue.empty());
  EXPECT_FALSE(fs::exists(Folder / "55555.dat"));
}

// Past a file's cap the chats for that addressee are refused, with one line for the lot; the
// file is untouched and replays whole, and afterwards takes chats again. The folder's cap
// holds for all files together, counted from what was there at start.
TEST_F(TOfflineStoreTest, ChatsPastTheCapsAreRefusedAndWhatIsStoredReplaysWhole) {
  const std::uint64_t record = Record(Chat("10001", "10002", "0", 45000.0)).size();
  TLogLines lines;
  TOfflineStore store(Folder, 1 << 20, nullptr, lines.Log);
  // Each from another sender, so no sender's share runs out first.
  store.Limits.MaxFileBytes = 4 * record;
  for (int i = 0; i < 6; ++i) {
    TMessageObject m =
        Chat(std::string(5, static_cast<char>('a' + i)), "10002", std::to_string(i), 45000.0);
    EXPECT_EQ(store.StoreOfflineMessage(m), i < 4) << i;
  }
  const Bytes full = ReadFileBytes(Folder / "10002.dat");
  EXPECT_EQ(full.size(), 4 * record);
  EXPECT_EQ(lines.Count("] warning: offline store refuses a chat: the addressee's file is full: " +
                        (Folder / "10002.dat").string()),
            1u)
      << lines.All();
  EXPECT_EQ(store.FolderBytes(), 4 * record);
  EXPECT_EQ(Replayed(store, "10002"), (Texts{"0", "1", "2", "3"}));
  EXPECT_EQ(store.FolderBytes(), 0u);
  EXPECT_TRUE(StoreText(store, "10002", "a"));  // room again

  // The folder: a restarted store counts the file left, and refuses a new addressee without
  // making a file for it.
  TOfflineStore restarted(Folder, 1 << 20, nullptr, lines.Log);
  EXPECT_EQ(restarted.FolderBytes(), record);
  restarted.Limits.MaxFolderBytes = 2 * record;
  EXPECT_TRUE(StoreText(restarted, "10003", "3"));
  EXPECT_FALSE(StoreText(restarted, "10004", "4"));
  EXPECT_FALSE(fs::exists(Folder / "10004.dat"));
  EXPECT_EQ(lines.Count("] error: offline store refuses a chat: the folder is full: "), 1u)
      << lines.All();
  EXPECT_EQ(Replayed(restarted, "10003"), Texts{"3"});
  EXPECT_TRUE(StoreText(restarted, "10004", "4"));
}

// Every letter case of a code finds one file, and files from before, named in another case,
// are moved into it at start (appended after what the folded name holds already).
TEST_F(TOfflineStoreTest, LetterCaseOfACodeFindsOneFile) {
  {
    TOfflineStore store(Folder);
    EXPECT_EQ(store.FileFor("MixCase"), Folder / "mixcase.dat");
    EXPECT_EQ(store.FileFor("A/B%"), Folder / "a%2Fb%25.dat");
    ASSERT_TRUE(StoreText(store, "MIXCASE", "upper"));
    EXPECT_EQ(Replayed(store, "mixcase"), Texts{"upper"});
    ASSERT_TRUE(StoreText(store, "mixcase", "new name"));
  }
  WriteFileBytes(Folder / "MixCase.dat", Record(Chat("10001", "MixCase", "old name", 45000.0)));
  WriteFileBytes(Folder / "Only%2FOld.dat", Record(Chat("10001", "Only/Old", "only", 45000.0)));
  TOfflineStore store(Folder);
  EXPECT_FALSE(fs::exists(Folder / "MixCase.dat"));
  EXPECT_FALSE(fs::exists(Folder / "Only%2FOld.dat"));
  EXPECT_EQ(Replayed(store, "MIXCASE"), (Texts{"new name", "old name"}));
  EXPECT_EQ(Replayed(store, "only/old"), Texts{"only"});
}

// Files that end the replay early without failing: what was read before is pushed, the
// rest is discarded and the file is emptied.
TEST_F(TOfflineStoreTest, DamagedRecordsEndTheReplayAndAreDiscarded) {
  const Bytes good = Record(Chat("10001", "10002", "hi", 45000.0));
  auto withGood = [&](Bytes tail) {
    Bytes b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto markerAndLength = [](std::int32_t length) {
    Bytes b;
    Append(b, "[qel]");
    Append32(b, length);
    b.resize(b.size() + 100, 0);  // enough bytes for a frame of the smallest size
    return b;
  };
  struct TCase {
    const char* Name;
    Bytes Contents;
    Texts Pushed;
  };
  const std::vector<TCase> cases = {
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', '[', 'q', 'e', 'l', ']'}, {}},
      {"good record then garbage", withGood({'x', 'y', 'z', 'z', 'y', 0, 0, 0, 0}), {"hi"}},
      {"short marker", withGood({'[', 'q', 'e'}), {"hi"}},
      {"length not readable", withGood({'[', 'q', 'e', 'l', ']', 0x10, 0}), {"hi"}},
      {"huge length", markerAndLength(0x7fffffff), {}},
      {"negative length", markerAndLength(-1), {}},
      {"zero length", markerAndLength(0), {}},
      {"length below the fixed part", markerAndLength(57), {}},
      {"length above the cap", withGood(markerAndLength((1 << 20) + 1)), {"hi"}},
  };
  TOfflineStore store(Folder);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(Folder / "10002.dat", c.Contents);
    EXPECT_EQ(Replayed(store, "10002"), c.Pushed);
    EXPECT_EQ(fs::file_size(Folder / "10002.dat"), 0u);
  }
}

// A record a crash cut short (a torn tail) is cut off, with a log line, wherever it is met
// first: the whole records before it are delivered once, and chats stored after the crash are
// appended where a reader finds them.
TEST_F(TOfflineStoreTest, TornTailIsCutOffAndNothingAfterItIsLost) {
  const Bytes first = Record(Chat("10001", "10002", "first", 45000.0));
  const Bytes second = Record(Chat("10001", "10002", "second", 45000.0));
  struct TCase {
    const char* Name;
    std::size_t Cut;  // bytes of the second record written before the crash
  };
  const std::vector<TCase> cases = {
      {"within the frame", second.size() - 10},
      {"right after the length", 9},
      {"within the sender's code", 17},
      {"within the marker", 3},
  };
  enum class TFirst { Replay, Read, Store };
  for (const TFirst what : {TFirst::Replay, TFirst::Read, TFirst::Store}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " / " + std::to_string(static_cast<int>(what)));
      Bytes contents = first;
      contents.insert(contents.end(), second.begin(), second.begin() + c.Cut);
      TLogLines lines;
      fs::remove_all(Folder);
      fs::create_directories(Folder);
      WriteFileBytes(Folder / "10002.dat", contents);
      TOfflineStore store(Folder, 1 << 20, nullptr, lines.Log);
      switch (what) {
        case TFirst::Replay:
          EXPECT_EQ(Replayed(store, "10002"), Texts{"first"});
          EXPECT_EQ(fs::file_size(Folder / "10002.dat"), 0u);
          EXPECT_EQ(Replayed(store, "10002"), Texts{});
          break;
        case TFirst::Read:
          // Read twice, as two logins whose connections went before taking it all: the same
          // whole records each time, and the file holds them alone.
          for (int login = 0; login < 2; ++login) {
            EXPECT_TRUE(store.ReadOfflineMessages("10002", Queue));
            ASSERT_EQ(Drain(Queue).size(), 1u);
            EXPECT_EQ(ReadFileBytes(Folder / "10002.dat"), first);
          }
          break;
        case TFirst::Store:
          ASSERT_TRUE(StoreText(store, "10002", "after the crash"));
          EXPECT_EQ(
              store.FolderBytes(),
              first.size() + Record(Chat("10001", "10002", "after the crash", 45000.0)).size());
          EXPECT_EQ(Replayed(store, "10002"), (Texts{"first", "after the crash"}));
          break;
      }
      EXPECT_EQ(lines.Count("] warning: offline file ends in a torn record: " +
                            (Folder / "10002.dat").string() + ": cut off at byte " +
                            std::to_string(first.size())),
                1u)
          << lines.All();
    }
  }
}

// One sender fills at most a quarter of an addressee's file; others, and other addressees,
// still get their chats kept. The share is counted from the file as found at start, by sender
// whatever the letter case of its code, and is free again once the file is replayed.
TEST_F(TOfflineStoreTest, OneSenderTakesAtMostAQuarterOfAFile) {
  const std::uint64_t record = Record(Chat("10001", "10002", "0", 45000.0)).size();
  TLogLines lines;
  fs::create_directories(Folder);
  WriteFileBytes(Folder / "10002.dat", Record(Chat("flood", "10002", "0", 45000.0)));
  TOfflineStore store(Folder, 1 << 20, nullptr, lines.Log);
  store.Limits.MaxFileBytes = 12 * record;  // a share of three records
  const auto store1 = [&store](const std::string& from, const std::string& to) {
    TMessageObject m = Chat(from, to, "1", 45000.0);
    return store.StoreOfflineMessage(m);
  };
  struct TCase {
    const char* From;
    const char* To;
    bool Kept;
  };
  const std::vector<TCase> cases = {
      {"flood", "10002", true},  {"FLOOD", "10002", true}, {"flood", "10002", false},
      {"Flood", "10002", false}, {"other", "10002", true}, {"flood", "10003", true},
      {"other", "10002", true},  {"other", "10002", true}, {"other", "10002", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " to " + c.To);
    EXPECT_EQ(store1(c.From, c.To), c.Kept);
  }
  EXPECT_EQ(
      lines.Count("] warning: offline store refuses a chat: the sender's share of the addressee's "
                  "file is full: "),
      1u)
      << lines.All();
  EXPECT_EQ(Replayed(store, "10002").size(), 6u);
  EXPECT_TRUE(store1("flood", "10002"));
}

// GBK codes whose trail bytes differ only in the case bit are two codes with two files.
TEST_F(TOfflineStoreTest, TrailBytesAreNotFoldedInFileNames) {
  TOfflineStore store(Folder);
  const std::string upper = "\x81\x41\x81\x42";
  const std::string lower = "\x81\x61\x81\x62";
  EXPECT_NE(store.FileFor(upper), store.FileFor(lower));
  EXPECT_EQ(store.FileFor("AB" + upper), store.FileFor("ab" + upper));
  ASSERT_TRUE(StoreText(store, upper, "for upper"));
  ASSERT_TRUE(StoreText(store, lower, "for lower"));
  EXPECT_EQ(Replayed(store, lower), Texts{"for lower"});
  EXPECT_EQ(Replayed(store, upper), Texts{"for upper"});
}

// An older version folded trail bytes too, and kept the chats of both codes in the second's
// file: at start each record goes to its own code's file, in order, none lost.
TEST_F(TOfflineStoreTest, FilesOfTheOldFoldingAreSplitByAddressee) {
  const std::string upper = "\x81\x41\x81\x42";
  const std::string lower = "\x81\x61\x81\x62";
  Bytes old;
  for (const auto& [to, text] : std::vector<std::pair<std::string, std::string>>{
           {upper, "u1"}, {lower, "l1"}, {upper, "u2"}, {lower, "l2"}}) {
    const Bytes r = Record(Chat("10001", to, text, 45000.0));
    old.insert(old.end(), r.begin(), r.end());
  }
  fs::create_directories(Folder);
  WriteFileBytes(Folder / (lower + ".dat"), old);
  TOfflineStore store(Folder);
  EXPECT_EQ(store.FolderBytes(), old.size());
  EXPECT_EQ(Replayed(store, upper), (Texts{"u1", "u2"}));
  EXPECT_EQ(Replayed(store, lower), (Texts{"l1", "l2"}));
}

TEST_F(TOfflineStoreTest, EmptyCodeUsesDotDat) {
  TOfflineStore store(Folder);
  EXPECT_EQ(store.FileFor(""), Folder / ".dat");
  ASSERT_TRUE(StoreText(store, "", "to nobody"));
  EXPECT_GT(fs::file_size(Folder / ".dat"), 0u);
  EXPECT_EQ(Replayed(store, "10002"), Texts{});
  EXPECT_EQ(Replayed(store, ""), Texts{"to nobody"});
}

TEST_F(TOfflineStoreTest, CodesThatAreNotPlainNamesStayInsideTheFolderAndRoundTrip) {
  TOfflineStore store(Folder);
  const std::string longCode(300, '7');
  const std::string longCodeOther = longCode.substr(0, 299) + "8";
  const std::string longSlashes(300, '/');
  struct TCase {
    std::string Code;
    std::string ExpectedName;  // empty: shortened, checked by length only
  };
  const std::vector<TCase> cases = {
      {"10001", "10001.dat"}, {"\xc4\xe3\xba\xc3", "\xc4\xe3\xba\xc3.dat"},
      {"../x", "..%2Fx.dat"}, {"a/b", "a%2Fb.dat"},
      {"/", "%2F.dat"},       {"..", "...dat"},
      {".", "..dat"},         {"%", "%25.dat"},
      {"%2F", "%252f.dat"},   {std::string("a\0b", 3), "a%00b.dat"},
      {longCode, ""},         {longCodeOther, ""},
      {longSlashes, ""},
  };
  std::set<fs::path> names;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code.size() > 20 ? c.Code.substr(0, 20) + "..." : c.Code);
    const fs::path path = store.FileFor(c.Code);
    EXPECT_EQ(path.parent_path(), Folder);
    EXPECT_LE(path.filename().string().size(), TOfflineStore::kMaxFileNameLength);
    if (!c.ExpectedName.empty()) {
      EXPECT_EQ(path.filename().string(), c.ExpectedName);
    }
    EXPECT_EQ(store.FileFor(c.Code), path);  // stable
    names.insert(path);
    EXPECT_TRUE(StoreText(store, c.Code, "for " + c.Code));
  }
  EXPECT_EQ(names.size(), cases.size());

  // Every file is a plain file directly inside the folder, and nothing else appeared.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Root)) {
    if (entry.path() == Folder)
      continue;
    EXPECT_EQ(entry.path().parent_path(), Folder) << entry.path();
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, cases.size());

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code.size() > 20 ? c.Code.substr(0, 20) + "..." : c.Code);
    EXPECT_TRUE(store.ReplayOfflineMessages(c.Code, Queue));
    auto pushed = Drain(Queue);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]->ToCode, c.Code);
    EXPECT_EQ(pushed[0]->Content, "for " + c.Code);
  }
}

// Only what a client acknowledged leaves its file: the first records go, the rest stays whole
// and in order, a torn tail goes with them, and the folder's count follows. What a crash left
// of a rest being written is gone at the next start, and the file is as it was.
TEST_F(TOfflineStoreTest, AcknowledgedRecordsLeaveFromTheFront) {
  const Texts texts{"r0", "r1", "r2", "r3"};
  struct Case {
    std::size_t taken;
    bool tornTail;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{3, false}, Case{4, false},
                        Case{9, false}, Case{2, true}, Case{4, true}}) {
    SCOPED_TRACE(std::to_string(c.taken) + (c.tornTail ? " torn" : ""));
    fs::remove_all(Folder);
    const fs::path file = Folder / "10002.dat";
    {
      TOfflineStore writer(Folder);
      for (const std::string& text : texts)
        ASSERT_TRUE(StoreText(writer, "10002", text));
    }
    if (c.tornTail) {
      Bytes bytes = ReadFileBytes(file);
      const Bytes torn = Record(Chat("10001", "10002", "torn", 45000.0));
      bytes.insert(bytes.end(), torn.begin(), torn.end() - 7);
      WriteFileBytes(file, bytes);
    }
    TLogLines lines;
    TOfflineStore store(Folder, 1 << 20, nullptr, lines.Log);
    ASSERT_TRUE(store.ForgetFirstOfflineMessages("10002", c.taken));
    EXPECT_FALSE(fs::exists(Folder / "10002.dat.part"));
    const Texts rest(texts.begin() + static_cast<std::ptrdiff_t>(std::min(c.taken, texts.size())),
                     texts.end());
    Bytes expected;
    for (const std::string& text : rest) {
      const Bytes record = Record(Chat("10001", "10002", text, 45000.0));
      expected.insert(expected.end(), record.begin(), record.end());
    }
    if (c.taken != 0 || !c.tornTail) {
      EXPECT_EQ(ReadFileBytes(file), expected);
      EXPECT_EQ(store.FolderBytes(), expected.size());
    }
    EXPECT_EQ(Replayed(store, "10002"), rest);
  }

  // A crash after the rest was written, before it took the file's place.
  fs::remove_all(Folder);
  {
    TOfflineStore store(Folder);
    ASSERT_TRUE(StoreText(store, "10002", "kept"));
  }
  WriteFileBytes(Folder / "10002.dat.part", Bytes{1, 2, 3});
  TOfflineStore store(Folder);
  EXPECT_FALSE(fs::exists(Folder / "10002.dat.part"));
  EXPECT_EQ(store.FolderBytes(), fs::file_size(Folder / "10002.dat"));
  EXPECT_EQ(Replayed(store, "10002"), Texts{"kept"});
  // Nothing for an unknown code, and no file made.
  EXPECT_TRUE(store.ForgetFirstOfflineMessages("10009", 3));
  EXPECT_FALSE(fs::exists(Folder / "10009.dat"));
}

TEST_F(TOfflineStoreTest, WriteFailingHalfWayLeavesTheFileAsItWas) {
  auto files = std::make_shared<THalfWritingFileSystem>();
  TLogLines lines;
  TOfflineStore store(Folder, 1 << 20, files, lines.Log);
  ASSERT_TRUE(StoreText(store, "10002", "first"));
  const Bytes before = ReadFileBytes(Folder / "10002.dat");

  files->FailWrites = true;
  EXPECT_FALSE(StoreText(store, "10002", std::string(500, 'x')));
  EXPECT_EQ(ReadFileBytes(Folder / "10002.dat"), before);
  // The operator hears of the disk refusing writes once when it begins, however many chats
  // it costs (every one of them its sender is told of), and once when it ends, with the count.
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(StoreText(store, "10003", "lost"));
  lines.Advance(std::chrono::seconds(5));
  lines.Log.Flush();
  EXPECT_EQ(lines.Count("\n"), 1u) << lines.All();
  EXPECT_EQ(
      lines.Count("] error: offline store cannot write: " + (Folder / "10002.dat").string() + ": "),
      1u)
      << lines.All();

  files->FailWrites = false;
  ASSERT_TRUE(StoreText(store, "10002", "third"));
  EXPECT_EQ(lines.Count("\n"), 2u) << lines.All();
  EXPECT_EQ(
      lines.Count("] notice: offline store keeps chats again: 101 chats were not kept meanwhile\n"),
      1u)
      << lines.All();
  EXPECT_EQ(Replayed(store, "10002"), (Texts{"first", "third"}));
  // A new episode is told of again.
  files->FailWrites = true;
  EXPECT_FALSE(StoreText(store, "10003", "lost"));
  EXPECT_EQ(lines.Count("] error: offline store cannot write: "), 2u) << lines.All();
}

// A real short write: the file size limit stops write(2) part-way, as a full disk does.
TEST_F(TOfflineStoreTest, RealShortWriteIsCutBack) {
  TLogLines lines;
  TOfflineStore store(Folder, 1 << 20, nullptr, lines.Log);
  ASSERT_TRUE(StoreText(store, "10002", "first"));
  const Bytes before = ReadFileBytes(Folder / "10002.dat");

  bool stored = true;
  {
    TFileSizeLimit limit(before.size() + 40);
    stored = StoreText(store, "10002", std::string(1000, 'x'));
  }
  EXPECT_FALSE(stored);
  EXPECT_EQ(ReadFileBytes(Folder / "10002.dat"), before);
  // The file and the system's reason.
  EXPECT_EQ(lines.Count("] error: offline store cannot write: " + (Folder / "10002.dat").string() +
                        ": File too large; the message is lost\n"),
            1u)
      << lines.All();
}

TEST_F(TOfflineStoreTest, FrameAboveTheCapIsNotStored) {
  TOfflineStore store(Folder, 200);
  EXPECT_FALSE(StoreText(store, "10002", std::string(200, 'x')));
  EXPECT_TRUE(StoreText(store, "10002", "small"));
  EXPECT_EQ(Replayed(store, "10002"), Texts{"small"});
}

TEST_F(TOfflineStoreTest, HeldFileRefusesOtherOpenersAndIsLeftAlone) {
  TOfflineStore store(Folder);
  ASSERT_TRUE(StoreText(store, "10002", "first"));
  const Bytes before = ReadFileBytes(Folder / "10002.dat");
  {
    TPosixOfflineFileSystem files;
    std::error_code error;
    auto held = files.OpenExclusive(Folder / "10002.dat", error);
    ASSERT_TRUE(held) << error.message();
    auto second = files.OpenExclusive(Folder / "10002.dat", error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again);

    EXPECT_FALSE(StoreText(store, "10002", "refused"));
    EXPECT_EQ(Replayed(store, "10002", false), Texts{});
    EXPECT_EQ(ReadFileBytes(Folder / "10002.dat"), before);
  }
  EXPECT_EQ(Replayed(store, "10002"), Texts{"first"});
}

TEST_F(TOfflineStoreTest, MessagesSurviveARestart) {
  {
    TOfflineStore store(Folder);
    ASSERT_TRUE(StoreText(store, "10002", "kept"));
  }
  TOfflineStore restarted(Folder);
  EXPECT_EQ(Replayed(restarted, "10002"), Texts{"kept"});
}

TEST_F(TOfflineStoreTest, FolderThatCannotBeCreatedThrows) {
  WriteFileBytes(Root / "afile", {});
  EXPECT_THROW(TOfflineStore(Root / "afile" / "temp"), fs::filesystem_error);
}

TEST_F(TOfflineStoreTest, SymbolicLinkInTheFolderIsNotFollowed) {
  TOfflineStore store(Folder);
  const fs::path outside = Root / "outside";
  WriteFileBytes(outside, {});
  fs::create_symlink(outside, Folder / "10002.dat");
  EXPECT_FALSE(StoreText(store, "10002", "hi"));
  EXPECT_EQ(fs::file_size(outside), 0u);
}

}  // namespace
