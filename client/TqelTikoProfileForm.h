#pragma once

#include <QDialog>
#include <functional>

#include "qel/IqelImClient.h"

class QComboBox;
class QLabel;
class QLineEdit;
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
  // Runs change, which waits for the server, with Busy set.
  IqelImClient::TAccountResult WhileBusy(
      const std::function<IqelImClient::TAccountResult()>& change);
  // Says the outcome of a change (done: the words for a success); true when it was made.
  bool TellOutcome(IqelImClient::TAccountResult result, const char* done);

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
};
