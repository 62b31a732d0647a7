// The console window over a real engine on 127.0.0.1 and a real SQLite file, offscreen: its
// layout, start and stop, the connection log, the port edit, saving, closing, a missing
// configuration and the single-instance rule.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTranslator>

#include <memory>
#include <regex>
#include <thread>

#include "Eventually.h"
#include "FileBytes.h"
#include "MessageTypes.h"
#include "TCFGObject.h"
#include "TConsoleLook.h"
#include "TConsoleProgram.h"
#include "TFirstRun.h"
#include "TFrmIMServer.h"
#include "TInstanceLock.h"
#include "TModalAnswer.h"
#include "TServerControl.h"
#include "TSilentListener.h"
#include "TTempFolder.h"
#include "TTestClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWaitMs = 10000;
const std::string kStamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\])";

QApplication& App() {
  return *static_cast<QApplication*>(QCoreApplication::instance());
}

class TFrmIMServerTest : public ::testing::Test {
 protected:
  void SetUp() override { TConsoleLook::Apply(App()); }

  // Port 0: every start takes a free port, and the log names it.
  void MakeConfiguration(std::int32_t port = 0) { TFirstRun::Create(Data, port); }

  // The window over Data; its automatic start must succeed.
  void OpenRunningWindow() {
    if (!fs::exists(Data / TCFGObject::kFileName))
      MakeConfiguration();
    Open();
    if (!Control->Running())
      FAIL() << "the console did not start: " << MemoText().toStdString();
  }

  void Open(std::optional<std::int32_t> port = std::nullopt) {
    Window.reset();
    Control = std::make_unique<TServerControl>(Data);
    Window = std::make_unique<TFrmIMServer>(*Control, port);
  }

  template <typename T>
  T* Find(const char* name) const {
    T* found = Window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
  QSpinBox* Port() const { return Find<QSpinBox>("edPort"); }
  QPlainTextEdit* Memo() const { return Find<QPlainTextEdit>("Memo1"); }
  QString MemoText() const { return Window ? Memo()->toPlainText() : QString(); }
  // The log's line for the engine's start on the port it got.
  QString ListeningLine() const {
    return QString("listening on 0.0.0.0:%1").arg(Control->BoundPort());
  }
  QStringList MemoLines() const {
    return MemoText().isEmpty() ? QStringList() : MemoText().split('\n');
  }
  std::uint16_t BoundPort() const { return Control->BoundPort(); }

  // Start, Stop and the port edit enabled as expected.
  void ExpectButtons(bool start, bool stop, bool port) const {
    EXPECT_EQ(Button("btnStart")->isEnabled(), start);
    EXPECT_EQ(Button("btnStop")->isEnabled(), stop);
    EXPECT_EQ(Port()->isEnabled(), port);
  }

  // A connection whose reply proves the engine accepted it and logged its connect.
  std::unique_ptr<TTestClient> Connect() const {
    auto client = std::make_unique<TTestClient>(BoundPort());
    EXPECT_NE(client->Request(mtLogin, "nobody", "x"), nullptr);
    return client;
  }

  TTempFolder Temp{"qel-console"};
  const fs::path Data = Temp.Path() / "data";
  std::unique_ptr<TServerControl> Control;
  std::unique_ptr<TFrmIMServer> Window;
};

TEST_F(TFrmIMServerTest, LayoutMatchesTheDesign) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  EXPECT_EQ(Window->windowTitle(), "即时消息服务器");
  EXPECT_EQ(Window->minimumSize(), QSize(399, 282));
  EXPECT_EQ(Window->maximumSize(), QSize(399, 282));
  EXPECT_FALSE(Window->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(Window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(Find<QSystemTrayIcon>("TrayIcon")->toolTip(), Window->windowTitle());

  // The Chinese texts have a font that holds them, at 12 pixels.
  const QFont font = Window->font();
  EXPECT_EQ(QFontInfo(font).pixelSize(), 12);
  EXPECT_TRUE(QFontMetrics(font).inFontUcs4(U'即')) << QFontInfo(font).family().toStdString();

  const struct {
    const char* Name;
    QString Text;
    QRect Place;
  } controls[] = {
      {"edPort", "", {88, 105, 80, 20}},
      {"edUserCount", "", {88, 135, 80, 20}},
      {"btnStart", "启动服务(&E)", {180, 103, 100, 24}},
      {"btnStop", "停止服务(&T)", {288, 103, 100, 24}},
      {"btnCFG", "数 据 源(&D)", {180, 132, 100, 24}},
      {"btnSave", "保存配置(&S)", {288, 133, 100, 24}},
      {"BitBtn1", "退出服务(&X)", {288, 162, 100, 24}},
      {"Memo1", "", {21, 194, 364, 82}},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.Name);
    QWidget* widget = Find<QWidget>(c.Name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), c.Place);
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_EQ(button->text(), c.Text);
      EXPECT_FALSE(button->icon().isNull());
      // Picture and text fit: nothing is cut off.
      EXPECT_LE(button->sizeHint().width(), button->width());
      EXPECT_LE(button->sizeHint().height(), button->height());
    }
  }

  const struct {
    const char* Name;
    QString Text;
    QPoint Place;
  } labels[] = {
      {"LabelProductName", "即时消息服务器", {88, 20}},
      {"Label6", "版本", {226, 23}},
      {"LabelVersion", "Ver1.0.0.0", {258, 23}},
      {"Label5", "", {90, 49}},
      {"Label7", "", {90, 75}},
      {"Label2", "服务端口", {20, 109}},
      {"Label1", "在线用户", {20, 139}},
      {"Label4", "连接日志", {20, 178}},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.Name);
    auto* label = Find<QLabel>(c.Name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pos(), c.Place);
    if (!c.Text.isEmpty()) {
      EXPECT_EQ(label->text(), c.Text);
    }
    EXPECT_FALSE(label->text().isEmpty());
    EXPECT_GE(label->width(), label->sizeHint().width());
    EXPECT_LE(label->geometry().right(), Window->width());
  }
  auto* name = Find<QLabel>("LabelProductName");
  EXPECT_TRUE(name->font().bold());
  EXPECT_EQ(name->font().pixelSize(), 16);
  // The version and the product name do not run into each other.
  EXPECT_LT(name->geometry().right(), Find<QLabel>("Label6")->x());
  EXPECT_EQ(Find<QLabel>("Image1")->geometry(), QRect(16, 27, 65, 57));
  EXPECT_FALSE(Find<QLabel>("Image1")->pixmap().isNull());

  EXPECT_EQ(Port()->minimum(), 0);
  EXPECT_EQ(Port()->maximum(), 65000);
  EXPECT_FALSE(Find<QSpinBox>("edUserCount")->isEnabled());
  EXPECT_EQ(Memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Running after the automatic start; nothing to save yet.
  ExpectButtons(false, true, false);
  EXPECT_FALSE(Button("btnSave")->isEnabled());
}

