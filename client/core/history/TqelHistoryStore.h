#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <limits>
#include <memory>
#include <vector>

#include "qel/TqelMessageFont.h"

struct sqlite3;

// One chat of the history: sent by the account (Outgoing) or received from the contact.
struct TqelHistoryEntry {
  qint64 Id = 0;  // the store's; 0 for an entry not stored yet
  bool Outgoing = false;
  QDateTime Time;
  QString Text;  // emoticons as tokens, as the message view takes it
  TqelMessageFont Font;
};

// The conversation history of one account on one server: one SQLite database file, with the
// statements of sql/history/ compiled in. Contacts are named by their codes, compared as the
// server compares them (ASCII letters without regard to case).
//
// Every failure (a damaged file, a database another process holds locked, a full disk) is a
// value: the call returns false or nothing and Error says why; nothing throws and nothing
// waits longer than kBusyTimeoutMs for a lock. One thread at a time.
class TqelHistoryStore {
 public:
  enum class TAddResult { Added, Duplicate, Failed };
  static constexpr int kBusyTimeoutMs = 200;

  TqelHistoryStore() = default;
  ~TqelHistoryStore();
  TqelHistoryStore(const TqelHistoryStore&) = delete;
  TqelHistoryStore& operator=(const TqelHistoryStore&) = delete;

  // The file of the history of account on host:port, in folder. Codes may hold any byte but
  // control characters, so the account's code goes in as the hexadecimal digits of its GBK
  // bytes (ASCII letters folded to lower case first: "Bob" and "bob" are one account); a host
  // name with anything beyond letters, digits, '.', '-' and ':' the same way.
  static QString FileFor(const QString& folder, const QString& account, const QString& host,
                         int port);

  // Opens (making it and its folder when missing) the database at path and checks it can be
  // read and written. False, with Error set, when it cannot; the store is then closed.
  bool Open(const QString& path);
  void Close();
  bool IsOpen() const { return Db != nullptr; }
  // Why the last call failed; the driver's message with the file's name.
  const QString& Error() const { return LastError; }

  // Keeps entry for peer. A chat already kept (same peer, direction, time to the millisecond
  // and text) is a Duplicate and stays once.
  TAddResult Add(const QString& peer, const TqelHistoryEntry& entry);
  // Up to count entries of peer that come before the entry `before` (by time, then by order
  // of storing), oldest first; with the default, the newest count entries.
  std::vector<TqelHistoryEntry> Page(const QString& peer, int count,
                                     const TqelHistoryEntry* before = nullptr);
  // The local dates on which peer and the account talked, oldest first.
  std::vector<QDate> Days(const QString& peer);
  // The entries of peer on one local date, oldest first.
  std::vector<TqelHistoryEntry> Day(const QString& peer, const QDate& day);
  // The entries of peer whose text holds text, ignoring case (any script), oldest first.
  std::vector<TqelHistoryEntry> Search(const QString& peer, const QString& text);
  // Forgets every entry of peer. False when the database refused.
  bool Clear(const QString& peer);

  // A code as the store keys it: ASCII letters in lower case, everything else kept.
  static QString PeerKey(const QString& code);

 private:
  class TStatement;

  bool Fail(const QString& what);
  // The statement of sql/history/NAME.sql with peer bound to ?1; null (Error set) when the
  // store is closed or the statement cannot be prepared.
  std::unique_ptr<TStatement> Prepare(const char* name, const QString& peer);
  std::vector<TqelHistoryEntry> ReadEntries(TStatement& statement);

  sqlite3* Db = nullptr;
  QString Path;
  QString LastError;
};
