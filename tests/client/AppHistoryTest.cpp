// The history of the desktop client, offscreen, against a real qelTikoServer: it survives a
// restart of the client and shows when a conversation opens, a kept chat the server replays
// again is kept once, older chats come in on scrolling up, the history window finds a word in
// an old chat, clearing forgets one contact, and a damaged or locked database leaves the
// chatting as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <filesystem>
#include <fstream>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TAppTest.h"
#include "TModalAnswer.h"
#include "TTestClient.h"
#include "TqelTikoHistory.h"
#include "TqelTikoHistoryForm.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoTaskForm.h"

namespace fs = std::filesystem;

namespace {

QStringList Texts(const std::vector<TqelHistoryEntry>& entries) {
  QStringList texts;
  for (const TqelHistoryEntry& entry : entries)
    texts << entry.Text;
  return texts;
}

// The texts of the history file of account on the test's server, read by a store of its own.
QStringList StoredTexts(const QString& file, const QString& peer) {
  TqelHistoryStore store;
  return store.Open(file) ? Texts(store.Page(peer, 1000)) : QStringList{"(cannot open)"};
}

// The runs of a view's text that carry the background colour.
QStringList Marked(QTextBrowser& view, const QColor& color) {
  QStringList marked;
  for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().background().color() == color)
        marked << it.fragment().text();
    }
  }
  return marked;
}

class AppHistoryTest : public TAppTest {
 protected:
  void SetUp() override {
    TAppTest::SetUp();
    ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("小明")},
                                {"10002", QStringLiteral("小红")},
                                {"10003", QStringLiteral("小刚")}}));
  }

  // The history file 10001 has on the test's server, as the client names it.
  QString File() const {
    return TqelHistoryStore::FileFor(TqelTikoHistory::DefaultFolder(), "10001", "127.0.0.1",
                                     Server.Port());
  }

  // Entries of 10001's history written before the client starts: for peer, count chats
  // "PREFIX i", one a minute, starting daysAgo days ago, both directions taking turns.
  void Prepare(const QString& peer, int count, const QString& prefix, int daysAgo) {
    TqelHistoryStore store;
    ASSERT_TRUE(store.Open(File())) << store.Error().toStdString();
    const QDateTime start(QDate::currentDate().addDays(-daysAgo), QTime(9, 0));
    for (int i = 0; i < count; ++i) {
      TqelHistoryEntry entry;
      entry.Outgoing = i % 2 == 1;
      entry.Time = start.addSecs(60 * i);
      entry.Text = prefix + " " + QString::number(i);
      ASSERT_EQ(store.Add(peer, entry), TqelHistoryStore::TAddResult::Added);
    }
  }
};

TEST_F(AppHistoryTest, SurvivesAClientRestartAndShowsWhenTheConversationOpens) {
  auto a = LogInAs("a", "10001", "10002");
  auto b = LogInAs("b", "10002", "10001");
  ASSERT_TRUE(a && b);
  TqelTikoTaskForm* formB = b->Open("10001");
  ASSERT_NE(formB, nullptr);

  // A chat while 小明's conversation was never opened goes to the history at once, under the
  // user's data folder and not beside the program.
  SendFrom(*formB, QStringLiteral("while closed 你好"));
  ASSERT_TRUE(WaitUntil([&] { return a->Contact("10002")->GetMessageCount() == 1; }));
  const QString file = a->Module().History().File();
  EXPECT_EQ(file, File());
  EXPECT_TRUE(file.startsWith(QString::fromStdString((Folder.Path() / "data-home").string()) + "/"))
      << file.toStdString();
  EXPECT_FALSE(file.startsWith(a->Module().AppPath())) << file.toStdString();
  ASSERT_TRUE(WaitUntil([&] {
    return StoredTexts(file, "10002") == QStringList{QStringLiteral("while closed 你好")};
  }));

  TqelTikoTaskForm* formA = a->Open("10002");
  ASSERT_NE(formA, nullptr);
  SendFrom(*formA, "answer");
  ASSERT_TRUE(WaitUntil([&] { return BrowserText(*formB).endsWith("answer"); }));

  // The client ends and starts again with the same data folder.
  a.reset();
  auto again = LogInAs("a2", "10001", "10002");
  ASSERT_NE(again, nullptr);
  TqelTikoTaskForm* reopened = again->Open("10002");
  ASSERT_NE(reopened, nullptr);
  const QString shown = BrowserText(*reopened);
  EXPECT_EQ(shown.count(QStringLiteral("while closed 你好")), 1) << shown.toStdString();
  EXPECT_EQ(shown.count("answer"), 1) << shown.toStdString();
  EXPECT_LT(shown.indexOf(QStringLiteral("while closed")), shown.indexOf("answer"));
  EXPECT_TRUE(shown.contains(QStringLiteral("小红(10002) "))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("小明(10001) "))) << shown.toStdString();
}

