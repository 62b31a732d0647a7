// The desktop client's conversation history on a real SQLite file: what is kept comes back in
// order and in pages, a chat the server replays again is kept once, search ignores case in any
// script, and a damaged or locked file is a failure value, never a crash or a long wait.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "TTempFolder.h"
#include "TqelHistoryStore.h"

namespace {

QDateTime At(int day, int hour, int minute, int ms = 0) {
  return QDateTime(QDate(2026, 3, day), QTime(hour, minute, 0, ms));
}

TqelHistoryEntry Entry(bool outgoing, const QDateTime& time, const QString& text) {
  TqelHistoryEntry entry;
  entry.Outgoing = outgoing;
  entry.Time = time;
  entry.Text = text;
  return entry;
}

QStringList Texts(const std::vector<TqelHistoryEntry>& entries) {
  QStringList texts;
  for (const TqelHistoryEntry& entry : entries)
    texts << entry.Text;
  return texts;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Store.Open(File())) << Store.Error().toStdString(); }
  QString File() const { return QString::fromStdString((Folder.Path() / "h.sqlite").string()); }

  TTempFolder Folder{"qel-history"};
  TqelHistoryStore Store;
};

TEST_F(HistoryStoreTest, KeepsBothDirectionsWithFontAndReadsThemBackAfterReopening) {
  TqelHistoryEntry sent = Entry(true, At(1, 9, 0), QStringLiteral("你好 /{e:1.gif}"));
  sent.Font.Color = 0x000000FFu;
  sent.Font.Style = TqelMessageFont::kBold | TqelMessageFont::kItalic;
  sent.Font.Size = 14;
  ASSERT_EQ(Store.Add("10002", sent), TqelHistoryStore::TAddResult::Added);
  ASSERT_EQ(Store.Add("10002", Entry(false, At(1, 9, 1), "hi")),
            TqelHistoryStore::TAddResult::Added);
  ASSERT_EQ(Store.Add("10003", Entry(false, At(1, 9, 2), "other")),
            TqelHistoryStore::TAddResult::Added);
  Store.Close();

  TqelHistoryStore again;
  ASSERT_TRUE(again.Open(File())) << again.Error().toStdString();
  const auto entries = again.Page("10002", 50);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].Outgoing);
  EXPECT_EQ(entries[0].Text, sent.Text);
  EXPECT_EQ(entries[0].Time, sent.Time);
  EXPECT_EQ(entries[0].Font.Color, 0x000000FFu);
  EXPECT_EQ(entries[0].Font.Style, sent.Font.Style);
  EXPECT_EQ(entries[0].Font.Size, 14);
  EXPECT_FALSE(entries[1].Outgoing);
  EXPECT_EQ(entries[1].Text, "hi");
}

// A chat is the same chat when the peer (ASCII case aside), direction, time to the
// millisecond and text all match: a replay of a kept chat adds nothing.
TEST_F(HistoryStoreTest, TheSameChatIsKeptOnce) {
  ASSERT_EQ(Store.Add("Bob", Entry(false, At(2, 8, 0, 250), "kept")),
            TqelHistoryStore::TAddResult::Added);
  struct TCase {
    const char* Peer;
    bool Outgoing;
    QDateTime Time;
    const char* Text;
    TqelHistoryStore::TAddResult Expected;
  };
  const TCase cases[] = {
      {"Bob", false, At(2, 8, 0, 250), "kept", TqelHistoryStore::TAddResult::Duplicate},
      {"bOB", false, At(2, 8, 0, 250), "kept", TqelHistoryStore::TAddResult::Duplicate},
      {"Bob", false, At(2, 8, 0, 251), "kept", TqelHistoryStore::TAddResult::Added},
      {"Bob", false, At(2, 8, 0, 250), "Kept", TqelHistoryStore::TAddResult::Added},
      {"Bob", true, At(2, 8, 0, 250), "kept", TqelHistoryStore::TAddResult::Added},
      {"Bobby", false, At(2, 8, 0, 250), "kept", TqelHistoryStore::TAddResult::Added},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Store.Add(c.Peer, Entry(c.Outgoing, c.Time, c.Text)), c.Expected)
        << c.Peer << " " << c.Outgoing << " " << c.Time.toString(Qt::ISODateWithMs).toStdString()
        << " " << c.Text;
  }
  EXPECT_EQ(Store.Page("bob", 50).size(), 4u);
}