TEST_F(TFrmIMServerTest, StartStopAndTheCountOfConnections) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  const std::uint16_t port = BoundPort();
  // The edit keeps the configured 0; the log names the port the engine got.
  EXPECT_EQ(Port()->value(), 0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(MemoLines(), QStringList{ListeningLine()});
  // Connections that never log in count too.
  TTestClient a(port), b(port);
  auto* count = Find<QSpinBox>("edUserCount");
  EXPECT_TRUE(QTest::qWaitFor([&] { return count->text() == "2"; }, kWaitMs))
      << count->text().toStdString();

  Button("btnStop")->click();
  EXPECT_FALSE(Control->Running());
  ExpectButtons(true, false, true);
  TTestClient refused;
  EXPECT_FALSE(refused.Connect(port));
  EXPECT_EQ(count->text(), "2");  // the last value shown stays
  Window->btnStopClick();         // nothing runs: ignored
  ExpectButtons(true, false, true);

  Button("btnStart")->click();
  EXPECT_TRUE(Control->Running());
  ExpectButtons(false, true, false);
  EXPECT_EQ(MemoLines().back(), ListeningLine());
  TTestClient again;
  EXPECT_TRUE(again.Connect(BoundPort()));
}

TEST_F(TFrmIMServerTest, StartOnAPortInUseLogsTheFailureAndChangesNothing) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  Button("btnStop")->click();
  const TSilentListener holder;
  Port()->setValue(holder.Port);
  Button("btnStart")->click();
  EXPECT_FALSE(Control->Running());
  ASSERT_FALSE(MemoLines().isEmpty());
  EXPECT_EQ(MemoLines().back(), QString("绑定端口%1失败").arg(holder.Port));
  ExpectButtons(true, false, true);

  // The automatic start failing at creation leaves everything enabled, with the version,
  // caption and tray hint set all the same.
  Open(holder.Port);
  EXPECT_FALSE(Control->Running());
  EXPECT_EQ(MemoLines(), QStringList{QString("绑定端口%1失败").arg(holder.Port)});
  ExpectButtons(true, true, true);
  EXPECT_EQ(Find<QLabel>("LabelVersion")->text(), "Ver1.0.0.0");
  EXPECT_EQ(Window->windowTitle(), "即时消息服务器");
  EXPECT_EQ(Find<QSystemTrayIcon>("TrayIcon")->toolTip(), "即时消息服务器");
  Window->btnStopClick();  // nothing runs: ignored
  ExpectButtons(true, true, true);
}

