#pragma once

#include <QDialog>
#include <QMessageBox>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TqelDataModule;

// The registration dialog, opened modally from the login window: code, nickname, password and
// face picture of a new account, registered through the core. UI thread only.
class TqelTikoRegisterForm : public QDialog {
  Q_OBJECT

 public:
  TqelTikoRegisterForm(TqelDataModule& dataModule, QWidget* parent);

  // The code rule: 5 to 10 characters that read as a whole as a signed 64-bit integer other
  // than -1 (TqelDataModule::TextToInteger).
  static bool IsValidUserCode(const QString& code);
  // True when nothing but blanks and control characters is left of the nickname.
  static bool IsBlankName(const QString& name);

  void btnRegClick();

  // Fills faces with the file names (no folder) of the .bmp pictures in the client's face
  // folder, each with its picture, in number order, and chooses the first.
  static void FillFaces(const TqelDataModule& dataModule, QComboBox& faces);
  // Shows the face named in faces in preview (nothing when there is no such picture).
  static void ShowFace(const TqelDataModule& dataModule, const QComboBox& faces, QLabel& preview);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void cboFaceClick();
  void edUserCodeChange();
  // The result box, wide enough for its whole title.
  void ShowBox(QMessageBox::Icon icon, const QString& text);

  TqelDataModule& DataModule;
  // True while a registration waits for the server (the wait delivers events).
  bool Registering = false;
  QLineEdit* edUserCode;
  QLineEdit* edUserName;
  QLineEdit* edPassword;
  QComboBox* cboFace;
  QLabel* ImageFace;
  QLabel* LabelInfo;
  QPushButton* btnReg;
  QPushButton* btnCancel;
};
