/*
 * Polls for one modal window on a repeating timer and, on the first visible match, records its
 * title and text and hands it to the action; ClickBox builds an action that presses a message box
 * button.
 */
#include "TModalAnswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

namespace {
constexpr int kIntervalMs = 10;
// 1000 polls of kIntervalMs each make the 10 s before the timer gives up.
constexpr int kMaxPolls = 1000;  // 10 s
}  // namespace

TModalAnswer::TModalAnswer(QString name, std::function<void(QWidget*)> act)
    : Name(std::move(name)), Act(std::move(act)) {
  Timer.setInterval(kIntervalMs);
  connect(&Timer, &QTimer::timeout, this, &TModalAnswer::Poll);
  Timer.start();
}

void TModalAnswer::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->isVisible() &&
      (modal->objectName() == Name || QLatin1String(modal->metaObject()->className()) == Name)) {
    // Stopped and marked before Act runs, so no later poll answers the same window twice; the
    // title and text are read first because Act may close the window.
    Timer.stop();
    Done = true;
    Title = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal))
      Text = box->text();
    Act(modal);
    return;
  }
  if (++Polls >= kMaxPolls)
    Timer.stop();
}

std::function<void(QWidget*)> ClickBox(int standardButton) {
  return [standardButton](QWidget* widget) {
    // Does nothing when the window is not a message box or has no such button.
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (QAbstractButton* button =
            box ? box->button(static_cast<QMessageBox::StandardButton>(standardButton)) : nullptr)
      button->click();
  };
}