TEST_F(TFrmIMServerTest, MemoIsClearedOnlyWhenItHoldsMoreThanFiveHundredLines) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  const struct {
    int Lines;
    int After;  // lines after a refresh that brings one new line
  } cases[] = {{500, 501}, {501, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    Memo()->clear();
    for (int i = 0; i < c.Lines; ++i)
      Memo()->appendPlainText("old");
    auto client = Connect();
    Window->RefreshView();
    EXPECT_EQ(MemoLines().size(), c.After);
    EXPECT_TRUE(std::regex_match(MemoLines().back().toStdString(),
                                 std::regex(kStamp + "127\\.0\\.0\\.1:\\d+ 连接成功")));
    client.reset();
    ASSERT_TRUE(Eventually([&] { return Control->ConnectedCount() == 0; }));
    Window->RefreshView();
  }
}

TEST_F(TFrmIMServerTest, ConnectsAndADisconnectBetweenRefreshesAppearTogetherInOrder) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  Window->RefreshView();
  const int before = MemoLines().size();
  // No event loop runs from here to the refresh, so no timer can show a line early.
  auto a = Connect();
  auto b = Connect();
  const int portA = a->LocalPort();
  const int portB = b->LocalPort();
  a.reset();
  // The disconnect is logged before the count drops.
  ASSERT_TRUE(Eventually([&] { return Control->ConnectedCount() == 1; }));
  EXPECT_EQ(MemoLines().size(), before);
  Window->RefreshView();
  const QStringList lines = MemoLines();
  ASSERT_EQ(lines.size(), before + 3);
  const auto expect = [&](int i, int port, const char* what) {
    EXPECT_TRUE(std::regex_match(
        lines[before + i].toStdString(),
        std::regex(kStamp + "127\\.0\\.0\\.1:" + std::to_string(port) + " " + what)))
        << lines[before + i].toStdString();
  };
  expect(0, portA, "连接成功");
  expect(1, portB, "连接成功");
  expect(2, portA, "离开");
  EXPECT_EQ(Find<QSpinBox>("edUserCount")->value(), 1);
}

TEST_F(TFrmIMServerTest, StopWithARefreshDueKeepsItsLinesForTheNextStart) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  Window->RefreshView();
  const QString before = MemoText();
  auto client = Connect();
  // The refresh falls due while the GUI thread is busy; Stop must not wait on it.
  std::this_thread::sleep_for(250ms);
  Button("btnStop")->click();
  EXPECT_FALSE(Control->Running());
  QTest::qWait(300);
  EXPECT_EQ(MemoText(), before);
  client.reset();
  Button("btnStart")->click();
  ASSERT_TRUE(Control->Running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return MemoText().contains("连接成功"); }, kWaitMs));
}