// As after a server crash between the replay and the removal of the offline file: the same
// chat (sender, time and text) comes at two logins, and is kept and shown once.
TEST_F(AppHistoryTest, AKeptChatReplayedAgainIsStoredOnce) {
  TTestClient raw(Server.Port());
  ASSERT_EQ(raw.ResultOf(mtLogin, "10002", "pw"), 2);
  const fs::path stored = Server.DataDir() / "temp" / "10001.dat";
  ASSERT_TRUE(raw.SendBytes(MakeFrame(mtChat, "", "10001", "kept")));
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code error;
    return fs::file_size(stored, error) > 0 && !error;
  }));
  const fs::path saved = Folder.Path() / "kept.dat";
  fs::copy_file(stored, saved);

  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return a->Contact("10002")->GetMessageCount() == 1; }));
  // Replayed and handed over, the server empties the file.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code error;
    return fs::file_size(stored, error) == 0 || error;
  }));
  a->Module().ImClient().Logout();
  fs::copy_file(saved, stored, fs::copy_options::overwrite_existing);
  a->Module().MainForm().findChild<QAction*>("menuOnline")->trigger();
  ASSERT_TRUE(WaitUntil([&] { return a->Contact("10002")->GetMessageCount() == 2; }));

  // Chats are kept in the order they come: once the marker is kept, so is the replay.
  ASSERT_TRUE(raw.SendBytes(MakeFrame(mtChat, "", "10001", "marker")));
  ASSERT_TRUE(WaitUntil([&] { return StoredTexts(File(), "10002").contains("marker"); }));
  EXPECT_EQ(StoredTexts(File(), "10002"), (QStringList{"kept", "marker"}));
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return a->Contact("10002")->GetMessageCount() == 0; }));
  EXPECT_EQ(BrowserText(*form).count("kept"), 1) << BrowserText(*form).toStdString();
}

TEST_F(AppHistoryTest, OpeningShowsTheLastFiftyScrollingUpBringsOlderAndClearingForgetsOne) {
  Prepare("10002", 120, "old", 3);
  Prepare("10003", 2, "other", 3);
  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_NE(form, nullptr);
  auto* view = form->findChild<QTextBrowser*>();
  ASSERT_NE(view, nullptr);
  const auto count = [&] { return BrowserText(*form).count("old "); };
  EXPECT_EQ(count(), 50);
  EXPECT_TRUE(BrowserText(*form).contains("old 70\n")) << BrowserText(*form).toStdString();
  EXPECT_FALSE(BrowserText(*form).contains("old 69\n"));
  // Not today: the titles carry the date.
  const QString day = QDate::currentDate().addDays(-3).toString("yyyy-MM-dd");
  EXPECT_TRUE(BrowserText(*form).contains(QStringLiteral("小红(10002) ") + day));

  // To the top: fifty more above, and what was in sight stays in sight.
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_TRUE(WaitUntil([&] { return bar->maximum() > 0; }));
  bar->setValue(0);
  EXPECT_EQ(count(), 100);
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(
      BrowserText(*form).startsWith(QStringLiteral("小红(10002) ") + day + " 09:20:00\nold 20\n"))
      << BrowserText(*form).left(80).toStdString();
  bar->setValue(0);
  EXPECT_EQ(count(), 120);
  EXPECT_FALSE(form->ShowOlderHistory());
  const QString all = BrowserText(*form);
  for (int i = 1; i < 120; ++i) {
    EXPECT_LT(all.indexOf(QString("old %1\n").arg(i - 1)), all.indexOf(QString("old %1").arg(i)))
        << i;
  }

  // The conversation's menu clears its history, after asking; the other contact keeps his.
  TModalAnswer yes("QMessageBox", ClickBox(QMessageBox::Yes));
  form->findChild<QAction*>("menuHistoryClear")->trigger();
  ASSERT_TRUE(WaitUntil([&] { return yes.Answered(); }));
  EXPECT_EQ(yes.Title, QStringLiteral("清除聊天记录"));
  EXPECT_TRUE(BrowserText(*form).isEmpty());
  EXPECT_TRUE(StoredTexts(File(), "10002").isEmpty());
  EXPECT_EQ(StoredTexts(File(), "10003"), (QStringList{"other 0", "other 1"}));
}

