/*
 * Prepares a test client's own program folder and starts that client, then drives its windows the
 * way a user would. The constructor writes qelTiko.ini and copies the built face and emoticon
 * pictures into the folder before the program is created from it, and only then calls Start.
 * Register and LogIn fill controls found by object name and click them. Contact, Open,
 * BrowserText, SendFrom and UserRow find a contact in the core, its conversation window, that
 * window's text, and the contact's row in the contact list.
 */
#include "TTikoClient.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeView>
#include <algorithm>
#include <any>
#include <fstream>
#include <vector>

#include "TModalAnswer.h"
#include "TqelCoreCreator.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoRegisterForm.h"
#include "TqelTikoTaskForm.h"

namespace fs = std::filesystem;

namespace {

// The files of folder in name order.
std::vector<fs::path> SortedFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file())
      files.push_back(entry.path());
  }
  // Name order makes copying repeatable, so a limit on emoticons always copies the same first
  // files.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

fs::path TTikoClient::BuiltPictures() {
  return fs::path(QEL_PICTURE_FOLDER);
}

TTikoClient::TTikoClient(const fs::path& folder, int port, int emoticons,
                         const std::string& settings) {
  fs::create_directories(folder / "face");
  fs::create_directories(folder / "emoticons");
  // The file is truncated, and settings lands after ServerPort, inside the same [qelTiko] section.
  std::ofstream(folder / "qelTiko.ini")
      << "[qelTiko]\nServerHost=127.0.0.1\nServerPort=" << port << "\n"
      << settings;
  for (const fs::path& face : SortedFiles(BuiltPictures() / "face"))
    fs::copy_file(face, folder / "face" / face.filename());
  int copied = 0;
  for (const fs::path& emoticon : SortedFiles(BuiltPictures() / "emoticons")) {
    // When emoticons is negative, short-circuiting skips copied++ and every file is copied. With
    // emoticons = 2, files 0 and 1 pass and the third check sees copied == 2 and stops.
    if (emoticons >= 0 && copied++ >= emoticons)
      break;
    fs::copy_file(emoticon, folder / "emoticons" / emoticon.filename());
  }
  Program = std::make_unique<TqelTikoProgram>(QString::fromStdString(folder.string()),
                                              std::make_shared<TqelCoreCreator>());
  // Ending a client must not end the test program.
  Module().OnEndClient = [] {};
  // Started only after OnEndClient is replaced, so the replacement is in place from the start.
  Program->Start();
}

TTikoClient::~TTikoClient() = default;

QString TTikoClient::Register(const QString& code, const QString& name, const QString& password) {
  TqelTikoRegisterForm dialog(Module(), &Module().LoginForm());
  Find<QLineEdit>(dialog, "edUserCode")->setText(code);
  Find<QLineEdit>(dialog, "edUserName")->setText(name);
  Find<QLineEdit>(dialog, "edPassword")->setText(password);
  // Made before btnRegClick, which is the call that may show the box this object answers with Ok.
  TModalAnswer box("QMessageBox", ClickBox(QMessageBox::Ok));
  dialog.btnRegClick();
  // With no box answered, the registration result is whatever the dialog wrote into LabelInfo.
  return box.Answered() ? box.Text : Find<QLabel>(dialog, "LabelInfo")->text();
}

QString TTikoClient::LogIn(const QString& code, const QString& password) {
  TqelTikoLoginForm& login = Module().LoginForm();
  // The user code control is a combo box, so the text goes in through its editable line.
  Find<QComboBox>(login, "edUserCode")->setEditText(code);
  Find<QLineEdit>(login, "edUserPass")->setText(password);
  Find<QPushButton>(login, "btnLogin")->click();
  return Find<QLabel>(login, "InfoLabel")->text();
}

std::shared_ptr<IqelTikoGroupItem> TTikoClient::Contact(const QString& code) const {
  for (const auto& item : Module().ImClient().GetContacts()) {
    if (item->GetUserCode() == code)
      return item;
  }
  return nullptr;
}

TqelTikoTaskForm* TTikoClient::Open(const QString& code) {
  const std::shared_ptr<IqelTikoGroupItem> item = Contact(code);
  if (!item)
    return nullptr;
  Module().MainForm().OpenFriendItem(item);
  const std::any kept = item->GetItemData("TaskForm");
  // The pointer form of any_cast yields null instead of throwing when TaskForm is empty or holds
  // another type. QPointer::data() is null once the form is destroyed.
  const auto* form = std::any_cast<QPointer<TqelTikoTaskForm>>(&kept);
  return form ? form->data() : nullptr;
}

QString BrowserText(TqelTikoTaskForm& form) {
  // Takes the first QTextBrowser below the form, and an empty string when there is none.
  const auto* view = form.findChild<QTextBrowser*>();
  return view ? view->toPlainText() : QString();
}

void SendFrom(TqelTikoTaskForm& form, const QString& text) {
  form.findChild<QTextEdit*>("editMessage")->setPlainText(text);
  form.findChild<QPushButton*>("btnSend")->click();
}

QModelIndex UserRow(QTreeView& view, const QString& code) {
  const QAbstractItemModel* model = view.model();
  // Top-level rows are groups and their child rows are users; a user is matched by the code held
  // in Qt::UserRole.
  for (int group = 0; group < model->rowCount(); ++group) {
    const QModelIndex parent = model->index(group, 0);
    for (int row = 0; row < model->rowCount(parent); ++row) {
      const QModelIndex user = model->index(row, 0, parent);
      if (model->data(user, Qt::UserRole).toString() == code)
        return user;
    }
  }
  return {};
}
