// Conversations of the desktop client, offscreen, against a real qelTikoServer: two clients in
// this process register, log in, see each other and chat with fonts and emoticons; messages
// kept while offline; the input's keys and style boxes; the emoticon picker.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileInfo>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <QToolButton>
#include <QTreeView>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TAppTest.h"
#include "TModalAnswer.h"
#include "TTestClient.h"
#include "TqelFormEmoticon.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoTaskForm.h"

namespace fs = std::filesystem;

namespace {

constexpr int kOnlineRole = Qt::UserRole + 1;

struct TViewPiece {
  QString Text;
  QTextCharFormat Format;
};

// The pieces of a conversation window's message view: each run of text in one format, and
// each picture.
std::vector<TViewPiece> ViewPieces(TqelTikoTaskForm& form) {
  std::vector<TViewPiece> pieces;
  auto* view = form.findChild<QTextBrowser*>();
  if (!view)
    return pieces;
  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it)
      pieces.push_back({it.fragment().text(), it.fragment().charFormat()});
  }
  return pieces;
}

QTextEdit& Input(TqelTikoTaskForm& form) {
  return *form.findChild<QTextEdit*>("editMessage");
}

QString InputText(TqelTikoTaskForm& form) {
  return form.RichEditOle() ? form.RichEditOle()->GetText() : QString();
}

void ClickCell(TqelFormEmoticon& picker, int column, int row) {
  QWidget* grid = picker.findChild<QWidget*>("EmoticonGrid");
  ASSERT_NE(grid, nullptr);
  QTest::mouseClick(grid, Qt::LeftButton, {}, TqelFormEmoticon::CellRect(column, row).center());
}

void OpenPicker(TqelTikoTaskForm& form) {
  form.findChild<QToolButton*>("btnEmoticon")->click();
}

// Chat frames a raw client receives, presence notices skipped; null when none comes in time.
std::unique_ptr<TMessageObject> NextChat(TTestClient& client) {
  for (;;) {
    auto message = client.ReadMessage();
    if (!message || message->MsgType == mtChat)
      return message;
  }
}

class AppChatTest : public TAppTest {};

