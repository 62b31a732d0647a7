#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TqelDataModule;

// "我的资料": the logged-in user's nickname and face, and a new password, changed through the
// core while online. Each change waits for the server (events go on meanwhile) and says its
// outcome in plain words in the dialog's message line. Opened modally from the contact list
// window. UI thread only.
class TqelTikoProfileForm : public QDialog {
  Q_OBJECT

 public:
  TqelTikoProfileForm(TqelDataModule& dataModule, QWidget* parent);

  void btnSaveProfileClick();
  void btnChangePasswordClick();

 private:
  void cboFaceClick();
  // Shows text in the message line, a failure in red.
  void Tell(const QString& text, bool failed);

  TqelDataModule& DataModule;
  // True while a change waits for the server.
  bool Busy = false;
  QLineEdit* edUserName;
  QComboBox* cboFace;
  QLabel* ImageFace;
  QLineEdit* edCurrentPassword;
  QLineEdit* edNewPassword;
  QLineEdit* edNewPasswordAgain;
  QLabel* LabelInfo;
  QPushButton* btnSaveProfile;
  QPushButton* btnChangePassword;
  QPushButton* btnClose;
};
