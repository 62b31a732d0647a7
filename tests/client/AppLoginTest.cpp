// The desktop client's login window, registration dialog and contact list window, offscreen,
// against a real qelTikoServer.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <any>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TAppTest.h"
#include "TClosedPort.h"
#include "TModalAnswer.h"
#include "TTestClient.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoLook.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoProfileForm.h"
#include "TqelTikoRegisterForm.h"
#include "TqelTikoTaskForm.h"

namespace {

// This is the item-data role that anyOnline reads from each contact row under the first group. It
// must match the role the contact tree sets for a contact's online flag, or the online checks
// never see a contact come online.
constexpr int kOnlineRole = Qt::UserRole + 1;

// Returns true when every pixel has equal red, green and blue values, which is how a greyed-out
// face is recognised. For example, (128,128,128) passes, while (200,128,128) returns false at
// once. An empty image has no pixels, so it counts as grey.
bool IsGrey(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() != c.green() || c.green() != c.blue())
        return false;
    }
  }
  return true;
}

// Turns the label's pixmap into an image so that pictures can be compared pixel by pixel with
// QImage equality. A label without a pixmap gives a null image.
QImage Shown(QLabel& label) {
  return label.pixmap().toImage();
}

// Clicks a message box's OK button, keeping the box's icon.
std::function<void(QWidget*)> ClickOk(QMessageBox::Icon& icon) {
  // The callback captures icon by reference, so that variable must outlive the TModalAnswer that
  // runs it. The icon is read before the click because the click closes the box.
  return [&icon](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    icon = box->icon();
    box->button(QMessageBox::Ok)->click();
  };
}

// Adds nothing to TAppTest; it only gives the login tests their own group name.
class AppLoginTest : public TAppTest {};

// Account 10001 is registered with face 3.bmp, and the end of this test compares that picture with
// the face shown in the contact list window. 10002 is kept logged in through the raw client below,
// so the client's own login for it meets the already-logged-in case.
TEST_F(AppLoginTest, EveryLoginResultTellsItsTextAndMovesTheFocus) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", QStringLiteral("甲"), "pw", "3.bmp"));
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", QStringLiteral("乙"), "pw2"));
  TTestClient elsewhere(Server.Port());
  ASSERT_EQ(elsewhere.ResultOf(mtLogin, "10002", "pw2"), 2);
  auto client = NewClient("a");
  TqelDataModule& module = client->Module();
  TqelTikoLoginForm& login = module.LoginForm();
  // The login window has to be the active window before anything else happens. Otherwise
  // hasFocus() stays false for every widget, and none of the focus checks could pass.
  QApplication::setActiveWindow(&login);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&login));
  auto* code = client->Find<QComboBox>(login, "edUserCode");
  auto* password = client->Find<QLineEdit>(login, "edUserPass");
  auto* other = client->Find<QCheckBox>(login, "cbMemberPass");
  auto* info = client->Find<QLabel>(login, "InfoLabel");
  ASSERT_TRUE(code && password && other && info);
  EXPECT_EQ(info->text(), QStringLiteral("欢迎使用qelTiko."));

  // Each case holds the typed code and password, the text LogIn returns, and the widget that must
  // hold focus afterwards. An empty, unknown or already-logged-in code sends focus to the code
  // box; an empty or wrong password sends it to the password box.
  const struct {
    const char* Code;
    const char* Password;
    const char* Text;
    QWidget* Focus;
  } cases[] = {
      {"", "pw", "请填写登录帐号.", code},
      {"10001", "", "请填写登录密码.", password},
      {"99999", "pw", "用户99999不存在.", code},
      // Blanks pass the emptiness test and go to the server as they are.
      {"   ", "pw", "用户   不存在.", code},
      {"10001", "bad", "用户密码不正确.", password},
      {"10002", "pw2", "用户已经在其他地方登录.", code},
  };
  for (const auto& c : cases) {
    // Focus is parked on the checkbox before each case. That way each case proves its own failure
    // moved the focus, rather than finding focus left over from the case before.
    other->setFocus();
    EXPECT_EQ(client->LogIn(QString::fromUtf8(c.Code), QString::fromUtf8(c.Password)),
              QString::fromUtf8(c.Text))
        << c.Code;
    EXPECT_TRUE(WaitUntil([&] { return c.Focus->hasFocus(); })) << c.Text;
    EXPECT_TRUE(login.isVisible());
    EXPECT_FALSE(login.LoggedIn());
    // The code is kept before the core is asked, also when the login fails.
    if (*c.Code && *c.Password) {
      EXPECT_EQ(module.LoginUserCode(), QString::fromUtf8(c.Code));
    }
  }

  // The position is taken before the successful login, because the contact list window must then
  // appear at the same place.
  const QPoint place = login.pos();
  EXPECT_EQ(client->LogIn("10001", "pw"), QStringLiteral("用户登录成功."));
  TqelTikoMainForm& main = module.MainForm();
  EXPECT_FALSE(login.isVisible());
  EXPECT_TRUE(main.isVisible());
  EXPECT_TRUE(login.LoggedIn());
  EXPECT_EQ(main.pos(), place);
  EXPECT_EQ(module.LoginUserName(), QStringLiteral("甲"));
  EXPECT_EQ(module.TrayHint(), QStringLiteral("甲(10001)"));
  EXPECT_EQ(client->Find<QLabel>(main, "LabelLoginUser")->text(), QStringLiteral("甲"));
  EXPECT_TRUE(main.StatusPollerActive());
  // The first round shows the online state with the user's face in colour.
  auto* status = client->Find<QLabel>(main, "LabelStatus");
  // The status label is filled by the status poller's first round, which runs after LogIn returns.
  // That is why this is awaited instead of checked at once.
  ASSERT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[在线]"); }));
  // The expected face comes from the client's own face folder. It is converted to the shown
  // pixmap's format, because QImage equality also compares the format.
  EXPECT_EQ(Shown(*client->Find<QLabel>(main, "ImageFace")),
            QImage(QString::fromStdString((Folder.Path() / "a/face/3.bmp").string()))
                .convertToFormat(Shown(*client->Find<QLabel>(main, "ImageFace")).format()));
}

