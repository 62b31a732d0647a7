/*
 * Opens the account's history store lazily and stops using it after a failure. SetAccount only
 * records the file, and Store opens it at the first call after that, once. Received and Sent build
 * entries and add them, giving up when an add fails. Title formats an entry's heading for the
 * conversation windows.
 */
#include "TqelTikoHistory.h"

#include <QStandardPaths>
#include <cstdio>

TqelTikoHistory::TqelTikoHistory(QString folder) : Folder(std::move(folder)) {}

QString TqelTikoHistory::DefaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/history";
}

void TqelTikoHistory::SetAccount(const QString& account, const QString& host, int port) {
  const QString file = TqelHistoryStore::FileFor(Folder, account, host, port);
  // The same account and server keep the open store, and a store that was given up stays given up.
  if (file == FilePath)
    return;
  History.Close();
  FilePath = file;
  Tried = false;
  LastProblem.clear();
}

TqelHistoryStore* TqelTikoHistory::Store() {
  if (FilePath.isEmpty())
    return nullptr;
  if (!Tried) {
    // Tried is set before the open, so a failed open is never retried for this file.
    Tried = true;
    if (!History.Open(FilePath))
      GiveUp();
  }
  return History.IsOpen() ? &History : nullptr;
}

void TqelTikoHistory::GiveUp() {
  LastProblem = History.Error();
  History.Close();
  std::fprintf(stderr, "qelTiko: no history from now on: %s\n", qPrintable(LastProblem));
}

void TqelTikoHistory::Received(const QString& peer, const IqelImMessage& message) {
  TqelHistoryStore* store = Store();
  if (!store)
    return;
  TqelHistoryEntry entry;
  entry.Time = message.GetSendTime();
  entry.Text = message.GetText();
  entry.Font = message.GetFont();
  // A failed write closes the store; later calls find no store and do nothing.
  if (store->Add(peer, entry) == TqelHistoryStore::TAddResult::Failed)
    GiveUp();
}

void TqelTikoHistory::Sent(const QString& peer, const QDateTime& time, const QString& text,
                           const TqelMessageFont& font) {
  TqelHistoryStore* store = Store();
  if (!store)
    return;
  TqelHistoryEntry entry;
  entry.Outgoing = true;
  entry.Time = time;
  entry.Text = text;
  entry.Font = font;
  if (store->Add(peer, entry) == TqelHistoryStore::TAddResult::Failed)
    GiveUp();
}

QString TqelTikoHistory::Title(const TqelHistoryEntry& entry, const QString& peerName,
                               const QString& peerCode, const QString& ownName,
                               const QString& ownCode) {
  const QDateTime local = entry.Time.toLocalTime();
  // A chat from today shows only its time; one from any other day gets the date in front, as
  // yyyy-MM-dd.
  const QString when = local.date() == QDate::currentDate() ? local.toString("hh:mm:ss")
                                                            : local.toString("yyyy-MM-dd hh:mm:ss");
  if (entry.Outgoing)
    return QString("<font color=\"green\">%1(%2) %3</font>").arg(ownName, ownCode, when);
  return QString("%1(%2) %3").arg(peerName, peerCode, when);
}
