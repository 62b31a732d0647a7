#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers a modal window a test's next call opens (a message box, a dialog's exec()): polls
// every 10 ms from a timer, which keeps running inside the modal loop, and calls Act on the
// first modal window whose object name or class name is Name. Gives up after 10 s, so a
// window that never comes fails the test's check of Answered() instead of hanging it.
// GUI thread only.
class TModalAnswer : public QObject {
  Q_OBJECT

 public:
  TModalAnswer(QString name, std::function<void(QWidget*)> act);

  bool Answered() const { return Done; }
  // What the window showed when it was answered: its title, and a message box's text.
  QString Title;
  QString Text;

 private:
  void Poll();

  const QString Name;
  const std::function<void(QWidget*)> Act;
  QTimer Timer;
  int Polls = 0;
  bool Done = false;
};

// Clicks the message box button given by one of QMessageBox::StandardButton.
std::function<void(QWidget*)> ClickBox(int standardButton);
