#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

// The SQL template editor: one function's SQL text, made for one edit and destroyed after it.
// GUI thread only.
class TFormSQL : public QDialog {
  Q_OBJECT

 public:
  // caption: the function's name; sql: its text, line breaks as CR LF.
  TFormSQL(const QString& caption, const QString& sql, QWidget* owner);

  // The memo's whole text with its line breaks as CR LF pairs.
  QString SQLText() const;

 protected:
  // FormActivate: the caret at the end of the text, nothing selected.
  void showEvent(QShowEvent* event) override;

 private:
  QPlainTextEdit* SQLMemo;
  QPushButton* btnCFG;
  QPushButton* btnCancel;
};
