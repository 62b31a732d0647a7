/*
 * Keeps chat history per peer in one SQLite file per account and server, running SQL texts
 * compiled in as Qt resources. Open makes the folder and file, registers qel_contains and applies
 * the schema. Each query method calls Prepare, which binds the peer key as parameter 1, then steps
 * the statement; entry rows are read by ReadEntries. Failures are written to LastError. Each
 * statement is finalised when its TStatement leaves scope, and while no database is open every
 * query returns an empty result or false.
 */
#include "TqelHistoryStore.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <memory>

#include "TGbkText.h"

namespace {

// The statements of sql/history/, compiled in as resources.
QByteArray SqlText(const char* name) {
  QFile file(QStringLiteral(":/qel-history-sql/%1.sql").arg(QLatin1String(name)));
  // A resource of the build itself: missing only in a broken build.
  const bool opened = file.open(QIODevice::ReadOnly);
  Q_ASSERT(opened);
  // In a release build, a missing resource gives empty text; sqlite3_prepare_v2 then yields no
  // statement, and Prepared() reports false.
  return opened ? file.readAll() : QByteArray();
}

QString Hex(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex());
}

// Only lowercase ASCII letters, digits, '.', '-' and ':' count as plain. The caller lower-cases
// first, so "Chat.Local" passes as "chat.local", while "host_1" does not.
bool PlainHost(const QString& host) {
  if (host.isEmpty())
    return false;
  for (const QChar c : host) {
    const char16_t u = c.unicode();
    const bool plain =
        (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'-' || u == u':';
    if (!plain)
      return false;
  }
  return true;
}

// qel_contains(text, part): 1 when text holds part, ignoring case in every script.
void ContainsFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* text = static_cast<const char16_t*>(sqlite3_value_text16(values[0]));
  // The byte count is taken after sqlite3_value_text16, which may convert the value. Halving it
  // gives UTF-16 units.
  const int textBytes = sqlite3_value_bytes16(values[0]);
  const auto* part = static_cast<const char16_t*>(sqlite3_value_text16(values[1]));
  const int partBytes = sqlite3_value_bytes16(values[1]);
  // A NULL argument yields 0, so a NULL text never matches.
  if (!text || !part) {
    sqlite3_result_int(context, 0);
    return;
  }
  const QStringView haystack(text, textBytes / 2);
  const QStringView needle(part, partBytes / 2);
  // Qt's case folding covers non-ASCII letters, while SQLite's built-in LIKE folds only ASCII.
  sqlite3_result_int(context, haystack.contains(needle, Qt::CaseInsensitive) ? 1 : 0);
}

}  // namespace

// One prepared statement, finalised with its owner's scope.
class TqelHistoryStore::TStatement {
 public:
  TStatement(sqlite3* db, const char* name) {
    const QByteArray text = SqlText(name);
    // Result holds the prepare code until Step overwrites it with the step code. ReadEntries and
    // Days check that code against SQLITE_DONE.
    Result =
        sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &Handle, nullptr);
  }
  ~TStatement() { sqlite3_finalize(Handle); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  // Empty or comment-only SQL prepares with SQLITE_OK but a null handle, hence both checks.
  bool Prepared() const { return Result == SQLITE_OK && Handle; }
  void Bind(int index, const QString& text) {
    // The length is in bytes, two per UTF-16 unit. SQLITE_TRANSIENT makes SQLite copy the text, so
    // the QString may go away before Step.
    sqlite3_bind_text16(Handle, index, text.utf16(), static_cast<int>(text.size() * 2),
                        SQLITE_TRANSIENT);
  }
  void Bind(int index, qint64 value) { sqlite3_bind_int64(Handle, index, value); }
  void Bind(int index, const void* bytes, int size) {
    sqlite3_bind_blob(Handle, index, bytes, size, SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return Result = sqlite3_step(Handle); }
  QString Text(int column) const {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(Handle, column));
    return text ? QString::fromUtf16(text, sqlite3_column_bytes16(Handle, column) / 2) : QString();
  }
  sqlite3_stmt* Handle = nullptr;
  int Result = SQLITE_OK;
};

TqelHistoryStore::~TqelHistoryStore() {
  Close();
}

