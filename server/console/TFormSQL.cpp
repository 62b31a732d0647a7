/*
 * Edits one function's SQL text in a wrapping plain-text memo and returns it with CR LF breaks:
 * the constructor turns each CR LF into LF for the memo and SQLText turns each LF back, so "a" CR
 * LF "b" round-trips unchanged.
 */
#include "TFormSQL.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "TConsoleLook.h"

TFormSQL::TFormSQL(const QString& caption, const QString& sql, QWidget* owner)
    : QDialog(owner, TConsoleLook::kDialogFlags) {
  setObjectName("FormSQL");
  setFixedSize(370, 221);
  setFont(TConsoleLook::SmallFont());
  setWindowTitle(caption);

  SQLMemo = new QPlainTextEdit(this);
  SQLMemo->setObjectName("SQLMemo");
  SQLMemo->setGeometry(0, 0, 370, 185);
  // With wrapping at the widget width and no scroll bars, text below the memo's height is reached
  // only by moving the caret.
  SQLMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SQLMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SQLMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab leaves the memo, so the buttons stay in reach of the keyboard.
  SQLMemo->setTabChangesFocus(true);
  QString text = sql;
  SQLMemo->setPlainText(text.replace("\r\n", "\n"));

  btnCFG = TConsoleLook::PictureButton(this, "btnCFG", "确定(&S)", "ok", {190, 191, 85, 25});
  btnCFG->setDefault(true);
  btnCancel =
      TConsoleLook::PictureButton(this, "btnCancel", "取消(&C)", "cancel", {285, 191, 85, 25});
  connect(btnCFG, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormSQL::SQLText() const {
  return SQLMemo->toPlainText().replace('\n', "\r\n");
}

void TFormSQL::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  SQLMemo->setFocus();
  // Runs on every show, leaving the caret after the last character so typing appends.
  SQLMemo->moveCursor(QTextCursor::End);
}
