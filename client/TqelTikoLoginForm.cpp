/*
 * Builds the login window with absolute geometry on a fixed-width side window: header pictures, a
 * code combo box, a password field, a remember box, a login button, a row of clickable link labels
 * and a word-wrapping info line at the bottom. btnLoginClick checks the fields, then calls the
 * session's blocking LogIn with LoggingIn raised to refuse re-entry, and reports the outcome
 * through ShowResult. On acceptance it stores or forgets the password in the keyring and refreshes
 * the recent-account list. A kept password is looked up through KeyringKey, which combines the
 * code with the current server, both at start-up and when a recent account is picked, and only
 * when Settings records it as kept. The link labels act through the event filter, which defers
 * their dialogs on a zero-delay timer; minimising hands the window over to the tray.
 */
#include "TqelTikoLoginForm.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "TqelDataModule.h"
#include "TqelTikoKeyring.h"
#include "TqelTikoLook.h"
#include "TqelTikoRegisterForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoSettings.h"
#include "TqelTikoSettingsForm.h"

namespace {

constexpr int kWidth = TqelTikoLook::kSideWidth;
constexpr int kHeight = TqelTikoLook::kSideHeight;
// Height of the header band; the background picture fills the window below it, and resizeEvent
// stretches it again.
constexpr int kHeaderHeight = 100;

}  // namespace

