// The desktop client's session, offscreen, against a real qelTikoServer: logging in again
// after the server restarts (also after it refused for a while), giving up on a password
// changed elsewhere, colleagues who come online unknown, quitting and logging out, the
// settings dialog, blank messages, the offline hint and where conversation windows open.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TAppTest.h"
#include "TClosedPort.h"
#include "TMessageObject.h"
#include "TTestClient.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoProfileForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoSettings.h"
#include "TqelTikoSettingsForm.h"
#include "TqelTikoTaskForm.h"

namespace {

constexpr int kOnlineRole = Qt::UserRole + 1;
// Short pauses, so that a test sees several attempts within a few seconds.
constexpr int kFirstPauseMs = 200;
constexpr int kMaxPauseMs = 1600;

// The caption of the group that shows the user with code; empty when nobody shows it.
QString GroupOf(TqelTikoMainForm& main, const QString& code) {
  auto* view = main.findChild<QTreeView*>("qelFriendsBar");
  const QAbstractItemModel* model = view ? view->model() : nullptr;
  for (int group = 0; model && group < model->rowCount(); ++group) {
    const QModelIndex parent = model->index(group, 0);
    for (int row = 0; row < model->rowCount(parent); ++row) {
      if (model->data(model->index(row, 0, parent), Qt::UserRole).toString() == code)
        return model->data(parent).toString();
    }
  }
  return QString();
}

// True when the contact list shows somebody other than the user online.
bool AnyContactOnline(TqelTikoMainForm& main, const QString& own) {
  auto* view = main.findChild<QTreeView*>("qelFriendsBar");
  const QAbstractItemModel* model = view->model();
  for (int group = 0; group < model->rowCount(); ++group) {
    const QModelIndex parent = model->index(group, 0);
    for (int row = 0; row < model->rowCount(parent); ++row) {
      const QModelIndex user = model->index(row, 0, parent);
      if (model->data(user, Qt::UserRole).toString() != own &&
          model->data(user, kOnlineRole).toBool())
        return true;
    }
  }
  return false;
}

QTextEdit& Input(TqelTikoTaskForm& form) {
  return *form.findChild<QTextEdit*>("editMessage");
}

// Reads presence notices until one leaves code out; false when none does in time.
bool SeesGoOffline(TTestClient& peer, const std::string& code) {
  for (;;) {
    const auto notice = ReadType(peer, mtPresence);
    if (!notice)
      return false;
    if (notice->Content.find(code) == std::string::npos)
      return true;
  }
}

class AppSessionTest : public TAppTest {
 protected:
  bool CreateThree() {
    return CreateAccounts({{"10001", QStringLiteral("甲")},
                           {"10002", QStringLiteral("乙")},
                           {"10003", QStringLiteral("丙")}});
  }

  // A client logged in as 10001 whose contact list holds 10002, with short pauses.
  std::unique_ptr<TTikoClient> LogInShortPauses() {
    if (!CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}))
      return nullptr;
    auto client = LogInAs("a", "10001", "10002");
    if (client)
      client->Module().Session().SetPauses(kFirstPauseMs, kMaxPauseMs);
    return client;
  }
};