// With UseTLS=1 the client trusts the certificate named by CAFile (relative to its folder);
// a server it cannot verify is refused, and the login window says why.
TEST_F(AppLoginTest, OverTlsAnUntrustedServerIsRefusedWithTheReasonShown) {
  // A separate server started with TLS, since only this one has a certificate to trust or refuse.
  TQelServerProcess tlsServer;
  QString error;
  ASSERT_TRUE(tlsServer.Start(error, /*withTls=*/true)) << error.toStdString();
  ASSERT_TRUE(RegisterRaw(tlsServer.Port(), "10001", "A", "pw"));

  // CAFile is relative to the client's folder, and the certificate is copied there only after the
  // client is built. The login still succeeds, so the file only has to exist by the time of the
  // login.
  TTikoClient trusting(Folder.Path() / "trusting", tlsServer.TlsPort(), 0,
                       "UseTLS=1\nCAFile=server.pem\n");
  std::filesystem::copy_file(tlsServer.CertFile(), Folder.Path() / "trusting/server.pem");
  EXPECT_EQ(trusting.LogIn("10001", "pw"), QStringLiteral("用户登录成功."));

  // Without CAFile the server's certificate cannot be verified. The returned text is the
  // connect-failure prefix followed by a reason containing "certificate", and the core stays
  // offline.
  TTikoClient untrusting(Folder.Path() / "untrusting", tlsServer.TlsPort(), 0, "UseTLS=1\n");
  const QString said = untrusting.LogIn("10001", "pw");
  EXPECT_TRUE(said.startsWith(QStringLiteral("连接通讯服务器失败: "))) << said.toStdString();
  EXPECT_TRUE(said.contains("certificate")) << said.toStdString();
  EXPECT_EQ(untrusting.Module().ImClient().GetStatus(), IqelImClient::csOffline);
}