TqelTikoLoginForm::TqelTikoLoginForm(TqelDataModule& dataModule)
    : QWidget(nullptr, TqelTikoLook::TopLevelFlags() | Qt::WindowStaysOnTopHint),
      DataModule(dataModule) {
  setObjectName("qelTikoLoginForm");
  // The role tells the client's windows apart for window managers and scripts.
  setWindowRole("qelTikoLoginForm");
  setWindowTitle("qelTiko");
  TqelTikoLook::SizeSideWindow(*this);

  // The header: product icon, title and home page on a band of sky.
  TqelTikoLook::PictureLabel(this, "ImageHeader", "login-header", {0, 0, kWidth, kHeaderHeight},
                             true);
  ImageBackground =
      TqelTikoLook::PictureLabel(this, "ImageBackground", "login-background",
                                 {0, kHeaderHeight, kWidth, kHeight - kHeaderHeight}, true);
  auto* logo = new QLabel(this);
  logo->setObjectName("ImageLogo");
  logo->setPixmap(TqelTikoLook::Picture("tiko-icon")
                      .scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo->setGeometry(14, 20, 48, 48);
  QFont titleFont = font();
  titleFont.setBold(true);
  auto* title =
      TqelTikoLook::Label(this, "LabelTitle", "qelTiko 即时通讯\n轻松聊天  随时在线", 72, 22);
  title->setFont(titleFont);
  title->adjustSize();
  auto* homePage = TqelTikoLook::Label(this, "LabelHomePage", QEL_HOME_PAGE, 72, 66);

  TqelTikoLook::Label(this, "Label1", "帐号:", 36, 140);
  edUserCode = new QComboBox(this);
  edUserCode->setObjectName("edUserCode");
  edUserCode->setEditable(true);
  // The list stays empty: Enter must not add the typed code to it.
  edUserCode->setInsertPolicy(QComboBox::NoInsert);
  edUserCode->setGeometry(36, 158, 183, 24);
  TqelTikoLook::Label(this, "Label2", "密码:", 36, 194);
  edUserPass = new QLineEdit(this);
  edUserPass->setObjectName("edUserPass");
  edUserPass->setEchoMode(QLineEdit::Password);
  edUserPass->setGeometry(36, 212, 183, 24);
  cbMemberPass = new QCheckBox("记住密码", this);
  cbMemberPass->setObjectName("cbMemberPass");
  cbMemberPass->move(36, 250);
  cbMemberPass->adjustSize();
  cbMemberPass->setToolTip("密码保存在系统的密钥环中");
  btnLogin = new QPushButton("登录", this);
  btnLogin->setObjectName("btnLogin");
  btnLogin->setGeometry(144, 246, 75, 26);
  btnLogin->setFocusPolicy(Qt::ClickFocus);  // no tab stop
  connect(btnLogin, &QPushButton::clicked, this, &TqelTikoLoginForm::btnLoginClick);
  // Tab moves from code to password to the remember box; the login button stays out of the chain
  // because it takes focus only by click.
  setTabOrder(edUserCode, edUserPass);
  setTabOrder(edUserPass, cbMemberPass);

  // Near the bottom: three labels with their icons, placed by resizeEvent.
  const struct {
    const char* Icon;
    const char* IconName;
    const char* Name;
    const char* Text;
  } links[] = {{"ImageRegister", "register", "LabelRegister", "注册新帐号"},
               {"ImageRecover", "recover", "LabelRecover", "找回密码"},
               {"ImageSettings", "settings", "LabelSettings", "设置"}};
  // Lays the links out left to right: icon, then 19 pixels on to the label, then the label's width
  // plus 14 of spacing. If the first label is 60 wide, the second icon starts at 22+19+60+14 =
  // 115. y is 0 for now; PlaceBottom sets it.
  int x = 22;
  for (const auto& link : links) {
    auto* icon = TqelTikoLook::PictureLabel(this, link.Icon, link.IconName, {x, 0, 16, 16});
    QLabel* label = TqelTikoLook::Label(this, link.Name, link.Text, x + 19, 0);
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(this);
    BottomRow.push_back(icon);
    BottomRow.push_back(label);
    x += 19 + label->width() + 14;
  }
  // Found by object name, so these names must match the Name fields in links; eventFilter compares
  // against these pointers.
  LabelRegister = findChild<QLabel*>("LabelRegister");
  LabelRecover = findChild<QLabel*>("LabelRecover");
  LabelSettings = findChild<QLabel*>("LabelSettings");
  homePage->setCursor(Qt::PointingHandCursor);
  // The home page label gets only the hover look; it is not among the labels eventFilter treats as
  // clicks.
  homePage->installEventFilter(this);

  InfoLabel = new QLabel("欢迎使用qelTiko.", this);
  InfoLabel->setObjectName("InfoLabel");
  // A long reason (a server refused over TLS) takes more lines, not a clipped one.
  InfoLabel->setWordWrap(true);

  Popup = new QMenu(this);
  Popup->setObjectName("PopupMenu");
  menuShow = Popup->addAction("  显示主窗口(&V)", this, &TqelTikoLoginForm::menuShowClick);
  menuShow->setObjectName("menuShow");
  menuExit = Popup->addAction("  退出(&X)", this, &TqelTikoLoginForm::menuExitClick);
  menuExit->setObjectName("menuExit");

  // Runs last because it needs edUserCode, edUserPass and cbMemberPass to exist already.
  FormCreate();
}

TqelTikoLoginForm::~TqelTikoLoginForm() = default;

void TqelTikoLoginForm::FormCreate() {
  const QRect screen = this->screen()->geometry();
  // Places the window 300 pixels left of the right edge and 20 below the top of the screen it is
  // on.
  move(screen.left() + screen.width() - 300, screen.top() + 20);
  LoggedInFlag = false;
  edUserCode->addItems(DataModule.Settings().RecentAccounts());
  // Selects the first recent account, or none when the list is empty; with no selection the text
  // is empty and FillKeptPassword returns at once.
  edUserCode->setCurrentIndex(edUserCode->count() > 0 ? 0 : -1);
  // A recent account chosen from the list brings its kept password.
  connect(edUserCode, &QComboBox::activated, this, [this] { FillKeptPassword(); });
  FillKeptPassword();
}

QString TqelTikoLoginForm::KeyringKey() const {
  const TqelDataModule::TServerAddress& server = DataModule.ServerAddress();
  return TqelTikoKeyring::Key(edUserCode->currentText(), server.Host, server.Port);
}

void TqelTikoLoginForm::FillKeptPassword() {
  const QString key = KeyringKey();
  // The keyring is asked only when Settings says a password was kept for this key, so accounts
  // never remembered cost no keyring round trip of up to kJobTimeoutMs.
  if (edUserCode->currentText().isEmpty() || !DataModule.Settings().PasswordKept(key))
    return;
  TqelTikoKeyring keyring;
  // A failed or empty read leaves both the password field and the box as they were.
  if (const std::optional<QString> password = keyring.Read(key)) {
    edUserPass->setText(*password);
    cbMemberPass->setChecked(true);
  }
}

void TqelTikoLoginForm::KeepPassword(const QString& password) {
  const QString key = KeyringKey();
  TqelTikoSettings& settings = DataModule.Settings();
  TqelTikoKeyring keyring;
  if (!cbMemberPass->isChecked()) {
    // When unticked, the password is removed only if it is recorded as kept, and the record is
    // cleared only when Remove succeeds (a missing entry counts). A keyring that did not answer
    // keeps the flag, so a later login tries the removal again.
    if (settings.PasswordKept(key) && keyring.Remove(key))
      settings.SetPasswordKept(key, false);
    return;
  }
  if (keyring.Write(key, password)) {
    settings.SetPasswordKept(key, true);
    // Puts back the usual tip in case an earlier failure replaced it with the reason.
    cbMemberPass->setToolTip("密码保存在系统的密钥环中");
    return;
  }
  // Not kept anywhere else: the box says so rather than pretend.
  settings.SetPasswordKept(key, false);
  cbMemberPass->setChecked(false);
  cbMemberPass->setToolTip("没有可用的密钥环, 密码未保存: " + keyring.LastError());
}

QString TqelTikoLoginForm::Password() const {
  return edUserPass->text();
}

void TqelTikoLoginForm::SetUserCode(const QString& code) {
  edUserCode->setEditText(code);
}

void TqelTikoLoginForm::ShowInfo(const QString& text) {
  InfoLabel->setText(text);
  PlaceBottom();
}

void TqelTikoLoginForm::PlaceBottom() {
  // The info text grows upwards, and the row of links above it moves up with it.
  const int infoWidth = width() - 20;
  const int oneLine = InfoLabel->fontMetrics().height();
  // heightForWidth gives the wrapped height, never less than one line. With a 14-pixel line and
  // text wrapping to 3 lines, infoHeight is 42 and extra is 28, so the links centre on height-84
  // and the info top sits at height-56.
  const int infoHeight = std::max(oneLine, InfoLabel->heightForWidth(infoWidth));
  const int extra = infoHeight - oneLine;
  const int middle = height() - 56 - extra;
  for (QWidget* widget : BottomRow)
    widget->move(widget->x(), middle - widget->height() / 2);
  InfoLabel->setGeometry(10, height() - 28 - extra, infoWidth, infoHeight);
}

void TqelTikoLoginForm::btnLoginClick() {
  // LogIn delivers events while it waits, so a second click or Enter can arrive here before the
  // first login returns.
  if (LoggingIn)
    return;
  if (edUserCode->currentText().isEmpty()) {
    ShowInfo("请填写登录帐号.");
    edUserCode->setFocus();
    return;
  }
  if (edUserPass->text().isEmpty()) {
    ShowInfo("请填写登录密码.");
    edUserPass->setFocus();
    return;
  }
  ShowInfo("正在验证用户.");
  // Lets "正在验证用户." paint before the blocking login; user input is excluded, so no clicks or keys
  // run meanwhile.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // The code is read before LogIn and is the one recorded as recent afterwards.
  const QString code = edUserCode->currentText();
  LoggingIn = true;
  const TLoginResult result = DataModule.Session().LogIn(code, edUserPass->text());
  LoggingIn = false;
  ShowResult(result);
  if (result == TLoginResult::Accepted) {
    // The password is kept only after the server accepted it.
    KeepPassword(edUserPass->text());
    DataModule.Settings().AddRecentAccount(code);
    const QStringList recent = DataModule.Settings().RecentAccounts();
    // The box is rebuilt from Settings after AddRecentAccount and its first entry selected; this
    // does not refill the password, because activated does not fire.
    edUserCode->clear();
    edUserCode->addItems(recent);
    edUserCode->setCurrentIndex(0);
  }
}

void TqelTikoLoginForm::ShowResult(TLoginResult result) {
  switch (result) {
    case TLoginResult::NoReply: {
      // An empty connect error is reported as a time-out; otherwise the client's reason is shown.
      const QString why = DataModule.ImClient().GetConnectError();
      ShowInfo(why.isEmpty() ? QString("连接通讯服务器超时.") : "连接通讯服务器失败: " + why);
      break;
    }
    case TLoginResult::NoSuchUser:
      // Names the code through DataModule.LoginUserCode(), not the text in the field.
      ShowInfo("用户" + DataModule.LoginUserCode() + "不存在.");
      edUserCode->setFocus();
      break;
    case TLoginResult::WrongPassword:
      ShowInfo("用户密码不正确.");
      edUserPass->setFocus();
      break;
    case TLoginResult::OnlineAlready:
      ShowInfo("用户已经在其他地方登录.");
      edUserCode->setFocus();
      break;
    case TLoginResult::Accepted:
      ShowInfo("用户登录成功.");
      break;
    // Covers any TLoginResult value not listed above.
    default:
      ShowInfo("登录失败:未知错误.");
      break;
  }
}

void TqelTikoLoginForm::LabelRegisterClick() {
  // Modal with this window as parent; exec runs a nested event loop until the dialog closes.
  TqelTikoRegisterForm form(DataModule, this);
  form.exec();
}

void TqelTikoLoginForm::LabelRecoverClick() {
  QMessageBox::information(this, "找回密码", RecoverText());
}

QString TqelTikoLoginForm::RecoverText() const {
  const TqelDataModule::TServerAddress& server = DataModule.ServerAddress();
  // Shows "(未设置)" when no host is configured; otherwise the address as "host:port".
  const QString address = server.Host.isEmpty()
                              ? QStringLiteral("(未设置)")
                              : QStringLiteral("%1:%2").arg(server.Host).arg(server.Port);
  return QStringLiteral(
             "服务器不保存可以找回的密码。\n"
             "请联系服务器的管理员,为您的帐号设置一个新密码;登录以后,可以在\"我的资料\"中"
             "改成您自己的密码。\n\n服务器地址:%1")
      .arg(address);
}

void TqelTikoLoginForm::LabelSettingsClick() {
  TqelTikoSettingsForm form(DataModule, this);
  form.exec();
}

void TqelTikoLoginForm::menuShowClick() {
  DataModule.Session().ShowCurrentWindow();
}

void TqelTikoLoginForm::menuExitClick() {
  DataModule.Session().Quit();
}

void TqelTikoLoginForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Acts only on a window-state change that leaves the window minimised.
  if (event->type() != QEvent::WindowStateChange || !isMinimized())
    return;
  // Out of the top-most band where it stands, then into the tray (or, without a tray, left
  // minimised). Changing the flags unmaps the window, so it happens after the state change
  // is through.
  QTimer::singleShot(0, this, [this] {
    // The flag check makes the top-most drop happen once. Changing the flag hides the window, so
    // without a tray showMinimized brings it back minimised; with a tray it is hidden.
    if (windowFlags() & Qt::WindowStaysOnTopHint) {
      setWindowFlag(Qt::WindowStaysOnTopHint, false);
      if (!TqelDataModule::HasTray())
        showMinimized();
    }
    if (TqelDataModule::HasTray())
      hide();
  });
}

void TqelTikoLoginForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The width is fixed, so only a height change matters here; the background is stretched to the
  // new height below the header.
  ImageBackground->setGeometry(0, kHeaderHeight, width(), height() - kHeaderHeight);
  PlaceBottom();
}

void TqelTikoLoginForm::closeEvent(QCloseEvent* event) {
  // Closing this window always ends the client through the session.
  event->accept();
  DataModule.Session().Quit();
}

void TqelTikoLoginForm::keyPressEvent(QKeyEvent* event) {
  // The login button is the window's default button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    btnLoginClick();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool TqelTikoLoginForm::eventFilter(QObject* watched, QEvent* event) {
  auto* label = qobject_cast<QLabel*>(watched);
  // Events for any widget that is not a label pass straight to the base.
  if (!label)
    return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:  // LabelHomePageMouseEnter
      TqelTikoLook::LinkHover(*label, true);
      break;
    case QEvent::Leave:  // LabelHomePageMouseLeave
      TqelTikoLook::LinkHover(*label, false);
      break;
    case QEvent::MouseButtonRelease:
      // A click counts only when the left button is released inside the label, so pressing and
      // then dragging off cancels it.
      if ((label == LabelRegister || label == LabelRecover || label == LabelSettings) &&
          static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
          label->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        // After the release is through: the dialog's modal loop must not run inside it.
        QTimer::singleShot(0, this,
                           label == LabelRegister  ? &TqelTikoLoginForm::LabelRegisterClick
                           : label == LabelRecover ? &TqelTikoLoginForm::LabelRecoverClick
                                                   : &TqelTikoLoginForm::LabelSettingsClick);
      }
      break;
    default:
      break;
  }
  // Returns the base result, so the labels still receive every event this filter looked at.
  return QWidget::eventFilter(watched, event);
}
