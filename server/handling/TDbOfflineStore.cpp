/*
 * Keeps offline chats as rows of one PostgreSQL table over a private TDbConnection. The user key
 * and the record travel as lowercase hex text and become bytea only inside SQL. Each operation
 * goes through Run, which takes the lock, reopens a connection the server has left, and turns any
 * exception into a report and 255. Store, Read and Forget need the table that Prepare makes. Read
 * returns the highest id it saw, and Forget deletes up to that id.
 */
#include "TDbOfflineStore.h"

#include <soci/soci.h>

#include <cstring>

#include "MessageTypes.h"
#include "TMutexLock.h"

namespace {

// Lowercase digits, matching what encode(..., 'hex') gives back and the only letters Nibble
// accepts.
constexpr char kHexDigits[] = "0123456789abcdef";
// Read at most this many records per replay; the rest come with the next login.
constexpr int kMaxReplayRows = 10000;
// The advisory lock that serialises the making of the table ("qelT" in ASCII).
constexpr long long kPrepareLock = 0x71656C54;

// Writes two digits per byte, high half first: byte 0xA7 gives "a7".
std::string Hex(const void* bytes, std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<const unsigned char*>(bytes)[i];
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 15];
  }
  return text;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// A record's bytes from the hex the database gives back; empty when it is not hex.