TEST_F(AppSessionTest, LogsInAgainWhenTheServerComesBackKeepingWhatWasTyped) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  TqelTikoSession& session = a->Module().Session();
  TqelTikoMainForm& main = a->Module().MainForm();
  auto* notice = a->Find<QLabel>(main, "LabelReconnect");
  auto* status = a->Find<QLabel>(main, "LabelStatus");
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_TRUE(notice && status && form);
  TTestClient b(Server.Port());
  ASSERT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
  ASSERT_TRUE(WaitUntil([&] { return AnyContactOnline(main, "10001"); }));

  const struct {
    const char* Name;
    int RefuseMs;  // how long nothing listens on the port
  } cases[] = {{"back at once", 0}, {"refusing for 5 s first", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[在线]"); }));
    const QString typed = QStringLiteral("typed before: ") + c.Name;
    Input(*form).setPlainText(typed);
    ASSERT_TRUE(Server.Stop());
    b.Close();

    // The notice with its countdown, the user offline and every contact grey.
    ASSERT_TRUE(WaitUntil([&] { return session.Reconnecting() && !notice->isHidden(); }));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("连接已断开，正在重连…")))
        << notice->text().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[离线]"); }));
    EXPECT_FALSE(AnyContactOnline(main, "10001"));
    if (c.RefuseMs > 0) {
      QTest::qWait(c.RefuseMs);
      // It kept trying against the closed port, each attempt failing.
      EXPECT_GE(session.Attempts(), 3);
      EXPECT_TRUE(session.Reconnecting());
    }

    QString error;
    ASSERT_TRUE(Server.StartAgain(error)) << error.toStdString();
    ASSERT_TRUE(WaitUntil(
        [&] { return a->Module().ImClient().GetStatus() == IqelImClient::csOnline; }, 30000));
    EXPECT_TRUE(WaitUntil([&] { return notice->isHidden() && !session.Reconnecting(); }));
    EXPECT_TRUE(session.WantsOnline());
    EXPECT_EQ(Input(*form).toPlainText(), typed);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(main.isVisible());
    // The server has it logged in again: another login sees it online.
    b = TTestClient(Server.Port());
    const auto reply = b.Request(mtLogin, "10002", "pw");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ResultCode, 2);
    EXPECT_NE(reply->Content.find("10001\r\n"), std::string::npos) << reply->Content;
    EXPECT_TRUE(WaitUntil([&] { return AnyContactOnline(main, "10001"); }));
  }
}

TEST_F(AppSessionTest, APasswordChangedElsewhereStopsTheRetriesAndOpensTheLoginWindow) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  TqelTikoSession& session = a->Module().Session();
  TqelTikoLoginForm& login = a->Module().LoginForm();
  TqelTikoMainForm& main = a->Module().MainForm();
  // The server now holds another password than the one the session logs in with.
  ASSERT_EQ(a->Module().ImClient().ChangePassword("pw", "changed"), IqelImClient::arDone);
  ASSERT_TRUE(Server.Stop());
  QString error;
  ASSERT_TRUE(Server.StartAgain(error)) << error.toStdString();

  ASSERT_TRUE(WaitUntil([&] { return session.Attempts() > 0 && !session.Reconnecting(); }, 30000));
  EXPECT_FALSE(session.WantsOnline());
  EXPECT_TRUE(login.isVisible());
  EXPECT_FALSE(main.isVisible());
  EXPECT_FALSE(login.LoggedIn());
  EXPECT_EQ(a->Find<QLabel>(login, "InfoLabel")->text(), QStringLiteral("用户密码不正确."));
  EXPECT_TRUE(a->Find<QLabel>(main, "LabelReconnect")->isHidden());
  // No attempt follows, whatever the pauses would have allowed.
  const int attempts = session.Attempts();
  QTest::qWait(3 * kMaxPauseMs);
  EXPECT_EQ(session.Attempts(), attempts);
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOffline);

  EXPECT_EQ(a->LogIn("10001", "changed"), QStringLiteral("用户登录成功."));
  EXPECT_TRUE(main.isVisible());
}

// The operator's notice shows in a box of its own, never as a conversation; the operator's
// kick logs the user off for good, with a word why.
TEST_F(AppSessionTest, TheOperatorsNoticeAndKickAreShownAndAKickIsNotUndone) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  TqelTikoSession& session = a->Module().Session();
  TqelTikoMainForm& main = a->Module().MainForm();
  const auto box = [](QWidget& over) { return over.findChild<QMessageBox*>("qelNotice"); };

  QString output;
  ASSERT_EQ(Server.Admin({"notice", QStringLiteral("今晚停机维护")}, output), 0)
      << output.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return box(main) != nullptr; }));
  EXPECT_EQ(box(main)->windowTitle(), QStringLiteral("系统通知"));
  EXPECT_EQ(box(main)->text(), QStringLiteral("今晚停机维护"));
  EXPECT_EQ(box(main)->button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
  for (const auto& item : a->Module().ImClient().GetContacts())
    EXPECT_NE(item->GetUserCode(), QStringLiteral("*"));
  box(main)->button(QMessageBox::Ok)->click();
  ASSERT_TRUE(WaitUntil([&] { return box(main) == nullptr; }));

  TqelTikoLoginForm& login = a->Module().LoginForm();
  ASSERT_EQ(Server.Admin({"kick", "10001"}, output), 0) << output.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return box(login) != nullptr; }));
  EXPECT_EQ(box(login)->text(), QStringLiteral("您已被管理员断开"));
  EXPECT_EQ(a->Find<QLabel>(login, "InfoLabel")->text(), QStringLiteral("您已被管理员断开"));
  EXPECT_TRUE(login.isVisible());
  EXPECT_FALSE(main.isVisible());
  EXPECT_FALSE(session.WantsOnline());
  // No attempt to come back, whatever the pauses would have allowed.
  QTest::qWait(3 * kMaxPauseMs);
  EXPECT_EQ(session.Attempts(), 0);
  EXPECT_FALSE(session.Reconnecting());
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOffline);
}