TEST_F(AppChatTest, TwoClientsRegisterSeeEachOtherAndChatWithFontColourAndEmoticon) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Register("10001", QStringLiteral("小明"), "pw1"), QStringLiteral("注册成功!"));
  ASSERT_EQ(b->Register("10002", QStringLiteral("小红"), "pw2"), QStringLiteral("注册成功!"));
  ASSERT_EQ(a->LogIn("10001", "pw1"), QStringLiteral("用户登录成功."));
  auto* barA = a->Module().MainForm().findChild<QTreeView*>("qelFriendsBar");
  ASSERT_NE(barA, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return UserRow(*barA, "10002").isValid(); }));
  EXPECT_FALSE(barA->model()->data(UserRow(*barA, "10002"), kOnlineRole).toBool());

  // 小红 comes online; 小明's list shows it within a few poller rounds.
  ASSERT_EQ(b->LogIn("10002", "pw2"), QStringLiteral("用户登录成功."));
  ASSERT_TRUE(WaitUntil(
      [&] { return barA->model()->data(UserRow(*barA, "10002"), kOnlineRole).toBool(); }));
  auto* barB = b->Module().MainForm().findChild<QTreeView*>("qelFriendsBar");
  ASSERT_TRUE(WaitUntil([&] {
    return UserRow(*barB, "10001").isValid() &&
           barB->model()->data(UserRow(*barB, "10001"), kOnlineRole).toBool();
  }));

  // 小明 opens 小红 with a double click, as a user does.
  const QRect row = barA->visualRect(UserRow(*barA, "10002"));
  QTest::mouseClick(barA->viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseDClick(barA->viewport(), Qt::LeftButton, {}, row.center());
  const std::any kept = a->Contact("10002")->GetItemData("TaskForm");
  const auto* pointer = std::any_cast<QPointer<TqelTikoTaskForm>>(&kept);
  ASSERT_TRUE(pointer && *pointer);
  TqelTikoTaskForm& formA = **pointer;
  EXPECT_TRUE(formA.isVisible());
  EXPECT_EQ(formA.windowTitle(), QStringLiteral("小红(10002)"));

  // Font, size, bold, underline and a colour, then text and an emoticon.
  auto* fonts = formA.findChild<QComboBox*>("cbFont");
  auto* sizes = formA.findChild<QComboBox*>("cbFontSize");
  ASSERT_TRUE(fonts && sizes);
  EXPECT_EQ(sizes->currentText(), "9");
  EXPECT_EQ(fonts->currentText(), formA.InputFont().family());
  const int fontIndex = fonts->currentIndex() == 0 ? 1 : 0;
  const QString family = fonts->itemText(fontIndex);
  fonts->setCurrentIndex(fontIndex);
  emit fonts->activated(fontIndex);
  sizes->setCurrentText("14");
  emit sizes->activated(sizes->currentIndex());
  formA.findChild<QCheckBox*>("cbBold")->click();
  formA.findChild<QCheckBox*>("cbUnderline")->click();
  const QColor red(192, 57, 43);
  TModalAnswer colour("ColorDialog1", [&red](QWidget* widget) {
    auto* dialog = qobject_cast<QColorDialog*>(widget);
    dialog->setCurrentColor(red);
    dialog->accept();
  });
  formA.findChild<QToolButton*>("btnFontColor")->click();
  ASSERT_TRUE(colour.Answered());
  QTest::keyClicks(&Input(formA), "hi ");
  Input(formA).insertPlainText(QStringLiteral("你好"));
  TqelFormEmoticon& pickerA = a->Module().EmoticonForm();
  OpenPicker(formA);
  ASSERT_TRUE(pickerA.isVisible());
  ClickCell(pickerA, 2, 0);
  EXPECT_FALSE(pickerA.isVisible());
  const QString emoticon = QFileInfo(pickerA.EmoticonPath(2)).fileName();
  ASSERT_EQ(InputText(formA), QStringLiteral("hi 你好/{e:") + emoticon + "}");
  const QString sentAt = QTime::currentTime().toString("hh:mm:ss");
  QTest::keyClick(&Input(formA), Qt::Key_Return, Qt::ControlModifier);

  // The own echo: green title with nickname, code and time; the input emptied.
  EXPECT_TRUE(Input(formA).toPlainText().isEmpty());
  const std::vector<TViewPiece> echo = ViewPieces(formA);
  ASSERT_GE(echo.size(), 3u);
  EXPECT_TRUE(echo[0].Text.startsWith(QStringLiteral("小明(10001) ")));
  EXPECT_EQ(echo[0].Format.foreground().color(), QColor("green"));
  EXPECT_EQ(echo[1].Text, QStringLiteral("hi 你好"));

  // 小红: the message waits on 小明's entry until the window opens, then shows in 小明's font.
  ASSERT_TRUE(WaitUntil([&] { return b->Contact("10001")->GetMessageCount() == 1; }));
  TqelTikoTaskForm* formB = b->Open("10001");
  ASSERT_NE(formB, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return BrowserText(*formB).contains(QStringLiteral("hi 你好")); }));
  const std::vector<TViewPiece> pieces = ViewPieces(*formB);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(pieces[0].Text.startsWith(QStringLiteral("小明(10001) ")));
  EXPECT_GE(pieces[0].Text.mid(pieces[0].Text.indexOf(' ') + 1), sentAt);
  const QTextCharFormat text = pieces[1].Format;
  EXPECT_EQ(pieces[1].Text, QStringLiteral("hi 你好"));
  EXPECT_EQ(text.font().family(), family);
  EXPECT_EQ(text.font().pointSize(), 14);
  EXPECT_TRUE(text.font().bold());
  EXPECT_TRUE(text.font().underline());
  EXPECT_FALSE(text.font().italic());
  EXPECT_EQ(text.foreground().color(), red);
  // The emoticon shows as its picture (the file's first frame).
  ASSERT_TRUE(pieces[2].Format.isImageFormat());
  const QVariant picture = formB->findChild<QTextBrowser*>()->document()->resource(
      QTextDocument::ImageResource, QUrl(pieces[2].Format.toImageFormat().name()));
  EXPECT_EQ(picture.value<QImage>().convertToFormat(QImage::Format_ARGB32),
            QImageReader(pickerA.EmoticonPath(2)).read().convertToFormat(QImage::Format_ARGB32));
}