TEST_F(AppHistoryTest, TheHistoryWindowListsTheDaysAndSearchFindsAWordInAnOldChat) {
  Prepare("10002", 3, "forty days ago", 40);
  {
    TqelHistoryStore store;
    ASSERT_TRUE(store.Open(File()));
    TqelHistoryEntry entry;
    entry.Time = QDateTime(QDate::currentDate().addDays(-40), QTime(12, 0));
    entry.Text = QStringLiteral("the NeEdle in the hay, 针在这里");
    ASSERT_EQ(store.Add("10002", entry), TqelHistoryStore::TAddResult::Added);
  }
  Prepare("10002", 2, "yesterday", 1);
  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_NE(form, nullptr);
  SendFrom(*form, "today");

  form->findChild<QAction*>("menuHistoryView")->trigger();
  TqelTikoHistoryForm* history = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* found = qobject_cast<TqelTikoHistoryForm*>(window))
      history = found;
  }
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->isVisible());
  auto* days = history->findChild<QListWidget*>("lbDays");
  ASSERT_NE(days, nullptr);
  ASSERT_EQ(days->count(), 3);
  EXPECT_EQ(days->item(0)->text(), QDate::currentDate().addDays(-40).toString("yyyy-MM-dd"));
  EXPECT_EQ(days->currentRow(), 2);
  auto* view = history->findChild<QTextBrowser*>();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->toPlainText().endsWith("today")) << view->toPlainText().toStdString();

  days->setCurrentRow(1);
  EXPECT_EQ(view->toPlainText().count("yesterday "), 2);

  struct TCase {
    QString Typed;
    QStringList Marked;
    const char* Info;
  };
  const TCase cases[] = {
      {"needle", {"NeEdle"}, "找到 1 条消息"},
      {QStringLiteral("针"), {QStringLiteral("针")}, "找到 1 条消息"},
      {"DAYS AGO 1", {"days ago 1"}, "找到 1 条消息"},
      {"absent", {}, "没有找到 \"absent\""},
  };
  for (const TCase& c : cases) {
    auto* box = history->findChild<QLineEdit*>("edSearch");
    box->setText(c.Typed);
    history->findChild<QPushButton*>("btnSearch")->click();
    EXPECT_EQ(Marked(*view, TqelTikoHistoryForm::kFoundColor), c.Marked) << c.Typed.toStdString();
    EXPECT_EQ(history->findChild<QLabel*>("LabelResult")->text(), QString::fromUtf8(c.Info));
    if (!c.Marked.isEmpty()) {
      EXPECT_EQ(view->toPlainText().count('\n'), 1) << view->toPlainText().toStdString();
    }
  }
}

// A history file that is not a database, and one another program holds locked: the
// conversation says so once and the chatting goes on both ways.
TEST_F(AppHistoryTest, ADamagedOrLockedDatabaseIsSaidOnceAndChattingGoesOn) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "locked");
    sqlite3* holder = nullptr;
    fs::create_directories(fs::path(File().toStdString()).parent_path());
    if (damaged) {
      std::ofstream(File().toStdString()) << std::string(8192, '\x5a');
    } else {
      fs::remove(File().toStdString());
      {
        TqelHistoryStore made;
        ASSERT_TRUE(made.Open(File()));
      }
      ASSERT_EQ(sqlite3_open(File().toUtf8().constData(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    auto a = LogInAs(damaged ? "a-damaged" : "a-locked", "10001", "10002");
    auto b = LogInAs(damaged ? "b-damaged" : "b-locked", "10002", "10001");
    ASSERT_TRUE(a && b);
    TqelTikoTaskForm* formB = b->Open("10001");
    SendFrom(*formB, "first");
    ASSERT_TRUE(WaitUntil([&] { return a->Contact("10002")->GetMessageCount() == 1; }));
    TqelTikoTaskForm* formA = a->Open("10002");
    ASSERT_NE(formA, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return BrowserText(*formA).contains("first"); }));
    SendFrom(*formA, "reply");
    ASSERT_TRUE(WaitUntil([&] { return BrowserText(*formB).endsWith("reply"); }));
    SendFrom(*formB, "second");
    ASSERT_TRUE(WaitUntil([&] { return BrowserText(*formA).endsWith("second"); }));
    const QString shown = BrowserText(*formA);
    EXPECT_EQ(shown.count(QStringLiteral("聊天记录不可用")), 1) << shown.toStdString();
    // The notice names the file (the view breaks long runs with zero-width spaces).
    EXPECT_TRUE(QString(shown).remove(QChar(0x200B)).contains(File())) << shown.toStdString();
    EXPECT_FALSE(a->Module().History().Problem().isEmpty());
    if (holder) {
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    if (damaged) {
      // The damaged file is left as it was.
      EXPECT_EQ(fs::file_size(File().toStdString()), 8192u);
    }
  }
}

}  // namespace
