#pragma once

#include <QDialog>

#include <thread>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class TNumEdit;

// Our connection-string dialog, where the data source dialog's build button leads: choose the
// embedded SQLite database (a file) or PostgreSQL (host, port, database, user, password,
// connect time-out), see the resulting string as it is typed, and test it through the same
// database layer the engine uses, off the GUI thread.
//
// GUI thread only. Made once by the data source dialog and reused, so a test still running
// when the dialog closes finishes in the background; the destructor waits for it.
class TFormConnString : public QDialog {
  Q_OBJECT

 public:
  explicit TFormConnString(QWidget* parent);
  ~TFormConnString() override;

  // Fills the fields from text when it reads as a connection string; otherwise they open
  // empty (SQLite, no file) and a note says so.
  void SetConnString(const QString& text);
  // The string the fields make, password included.
  QString ConnString() const;

 public slots:
  // Opens the database of ConnString() on a worker thread; the outcome shows in LabelTest.
  void btnTestClick();

 private slots:
  void ShowConnString();
  void btnBrowseClick();

 private:
  // On the GUI thread once the test of tested is over.
  void TestDone(const QString& tested, bool ok, const QString& message);
  // LabelTest's text, coloured by outcome ("ok", "failed"; null: plain), about ConnString().
  void ShowOutcome(const char* outcome, const QString& text);

  QComboBox* cboBackend;
  QStackedWidget* Pages;
  QLineEdit* editFile;
  QPushButton* btnBrowse;
  QLineEdit* editHost;
  TNumEdit* edPgPort;
  QLineEdit* editDbName;
  QLineEdit* editUser;
  QLineEdit* editPassword;
  TNumEdit* edTimeout;
  QLineEdit* editExtra;
  QLineEdit* editResult;
  QPushButton* btnTest;
  QLabel* LabelTest;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  // The string LabelTest's text is about; any other string in the fields clears it.
  QString OutcomeFor;
  // The connection test; joined before the next one starts and in the destructor.
  std::thread TestThread;
};