QString TqelHistoryStore::PeerKey(const QString& code) {
  QString key = code;
  for (QChar& c : key) {
    // Only ASCII A–Z are lowered, so the key does not depend on the locale: "AbC9" becomes "abc9",
    // while other letters stay as they are.
    if (c.unicode() >= u'A' && c.unicode() <= u'Z')
      c = QChar(static_cast<char16_t>(c.unicode() - u'A' + u'a'));
  }
  return key;
}

QString TqelHistoryStore::FileFor(const QString& folder, const QString& account,
                                  const QString& host, int port) {
  const QString lowerHost = PeerKey(host);
  // A host with any other character, such as '_' or a non-ASCII letter, is written as 'x' plus the
  // hex of its UTF-8. The file name then holds only the plain characters and hex digits.
  const QString hostName =
      PlainHost(lowerHost) ? lowerHost : QStringLiteral("x") + Hex(lowerHost.toUtf8());
  // The lower-cased account goes through GBK and is written as hex: account "Ab1" gives "616231",
  // so the file is "<folder>/616231@<host>-<port>.sqlite".
  const QByteArray code(TGbkText::FromQStringLossy(PeerKey(account)).c_str());
  return QStringLiteral("%1/%2@%3-%4.sqlite").arg(folder, Hex(code), hostName).arg(port);
}

bool TqelHistoryStore::Fail(const QString& what) {
  LastError = QStringLiteral("%1: %2 (%3)")
                  .arg(what, Db ? QString::fromUtf8(sqlite3_errmsg(Db)) : QString(), Path);
  return false;
}