TEST_F(AppLoginTest, NoServerAndAServerThatFailsLeaveTheFocusWhereItWas) {
  // Nobody listens on the port: the core gives up at once.
  const TClosedPort closed;
  // TClosedPort provides a port that nobody listens on, and it is held for the whole test.
  TTikoClient lost(Folder.Path() / "lost", closed.Port());
  auto* lostOther = lost.Find<QCheckBox>(lost.Module().LoginForm(), "cbMemberPass");
  QApplication::setActiveWindow(&lost.Module().LoginForm());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&lost.Module().LoginForm()));
  // A connect failure is not a login result, so the focus placed on the checkbox here must stay
  // there.
  lostOther->setFocus();
  EXPECT_EQ(lost.LogIn("10001", "pw"), QStringLiteral("连接通讯服务器超时."));
  EXPECT_TRUE(lostOther->hasFocus());

  // A server whose database is unreadable answers every login with a failure.
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", QStringLiteral("甲"), "pw"));
  // The account was registered before the server's account database is overwritten with 8192 bytes
  // that are not a database. The client is created only after the damage.
  QFile database(QString::fromStdString((Server.DataDir() / "accounts.db").string()));
  ASSERT_TRUE(database.open(QIODevice::WriteOnly | QIODevice::Truncate));
  database.write(QByteArray(8192, 'x'));
  database.close();
  auto client = NewClient("a");
  auto* other = client->Find<QCheckBox>(client->Module().LoginForm(), "cbMemberPass");
  QApplication::setActiveWindow(&client->Module().LoginForm());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&client->Module().LoginForm()));
  other->setFocus();
  EXPECT_EQ(client->LogIn("10001", "pw"), QStringLiteral("登录失败:未知错误."));
  EXPECT_TRUE(other->hasFocus());
}

TEST_F(AppLoginTest, WithoutATrayWindowsMinimiseAndClosingTheLoginWindowEndsTheClient) {
  ASSERT_FALSE(TqelDataModule::HasTray());  // the offscreen platform has none
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}));
  auto client = NewClient("a");
  TqelTikoLoginForm& login = client->Module().LoginForm();
  // The login window starts in the top-most band. The hint change after minimising is awaited
  // because the window system applies it asynchronously.
  ASSERT_TRUE(login.windowFlags() & Qt::WindowStaysOnTopHint);
  // Minimised: out of the top-most band, still minimised (not hidden).
  login.showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return !(login.windowFlags() & Qt::WindowStaysOnTopHint); }));
  ASSERT_TRUE(WaitUntil([&] { return login.isVisible() && login.isMinimized(); }));
  int ended = 0;
  // OnEndClient is replaced by a counter so that ending the client does not end the test process.
  // Closing the login window counts once, and the exit menu counts a second time.
  client->Module().OnEndClient = [&ended] { ++ended; };
  login.close();
  EXPECT_EQ(ended, 1);

  // The contact list window minimises on its close box; its status menu can end the client.
  login.showNormal();
  // showNormal first brings the minimised login window back, then the login goes through it.
  ASSERT_EQ(client->LogIn("10001", "pw"), QStringLiteral("用户登录成功."));
  TqelTikoMainForm& main = client->Module().MainForm();
  // Closing the contact list window only minimises it, so it stays visible.
  main.close();
  ASSERT_TRUE(WaitUntil([&] { return main.isMinimized(); }));
  EXPECT_TRUE(main.isVisible());
  QAction* exit = main.findChild<QAction*>("menuExit");
  ASSERT_NE(exit, nullptr);
  exit->trigger();
  EXPECT_EQ(ended, 2);
}

class AppRegisterTest : public TAppTest {};