TEST_F(AppSessionTest, APasswordChangedInTheProfileDialogIsTheOneUsedToLogInAgain) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  {
    TqelTikoProfileForm dialog(a->Module(), &a->Module().MainForm());
    a->Find<QLineEdit>(dialog, "edCurrentPassword")->setText("pw");
    a->Find<QLineEdit>(dialog, "edNewPassword")->setText("renewed");
    a->Find<QLineEdit>(dialog, "edNewPasswordAgain")->setText("renewed");
    dialog.btnChangePasswordClick();
    ASSERT_EQ(a->Find<QLabel>(dialog, "LabelInfo")->text(), QStringLiteral("密码已修改"));
  }
  ASSERT_TRUE(Server.Stop());
  QString error;
  ASSERT_TRUE(Server.StartAgain(error)) << error.toStdString();
  TqelTikoSession& session = a->Module().Session();
  ASSERT_TRUE(WaitUntil([&] { return session.Attempts() > 0 && !session.Reconnecting(); }, 30000));
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOnline);
  EXPECT_TRUE(session.WantsOnline());
  EXPECT_TRUE(a->Module().MainForm().isVisible());
}

TEST_F(AppSessionTest, ColleaguesWhoComeOnlineUnknownJoinTheirGroupOrTheStrangers) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  TqelTikoMainForm& main = a->Module().MainForm();
  // The user's own entry stands apart, above the contact list's groups.
  ASSERT_TRUE(WaitUntil([&] { return !GroupOf(main, "10001").isEmpty(); }));
  EXPECT_EQ(GroupOf(main, "10001"), QStringLiteral("我自己 [1/1]"));
  EXPECT_EQ(GroupOf(main, "10002"), QStringLiteral("我的好友 [0/1]"));
  EXPECT_EQ(main.windowTitle(), QStringLiteral("甲(10001) - qelTiko"));

  const struct {
    const char* Code;
    const char* Name;
    const char* Group;    // as registered
    const char* Caption;  // the group the list shows it in
  } cases[] = {
      {"10003", "丙", "01", "我的好友 [1/2]"},
      // A group the contact list does not have.
      {"10004", "丁", "77", "陌生人 [1/1]"},
  };
  std::vector<TTestClient> peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    ASSERT_TRUE(
        RegisterRaw(Server.Port(), c.Code, QString::fromUtf8(c.Name), "pw", "3.bmp", c.Group));
    EXPECT_TRUE(GroupOf(main, c.Code).isEmpty());
    peers.emplace_back(Server.Port());
    ASSERT_EQ(peers.back().ResultOf(mtLogin, c.Code, "pw"), 2);
    EXPECT_TRUE(WaitUntil([&] { return GroupOf(main, c.Code) == QString::fromUtf8(c.Caption); }))
        << GroupOf(main, c.Code).toStdString();
    const auto item = a->Contact(c.Code);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetUserName(), QString::fromUtf8(c.Name));
    EXPECT_EQ(item->GetUserFace(), "3.bmp");
  }

  // The filter box keeps those whose code or nickname holds what is typed.
  auto* filter = a->Find<QLineEdit>(main, "edFilter");
  ASSERT_NE(filter, nullptr);
  QTest::keyClicks(filter, "10003");
  EXPECT_FALSE(GroupOf(main, "10003").isEmpty());
  for (const char* hidden : {"10001", "10002", "10004"})
    EXPECT_TRUE(GroupOf(main, hidden).isEmpty()) << hidden;
  filter->clear();
  EXPECT_FALSE(GroupOf(main, "10002").isEmpty());
}

