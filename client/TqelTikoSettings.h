#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <optional>

// The user's choices kept in qelTiko.ini beside the server's address: section "Settings",
// keys "SendKey" (Enter or CtrlEnter; CtrlEnter when missing or anything else), "Alerts" and
// "Sound" (1 on, 0 off; on when missing), "StartMinimised" (1 on; off otherwise),
// "RecentAccounts" (the codes of the last logins, newest first), "KeptPasswords" (the keyring
// keys under which a password is kept; the passwords are in the keyring only); and section
// "TaskForms",
// where each contact's conversation window was last closed (key: the code). UI thread only.
class TqelTikoSettings {
 public:
  enum class TSendKey { Enter, CtrlEnter };
  static constexpr int kMaxRecentAccounts = 10;

  // iniFile: the path of qelTiko.ini. Reads it at once.
  explicit TqelTikoSettings(QString iniFile);

  const QString& IniFile() const { return File; }

  TSendKey SendKey() const { return Send; }
  bool Alerts() const { return AlertsOn; }
  bool Sound() const { return SoundOn; }
  bool StartMinimised() const { return Minimised; }
  const QStringList& RecentAccounts() const { return Recent; }

  // Each writes the file at once.
  void SetChoices(TSendKey send, bool alerts, bool sound, bool startMinimised);
  // Puts code first among the recent accounts (once, compared without letter case).
  void AddRecentAccount(const QString& code);
  // Whether the keyring holds a password under key (so that asking it is worth the wait).
  bool PasswordKept(const QString& key) const { return Kept.contains(key); }
  void SetPasswordKept(const QString& key, bool kept);
  // Where the conversation window with code was last closed; empty when never.
  std::optional<QPoint> TaskFormPlace(const QString& code) const;
  void SetTaskFormPlace(const QString& code, const QPoint& place);
  // The server's address, section "qelTiko" (as TqelDataModule::ReadSettings reads it).
  // False when the file could not be written.
  bool SetServer(const QString& host, int port);

 private:
  void Read();

  const QString File;
  TSendKey Send = TSendKey::CtrlEnter;
  bool AlertsOn = true;
  bool SoundOn = true;
  bool Minimised = false;
  QStringList Recent;
  QStringList Kept;
};