TEST_F(AppRegisterTest, CodeAndNicknameRulesAndEveryOutcome) {
  auto client = NewClient("a");
  TqelTikoLoginForm& login = client->Module().LoginForm();
  auto* loginPassword = client->Find<QLineEdit>(login, "edUserPass");
  loginPassword->setText("typed before");
  // The cases run in order against one server, so "12345" succeeds once and then fails as already
  // existing. The blank-only nickname is refused, while " ab " is accepted and kept as typed.
  const struct {
    const char* Code;
    const char* Name;
    const char* Password;
    const char* Text;
  } cases[] = {
      {"1234", "n", "p", "帐号不符合规则。"},
      {"-0001", "n", "p", "帐号不符合规则。"},
      {"12a45", "n", "p", "帐号不符合规则。"},
      {"12345", "   ", "p", "请填写昵称。"},
      {"12345", "n", "", "请填写密码。"},
      {"12345", " ab ", "p", "注册成功!"},
      {"-1234", "乙", "p", "注册成功!"},
      // The form takes it as a number; the server refuses a code with blanks at an end.
      {"  123", "丙", "p", "注册失败:未知错误!"},
      {"12345", "again", "p", "注册失败:用户已经存在!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client->Register(QString::fromUtf8(c.Code), QString::fromUtf8(c.Name),
                               QString::fromUtf8(c.Password)),
              QString::fromUtf8(c.Text))
        << c.Code << " " << c.Name;
  }
  // A success puts the code into the login window and leaves its password alone.
  EXPECT_EQ(client->Find<QComboBox>(login, "edUserCode")->currentText(), "-1234");
  // A successful registration fills in the login code box but leaves the password typed earlier in
  // place.
  EXPECT_EQ(loginPassword->text(), "typed before");

  // Registered as typed: the blanks of the nickname stay.
  TTestClient raw(Server.Port());
  // Raw logins check what the server actually stored: "-1234" logs in, and "  123" gets 0 because
  // it was never registered.
  EXPECT_EQ(raw.ResultOf(mtLogin, "-1234", "p"), 2);
  TTestClient blanks(Server.Port());
  EXPECT_EQ(blanks.ResultOf(mtLogin, "  123", "p"), 0);
  EXPECT_EQ(client->LogIn("12345", "p"), QStringLiteral("用户登录成功."));
  // Logging in as 12345 fetches that account's record, and its nickname still carries the blanks
  // at both ends.
  const auto info = client->Module().ImClient().GetUserInfo();
  EXPECT_EQ(info->GetValue("UserName"), " ab ");
}