TEST_F(AppChatTest, OfflineMessagesWaitWhileHiddenThenComeOnePerRoundOldestFirst) {
  ASSERT_TRUE(
      CreateAccounts({{"10001", QStringLiteral("小明")}, {"10002", QStringLiteral("小红")}}));
  auto b = LogInAs("b", "10002", "10001");
  ASSERT_NE(b, nullptr);
  TqelTikoTaskForm* form = b->Open("10001");
  ASSERT_NE(form, nullptr);
  form->findChild<QPushButton*>("btnClose")->click();
  ASSERT_FALSE(form->isVisible());
  b->Module().Session().GoOffline();

  // Three messages while 小红 is offline: the server keeps them.
  TTestClient a(Server.Port());
  ASSERT_EQ(a.ResultOf(mtLogin, "10001", "pw"), 2);
  const QTime sent = QTime::currentTime();
  // One at a time into the offline file, with stamps a few milliseconds apart: the server's
  // handler threads may stamp and store chats sent together in either order, and chats
  // stamped in the same millisecond are equally old.
  const fs::path stored = Server.DataDir() / "temp" / "10002.dat";
  for (const char* text : {"one", "two", "three"}) {
    std::error_code missing;
    const auto before = fs::file_size(stored, missing);
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", text)));
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code error;
      const auto size = fs::file_size(stored, error);
      return !error && (missing || size > before);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shown later than sent, so the titles show which time they carry.
  QTest::qWait(2100);

  // Back online (the status menu's item): they wait in the core while the window is hidden.
  b->Module().MainForm().findChild<QAction*>("menuOnline")->trigger();
  ASSERT_TRUE(WaitUntil([&] { return b->Contact("10001")->GetMessageCount() == 3; }));
  form->MessageRound();
  EXPECT_EQ(b->Contact("10001")->GetMessageCount(), 3);
  EXPECT_TRUE(BrowserText(*form).isEmpty());

  // Shown: one message per round, oldest first.
  EXPECT_EQ(b->Open("10001"), form);
  ASSERT_TRUE(form->isVisible());
  form->MessageRound();
  EXPECT_EQ(b->Contact("10001")->GetMessageCount(), 2);
  EXPECT_TRUE(BrowserText(*form).endsWith("one"));
  ASSERT_TRUE(WaitUntil([&] { return b->Contact("10001")->GetMessageCount() == 0; }));
  const std::vector<TViewPiece> pieces = ViewPieces(*form);
  ASSERT_EQ(pieces.size(), 6u);
  const char* const texts[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[2 * i + 1].Text, texts[i]);
    // The title: the contact's nickname and code, and the time the server relayed it.
    const QString title = pieces[2 * i].Text;
    ASSERT_TRUE(title.startsWith(QStringLiteral("小明(10001) "))) << title.toStdString();
    const QTime shown = QTime::fromString(title.mid(title.indexOf(' ') + 1), "hh:mm:ss");
    EXPECT_LE(std::abs(sent.secsTo(shown)), 1) << title.toStdString();
  }
}

TEST_F(AppChatTest, CtrlEnterSendsEnterAddsALineAndOfflineSendingIsRefused) {
  ASSERT_TRUE(
      CreateAccounts({{"10001", QStringLiteral("小明")}, {"10002", QStringLiteral("小红")}}));
  TTestClient peer(Server.Port());
  ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_NE(form, nullptr);

  // Enter adds a line; the first chat the peer gets holds both lines, so Enter sent nothing.
  QTest::keyClicks(&Input(*form), "line1");
  QTest::keyClick(&Input(*form), Qt::Key_Return);
  QTest::keyClicks(&Input(*form), "line2");
  EXPECT_EQ(Input(*form).document()->blockCount(), 2);
  QTest::keyClick(&Input(*form), Qt::Key_Enter, Qt::ControlModifier);
  const auto chat = NextChat(peer);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->FromCode, "10001");
  EXPECT_EQ(chat->Content, "line1\nline2");
  EXPECT_TRUE(Input(*form).toPlainText().isEmpty());

  // Each style box sets or clears its own style only.
  auto* bold = form->findChild<QCheckBox*>("cbBold");
  auto* italic = form->findChild<QCheckBox*>("cbItalic");
  auto* underline = form->findChild<QCheckBox*>("cbUnderline");
  italic->click();
  underline->click();
  bold->click();
  italic->click();
  EXPECT_TRUE(form->InputFont().bold());
  EXPECT_FALSE(form->InputFont().italic());
  EXPECT_TRUE(form->InputFont().underline());
  EXPECT_EQ(Input(*form).document()->defaultFont(), form->InputFont());

  // Offline ("离线" in the status menu): refused with a message, nothing shown, the input kept.
  a->Module().Session().GoOffline();
  Input(*form).setPlainText("kept");
  const QString before = BrowserText(*form);
  TModalAnswer box("QMessageBox", ClickBox(QMessageBox::Ok));
  form->findChild<QPushButton*>("btnSend")->click();
  ASSERT_TRUE(box.Answered());
  EXPECT_EQ(box.Title, QStringLiteral("错误"));
  EXPECT_EQ(box.Text, QStringLiteral("您当前不在线,不能发消息."));
  EXPECT_EQ(Input(*form).toPlainText(), "kept");
  EXPECT_EQ(BrowserText(*form), before);
}

