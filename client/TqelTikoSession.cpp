/*
 * Builds the three windows, hands them to the data module, and runs the online and offline cycle
 * with three timers. LogIn and GoOnline call the contact list window's DoLogin directly. Once a
 * login is accepted, WatchTimer polls the client's status, and a drop makes StartReconnect chain
 * single-shot AttemptTimer runs whose pauses ScheduleAttempt doubles, while TickTimer emits
 * ReconnectChanged each second for the countdown. DoLogin waits with events delivered, so
 * InAttempt keeps Watch, Attempt, GoOnline and LogIn from nesting inside it. GoOffline, LogOff and
 * Quit clear KeepOnline and stop every timer.
 */
#include "TqelTikoSession.h"

#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <algorithm>

#include "TqelDataModule.h"
#include "TqelFormEmoticon.h"
#include "TqelTikoLoginForm.h"
#include "TqelTikoMainForm.h"

TqelTikoSession::TqelTikoSession(TqelDataModule& dataModule) : DataModule(dataModule) {
  Login = std::make_unique<TqelTikoLoginForm>(DataModule);
  Main = std::make_unique<TqelTikoMainForm>(DataModule);
  Emoticon = std::make_unique<TqelFormEmoticon>(DataModule);
  DataModule.SetWindows(*this, *Login, *Main, *Emoticon);

  WatchTimer.setInterval(kWatchIntervalMs);
  connect(&WatchTimer, &QTimer::timeout, this, &TqelTikoSession::Watch);
  AttemptTimer.setSingleShot(true);
  connect(&AttemptTimer, &QTimer::timeout, this, &TqelTikoSession::Attempt);
  TickTimer.setInterval(1000);
  connect(&TickTimer, &QTimer::timeout, this, &TqelTikoSession::ReconnectChanged);
  // The lambda reads SecondsToRetry on every emit, including each TickTimer tick, so the shown
  // countdown drops by one each second.
  connect(this, &TqelTikoSession::ReconnectChanged, Main.get(),
          [this] { Main->ShowReconnect(SecondsToRetry()); });
  DataModule.ImClient().SetOnKicked([this] { Kicked(); });
  DataModule.ImClient().SetOnSystemNotice([this](const QString& text) { ShowNotice(text); });
}

TqelTikoSession::~TqelTikoSession() {
  // The callbacks capture this, so they are cleared first and the core keeps none that outlives
  // the session.
  DataModule.ImClient().SetOnKicked(nullptr);
  DataModule.ImClient().SetOnSystemNotice(nullptr);
  WatchTimer.stop();
  AttemptTimer.stop();
  TickTimer.stop();
  Emoticon.reset();
  Main.reset();
  Login.reset();
}

TLoginResult TqelTikoSession::LogIn(const QString& code, const QString& password) {
  // A second login would run nested inside the waiting one, so it is refused as Failed.
  if (InAttempt)
    return TLoginResult::Failed;
  // A login by hand replaces any reconnect countdown.
  StopReconnect();
  DataModule.SetLoginUserCode(code);
  InAttempt = true;
  const TLoginResult result = Main->DoLogin(code, password);
  InAttempt = false;
  if (result != TLoginResult::Accepted)
    return result;
  // Kept only on acceptance, so a failed try with other credentials leaves reconnects using the
  // last good ones.
  Code = code;
  Password = password;
  KeepOnline = true;
  WatchTimer.start();
  ShowContactList();
  return result;
}

void TqelTikoSession::GoOnline() {
  // An empty Code means no login was ever accepted, so there is nothing to log in with.
  if (InAttempt || Code.isEmpty())
    return;
  if (Retrying) {
    // Now rather than at the end of the countdown.
    AttemptTimer.stop();
    Attempt();
    return;
  }
  InAttempt = true;
  const TLoginResult result = Main->DoLogin(Code, Password);
  InAttempt = false;
  if (result == TLoginResult::Accepted) {
    KeepOnline = true;
    WatchTimer.start();
  }
}

void TqelTikoSession::GoOffline() {
  KeepOnline = false;
  WatchTimer.stop();
  StopReconnect();
  // KeepOnline is cleared and the watch stopped before Logout, so the status change Logout causes
  // is not taken for a drop.
  DataModule.ImClient().Logout();
}

void TqelTikoSession::LogOff() {
  GoOffline();
  Main->HideConversations();
  ShowLoginWindow();
}

void TqelTikoSession::Kicked() {
  // The operator meant this user off: logging in again on our own would undo that.
  LogOff();
  const QString why = QStringLiteral("您已被管理员断开");
  // The info line would otherwise still say the last login succeeded.
  Login->ShowInfo(why);
  ShowMessage(*Login, QString(), why);
}