TEST_F(AppRegisterTest, DialogKeepsItsFieldsAfterAFailureAndTypingClearsTheMessage) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", QStringLiteral("甲"), "pw"));
  auto client = NewClient("a");
  TqelTikoRegisterForm dialog(client->Module(), &client->Module().LoginForm());
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("新用户注册"));
  auto* code = client->Find<QLineEdit>(dialog, "edUserCode");
  auto* name = client->Find<QLineEdit>(dialog, "edUserName");
  auto* password = client->Find<QLineEdit>(dialog, "edPassword");
  auto* faces = client->Find<QComboBox>(dialog, "cboFace");
  auto* preview = client->Find<QLabel>(dialog, "ImageFace");
  auto* info = client->Find<QLabel>(dialog, "LabelInfo");
  ASSERT_TRUE(code && name && password && faces && preview && info);
  // These are the dialog's limits: 10 characters for the code and the password, 20 for the
  // nickname.
  EXPECT_EQ(code->maxLength(), 10);
  EXPECT_EQ(name->maxLength(), 20);
  EXPECT_EQ(password->maxLength(), 10);

  // The faces: plain file names of the face folder, each with its picture, in number order
  // (2.bmp before 10.bmp), the first one chosen and shown.
  QStringList files;
  // GetFileList fills files with the face folder's .bmp files. Both lists are sorted as text
  // before comparing, because the combo's order is numeric and the two orders differ.
  TqelDataModule::GetFileList(client->Module().AppPath() + "/face", files, ".bmp");
  ASSERT_EQ(faces->count(), files.size());
  // More than 11 faces guarantees that names with one and with two digits are both present, so the
  // numeric order really differs from the text order.
  ASSERT_GT(faces->count(), 11);
  QStringList listed;
  for (int i = 0; i < faces->count(); ++i) {
    listed.append(client->Module().AppPath() + "/face/" + faces->itemText(i));
    EXPECT_FALSE(faces->itemIcon(i).isNull()) << i;
    if (i > 0) {
      // Compares the numeric base names, so 2.bmp must come before 10.bmp.
      EXPECT_LT(QFileInfo(faces->itemText(i - 1)).baseName().toInt(),
                QFileInfo(faces->itemText(i)).baseName().toInt())
          << faces->itemText(i).toStdString();
    }
  }
  listed.sort();
  files.sort();
  EXPECT_EQ(listed, files);
  EXPECT_EQ(faces->currentIndex(), 0);
  // The preview shows the face at 40×40.
  EXPECT_EQ(preview->pixmap().size(), QSize(40, 40));
  // Choosing index 4 shows that file's picture. The same choice is what the later successful
  // registration sends as UserFace.
  faces->setCurrentIndex(4);
  EXPECT_EQ(preview->pixmap().toImage(),
            QImage(client->Module().AppPath() + "/face/" + faces->itemText(4))
                .convertToFormat(preview->pixmap().toImage().format()));

  // Each of the three edits clears the red message.
  for (QLineEdit* edit : {code, name, password}) {
    // Each round first provokes the code error with "1", then types one character into one of the
    // three edits. The message must clear whichever edit is typed in.
    code->setText("1");
    name->setText("n");
    password->setText("p");
    dialog.btnRegClick();
    EXPECT_EQ(info->text(), QStringLiteral("帐号不符合规则。"));
    // The code error moves focus to the code box, and this is awaited before typing.
    ASSERT_TRUE(WaitUntil([&] { return code->hasFocus(); }));
    QTest::keyClicks(edit, "2");
    EXPECT_TRUE(info->text().isEmpty());
  }

  // The code is taken: an error box, and every field stays.
  code->setText("10001");
  name->setText(QStringLiteral("新人"));
  password->setText("secret");
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The callback answers the next message box and records its icon. A failed registration must
  // show the critical icon.
  TModalAnswer box("QMessageBox", ClickOk(icon));
  dialog.btnRegClick();
  ASSERT_TRUE(box.Answered());
  EXPECT_EQ(box.Title, QStringLiteral("提示:"));
  EXPECT_EQ(box.Text, QStringLiteral("注册失败:用户已经存在!"));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_TRUE(dialog.isVisible());
  // Enter in a field registers too; the box is wide enough for its whole title.
  int boxWidth = 0, titleWidth = 0;
  // This answer measures the box: its width must be more than 100 pixels wider than its title
  // text.
  TModalAnswer again("QMessageBox", [&](QWidget* widget) {
    boxWidth = widget->width();
    titleWidth = widget->fontMetrics().horizontalAdvance(widget->windowTitle());
    qobject_cast<QMessageBox*>(widget)->button(QMessageBox::Ok)->click();
  });
  password->setFocus();
  // Return in the password field starts the registration, just as the button does.
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(again.Answered());
  EXPECT_EQ(again.Text, QStringLiteral("注册失败:用户已经存在!"));
  EXPECT_GT(boxWidth, titleWidth + 100);
  // After a failure the dialog is not accepted, and all three fields keep their text.
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(code->text(), "10001");
  EXPECT_EQ(name->text(), QStringLiteral("新人"));
  EXPECT_EQ(password->text(), "secret");

  // A new code: an information box, the dialog closes, the record went out as shown.
  code->setText("10002");
  // Only the code changes here. The nickname, password and face 4 from before are sent with it.
  TModalAnswer success("QMessageBox", ClickOk(icon));
  dialog.btnRegClick();
  ASSERT_TRUE(success.Answered());
  EXPECT_EQ(success.Text, QStringLiteral("注册成功!"));
  EXPECT_EQ(icon, QMessageBox::Information);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The record holds the chosen face, and GroupCode is "01" even though the dialog has no field
  // for it.
  const auto record = client->Module().ImClient().GetUserInfo();
  EXPECT_EQ(record->GetValue("UserFace"), faces->itemText(4));
  EXPECT_EQ(record->GetValue("GroupCode"), "01");
  // Logging in with the new account shows that the server kept the chosen face.
  EXPECT_EQ(client->LogIn("10002", "secret"), QStringLiteral("用户登录成功."));
  EXPECT_EQ(client->Module().ImClient().GetUserInfo()->GetValue("UserFace"), faces->itemText(4));
}