// Pages go back in time: the newest ones first, then those before the oldest shown, until
// none is left; entries stored out of time order still come back by time.
TEST_F(HistoryStoreTest, PagesGoBackInTimeWithoutGapsOrRepeats) {
  for (int i = 0; i < 120; ++i) {
    // Every third one at the same minute as its neighbour: the store's order breaks the tie.
    const int minute = i - i % 3 / 2;
    ASSERT_EQ(
        Store.Add("10002", Entry(i % 2 == 0, At(3, 8, 0).addSecs(60 * minute), QString::number(i))),
        TqelHistoryStore::TAddResult::Added);
  }
  ASSERT_EQ(Store.Add("10002", Entry(false, At(3, 7, 0), "early")),
            TqelHistoryStore::TAddResult::Added);

  QStringList seen;
  std::vector<TqelHistoryEntry> page = Store.Page("10002", 50);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.back().Text, "119");
  while (!page.empty()) {
    seen = Texts(page) + seen;
    const TqelHistoryEntry oldest = page.front();
    page = Store.Page("10002", 50, &oldest);
  }
  QStringList expected{"early"};
  for (int i = 0; i < 120; ++i)
    expected << QString::number(i);
  EXPECT_EQ(seen, expected);
}

TEST_F(HistoryStoreTest, DaysSearchAndClearAreOneContacts) {
  Store.Add("10002", Entry(false, At(4, 23, 59), QStringLiteral("Der ÄRGER über Straßen")));
  Store.Add("10002", Entry(true, At(5, 0, 1), QStringLiteral("MixedCase Word")));
  Store.Add("10002", Entry(false, At(7, 12, 0), QStringLiteral("没有")));
  Store.Add("10003", Entry(false, At(6, 12, 0), QStringLiteral("word of another")));

  EXPECT_EQ(Store.Days("10002"),
            (std::vector<QDate>{QDate(2026, 3, 4), QDate(2026, 3, 5), QDate(2026, 3, 7)}));
  EXPECT_EQ(Texts(Store.Day("10002", QDate(2026, 3, 5))), QStringList{"MixedCase Word"});

  struct TCase {
    QString Part;
    QStringList Found;
  };
  const TCase cases[] = {
      {"word", {"MixedCase Word"}},
      {QStringLiteral("ärger"), {QStringLiteral("Der ÄRGER über Straßen")}},
      {QStringLiteral("没"), {QStringLiteral("没有")}},
      {"e", {QStringLiteral("Der ÄRGER über Straßen"), "MixedCase Word"}},
      {"%", {}},
      {"_", {}},
      {"absent", {}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Texts(Store.Search("10002", c.Part)), c.Found) << c.Part.toStdString();

  ASSERT_TRUE(Store.Clear("10002"));
  EXPECT_TRUE(Store.Page("10002", 50).empty());
  EXPECT_TRUE(Store.Days("10002").empty());
  EXPECT_EQ(Texts(Store.Page("10003", 50)), QStringList{"word of another"});
}

TEST(HistoryStoreFile, OneFilePerAccountAndServerWithCodesMadeSafe) {
  struct TCase {
    QString Account;
    QString Host;
    int Port;
    QString File;
  };
  const TCase cases[] = {
      {"10001", "127.0.0.1", 9000, "/d/3130303031@127.0.0.1-9000.sqlite"},
      // ASCII case folded, as the server compares codes.
      {"Bob", "Chat.Example", 9000, "/d/626f62@chat.example-9000.sqlite"},
      // Path separators, dots and GBK characters become hex digits.
      {"../a/b", "h", 1, "/d/2e2e2f612f62@h-1.sqlite"},
      {QStringLiteral("小明"), "h", 1, "/d/d0a1c3f7@h-1.sqlite"},
      {"a", "evil/../host", 1, "/d/61@x6576696c2f2e2e2f686f7374-1.sqlite"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TqelHistoryStore::FileFor("/d", c.Account, c.Host, c.Port), c.File)
        << c.Account.toStdString();
  }
}

// A file that is not a database, and one another process holds locked: Open says so, naming
// the file, and the closed store refuses everything quietly.
TEST(HistoryStoreFile, DamagedOrLockedFileIsAFailureValue) {
  TTempFolder folder("qel-history");
  const std::string damaged = (folder.Path() / "damaged.sqlite").string();
  std::ofstream(damaged) << std::string(4096, 'x');
  const std::string locked = (folder.Path() / "locked.sqlite").string();
  {
    TqelHistoryStore made;
    ASSERT_TRUE(made.Open(QString::fromStdString(locked)));
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  for (const std::string& file : {damaged, locked}) {
    TqelHistoryStore store;
    EXPECT_FALSE(store.Open(QString::fromStdString(file))) << file;
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.Error().contains(QString::fromStdString(file)))
        << store.Error().toStdString();
    EXPECT_EQ(store.Add("10002", Entry(false, At(1, 1, 1), "x")),
              TqelHistoryStore::TAddResult::Failed);
    EXPECT_TRUE(store.Page("10002", 50).empty());
    EXPECT_FALSE(store.Clear("10002"));
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  // Once the lock is gone the history is usable again.
  TqelHistoryStore store;
  EXPECT_TRUE(store.Open(QString::fromStdString(locked))) << store.Error().toStdString();
}

}  // namespace
