/*
 * Builds the registration dialog over header and background pictures and checks the code, nickname
 * and password locally. It then writes them, with a fixed group, into the core's user record and
 * asks the core to register. The outcome is shown in a message box; on success the login window is
 * given the new code and the dialog is accepted. FillFaces, ShowFace, IsBlankName and
 * IsValidUserCode are static, so the profile dialog lists faces, previews them and checks
 * nicknames by the same rules. Any edit clears the message line, and the dialog centres itself on
 * its screen each time it is shown.
 */
#include "TqelTikoRegisterForm.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <limits>

#include "TqelDataModule.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoLook.h"

namespace {

constexpr int kWidth = 381;
constexpr int kHeight = 275;
constexpr int kHeaderHeight = 48;

// The teal hint at the right of a row.
void Hint(QWidget* parent, const char* name, const QString& text, int y) {
  QLabel* label = TqelTikoLook::Label(parent, name, text, 244, y);
  // The hint property lets the style sheet give hint labels their own look.
  label->setProperty("hint", true);
  // Sizing the label applied the style sheet already; again, for the property.
  label->style()->unpolish(label);
  label->style()->polish(label);
}

QLineEdit* Edit(QWidget* parent, const char* name, int maxLength, int y) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(maxLength);
  edit->setGeometry(84, y, 150, 24);
  return edit;
}

}  // namespace

TqelTikoRegisterForm::TqelTikoRegisterForm(TqelDataModule& dataModule, QWidget* parent)
    : QDialog(parent, TqelTikoLook::kDialogFlags), DataModule(dataModule) {
  TqelTikoLook::SetUpDialog(*this, "qelTikoRegisterForm", "新用户注册", {kWidth, kHeight});

  TqelTikoLook::PictureLabel(this, "ImageHeader", "register-header", {0, 0, kWidth, kHeaderHeight},
                             true);
  TqelTikoLook::PictureLabel(this, "ImageBackground", "register-background",
                             {0, kHeaderHeight, kWidth, kHeight - kHeaderHeight}, true);
  QFont titleFont = font();
  titleFont.setBold(true);
  QLabel* title = TqelTikoLook::Label(this, "LabelTitle", "欢迎注册qelTiko帐号", 16, 16);
  title->setFont(titleFont);
  title->adjustSize();

  TqelTikoLook::Label(this, "Label1", "帐号", 40, 68);
  edUserCode = Edit(this, "edUserCode", 10, 64);
  Hint(this, "Label5", "(5-10位数字)", 68);
  TqelTikoLook::Label(this, "Label2", "昵称", 40, 100);
  edUserName = Edit(this, "edUserName", 20, 96);
  Hint(this, "Label6", "(1-20个字符)", 100);
  TqelTikoLook::Label(this, "Label3", "密码", 40, 132);
  edPassword = Edit(this, "edPassword", 10, 128);
  edPassword->setEchoMode(QLineEdit::Password);
  Hint(this, "Label7", "(1-10位英文字符)", 132);
  TqelTikoLook::Label(this, "Label4", "头像", 40, 172);
  cboFace = new QComboBox(this);
  cboFace->setObjectName("cboFace");
  cboFace->setEditable(false);
  cboFace->setGeometry(84, 168, 150, 24);
  ImageFace = new QLabel(this);
  ImageFace->setObjectName("ImageFace");
  ImageFace->setAlignment(Qt::AlignCenter);
  ImageFace->setGeometry(244, 160, 40, 40);

  LabelInfo = new QLabel(this);
  LabelInfo->setObjectName("LabelInfo");
  LabelInfo->setGeometry(40, 208, 320, 18);
  btnReg = new QPushButton("注册", this);
  btnReg->setObjectName("btnReg");
  btnReg->setGeometry(196, 236, 75, 26);
  btnCancel = new QPushButton("取消", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(284, 236, 75, 26);
  btnReg->setAutoDefault(false);
  btnCancel->setAutoDefault(false);
  // Enter in any field registers.
  btnReg->setDefault(true);

  connect(btnReg, &QPushButton::clicked, this, &TqelTikoRegisterForm::btnRegClick);
  // Esc rejects the dialog, as the cancel button does.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(cboFace, &QComboBox::currentIndexChanged, this, &TqelTikoRegisterForm::cboFaceClick);
  for (QLineEdit* edit : {edUserCode, edUserName, edPassword})
    connect(edit, &QLineEdit::textChanged, this, &TqelTikoRegisterForm::edUserCodeChange);

  FormCreate();
}

void TqelTikoRegisterForm::FormCreate() {
  FillFaces(DataModule, *cboFace);
  // The explicit call draws or clears the preview even when no face was added and no index change
  // was signalled.
  cboFaceClick();
}

void TqelTikoRegisterForm::FillFaces(const TqelDataModule& dataModule, QComboBox& faces) {
  const QString folder = dataModule.AppPath() + "/face";
  QStringList files;
  TqelDataModule::GetFileList(folder, files, ".bmp");
  const QString prefix = folder + "/";
  QStringList names;
  for (QString face : files) {
    // Entries that contain the folder path lose it, leaving the file name as the combo box text.
    const qsizetype at = face.indexOf(prefix);
    if (at >= 0)
      face.remove(at, prefix.size());
    names.append(face);
  }
  // In number order (2.bmp before 10.bmp), names without a leading number after those with
  // one, each part by name.
  const auto number = [](const QString& name) {
    // At most nine digits are read, so toInt stays within int: the largest value is 999999999. For
    // example, "2.bmp" gives 2, "10.bmp" gives 10 and "a.bmp" gives the int maximum, which sorts
    // it last.
    qsizetype digits = 0;
    while (digits < name.size() && digits < 9 && name[digits].unicode() >= u'0' &&
           name[digits].unicode() <= u'9')
      ++digits;
    return digits == 0 ? std::numeric_limits<int>::max() : name.left(digits).toInt();
  };
  std::stable_sort(names.begin(), names.end(), [&number](const QString& a, const QString& b) {
    const int x = number(a), y = number(b);
    // Equal numbers fall back to name order: "01.bmp" and "1.bmp" both give 1, and "01.bmp" comes
    // first.
    return x != y ? x < y : a < b;
  });
  faces.setIconSize(QSize(24, 24));
  for (const QString& face : names)
    faces.addItem(QIcon(prefix + face), face);
  // With no faces the index is -1, and the preview then shows nothing.
  faces.setCurrentIndex(faces.count() > 0 ? 0 : -1);
}

void TqelTikoRegisterForm::ShowFace(const TqelDataModule& dataModule, const QComboBox& faces,
                                    QLabel& preview) {
  const QString file =
      TqelDataModule::PictureFile(dataModule.AppPath() + "/face", faces.currentText());
  // An empty name from PictureFile clears the preview instead of loading a file.
  preview.setPixmap(file.isEmpty() ? QPixmap() : QPixmap(file));
}

void TqelTikoRegisterForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const QRect screen = this->screen()->geometry();
  // Centres the frame, decorations included, on the dialog's screen. For example, a 1920 pixel
  // wide screen and a 383 pixel frame give a left edge of (1920 - 383) / 2 = 768.
  move(screen.left() + (screen.width() - frameGeometry().width()) / 2,
       screen.top() + (screen.height() - frameGeometry().height()) / 2);
}