void TqelTikoSession::ShowNotice(const QString& text) {
  QWidget& over = Login->LoggedIn() ? static_cast<QWidget&>(*Main) : *Login;
  ShowMessage(over, QStringLiteral("系统通知"), text);
}

void TqelTikoSession::ShowMessage(QWidget& parent, const QString& title, const QString& text) {
  // Not modal: a box waiting for its button must not hold the client's event loop, and
  // several notices may come one after the other.
  auto* box =
      new QMessageBox(QMessageBox::Information, title.isEmpty() ? parent.windowTitle() : title,
                      text, QMessageBox::Ok, &parent);
  // Nothing keeps the pointer, so the box deletes itself once closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(QStringLiteral("qelNotice"));
  box->setWindowRole(QStringLiteral("qelNotice"));
  box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box->open();
}

void TqelTikoSession::Quit() {
  GoOffline();
  DataModule.EndClient();
}

int TqelTikoSession::SecondsToRetry() const {
  if (!Retrying)
    return -1;
  // During an attempt the countdown shows 0.
  if (InAttempt || !AttemptTimer.isActive())
    return 0;
  // Rounds up: 1500 ms left gives (1500+999)/1000 = 2, and 1 ms gives 1.
  return (AttemptTimer.remainingTime() + 999) / 1000;
}

void TqelTikoSession::SetPauses(int firstMs, int maxMs) {
  // Clamps: SetPauses(0, 0) gives 1 and 1, and SetPauses(50, 20) gives 50 and 50.
  FirstPauseMs = std::max(1, firstMs);
  MaxPauseMs = std::max(FirstPauseMs, maxMs);
  PauseMs = FirstPauseMs;
}

void TqelTikoSession::Watch() {
  // The watch only starts a reconnect, never runs it.
  if (!KeepOnline || Retrying || InAttempt)
    return;
  if (DataModule.ImClient().GetStatus() != IqelImClient::csOnline)
    StartReconnect();
}

void TqelTikoSession::StartReconnect() {
  Retrying = true;
  AttemptCount = 0;
  PauseMs = FirstPauseMs;
  ScheduleAttempt();
  TickTimer.start();
}

void TqelTikoSession::StopReconnect() {
  // Only a real stop emits, so LogIn or GoOffline without a reconnect sends no signal.
  const bool was = Retrying;
  Retrying = false;
  AttemptTimer.stop();
  TickTimer.stop();
  if (was)
    emit ReconnectChanged();
}

void TqelTikoSession::ScheduleAttempt() {
  // bounded(n) gives 0 to n-1, and the +1 keeps n at least 1. With PauseMs 1000 the jitter is 0 to
  // 250, the wait 750 to 1000 ms, and the next pauses are 2000, 4000 and so on up to MaxPauseMs.
  const int jitter = QRandomGenerator::global()->bounded(PauseMs / 4 + 1);
  AttemptTimer.start(PauseMs - jitter);
  PauseMs = std::min(MaxPauseMs, PauseMs * 2);
  emit ReconnectChanged();
}

void TqelTikoSession::Attempt() {
  if (!Retrying || InAttempt)
    return;
  InAttempt = true;
  emit ReconnectChanged();
  const TLoginResult result = Main->DoLogin(Code, Password);
  InAttempt = false;
  ++AttemptCount;
  // DoLogin delivered events, so LogOff, GoOffline, Quit or LogIn may have ended the reconnect
  // meanwhile.
  if (!Retrying) {
    // Logged off or quit while the attempt waited.
    if (result == TLoginResult::Accepted && !KeepOnline)
      DataModule.ImClient().Logout();
    return;
  }
  switch (result) {
    case TLoginResult::Accepted:
      StopReconnect();
      break;
    case TLoginResult::WrongPassword:
    case TLoginResult::NoSuchUser:
      // Changed or removed elsewhere: asking again cannot help.
      GoOffline();
      Main->HideConversations();
      ShowLoginWindow();
      Login->ShowResult(result);
      break;
    // Any other result tries again after the next, longer pause.
    default:
      ScheduleAttempt();
      break;
  }
}

void TqelTikoSession::ShowContactList() {
  const QPoint place = Login->pos();
  Login->hide();
  Login->SetLoggedIn(true);
  // Placed before it shows, so the window manager maps it where the login window stood.
  Main->move(place);
  Main->show();
}

void TqelTikoSession::ShowLoginWindow() {
  Login->SetLoggedIn(false);
  // The login window takes the contact list's place only when the contact list is shown; otherwise
  // it keeps its own.
  if (Main->isVisible()) {
    const QPoint place = Main->pos();
    Main->hide();
    Login->move(place);
  }
  TqelDataModule::ShowWindow(*Login);
}

void TqelTikoSession::ShowCurrentWindow() {
  TqelDataModule::ShowWindow(Login->LoggedIn() ? static_cast<QWidget&>(*Main) : *Login);
}