TEST_F(TFrmIMServerTest, PortEditTakesOnlyDigitsAndClampsOnFocusLoss) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  Button("btnStop")->click();
  Window->show();
  QApplication::setActiveWindow(Window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  const struct {
    const char* Typed;
    const char* Shown;
  } cases[] = {{"70000", "65000"}, {"0", "0"}, {"", "0"}, {"12a3", "123"}, {"123456", "12345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    Port()->setFocus();
    QTest::keyClick(Port(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Port(), Qt::Key_Delete);
    QTest::keyClicks(Port(), c.Typed);
    Memo()->setFocus();
    EXPECT_EQ(Port()->text(), c.Shown);
    EXPECT_EQ(Port()->value(), QString(c.Shown).toInt());
  }
}

TEST_F(TFrmIMServerTest, AnUnsavedPortIsUsedByStartAndWrittenOnlyBySave) {
  // Configured on a port held here: the automatic start fails, so a later start that runs
  // used the edit's port.
  const TSilentListener held;
  ASSERT_NE(held.Port, 0);
  MakeConfiguration(held.Port);
  Open();
  EXPECT_FALSE(Control->Running());
  Port()->setValue(0);
  EXPECT_TRUE(Button("btnSave")->isEnabled());
  Button("btnStart")->click();
  ASSERT_TRUE(Control->Running()) << MemoText().toStdString();
  EXPECT_NE(BoundPort(), held.Port);
  EXPECT_EQ(MemoLines().back(), ListeningLine());
  Window.reset();
  EXPECT_EQ(TCFGObject(Data).Port, held.Port);

  Open(0);
  Port()->setValue(held.Port + 1);
  Button("btnSave")->click();
  EXPECT_FALSE(Button("btnSave")->isEnabled());
  Window.reset();
  EXPECT_EQ(TCFGObject(Data).Port, held.Port + 1);
}

TEST_F(TFrmIMServerTest, CloseBoxNeverLosesTheWindowAndExitAsksFirst) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  Window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
  // The offscreen desktop has no tray: the close box minimises instead of hiding.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(Window->close());
  EXPECT_TRUE(Window->isVisible());
  EXPECT_TRUE(Window->isMinimized());
  EXPECT_TRUE(Control->Running());
  Window->TrayIconDblClick();
  EXPECT_FALSE(Window->isMinimized());

  {
    TModalAnswer no("QMessageBox", ClickBox(QMessageBox::No));
    Button("BitBtn1")->click();
    EXPECT_TRUE(no.Answered());
    EXPECT_EQ(no.Title, "询问");
    EXPECT_EQ(no.Text, "是否要退出即时消息服务器?");
  }
  EXPECT_TRUE(Window->isVisible());
  EXPECT_TRUE(Control->Running());

  TModalAnswer yes("QMessageBox", ClickBox(QMessageBox::Yes));
  Button("BitBtn1")->click();
  EXPECT_TRUE(yes.Answered());
  EXPECT_FALSE(Window->isVisible());
  const std::uint16_t port = BoundPort();
  Window.reset();  // the program ends: the engine stops, nothing is saved
  EXPECT_FALSE(Control->Running());
  TTestClient refused;
  EXPECT_FALSE(refused.Connect(port));
}

// The console is Chinese whatever the locale (ctest runs these with LANG=C): Qt's own texts
// come from qtbase_zh_CN, and the exit question's buttons are set by us, so they stay Chinese
// on a machine without Qt's translations.
TEST_F(TFrmIMServerTest, TheExitQuestionsButtonsAreChineseWithOrWithoutQtsTranslations) {
  OpenRunningWindow();
  ASSERT_TRUE(Window);
  auto* translator = App().findChild<QTranslator*>("QtTranslator");
  ASSERT_NE(translator, nullptr);
  ASSERT_FALSE(translator->isEmpty())
      << "qtbase_zh_CN not loaded from "
      << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), "是(&Y)");
  for (const bool translated : {true, false}) {
    SCOPED_TRACE(translated ? "with Qt's translations" : "without them");
    if (!translated) {
      QCoreApplication::removeTranslator(translator);
      // The language change it posts would reach the box while it is open; a machine without
      // the translations never has one.
      QCoreApplication::processEvents();
    }
    QString yes;
    QString no;
    TModalAnswer box("QMessageBox", [&](QWidget* widget) {
      auto* question = qobject_cast<QMessageBox*>(widget);
      ASSERT_NE(question, nullptr);
      if (QAbstractButton* button = question->button(QMessageBox::Yes))
        yes = button->text();
      if (QAbstractButton* button = question->button(QMessageBox::No))
        no = button->text();
      ClickBox(QMessageBox::No)(widget);
    });
    Button("BitBtn1")->click();
    EXPECT_TRUE(box.Answered());
    EXPECT_EQ(yes, "是(&Y)");
    EXPECT_EQ(no, "否(&N)");
    EXPECT_TRUE(Control->Running());
  }
  QCoreApplication::installTranslator(translator);
  QCoreApplication::processEvents();
}

TEST_F(TFrmIMServerTest, AMissingConfigurationCanBeCreatedFromTheWindow) {
  TModalAnswer yes("QMessageBox", ClickBox(QMessageBox::Yes));
  Open(0);
  const QString file = QString::fromStdString((Data / "imserver.cfg").string());
  ASSERT_FALSE(MemoLines().isEmpty());
  EXPECT_TRUE(MemoLines().front().contains(file)) << MemoText().toStdString();
  EXPECT_FALSE(Control->Running());
  ExpectButtons(true, true, true);

  EXPECT_TRUE(QTest::qWaitFor([&] { return yes.Answered(); }, kWaitMs));
  EXPECT_TRUE(yes.Text.contains(file));
  EXPECT_TRUE(yes.Text.contains("端口0,")) << yes.Text.toStdString();
  ASSERT_TRUE(Control->Running()) << MemoText().toStdString();
  EXPECT_EQ(MemoLines().back(), ListeningLine());
  EXPECT_TRUE(fs::exists(Data / "accounts.db"));
  TTestClient client(BoundPort());
  const auto reply = client.Request(mtLogin, "nobody", "x");
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(reply->ResultCode, 2);  // an answer from the new database: no such user
  Window.reset();
  EXPECT_EQ(TCFGObject(Data).Port, 0);
}