TEST_F(AppRegisterTest, NoServerAndTheRegisterLabel) {
  const TClosedPort closed;
  TTikoClient lost(Folder.Path() / "lost", closed.Port());
  // With no server, registration gives the timeout text under the registration-failure prefix.
  EXPECT_EQ(lost.Register("12345", "n", "p"), QStringLiteral("注册失败:连接通讯服务器超时!"));

  // The label opens the dialog modally.
  TqelTikoLoginForm& login = lost.Module().LoginForm();
  // The label is clicked with the mouse, so the window must be exposed first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
  // The modal register dialog is found by its object name and rejected as soon as it opens. Its
  // title is recorded before that.
  TModalAnswer dialog("qelTikoRegisterForm",
                      [](QWidget* widget) { qobject_cast<QDialog*>(widget)->reject(); });
  auto* label = lost.Find<QLabel>(login, "LabelRegister");
  QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  ASSERT_TRUE(WaitUntil([&] { return dialog.Answered(); }));
  EXPECT_EQ(dialog.Title, QStringLiteral("新用户注册"));
}

class AppContactListTest : public TAppTest {};

TEST_F(AppContactListTest, OwnEntryOpensNothingAndAContactAlwaysItsOneWindow) {
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}));
  auto client = LogInAs("a", "10001", "10002");
  ASSERT_NE(client, nullptr);

  // The user's own entry opens no window and leaves no TaskForm item data.
  EXPECT_EQ(client->Open("10001"), nullptr);
  EXPECT_FALSE(client->Contact("10001")->GetItemData("TaskForm").has_value());

  TqelTikoTaskForm* form = client->Open("10002");
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->windowTitle(), QStringLiteral("乙(10002)"));
  TTestClient peer(Server.Port());
  // A raw client logs in as 10002 and sends a chat, which the already-open window must show.
  ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
  ASSERT_TRUE(peer.SendBytes(MakeFrame(mtChat, "", "10001", "earlier words")));
  ASSERT_TRUE(WaitUntil([&] { return BrowserText(*form).contains("earlier words"); }));

  // Moved, closed with a draft in the input, opened again: the same window, where it was
  // closed, with the conversation and an empty input.
  auto* input = form->findChild<QTextEdit*>("editMessage");
  input->setPlainText("draft");
  form->move(30, 40);
  const QPoint closedAt = form->pos();
  // Closing hides the window and clears the draft, but keeps the window's position and
  // conversation.
  form->findChild<QPushButton*>("btnClose")->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(input->toPlainText().isEmpty());
  // Opening again returns the same pointer, so each contact has one window that is reused.
  EXPECT_EQ(client->Open("10002"), form);
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(BrowserText(*form).contains("earlier words"));
  EXPECT_EQ(form->pos(), closedAt);
}