// A chat the server can neither deliver nor keep (the addressee's offline file cannot be
// written) is said so in the conversation, with its text, under what was sent; other
// conversations are not told.
TEST_F(AppChatTest, AChatTheServerCouldNotKeepIsSaidSoUnderIt) {
  ASSERT_TRUE(CreateAccounts({{"10001", "a"}, {"10002", "b"}, {"10003", "c"}}));
  // A folder where the file would be: the store cannot open it.
  fs::create_directories(Server.DataDir() / "temp" / "10002.dat");
  auto a = LogInAs("a", "10001", "10003");
  ASSERT_NE(a, nullptr);
  TqelTikoTaskForm* form = a->Open("10002");
  TqelTikoTaskForm* other = a->Open("10003");
  ASSERT_TRUE(form && other);
  Input(*form).setPlainText("lost words");
  form->findChild<QPushButton*>("btnSend")->click();
  const QString notice = QString::fromUtf8(TqelTikoTaskForm::kChatNotKeptText);
  ASSERT_TRUE(WaitUntil([&] { return BrowserText(*form).contains(notice); }))
      << BrowserText(*form).toStdString();
  const QString text = BrowserText(*form);
  const auto sent = text.indexOf("lost words");
  const auto said = text.indexOf(notice);
  EXPECT_GE(sent, 0);
  EXPECT_GT(said, sent);
  EXPECT_GT(text.indexOf("lost words", said), said);
  EXPECT_FALSE(BrowserText(*other).contains(notice));
}

class AppEmoticonTest : public TAppTest {
 protected:
  // A client logged in as 10001 with conversation windows for 10002 and 10003.
  void LogInWithTwoWindows(int emoticons = -1) {
    ASSERT_TRUE(CreateAccounts({{"10001", "a"}, {"10002", "b"}, {"10003", "c"}}));
    Client = LogInAs("a", "10001", "10003", emoticons);
    ASSERT_NE(Client, nullptr);
    First = Client->Open("10002");
    Second = Client->Open("10003");
    ASSERT_TRUE(First && Second);
  }

  std::unique_ptr<TTikoClient> Client;
  TqelTikoTaskForm* First = nullptr;
  TqelTikoTaskForm* Second = nullptr;
};

TEST_F(AppEmoticonTest, GridRowsOfFifteenEmptyCellsAndTheWindowThatOpenedItLast) {
  LogInWithTwoWindows();
  TqelFormEmoticon& picker = Client->Module().EmoticonForm();
  ASSERT_GE(picker.EmoticonCount(), 40);
  ASSERT_LT(picker.EmoticonCount(), 120);
  EXPECT_EQ(picker.size(), QSize(406, 217));
  const auto token = [&](qsizetype index) {
    return "/{e:" + QFileInfo(picker.EmoticonPath(index)).fileName() + "}";
  };

  // Opened just above the button, centred on it less 10 pixels.
  OpenPicker(*First);
  ASSERT_TRUE(picker.isVisible());
  EXPECT_EQ(picker.GetTargetForm(), First->RichEditOle());
  const QPoint button = First->findChild<QToolButton*>("btnEmoticon")->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(picker.pos(), QPoint(button.x() - picker.width() / 2 + 10, button.y() - 217));

  // The 16th file stands in the second row, first column; the full path reaches the core.
  ClickCell(picker, 0, 1);
  EXPECT_FALSE(picker.isVisible());
  EXPECT_EQ(InputText(*First), token(15));

  // An empty cell closes the picker and inserts nothing.
  OpenPicker(*First);
  ClickCell(picker, 14, 7);
  EXPECT_FALSE(picker.isVisible());
  EXPECT_EQ(InputText(*First), token(15));

  // Two windows share the picker: the choice goes to the one that opened it last.
  OpenPicker(*First);
  picker.close();
  OpenPicker(*Second);
  ClickCell(picker, 1, 0);
  EXPECT_EQ(InputText(*Second), token(1));
  EXPECT_EQ(InputText(*First), token(15));
}

TEST_F(AppEmoticonTest, FilesBeyondTheGridAreLoadedButNeverShownAndNoFolderMeansNone) {
  LogInWithTwoWindows(1);
  const fs::path folder = fs::path(Client->Module().AppPath().toStdString()) / "emoticons";
  const fs::path first = fs::directory_iterator(folder)->path();
  for (int i = 1; i < 125; ++i)
    fs::copy_file(first, folder / ("e" + std::to_string(i) + ".gif"));
  TqelFormEmoticon many(Client->Module());
  EXPECT_EQ(many.EmoticonCount(), 125);
  many.SetTargetForm(First->RichEditOle());
  many.show();
  ClickCell(many, 14, 7);  // the last cell: the 120th file
  EXPECT_EQ(InputText(*First), "/{e:" + QFileInfo(many.EmoticonPath(119)).fileName() + "}");

  fs::remove_all(folder);
  TqelFormEmoticon none(Client->Module());
  EXPECT_EQ(none.EmoticonCount(), 0);
  none.SetTargetForm(Second->RichEditOle());
  none.show();
  ClickCell(none, 0, 0);
  EXPECT_FALSE(none.isVisible());
  EXPECT_TRUE(InputText(*Second).isEmpty());
}

}  // namespace