TEST_F(AppSessionTest, CtrlQLogsOutAndEndsTheClientAndLogOffLeadsToAnotherAccount) {
  ASSERT_TRUE(CreateThree());
  TTestClient watcher(Server.Port());
  ASSERT_EQ(watcher.ResultOf(mtLogin, "10003", "pw"), 2);
  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  TqelTikoMainForm& main = a->Module().MainForm();
  TqelTikoLoginForm& login = a->Module().LoginForm();
  int ended = 0;
  a->Module().OnEndClient = [&ended] { ++ended; };

  // "注销": back at the login window, offline, and another account logs in there.
  QAction* logOff = main.findChild<QAction*>("menuLogOff");
  ASSERT_NE(logOff, nullptr);
  logOff->trigger();
  EXPECT_TRUE(login.isVisible());
  EXPECT_FALSE(main.isVisible());
  EXPECT_FALSE(login.LoggedIn());
  EXPECT_FALSE(a->Module().Session().WantsOnline());
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOffline);
  EXPECT_TRUE(SeesGoOffline(watcher, "10001"));
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(a->LogIn("10002", "pw"), QStringLiteral("用户登录成功."));
  EXPECT_TRUE(main.isVisible());
  EXPECT_EQ(main.windowTitle(), QStringLiteral("乙(10002) - qelTiko"));

  // Ctrl+Q in the contact list: logged out first, then the end.
  QApplication::setActiveWindow(&main);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  QTest::keyClick(&main, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOffline);
  EXPECT_FALSE(a->Module().Session().WantsOnline());
  EXPECT_TRUE(SeesGoOffline(watcher, "10002"));
}

// The end as the program has it: the application's event loop returns, although the contact
// list and conversation windows refuse to close (they only hide or minimise).
TEST_F(AppSessionTest, QuittingEndsTheEventLoopWhileWindowsAreOpen) {
  auto a = LogInShortPauses();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->Open("10002"), nullptr);
  ASSERT_TRUE(a->Module().MainForm().isVisible());
  a->Module().OnEndClient = nullptr;
  bool gaveUp = false;
  QTimer::singleShot(0, &a->Module(), [&] { a->Module().Session().Quit(); });
  // Should the loop not end, it is ended from here, and the test fails instead of hanging.
  QTimer::singleShot(10000, &a->Module(), [&] {
    gaveUp = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(gaveUp);
  EXPECT_EQ(a->Module().ImClient().GetStatus(), IqelImClient::csOffline);
  a->Module().OnEndClient = [] {};
}

TEST_F(AppSessionTest, BlankMessagesAreNotSentAndAnOfflineContactIsNotedOnce) {
  ASSERT_TRUE(CreateThree());
  TTestClient peer(Server.Port());
  ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
  auto a = LogInAs("a", "10001", "10003");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return a->Module().IsOnline("10002"); }));
  TqelTikoTaskForm* form = a->Open("10002");
  ASSERT_NE(form, nullptr);
  auto* send = form->findChild<QPushButton*>("btnSend");

  for (const QString& blank :
       {QStringLiteral(" "), QStringLiteral("  \n\t \n"), QStringLiteral("\u3000\u3000")}) {
    Input(*form).setPlainText(blank);
    send->click();
    EXPECT_TRUE(BrowserText(*form).isEmpty());
    EXPECT_EQ(Input(*form).toPlainText(), blank);
  }
  // The first chat the peer gets is the one after the blanks.
  Input(*form).setPlainText(" marker ");
  send->click();
  const auto chat = ReadType(peer, mtChat);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->Content, " marker ");
  const QString hint = QStringLiteral("对方不在线，消息将在其上线后送达");
  EXPECT_FALSE(BrowserText(*form).contains(hint));

  // 10003 is offline: the hint stands under the first message only.
  TqelTikoTaskForm* offline = a->Open("10003");
  ASSERT_NE(offline, nullptr);
  for (const char* text : {"first", "second"}) {
    Input(*offline).setPlainText(text);
    offline->findChild<QPushButton*>("btnSend")->click();
  }
  const QString shown = BrowserText(*offline);
  EXPECT_EQ(shown.count(hint), 1) << shown.toStdString();
  EXPECT_LT(shown.indexOf("first"), shown.indexOf(hint));
  EXPECT_LT(shown.indexOf(hint), shown.indexOf("second"));
}