std::vector<std::uint8_t> Unhex(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = Nibble(text[2 * i]);
    const int low = Nibble(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return {};
    // For example "a7" gives high 10 and low 7, so the byte is 10<<4 | 7 = 167.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

TDbOfflineStore::TDbOfflineStore(TFailureLog& log) : Log(log) {}

void TDbOfflineStore::SetConnectionString(const std::string& text) {
  TMutexLock offlineDbLock(OfflineDbLock);
  Db.SetConnectionString(text);
}

// The ServerLeft check runs before the body so that a connection the server dropped while idle is
// closed and reopened by Session(), rather than failing the first command. After a failure the
// connection is closed only if it is broken. A refused command keeps it open.
template <class TBody>
std::uint8_t TDbOfflineStore::Run(const char* cause, TBody body) {
  TMutexLock offlineDbLock(OfflineDbLock);
  std::string why;
  if (Db.ServerLeft(why))
    Db.Close();
  try {
    // Session() can throw TOpenError when opening fails. That is caught below as well, reported
    // under cause, and gives 255.
    return body(Db, Db.Session());
  } catch (const std::exception& error) {
    Log.Report(cause, error.what());
    if (Db.IsOpen() && Db.IsBroken())
      Db.Close();
    return 255;
  }
}

// True only when the body returned 0. Any failure gives 255 from Run.
bool TDbOfflineStore::Prepare() {
  return Run("offline table cannot be made",
             [&](TDbConnection& db, soci::session& session) -> std::uint8_t {
               // armed lives to the end of the body, so the watchdog limit covers every command in
               // it, including the commit.
               const auto armed = db.LimitCommand();
               // Nodes starting together would race in CREATE ... IF NOT EXISTS: one at a time.
               soci::transaction transaction(session);
               // The transaction-level advisory lock is released at commit, or at rollback when
               // the transaction is destroyed uncommitted after a throw.
               session << "SELECT pg_advisory_xact_lock(" << kPrepareLock << ")";
               // "already exists, skipping" is no news to the operator.
               session << "SET LOCAL client_min_messages = warning";
               session << "CREATE TABLE IF NOT EXISTS qel_offline (id BIGSERIAL PRIMARY KEY, "
                          "code TEXT NOT NULL, record BYTEA NOT NULL)";
               session << "CREATE INDEX IF NOT EXISTS qel_offline_code ON qel_offline (code, id)";
               transaction.commit();
               return 0;
             }) == 0;
}

// Changes the caller's message: its type is overwritten and it is serialised again. The record is
// the marker followed by the whole frame, as in the file store.
std::uint8_t TDbOfflineStore::Store(const std::string& key, TMessageObject& message) {
  message.MsgType = mtOfflineChat;
  message.Serialize();
  std::string record(TOfflineStore::kMarker, TOfflineStore::kMarkerSize);
  record.append(reinterpret_cast<const char*>(message.FrameData()), message.FrameSize());
  const std::string code = Hex(key.data(), key.size());
  const std::string bytes = Hex(record.data(), record.size());
  const auto size = static_cast<long long>(record.size());
  const auto maxFile = static_cast<long long>(Limits.MaxFileBytes);
  const auto maxAll = static_cast<long long>(Limits.MaxFolderBytes);
  const std::uint8_t stored = Run(
      "offline table cannot store", [&](TDbConnection& db, soci::session& session) -> std::uint8_t {
        const auto armed = db.LimitCommand();
        // A single conditional INSERT checks both limits and inserts atomically. For example, with
        // MaxFileBytes 1000, 900 bytes already stored for the code and a 150-byte record, the
        // first sum gives 1050 > 1000, so no row is inserted. Each placeholder name is bound once,
        // so the repeated values are bound twice under code2 and size2.
        soci::statement insert =
            (session.prepare << "INSERT INTO qel_offline (code, record) SELECT :code, "
                                "decode(:bytes, 'hex') WHERE (SELECT coalesce(sum(length(record)), "
                                "0) FROM qel_offline WHERE code = :code2) + :size <= :maxfile AND "
                                "(SELECT coalesce(sum(length(record)), 0) FROM qel_offline) + "
                                ":size2 <= :maxall",
             soci::use(code, "code"), soci::use(bytes, "bytes"), soci::use(code, "code2"),
             soci::use(size, "size"), soci::use(maxFile, "maxfile"), soci::use(size, "size2"),
             soci::use(maxAll, "maxall"));
        insert.execute(true);
        return insert.get_affected_rows() == 1 ? 1 : 0;
      });
  // Run has already reported a failure (255), so 0 here means only that a limit refused the chat.
  if (stored == 0) {
    Log.Report(TFailureLog::TLevel::Warning,
               "offline table refuses a chat: the addressee's records or the table are full",
               "to " + message.ToCode + "; the chat is not stored");
  }
  // Callers see 1 or 0 only, so a failure counts as not stored.
  return stored == 1 ? 1 : 0;
}

std::uint8_t TDbOfflineStore::Read(const std::string& key,
                                   std::vector<std::unique_ptr<TMessageObject>>& out,
                                   std::int64_t& last, std::vector<std::int64_t>* ids) {
  const std::string code = Hex(key.data(), key.size());
  // Reset first so that a failure or an empty result leaves last at 0. A later Forget(key, 0) then
  // deletes nothing, since BIGSERIAL ids start at 1.
  last = 0;
  return Run(
      "offline table cannot be read",
      [&](TDbConnection& db, soci::session& session) -> std::uint8_t {
        const auto armed = db.LimitCommand();
        // Ordered by id and capped, so last ends as the highest id of this batch, and newer rows
        // wait for the next replay.
        const soci::rowset<soci::row> rows =
            (session.prepare << "SELECT id, encode(record, 'hex') FROM qel_offline WHERE code = "
                                ":code ORDER BY id LIMIT " +
                                    std::to_string(kMaxReplayRows),
             soci::use(code, "code"));
        for (const soci::row& row : rows) {
          // last is set before the damage check, so a dropped record still falls within the range
          // Forget deletes.
          last = row.get<long long>(0);
          const std::vector<std::uint8_t> record = Unhex(row.get<std::string>(1));
          // As the file store: a damaged record is dropped, never sent half.
          if (record.size() < TOfflineStore::kMarkerSize + TMessageObject::kLengthFieldSize ||
              std::memcmp(record.data(), TOfflineStore::kMarker, TOfflineStore::kMarkerSize) != 0) {
            continue;
          }
          auto message = std::make_unique<TMessageObject>();
          // Loads only the frame after the marker.
          message->LoadFromBuffer(record.data() + TOfflineStore::kMarkerSize,
                                  record.size() - TOfflineStore::kMarkerSize);
          out.push_back(std::move(message));
          // ids stays parallel to the messages appended here, not to any that out held before.
          if (ids != nullptr)
            ids->push_back(last);
        }
        return 0;
      });
}

// Inclusive bound, so rows stored after the Read (higher ids) survive.
std::uint8_t TDbOfflineStore::Forget(const std::string& key, std::int64_t last) {
  const std::string code = Hex(key.data(), key.size());
  const auto upTo = static_cast<long long>(last);
  return Run("offline table cannot forget",
             [&](TDbConnection& db, soci::session& session) -> std::uint8_t {
               const auto armed = db.LimitCommand();
               session << "DELETE FROM qel_offline WHERE code = :code AND id <= :last",
                   soci::use(code, "code"), soci::use(upTo, "last");
               return 0;
             });
}