void TqelTikoRegisterForm::cboFaceClick() {
  ShowFace(DataModule, *cboFace, *ImageFace);
}

void TqelTikoRegisterForm::edUserCodeChange() {
  LabelInfo->clear();
}

bool TqelTikoRegisterForm::IsValidUserCode(const QString& code) {
  // Only 5 to 10 characters pass. The text must also convert through TextToInteger to a value
  // other than -1, so "12345" passes and "1234" does not.
  if (code.size() < 5 || code.size() > 10)
    return false;
  const std::optional<qint64> value = TqelDataModule::TextToInteger(code);
  return value && *value != -1;
}

bool TqelTikoRegisterForm::IsBlankName(const QString& name) {
  // Any character above U+0020 makes the name non-blank; an empty name counts as blank.
  for (const QChar c : name) {
    if (c.unicode() > u' ')
      return false;
  }
  return true;
}

void TqelTikoRegisterForm::btnRegClick() {
  // RegisterUser waits for the server, and a click that arrives meanwhile is dropped here.
  if (Registering)
    return;
  if (!IsValidUserCode(edUserCode->text())) {
    LabelInfo->setText("帐号不符合规则。");
    edUserCode->setFocus();
    return;
  }
  if (IsBlankName(edUserName->text())) {
    LabelInfo->setText("请填写昵称。");
    edUserName->setFocus();
    return;
  }
  if (edPassword->text().isEmpty()) {
    LabelInfo->setText("请填写密码。");
    edPassword->setFocus();
    return;
  }
  IqelImClient& client = DataModule.ImClient();
  // RegisterUser takes no arguments: the new account's fields are written into the map GetUserInfo
  // returns just before it is called.
  const std::shared_ptr<IqelPropertyMap> record = client.GetUserInfo();
  record->SetValue("UserCode", edUserCode->text());
  record->SetValue("UserName", edUserName->text());
  record->SetValue("UserPass", edPassword->text());
  record->SetValue("UserFace", cboFace->currentText());
  // Every account made here gets group code "01".
  record->SetValue("GroupCode", "01");
  Registering = true;
  const std::uint8_t result = client.RegisterUser();
  Registering = false;

  QString text;
  switch (result) {
    case IqelImClient::rrTimeout: {
      // The core's connect error, when it has one, is shown after the failure words; otherwise the
      // plain timeout message is shown.
      const QString why = DataModule.ImClient().GetConnectError();
      text = why.isEmpty() ? QString("注册失败:连接通讯服务器超时!")
                           : "注册失败:连接通讯服务器失败: " + why;
      break;
    }
    case IqelImClient::rrCodeTaken:
      text = "注册失败:用户已经存在!";
      break;
    case IqelImClient::rrRegistered:
      // Success returns early, so the error box at the end shows only for a failure.
      ShowBox(QMessageBox::Information, "注册成功!");
      DataModule.LoginForm().SetUserCode(edUserCode->text());
      accept();
      return;
    default:
      text = "注册失败:未知错误!";
      break;
  }
  ShowBox(QMessageBox::Critical, text);
}

void TqelTikoRegisterForm::ShowBox(QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, "提示:", text, QMessageBox::Ok, this);
  // A box sized to a short text would cut its own title in the title bar: the text is given
  // room for the title and the title bar's buttons.
  const int titleRoom = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 160;
  box.setStyleSheet(QString("QLabel#qt_msgbox_label { min-width: %1px; }").arg(titleRoom));
  box.exec();
}