TEST_F(AppSessionTest, TheSettingsDialogTriesANewServerBeforeItSavesAnything) {
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}}));
  auto client = NewClient("a");
  TqelDataModule& module = client->Module();
  const QString ini = module.AppPath() + "/qelTiko.ini";
  TqelTikoSettingsForm dialog(module, &module.LoginForm());
  auto* host = client->Find<QLineEdit>(dialog, "edServerHost");
  auto* port = client->Find<QSpinBox>(dialog, "edServerPort");
  auto* enter = client->Find<QRadioButton>(dialog, "rbEnter");
  auto* ctrlEnter = client->Find<QRadioButton>(dialog, "rbCtrlEnter");
  auto* alerts = client->Find<QCheckBox>(dialog, "cbAlerts");
  auto* sound = client->Find<QCheckBox>(dialog, "cbSound");
  auto* minimised = client->Find<QCheckBox>(dialog, "cbStartMinimised");
  auto* info = client->Find<QLabel>(dialog, "LabelInfo");
  auto* buttons = client->Find<QDialogButtonBox>(dialog, "Buttons");
  ASSERT_TRUE(host && port && enter && ctrlEnter && alerts && sound && minimised && info &&
              buttons);
  // What a missing [Settings] section means, and the standard buttons in Chinese.
  EXPECT_EQ(host->text(), "127.0.0.1");
  EXPECT_EQ(port->value(), Server.Port());
  EXPECT_TRUE(ctrlEnter->isChecked());
  EXPECT_TRUE(alerts->isChecked());
  EXPECT_TRUE(sound->isChecked());
  EXPECT_FALSE(minimised->isChecked());
  EXPECT_EQ(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));

  // Nobody listens there: nothing is saved and the dialog stays.
  const TClosedPort closed;
  port->setValue(closed.Port());
  enter->setChecked(true);
  dialog.btnOkClick();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(info->text().startsWith(QStringLiteral("无法连接服务器")))
      << info->text().toStdString();
  {
    const QSettings saved(ini, QSettings::IniFormat);
    EXPECT_EQ(saved.value("qelTiko/ServerPort").toInt(), Server.Port());
    EXPECT_FALSE(saved.contains("Settings/SendKey"));
  }
  EXPECT_EQ(module.ServerAddress().Port, Server.Port());

  // The same server under another name answers: all of it is saved and used.
  host->setText("localhost");
  port->setValue(Server.Port());
  alerts->setChecked(false);
  sound->setChecked(false);
  minimised->setChecked(true);
  dialog.btnOkClick();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  {
    const QSettings saved(ini, QSettings::IniFormat);
    EXPECT_EQ(saved.value("qelTiko/ServerHost").toString(), "localhost");
    EXPECT_EQ(saved.value("qelTiko/ServerPort").toInt(), Server.Port());
    EXPECT_EQ(saved.value("Settings/SendKey").toString(), "Enter");
    EXPECT_EQ(saved.value("Settings/Alerts").toString(), "0");
    EXPECT_EQ(saved.value("Settings/Sound").toString(), "0");
    EXPECT_EQ(saved.value("Settings/StartMinimised").toString(), "1");
  }
  const TqelTikoSettings reread(ini);
  EXPECT_EQ(reread.SendKey(), TqelTikoSettings::TSendKey::Enter);
  EXPECT_FALSE(reread.Alerts());
  EXPECT_FALSE(reread.Sound());
  EXPECT_TRUE(reread.StartMinimised());
  EXPECT_EQ(module.ServerAddress().Host, "localhost");
  EXPECT_EQ(client->LogIn("10001", "pw"), QStringLiteral("用户登录成功."));
}

TEST_F(AppSessionTest, TheLoginWindowStartsMinimisedWhenChosen) {
  for (const bool minimised : {false, true}) {
    const TTikoClient client(Folder.Path() / (minimised ? "min" : "normal"), Server.Port(), 0,
                             minimised ? "[Settings]\nStartMinimised=1\n" : "");
    TqelTikoLoginForm& login = client.Module().LoginForm();
    EXPECT_TRUE(login.isVisible()) << minimised;
    EXPECT_EQ(login.isMinimized(), minimised);
  }
}

