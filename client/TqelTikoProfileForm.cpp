/*
 * Builds the profile dialog from the core's record of the logged-in user and runs two separate
 * changes through the core: nickname with face, and password. Each button checks its fields
 * locally and writes any problem to the message line. It then runs the core's call inside
 * WhileBusy, so a click that arrives while the call waits is dropped, and TellOutcome turns the
 * result into words. Any edit clears the message line, so a message meant to stay must be written
 * after fields are cleared. The face list and preview come from the register dialog's static
 * helpers, so both dialogs list and show faces alike.
 */
#include "TqelTikoProfileForm.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "TqelDataModule.h"
#include "TqelTikoKeyring.h"
#include "TqelTikoLook.h"
#include "TqelTikoRegisterForm.h"
#include "TqelTikoSession.h"
#include "TqelTikoSettings.h"

namespace {

constexpr int kWidth = 381;
constexpr int kHeight = 392;
constexpr int kEditX = 104;

// Every edit sits in the column at kEditX, 150 by 24; a password edit echoes no text.
QLineEdit* Edit(QWidget* parent, const char* name, int maxLength, int y, bool password) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(maxLength);
  edit->setGeometry(kEditX, y, 150, 24);
  if (password)
    edit->setEchoMode(QLineEdit::Password);
  return edit;
}

// autoDefault is off, so a button does not become the target of Enter when it takes focus.
QPushButton* Button(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setGeometry(x, y, 75, 26);
  button->setAutoDefault(false);
  return button;
}

// What the user is told of an outcome the server gave no usable answer for: no reply in time
// (a server without these requests answers nothing), or a failure.
const char* const kNotSupported = "服务器不支持修改资料";

}  // namespace