TEST_F(TFrmIMServerTest, DecliningTheFirstConfigurationLeavesTheButtonsAskingAgain) {
  fs::create_directories(Data);
  {
    TModalAnswer no("QMessageBox", ClickBox(QMessageBox::No));
    Open(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return no.Answered(); }, kWaitMs));
  }
  EXPECT_FALSE(Control->Running());
  for (const char* name : {"btnCFG", "btnSave", "btnStart"}) {
    SCOPED_TRACE(name);
    Port()->setValue(Port()->value() + 1);  // something to save
    TModalAnswer no("QMessageBox", ClickBox(QMessageBox::No));
    Button(name)->click();
    EXPECT_TRUE(no.Answered());
    EXPECT_FALSE(Control->Running());
  }
  EXPECT_FALSE(fs::exists(Data / "imserver.cfg"));

  Port()->setValue(0);
  TModalAnswer yes("QMessageBox", ClickBox(QMessageBox::Yes));
  Button("btnStart")->click();
  EXPECT_TRUE(yes.Answered());
  EXPECT_TRUE(Control->Running()) << MemoText().toStdString();
  ExpectButtons(false, true, false);
}

TEST_F(TFrmIMServerTest, ADamagedConfigurationIsKeptAsideForTheNewOne) {
  const TFileBytes damaged = {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  fs::create_directories(Data);
  WriteFileBytes(Data / "imserver.cfg", damaged);
  TModalAnswer yes("QMessageBox", ClickBox(QMessageBox::Yes));
  Open(0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return yes.Answered(); }, kWaitMs));
  EXPECT_TRUE(yes.Text.contains("imserver.cfg.bad")) << yes.Text.toStdString();
  EXPECT_TRUE(Control->Running()) << MemoText().toStdString();
  EXPECT_EQ(ReadFileBytes(Data / "imserver.cfg.bad"), damaged);
}

// A database that cannot take the first configuration's schema: the box says so in Chinese
// before the driver's words, and no configuration is written.
TEST_F(TFrmIMServerTest, AFirstConfigurationOnAnUnusableDatabaseSaysWhyInChinese) {
  fs::create_directories(Data / "accounts.db");  // a folder where the database file would go
  std::unique_ptr<TModalAnswer> failure;
  TModalAnswer yes("QMessageBox", [&](QWidget* question) {
    failure = std::make_unique<TModalAnswer>("QMessageBox", ClickBox(QMessageBox::Ok));
    ClickBox(QMessageBox::Yes)(question);
  });
  Open(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return failure && failure->Answered(); }, kWaitMs));
  const QString said = "无法创建配置: 无法在账号数据库中建立初始表结构。数据库驱动报告: ";
  EXPECT_TRUE(failure->Text.startsWith(said)) << failure->Text.toStdString();
  EXPECT_GT(failure->Text.size(), said.size() + 10) << failure->Text.toStdString();
  EXPECT_TRUE(MemoLines().back().startsWith(said)) << MemoText().toStdString();
  EXPECT_FALSE(Control->Running());
  EXPECT_FALSE(fs::exists(Data / "imserver.cfg"));
}

TEST_F(TFrmIMServerTest, ASecondServerOnTheDataDirectoryOnlySaysSo) {
  MakeConfiguration();
  const TFileBytes before = ReadFileBytes(Data / "imserver.cfg");
  const TInstanceLock first(Data);
  ASSERT_TRUE(first.Acquired());
  sigset_t none;
  sigemptyset(&none);
  TModalAnswer ok("QMessageBox", ClickBox(QMessageBox::Ok));
  EXPECT_EQ(TConsoleProgram::Run(App(), Data, std::nullopt, none), 1);
  EXPECT_TRUE(ok.Answered());
  EXPECT_EQ(ok.Title, "错误:");
  EXPECT_EQ(ok.Text, "qelTikoServer已经在运行!");
  EXPECT_EQ(ReadFileBytes(Data / "imserver.cfg"), before);
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
              std::none_of(QApplication::topLevelWidgets().begin(),
                           QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return qobject_cast<TFrmIMServer*>(w) != nullptr; }));
}

}  // namespace