TEST_F(AppSessionTest, EnterSendsWhenChosenAndWindowsReopenWhereTheyWereClosed) {
  ASSERT_TRUE(CreateThree());
  TTestClient peer(Server.Port());
  ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
  auto a = LogInAs("a", "10001", "10003");
  ASSERT_NE(a, nullptr);
  TqelTikoSettings& settings = a->Module().Settings();
  settings.SetChoices(TqelTikoSettings::TSendKey::Enter, true, true, false);
  TqelTikoTaskForm* first = a->Open("10002");
  TqelTikoTaskForm* second = a->Open("10003");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->pos(), second->pos());  // cascaded, not on top of each other
  EXPECT_EQ(first->findChild<QPushButton*>("btnSend")->text(), QStringLiteral("发送(Enter)"));

  // Enter sends; Ctrl+Enter is a line break.
  QTest::keyClicks(&Input(*first), "one");
  QTest::keyClick(&Input(*first), Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClicks(&Input(*first), "two");
  QTest::keyClick(&Input(*first), Qt::Key_Return);
  const auto chat = ReadType(peer, mtChat);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->Content, "one\ntwo");
  EXPECT_TRUE(Input(*first).toPlainText().isEmpty());

  // Closed somewhere: shown there again, and remembered in qelTiko.ini for the next run.
  first->move(70, 90);
  const QPoint place = first->pos();
  first->findChild<QPushButton*>("btnClose")->click();
  ASSERT_FALSE(first->isVisible());
  EXPECT_EQ(TqelTikoSettings(settings.IniFile()).TaskFormPlace("10002"), place);
  EXPECT_FALSE(TqelTikoSettings(settings.IniFile()).TaskFormPlace("10009").has_value());
  EXPECT_EQ(a->Open("10002"), first);
  EXPECT_EQ(first->pos(), place);
}

TEST_F(AppSessionTest, WithoutAKeyringNoPasswordIsKeptAndTheBoxSaysWhy) {
  // No D-Bus session, so no keyring to reach.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-session-bus");
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", QStringLiteral("甲"), "secret-pw"));
  auto client = NewClient("a");
  TqelTikoLoginForm& login = client->Module().LoginForm();
  auto* remember = client->Find<QCheckBox>(login, "cbMemberPass");
  ASSERT_NE(remember, nullptr);
  remember->setChecked(true);
  ASSERT_EQ(client->LogIn("10001", "secret-pw"), QStringLiteral("用户登录成功."));
  EXPECT_FALSE(remember->isChecked());
  EXPECT_TRUE(remember->toolTip().startsWith(QStringLiteral("没有可用的密钥环, 密码未保存: ")))
      << remember->toolTip().toStdString();
  const QString ini = client->Module().AppPath() + "/qelTiko.ini";
  QFile file(ini);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("secret-pw"));
  const TqelTikoSettings saved(ini);
  EXPECT_FALSE(saved.PasswordKept(login.KeyringKey()));
  // The account is offered in the code box from now on.
  EXPECT_EQ(saved.RecentAccounts(), QStringList{"10001"});
  auto* codes = client->Find<QComboBox>(login, "edUserCode");
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(codes->count(), 1);
  EXPECT_EQ(codes->itemText(0), "10001");
}

TEST(TaskFormTitleTimeTest, TheDateIsShownOnlyWhenNotToday) {
  const QDateTime now = QDateTime::currentDateTime();
  const struct {
    QDateTime Time;
    QString Shown;
  } cases[] = {
      {now, now.toString("hh:mm:ss")},
      {now.addDays(-1), now.addDays(-1).toString("yyyy-MM-dd hh:mm:ss")},
      {now.addYears(-1), now.addYears(-1).toString("yyyy-MM-dd hh:mm:ss")},
      {now.addDays(1), now.addDays(1).toString("yyyy-MM-dd hh:mm:ss")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TqelTikoTaskForm::TitleTime(c.Time), c.Shown);
}

}  // namespace
