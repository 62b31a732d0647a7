#pragma once

#include <QWidget>
#include <vector>

#include "qel/qelImCore.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class TqelDataModule;

// The login window: the client's main window (closing it ends the client). Takes the user
// code and password and logs in through the session, which hands over to the contact list
// window; opens the registration and settings dialogs; holds the tray icon's menu. UI thread
// only.
class TqelTikoLoginForm : public QWidget {
  Q_OBJECT

 public:
  explicit TqelTikoLoginForm(TqelDataModule& dataModule);
  ~TqelTikoLoginForm() override;

  // True from a successful login until the session logs off.
  bool LoggedIn() const { return LoggedInFlag; }
  void SetLoggedIn(bool loggedIn) { LoggedInFlag = loggedIn; }
  // Tells a login's outcome in the info line and moves the focus to the field at fault.
  void ShowResult(TLoginResult result);
  // A line of its own in the info line, such as why the session ended.
  void ShowInfo(const QString& text);
  QString Password() const;
  // The code field's text (a registration puts the new code there).
  void SetUserCode(const QString& code);
  // The tray icon's menu.
  QMenu& PopupMenu() const { return *Popup; }

  void btnLoginClick();
  // The tray menu's show item, and the tray's double click: the contact list window once
  // logged in, else this window.
  void menuShowClick();

  // What "找回密码" tells: passwords are set anew by the server's operator, and where the
  // server is.
  QString RecoverText() const;
  // The keyring's key for the code in the code box at the current server.
  QString KeyringKey() const;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void LabelRegisterClick();
  void LabelRecoverClick();
  void LabelSettingsClick();
  // The password the keyring keeps for the code in the code box, if it keeps one.
  void FillKeptPassword();
  // After a login: keeps the password when "记住密码" is ticked, forgets it otherwise.
  void KeepPassword(const QString& password);
  void menuExitClick();
  // Places the info text and the row of links above it at the bottom of the window.
  void PlaceBottom();

  TqelDataModule& DataModule;
  bool LoggedInFlag = false;
  // True while a login waits for the server: the wait delivers events, and a second click
  // must not start a second login meanwhile.
  bool LoggingIn = false;

  QComboBox* edUserCode;
  QLineEdit* edUserPass;
  QCheckBox* cbMemberPass;
  QPushButton* btnLogin;
  QLabel* LabelRegister;
  QLabel* LabelRecover;
  QLabel* LabelSettings;
  QLabel* InfoLabel;
  QLabel* ImageBackground;
  // The labels near the bottom and their icons: they follow the window's lower edge.
  std::vector<QWidget*> BottomRow;
  QMenu* Popup;
  QAction* menuShow;
  QAction* menuExit;
};