TEST_F(AppContactListTest, StatusChangesGreyAndRestoreTheFace) {
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}));
  TTestClient peer(Server.Port());
  // The peer logs in before the client does, so 10002 is already online when the contact list
  // arrives.
  ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
  auto client = LogInAs("a", "10001", "10002");
  ASSERT_NE(client, nullptr);
  TqelTikoMainForm& main = client->Module().MainForm();
  auto* status = client->Find<QLabel>(main, "LabelStatus");
  auto* face = client->Find<QLabel>(main, "ImageFace");
  auto* statusIcon = client->Find<QLabel>(main, "ImageStatus");
  auto* bar = main.findChild<QTreeView*>("qelFriendsBar");
  ASSERT_TRUE(status && face && statusIcon && bar);
  ASSERT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[在线]"); }));
  const QImage colour = Shown(*face);
  EXPECT_FALSE(IsGrey(colour));
  const auto anyOnline = [&] {
    // The list is rebuilt when the contact list arrives: no index is kept across calls.
    const QModelIndex group = bar->model()->index(0, 0);
    // Before any group exists the first index is invalid, and the loop gives false.
    for (int row = 0; group.isValid() && row < bar->model()->rowCount(group); ++row) {
      if (bar->model()->data(bar->model()->index(row, 0, group), kOnlineRole).toBool())
        return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return anyOnline(); }));

  // 2, 1, 2: nothing changes at 1. (Synchronous: no poller round comes between.)
  main.ApplyStatus(1);
  EXPECT_EQ(status->text(), QStringLiteral("[在线]"));
  EXPECT_EQ(Shown(*face), colour);
  main.ApplyStatus(2);
  EXPECT_EQ(Shown(*face), colour);

  // 2, 0, 2 through the status menu: grey and offline, then colour and online again.
  QAction* offline = main.findChild<QAction*>("menuOffline");
  QAction* online = main.findChild<QAction*>("menuOnline");
  ASSERT_TRUE(offline && online);
  // The login window's password is filled in before the status menu takes the client offline and
  // back online.
  client->Find<QLineEdit>(client->Module().LoginForm(), "edUserPass")->setText("pw");
  offline->trigger();
  ASSERT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[离线]"); }));
  EXPECT_TRUE(IsGrey(Shown(*face)));
  // The status icon must match the named picture for each state.
  EXPECT_EQ(Shown(*statusIcon), TqelTikoLook::Picture("status-offline").toImage());
  EXPECT_FALSE(anyOnline());  // the widget was handed an empty online list
  online->trigger();
  ASSERT_TRUE(WaitUntil([&] { return status->text() == QStringLiteral("[在线]"); }));
  EXPECT_EQ(Shown(*face), colour);
  EXPECT_EQ(Shown(*statusIcon), TqelTikoLook::Picture("status-online").toImage());
  // The online contacts return only after a fresh online list arrives, so this is awaited.
  ASSERT_TRUE(WaitUntil([&] { return anyOnline(); }));
}

class AppProfileTest : public TAppTest {};

