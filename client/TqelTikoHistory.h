#pragma once

#include <QDateTime>
#include <QString>

#include "TqelHistoryStore.h"
#include "qel/qelImCore.h"

// The history of the account logged in, for the windows: its database is opened at the first
// use after a login (again when another account or server is used) and written for every chat
// sent and received. A database that cannot be opened or written is given up until the next
// account: Problem says why, one line on standard error says it too, and every call after it
// does nothing, so the client chats on without history. UI thread only.
class TqelTikoHistory {
 public:
  // Conversations shown on opening, and brought in per scroll to the top.
  static constexpr int kPageSize = 50;

  // folder: where the databases go (DefaultFolder in the program).
  explicit TqelTikoHistory(QString folder);

  // The user's data folder for the history: QStandardPaths::AppLocalDataLocation + "/history"
  // ($XDG_DATA_HOME/qelTiko/history on Linux), never the program's folder.
  static QString DefaultFolder();

  // The account in use from now on; its database opens at the next use.
  void SetAccount(const QString& account, const QString& host, int port);
  // The open store of the account; null when there is no account or no usable database.
  TqelHistoryStore* Store();
  // Why there is no history; empty while it works (or before the first use).
  const QString& Problem() const { return LastProblem; }
  // The database file of the account in use; empty before SetAccount.
  const QString& File() const { return FilePath; }

  void Received(const QString& peer, const IqelImMessage& message);
  void Sent(const QString& peer, const QDateTime& time, const QString& text,
            const TqelMessageFont& font);

  // The title line of an entry as a conversation window writes it: the sender's name and
  // code and the time, with the date in front when it is not today; the user's own in green.
  static QString Title(const TqelHistoryEntry& entry, const QString& peerName,
                       const QString& peerCode, const QString& ownName, const QString& ownCode);

 private:
  void GiveUp();

  const QString Folder;
  QString FilePath;
  TqelHistoryStore History;
  bool Tried = false;  // the database of this account was tried (opened or given up)
  QString LastProblem;
};
