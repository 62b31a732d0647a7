#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "qel/qelImCore.h"

class TqelDataModule;
class TqelFormEmoticon;
class TqelTikoLoginForm;
class TqelTikoMainForm;
class QWidget;

// One user's time with the server, and the windows that show it: owns the login window, the
// contact list window and the emoticon picker, and moves between them (login, log out, quit).
// While the user wants to be online and the connection drops, it logs in again with the same
// code and password after pauses that double from FirstPauseMs up to MaxPauseMs, each
// shortened by up to a quarter at random so that many clients do not come back in step. A
// wrong password (or a vanished account) stops that and opens the login window. The windows
// know this object, not each other. UI thread only.
class TqelTikoSession : public QObject {
  Q_OBJECT

 public:
  static constexpr int kFirstPauseMs = 1000;
  static constexpr int kMaxPauseMs = 60000;
  // How often the connection is looked at while online.
  static constexpr int kWatchIntervalMs = 200;

  explicit TqelTikoSession(TqelDataModule& dataModule);
  ~TqelTikoSession() override;
  TqelTikoSession(const TqelTikoSession&) = delete;
  TqelTikoSession& operator=(const TqelTikoSession&) = delete;

  TqelTikoLoginForm& LoginForm() const { return *Login; }
  TqelTikoMainForm& MainForm() const { return *Main; }
  TqelFormEmoticon& EmoticonForm() const { return *Emoticon; }

  // The login window's button: on TLoginResult::Accepted the contact list window takes the
  // login window's place, and the connection is kept from then on.
  TLoginResult LogIn(const QString& code, const QString& password);
  // "我在线上": logs in again with the code and password of the last login.
  void GoOnline();
  // "离线": closes the connection and keeps it closed; the contact list stays.
  void GoOffline();
  // "注销": offline, the contact list and conversations hidden, the login window shown.
  void LogOff();
  // "退出" and Ctrl+Q: logs out, then ends the client.
  void Quit();
  // The user changed the password (the profile dialog): the next login after a drop uses it.
  void PasswordChanged(const QString& password) { Password = password; }
  // The tray's show item: the contact list window once logged in, else the login window.
  void ShowCurrentWindow();

  // True while the user wants to be online (from a login until GoOffline, LogOff or Quit).
  bool WantsOnline() const { return KeepOnline; }
  // True from a dropped connection until the client is online again or gives up.
  bool Reconnecting() const { return Retrying; }
  // Seconds until the next attempt (0 while one runs); -1 when not reconnecting.
  int SecondsToRetry() const;
  // For tests: shorter pauses.
  void SetPauses(int firstMs, int maxMs);
  // Whole attempts made since the connection last dropped.
  int Attempts() const { return AttemptCount; }

 signals:
  // The reconnect state changed or its countdown ticked: SecondsToRetry() tells where it is.
  void ReconnectChanged();

 private:
  void Watch();
  void StartReconnect();
  void StopReconnect();
  void ScheduleAttempt();
  void Attempt();
  void ShowContactList();
  void ShowLoginWindow();
  // The operator disconnected us: logged off, and told so.
  void Kicked();
  // The operator's notice, in a box titled "系统通知" over the window shown.
  void ShowNotice(const QString& text);
  void ShowMessage(QWidget& parent, const QString& title, const QString& text);

  TqelDataModule& DataModule;
  std::unique_ptr<TqelTikoLoginForm> Login;
  std::unique_ptr<TqelTikoMainForm> Main;
  std::unique_ptr<TqelFormEmoticon> Emoticon;
  QString Code;
  QString Password;
  bool KeepOnline = false;
  bool Retrying = false;
  // An attempt waits in the core's login (events are delivered meanwhile).
  bool InAttempt = false;
  int FirstPauseMs = kFirstPauseMs;
  int MaxPauseMs = kMaxPauseMs;
  // The pause before the next attempt, before the jitter.
  int PauseMs = kFirstPauseMs;
  int AttemptCount = 0;
  QTimer WatchTimer;
  QTimer AttemptTimer;
  // Ticks once a second for the countdown.
  QTimer TickTimer;
};