// "我的资料": a new password with its checks and every outcome in words; a new nickname and
// face, shown in the own window and in another user's contact list.
TEST_F(AppProfileTest, ProfileDialogChangesPasswordNicknameAndFace) {
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}));
  auto a = LogInAs("a", "10001", "10002");
  auto b = LogInAs("b", "10002", "10001");
  ASSERT_TRUE(a && b);
  // The profile dialog is built directly, with the contact list window as parent, so its handlers
  // can be called without a modal loop.
  TqelTikoProfileForm dialog(a->Module(), &a->Module().MainForm());
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("我的资料"));
  auto* name = a->Find<QLineEdit>(dialog, "edUserName");
  auto* faces = a->Find<QComboBox>(dialog, "cboFace");
  auto* current = a->Find<QLineEdit>(dialog, "edCurrentPassword");
  auto* fresh = a->Find<QLineEdit>(dialog, "edNewPassword");
  auto* again = a->Find<QLineEdit>(dialog, "edNewPasswordAgain");
  auto* info = a->Find<QLabel>(dialog, "LabelInfo");
  ASSERT_TRUE(name && faces && current && fresh && again && info);
  EXPECT_EQ(a->Find<QLabel>(dialog, "LabelUserCode")->text(), "10001");
  EXPECT_EQ(name->text(), QStringLiteral("甲"));
  // Accounts made by CreateAccounts start with face 2.bmp.
  EXPECT_EQ(faces->currentText(), "2.bmp");
  EXPECT_EQ(a->Find<QLabel>(dialog, "ImageFace")->pixmap().size(), QSize(40, 40));

  // The cases run in order on one account: an empty new password, a mismatch, a wrong current
  // password, and finally a non-ASCII password that is accepted.
  const struct {
    const char* Current;
    const char* New;
    const char* Again;
    const char* Text;
  } cases[] = {
      {"pw", "", "", "请填写新密码。"},
      {"pw", "n1", "n2", "两次输入的新密码不一致。"},
      {"bad", "n1", "n1", "当前密码不正确"},
      {"pw", "新的", "新的", "密码已修改"},
  };
  for (const auto& c : cases) {
    current->setText(QString::fromUtf8(c.Current));
    fresh->setText(QString::fromUtf8(c.New));
    again->setText(QString::fromUtf8(c.Again));
    dialog.btnChangePasswordClick();
    EXPECT_EQ(info->text(), QString::fromUtf8(c.Text)) << c.Current << " " << c.New;
  }
  // After the cases, all three password fields are empty.
  EXPECT_TRUE(current->text().isEmpty() && fresh->text().isEmpty() && again->text().isEmpty());

  // A nickname of blanks only is refused here, just as in registration.
  name->setText("  ");
  dialog.btnSaveProfileClick();
  EXPECT_EQ(info->text(), QStringLiteral("请填写昵称。"));
  name->setText(QStringLiteral("小甲"));
  faces->setCurrentIndex(4);
  const QString face = faces->currentText();
  dialog.btnSaveProfileClick();
  EXPECT_EQ(info->text(), QStringLiteral("资料已修改"));
  // ShowOwnProfile refreshes the window, and the new nickname appears as the tooltip of the user
  // label.
  a->Module().MainForm().ShowOwnProfile();
  EXPECT_EQ(a->Find<QLabel>(a->Module().MainForm(), "LabelLoginUser")->toolTip(),
            QStringLiteral("小甲"));
  // The other client learns the new nickname and face through the server, so this is awaited
  // before the face is checked.
  ASSERT_TRUE(
      WaitUntil([&] { return b->Contact("10001")->GetUserName() == QStringLiteral("小甲"); }));
  EXPECT_EQ(b->Contact("10001")->GetUserFace(), face);

  // No answer (the server has gone): said as a server that cannot do it.
  ASSERT_TRUE(Server.Stop());
  name->setText(QStringLiteral("又改"));
  dialog.btnSaveProfileClick();
  EXPECT_EQ(info->text(), QStringLiteral("服务器不支持修改资料"));
  dialog.accept();
}

TEST_F(AppProfileTest, MenuOpensTheDialogAndRecoverTellsWhomToAsk) {
  ASSERT_TRUE(CreateAccounts({{"10001", QStringLiteral("甲")}, {"10002", QStringLiteral("乙")}}));
  auto a = LogInAs("a", "10001", "10002");
  ASSERT_NE(a, nullptr);
  // The N3 action opens the profile dialog modally, and the dialog is rejected as soon as it
  // appears.
  QAction* profile = a->Module().MainForm().findChild<QAction*>("N3");
  ASSERT_NE(profile, nullptr);
  TModalAnswer dialog("qelTikoProfileForm",
                      [](QWidget* widget) { qobject_cast<QDialog*>(widget)->reject(); });
  profile->trigger();
  ASSERT_TRUE(WaitUntil([&] { return dialog.Answered(); }));
  EXPECT_EQ(dialog.Title, QStringLiteral("我的资料"));

  TqelTikoLoginForm& login = a->Module().LoginForm();
  // The login window is shown again after login only to reach its recover label.
  login.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  TModalAnswer box("QMessageBox", ClickOk(icon));
  auto* label = a->Find<QLabel>(login, "LabelRecover");
  ASSERT_NE(label, nullptr);
  QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  ASSERT_TRUE(WaitUntil([&] { return box.Answered(); }));
  EXPECT_EQ(box.Title, QStringLiteral("找回密码"));
  EXPECT_TRUE(box.Text.contains(QStringLiteral("管理员"))) << box.Text.toStdString();
  // The message gives the server's address together with the test server's port.
  EXPECT_TRUE(box.Text.contains(QString("127.0.0.1:%1").arg(Server.Port())))
      << box.Text.toStdString();
  EXPECT_EQ(icon, QMessageBox::Information);
}

}  // namespace