bool TqelHistoryStore::Open(const QString& path) {
  // Any database already open is closed first, so Open can be called again to switch files.
  Close();
  Path = path;
  LastError.clear();
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    LastError = QStringLiteral("cannot make the folder of %1").arg(path);
    return false;
  }
  const QByteArray file = QFile::encodeName(path);
  if (sqlite3_open_v2(file.constData(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Fail(QStringLiteral("cannot open the history"));
    // sqlite3_open_v2 may leave a handle even when it fails, so the handle is closed here.
    Close();
    return false;
  }
  // A statement waits up to kBusyTimeoutMs for another connection's lock before it returns
  // SQLITE_BUSY.
  sqlite3_busy_timeout(Db, kBusyTimeoutMs);
  sqlite3_create_function_v2(Db, "qel_contains", 2, SQLITE_UTF16 | SQLITE_DETERMINISTIC, nullptr,
                             ContainsFunction, nullptr, nullptr, nullptr);
  // The schema is made, or found, under a write lock: a file that is not a database, or one
  // that another process keeps locked, fails here and not at the first chat.
  const QByteArray schema = "BEGIN IMMEDIATE;\n" + SqlText("schema") + "\nCOMMIT;";
  char* message = nullptr;
  if (sqlite3_exec(Db, schema.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
    LastError = QStringLiteral("cannot use the history: %1 (%2)")
                    .arg(QString::fromUtf8(message ? message : "unknown error"), path);
    // sqlite3_free(nullptr) does nothing, so the case with no message needs no check.
    sqlite3_free(message);
    Close();
    return false;
  }
  return true;
}

void TqelHistoryStore::Close() {
  // sqlite3_close_v2 defers the close until any statements still alive are finalised.
  if (Db)
    sqlite3_close_v2(Db);
  Db = nullptr;
}

TqelHistoryStore::TAddResult TqelHistoryStore::Add(const QString& peer,
                                                   const TqelHistoryEntry& entry) {
  // Parameter 1, the peer key, is already bound by Prepare; the rest follow in the add statement's
  // parameter order.
  const auto add = Prepare("add", peer);
  if (!add)
    return TAddResult::Failed;
  add->Bind(2, qint64(entry.Outgoing ? 1 : 0));
  add->Bind(3, entry.Time.toMSecsSinceEpoch());
  // The local calendar date is also stored, as ISO yyyy-MM-dd text, the form that Days parses and
  // Day binds.
  add->Bind(4, entry.Time.toLocalTime().date().toString(Qt::ISODate));
  add->Bind(5, entry.Text);
  // The font record is stored as its raw bytes, and ReadEntries takes it back only at exactly this
  // size.
  add->Bind(6, &entry.Font, static_cast<int>(sizeof entry.Font));
  if (add->Step() != SQLITE_DONE) {
    Fail(QStringLiteral("cannot keep a chat"));
    return TAddResult::Failed;
  }
  // SQLITE_DONE with no row changed means the statement inserted nothing, which is reported as a
  // duplicate.
  return sqlite3_changes(Db) > 0 ? TAddResult::Added : TAddResult::Duplicate;
}

std::unique_ptr<TqelHistoryStore::TStatement> TqelHistoryStore::Prepare(const char* name,
                                                                        const QString& peer) {
  if (!Db) {
    LastError = QStringLiteral("the history is not open");
    return nullptr;
  }
  auto statement = std::make_unique<TStatement>(Db, name);
  if (!statement->Prepared()) {
    Fail(QStringLiteral("cannot prepare %1").arg(QLatin1String(name)));
    return nullptr;
  }
  // Each statement made here takes the lower-cased peer key as parameter 1, so "ABC" and "abc"
  // share one history.
  statement->Bind(1, PeerKey(peer));
  return statement;
}

// Columns are read by position: id, outgoing flag, time in ms, text and font blob. The statements
// must select them in that order.
std::vector<TqelHistoryEntry> TqelHistoryStore::ReadEntries(TStatement& statement) {
  std::vector<TqelHistoryEntry> entries;
  while (statement.Step() == SQLITE_ROW) {
    sqlite3_stmt* row = statement.Handle;
    TqelHistoryEntry entry;
    entry.Id = sqlite3_column_int64(row, 0);
    entry.Outgoing = sqlite3_column_int(row, 1) != 0;
    entry.Time = QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(row, 2));
    entry.Text = statement.Text(3);
    // A record of another size (a file written by hand) leaves the default font.
    if (sqlite3_column_bytes(row, 4) == static_cast<int>(sizeof entry.Font))
      std::memcpy(&entry.Font, sqlite3_column_blob(row, 4), sizeof entry.Font);
    entries.push_back(std::move(entry));
  }
  // Step keeps its last code in Result, so an error that ended the loop can be told from the
  // normal end. The rows read before the error are still returned.
  if (statement.Result != SQLITE_DONE)
    Fail(QStringLiteral("cannot read the history"));
  return entries;
}

std::vector<TqelHistoryEntry> TqelHistoryStore::Page(const QString& peer, int count,
                                                     const TqelHistoryEntry* before) {
  const auto page = Prepare("page", peer);
  if (!page)
    return {};
  // Without an anchor entry, both bounds are the largest qint64, so no stored time or id lies
  // above them.
  page->Bind(2, before ? before->Time.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max());
  page->Bind(3, before ? before->Id : std::numeric_limits<qint64>::max());
  page->Bind(4, qint64(count));
  std::vector<TqelHistoryEntry> entries = ReadEntries(*page);
  // The page comes back in the reverse of the order in which the statement yields its rows.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::vector<QDate> TqelHistoryStore::Days(const QString& peer) {
  const auto days = Prepare("days", peer);
  if (!days)
    return {};
  std::vector<QDate> dates;
  while (days->Step() == SQLITE_ROW) {
    // Rows whose text is not a valid ISO date are skipped, not returned as invalid dates.
    const QDate date = QDate::fromString(days->Text(0), Qt::ISODate);
    if (date.isValid())
      dates.push_back(date);
  }
  if (days->Result != SQLITE_DONE)
    Fail(QStringLiteral("cannot read the history"));
  return dates;
}

std::vector<TqelHistoryEntry> TqelHistoryStore::Day(const QString& peer, const QDate& day) {
  const auto rows = Prepare("day", peer);
  if (!rows)
    return {};
  rows->Bind(2, day.toString(Qt::ISODate));
  return ReadEntries(*rows);
}

std::vector<TqelHistoryEntry> TqelHistoryStore::Search(const QString& peer, const QString& text) {
  // An empty search returns nothing without touching the database and leaves LastError as it was.
  if (text.isEmpty())
    return {};
  const auto rows = Prepare("search", peer);
  if (!rows)
    return {};
  rows->Bind(2, text);
  return ReadEntries(*rows);
}

bool TqelHistoryStore::Clear(const QString& peer) {
  const auto clear = Prepare("clear", peer);
  if (!clear)
    return false;
  if (clear->Step() != SQLITE_DONE)
    return Fail(QStringLiteral("cannot clear the history"));
  return true;
}