TqelTikoProfileForm::TqelTikoProfileForm(TqelDataModule& dataModule, QWidget* parent)
    : QDialog(parent, TqelTikoLook::kDialogFlags), DataModule(dataModule) {
  TqelTikoLook::SetUpDialog(*this, "qelTikoProfileForm", "我的资料", {kWidth, kHeight});
  // The record read here only fills the starting values: the code label, nickname edit and face
  // choice.
  const std::shared_ptr<IqelPropertyMap> info = DataModule.ImClient().GetUserInfo();

  QFont titleFont = font();
  titleFont.setBold(true);
  TqelTikoLook::Label(this, "Label1", "帐号", 40, 20);
  TqelTikoLook::Label(this, "LabelUserCode", info->GetValue("UserCode"), kEditX, 20);
  TqelTikoLook::Label(this, "Label2", "昵称", 40, 52);
  edUserName = Edit(this, "edUserName", 20, 48, false);
  edUserName->setText(info->GetValue("UserName"));
  TqelTikoLook::Label(this, "Label3", "头像", 40, 92);
  cboFace = new QComboBox(this);
  cboFace->setObjectName("cboFace");
  cboFace->setEditable(false);
  cboFace->setGeometry(kEditX, 88, 150, 24);
  TqelTikoRegisterForm::FillFaces(DataModule, *cboFace);
  // The face the user has, when the folder holds it; the first one otherwise.
  const int current = cboFace->findText(info->GetValue("UserFace"));
  if (current >= 0)
    cboFace->setCurrentIndex(current);
  ImageFace = new QLabel(this);
  ImageFace->setObjectName("ImageFace");
  ImageFace->setAlignment(Qt::AlignCenter);
  ImageFace->setGeometry(264, 80, 40, 40);
  QPushButton* btnSaveProfile = Button(this, "btnSaveProfile", "保存资料", 179, 128);

  QLabel* title = TqelTikoLook::Label(this, "LabelPassword", "修改密码", 16, 176);
  title->setFont(titleFont);
  title->adjustSize();
  TqelTikoLook::Label(this, "Label4", "当前密码", 40, 208);
  edCurrentPassword = Edit(this, "edCurrentPassword", 32, 204, true);
  TqelTikoLook::Label(this, "Label5", "新密码", 40, 240);
  edNewPassword = Edit(this, "edNewPassword", 32, 236, true);
  TqelTikoLook::Label(this, "Label6", "确认新密码", 40, 272);
  edNewPasswordAgain = Edit(this, "edNewPasswordAgain", 32, 268, true);
  QPushButton* btnChangePassword = Button(this, "btnChangePassword", "修改密码", 179, 304);

  LabelInfo = new QLabel(this);
  LabelInfo->setObjectName("LabelInfo");
  // Sits at y 344, between the password button (304 to 330) and the close button (352).
  LabelInfo->setGeometry(40, 320 + 24, 220, 18);
  QPushButton* btnClose = Button(this, "btnClose", "关闭", 284, 352);

  connect(btnSaveProfile, &QPushButton::clicked, this, &TqelTikoProfileForm::btnSaveProfileClick);
  connect(btnChangePassword, &QPushButton::clicked, this,
          &TqelTikoProfileForm::btnChangePasswordClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(cboFace, &QComboBox::currentIndexChanged, this, &TqelTikoProfileForm::cboFaceClick);
  for (QLineEdit* edit : {edUserName, edCurrentPassword, edNewPassword, edNewPasswordAgain})
    connect(edit, &QLineEdit::textChanged, LabelInfo, &QLabel::clear);
  // The current index was set before the handler was connected, so the first preview is drawn here
  // by hand.
  cboFaceClick();
}

void TqelTikoProfileForm::cboFaceClick() {
  TqelTikoRegisterForm::ShowFace(DataModule, *cboFace, *ImageFace);
}

void TqelTikoProfileForm::Tell(const QString& text, bool failed) {
  LabelInfo->setText(text);
  // Red by the skin; a success in the green of the login window's message.
  LabelInfo->setStyleSheet(failed ? QString() : QStringLiteral("color: #1c8a2e"));
}

void TqelTikoProfileForm::btnSaveProfileClick() {
  if (Busy)
    return;
  // A nickname made only of spaces or control characters is refused before the server is asked.
  if (TqelTikoRegisterForm::IsBlankName(edUserName->text())) {
    Tell("请填写昵称。", true);
    edUserName->setFocus();
    return;
  }
  const IqelImClient::TAccountResult result = WhileBusy([this] {
    return DataModule.ImClient().UpdateProfile(edUserName->text(), cboFace->currentText());
  });
  if (TellOutcome(result, "资料已修改"))
    DataModule.SetLoginUserName(edUserName->text());
}

void TqelTikoProfileForm::btnChangePasswordClick() {
  if (Busy)
    return;
  // Only the new password is checked here; the current one goes to the server as typed.
  if (edNewPassword->text().isEmpty()) {
    Tell("请填写新密码。", true);
    edNewPassword->setFocus();
    return;
  }
  if (edNewPassword->text() != edNewPasswordAgain->text()) {
    Tell("两次输入的新密码不一致。", true);
    edNewPasswordAgain->setFocus();
    return;
  }
  const IqelImClient::TAccountResult result = WhileBusy([this] {
    return DataModule.ImClient().ChangePassword(edCurrentPassword->text(), edNewPassword->text());
  });
  if (TellOutcome(result, "密码已修改")) {
    // Logging in again after a drop takes the new one, and so does the login window when
    // "记住密码" keeps it.
    DataModule.Session().PasswordChanged(edNewPassword->text());
    // The keyring entry belongs to this account on this server: user code, host and port together.
    const QString key =
        TqelTikoKeyring::Key(DataModule.LoginUserCode(), DataModule.ServerAddress().Host,
                             DataModule.ServerAddress().Port);
    if (DataModule.Settings().PasswordKept(key)) {
      TqelTikoKeyring keyring;
      if (!keyring.Write(key, edNewPassword->text()))
        DataModule.Settings().SetPasswordKept(key, false);
    }
    // Cleared before the words are shown: clearing an edit clears the message line.
    for (QLineEdit* edit : {edCurrentPassword, edNewPassword, edNewPasswordAgain})
      edit->clear();
    // Clearing the edits above wiped the words TellOutcome showed, so they are shown again.
    Tell("密码已修改", false);
  } else if (result == IqelImClient::arWrongPassword) {
    // A wrong current password is selected so the next typing replaces it.
    edCurrentPassword->setFocus();
    edCurrentPassword->selectAll();
  }
}

IqelImClient::TAccountResult TqelTikoProfileForm::WhileBusy(
    const std::function<IqelImClient::TAccountResult()>& change) {
  // Busy is set only for the duration of the call; both click handlers return at once while it is
  // true.
  Busy = true;
  const IqelImClient::TAccountResult result = change();
  Busy = false;
  return result;
}

bool TqelTikoProfileForm::TellOutcome(IqelImClient::TAccountResult result, const char* done) {
  switch (result) {
    case IqelImClient::arDone:
      Tell(done, false);
      return true;
    case IqelImClient::arWrongPassword:
      Tell("当前密码不正确", true);
      return false;
    case IqelImClient::arNotLoggedIn:
      Tell("未登录,不能修改", true);
      return false;
    // Timeouts, failures and any other result all get the same not-supported message.
    default:
      Tell(kNotSupported, true);
      return false;
  }
}
