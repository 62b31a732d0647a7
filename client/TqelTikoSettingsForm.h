#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class TqelDataModule;

// The settings dialog, opened modally from the login window ("设置") and the contact list
// window ("系统设置"): the server's host and port, the key that sends a message, alerts,
// sound and starting minimised. A changed server is tried with a connection first and saved
// only when it answers. UI thread only.
class TqelTikoSettingsForm : public QDialog {
  Q_OBJECT

 public:
  // How long the try of a changed server may take.
  static constexpr int kTryTimeoutMs = 5000;

  TqelTikoSettingsForm(TqelDataModule& dataModule, QWidget* parent);

  // The OK button: tries a changed server, then writes qelTiko.ini and closes; on a server
  // that does not answer it says so and stays open.
  void btnOkClick();

  // Empty when something accepts a TCP connection at host:port within timeoutMs; otherwise
  // why not. Events are delivered while it waits.
  static QString TryServer(const QString& host, int port, int timeoutMs);

 private:
  TqelDataModule& DataModule;
  bool Trying = false;
  QLineEdit* edServerHost;
  QSpinBox* edServerPort;
  QRadioButton* rbEnter;
  QRadioButton* rbCtrlEnter;
  QCheckBox* cbAlerts;
  QCheckBox* cbSound;
  QCheckBox* cbStartMinimised;
  QLabel* LabelInfo;
  QDialogButtonBox* Buttons;
};
