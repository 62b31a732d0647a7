/*
 * Reads the user's choices once, in the constructor, into members that the getters return. Each
 * setter changes the member and writes its key through a fresh QSettings. Conversation-window
 * places and the server address are not kept in memory; they go straight to the file.
 */
#include "TqelTikoSettings.h"

#include <QSettings>
#include <utility>

namespace {

// Codes may hold characters QSettings treats as key syntax ("/", "\"); the hex form of their
// UTF-8 bytes keeps every code a plain key.
QString PlaceKey(const QString& code) {
  // Upper-cased first, so every letter case of a code shares one place. For example, "ab/1"
  // becomes "AB/1", whose UTF-8 hex gives "TaskForms/41422f31".
  return QStringLiteral("TaskForms/") + QString::fromLatin1(code.toUpper().toUtf8().toHex());
}

}  // namespace

TqelTikoSettings::TqelTikoSettings(QString iniFile) : File(std::move(iniFile)) {
  Read();
}

void TqelTikoSettings::Read() {
  QSettings ini(File, QSettings::IniFormat);
  Send = ini.value("Settings/SendKey").toString() == QStringLiteral("Enter") ? TSendKey::Enter
                                                                             : TSendKey::CtrlEnter;
  // Missing keys default to "1", so only an exact "0" turns these off.
  AlertsOn = ini.value("Settings/Alerts", "1").toString() != QStringLiteral("0");
  SoundOn = ini.value("Settings/Sound", "1").toString() != QStringLiteral("0");
  Minimised = ini.value("Settings/StartMinimised").toString() == QStringLiteral("1");
  Recent = ini.value("Settings/RecentAccounts").toStringList();
  // Drops empty entries, so an empty code is never listed.
  Recent.removeAll(QString());
  Kept = ini.value("Settings/KeptPasswords").toStringList();
}

void TqelTikoSettings::SetPasswordKept(const QString& key, bool kept) {
  // Already in the wanted state: no write, and no duplicate key.
  if (Kept.contains(key) == kept)
    return;
  if (kept)
    Kept.append(key);
  else
    Kept.removeAll(key);
  QSettings ini(File, QSettings::IniFormat);
  ini.setValue("Settings/KeptPasswords", Kept);
}

void TqelTikoSettings::SetChoices(TSendKey send, bool alerts, bool sound, bool startMinimised) {
  Send = send;
  AlertsOn = alerts;
  SoundOn = sound;
  Minimised = startMinimised;
  QSettings ini(File, QSettings::IniFormat);
  ini.setValue("Settings/SendKey", send == TSendKey::Enter ? "Enter" : "CtrlEnter");
  ini.setValue("Settings/Alerts", alerts ? "1" : "0");
  ini.setValue("Settings/Sound", sound ? "1" : "0");
  ini.setValue("Settings/StartMinimised", startMinimised ? "1" : "0");
}

void TqelTikoSettings::AddRecentAccount(const QString& code) {
  if (code.isEmpty())
    return;
  // Walks backwards so removeAt does not skip the element after a removed one. For example,
  // ["a","B","A"] with "A" loses indices 2 and 0, then becomes ["A","B"].
  for (qsizetype i = Recent.size() - 1; i >= 0; --i) {
    if (Recent[i].compare(code, Qt::CaseInsensitive) == 0)
      Recent.removeAt(i);
  }
  Recent.prepend(code);
  // Drops the oldest beyond kMaxRecentAccounts.
  while (Recent.size() > kMaxRecentAccounts)
    Recent.removeLast();
  QSettings ini(File, QSettings::IniFormat);
  ini.setValue("Settings/RecentAccounts", Recent);
}

std::optional<QPoint> TqelTikoSettings::TaskFormPlace(const QString& code) const {
  const QSettings ini(File, QSettings::IniFormat);
  const QVariant value = ini.value(PlaceKey(code));
  // A missing key gives an invalid QVariant, which does not convert, so the result is nullopt.
  if (!value.canConvert<QPoint>())
    return std::nullopt;
  return value.toPoint();
}

void TqelTikoSettings::SetTaskFormPlace(const QString& code, const QPoint& place) {
  QSettings ini(File, QSettings::IniFormat);
  ini.setValue(PlaceKey(code), place);
}

bool TqelTikoSettings::SetServer(const QString& host, int port) {
  QSettings ini(File, QSettings::IniFormat);
  ini.setValue("qelTiko/ServerHost", host);
  ini.setValue("qelTiko/ServerPort", QString::number(port));
  // sync writes now, so status() reports this write's outcome.
  ini.sync();
  return ini.status() == QSettings::NoError;
}
