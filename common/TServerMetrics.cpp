/*
 * Keeps the server's counters and database timings and writes them in the scraper's text format.
 * Counting methods bump fixed arrays of relaxed atomics, indexed by an enum's value. ObserveDb
 * files each timing under its statement name in a map that only DbLock guards. Exposition builds
 * one string in a fixed order: the counters, the scrape-time figures given, the database
 * histograms, then the process_* family from TProcessFigures::Read. Each name array here pairs
 * index by index with a member array and its enum's order.
 */
#include "TServerMetrics.h"

#include <charconv>

#include "MessageTypes.h"
#include "TMutexLock.h"
#include "TProcessFigures.h"

namespace {

// Indexed by TTransport's value (Tcp, Tls, Ws).
constexpr std::array<const char*, 3> kTransports{"tcp", "tls", "ws"};
// In the order of TServerMetrics::Logins.
constexpr std::array<const char*, 5> kLoginNames{"accepted", "wrong_password", "no_user",
                                                 "already_online", "failed"};
// In the order of TChatPath.
constexpr std::array<const char*, 4> kChatPaths{"relayed", "stored", "refused", "cluster"};
// In the order of TDisconnectReason.
constexpr std::array<const char*, 5> kDisconnectReasons{"client", "slow_reader", "idle", "limit",
                                                        "error"};

// Any byte other than the four known results counts as "failed" (index 4), so an unknown code
// never indexes past Logins' five entries.
std::size_t LoginIndex(std::uint8_t resultByte) {
  switch (static_cast<TLoginResult>(resultByte)) {
    case TLoginResult::Accepted:
      return 0;
    case TLoginResult::WrongPassword:
      return 1;
    case TLoginResult::NoSuchUser:
      return 2;
    case TLoginResult::OnlineAlready:
      return 3;
    default:
      return 4;
  }
}

// Shortest text without an exponent that reads back as the same double ("0.0005", "5").
std::string Number(double value) {
  char text[400];  // fixed notation of the largest double
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  // With no precision given, to_chars writes the shortest digits that read back as the same value.
  // Only a buffer that is too small makes it fail.
  return error == std::errc() ? std::string(text, end) : std::string("NaN");
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Writes name{labels} value, dropping the braces when labels is empty. For example, labels
// transport="tcp" and value "2" give qeltiko_connections{transport="tcp"} 2.
void Sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out.append(name);
  if (!labels.empty())
    out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Both arrays share N, so a name list whose length differs from its counters' fails to compile.
template <typename TValue, std::size_t N>
void Labelled(std::string& out, std::string_view name, std::string_view label,
              const std::array<const char*, N>& names, const std::array<TValue, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::string labels = std::string(label) + "=\"" + names[i] + "\"";
    Sample(out, name, labels, std::to_string(values[i].load(std::memory_order_relaxed)));
  }
}

// A label value as the format wants it: backslash, quote and line feed escaped.
std::string Escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

}  // namespace

const char* TServerMetrics::TransportName(TTransport transport) {
  // The value is not checked, so it must be one of TTransport's three.
  return kTransports[static_cast<std::size_t>(transport)];
}

TServerMetrics& TServerMetrics::Process() {
  // Built on the first call; the language makes that first construction thread safe.
  static TServerMetrics metrics;
  return metrics;
}

void TServerMetrics::ConnectionOpened(TTransport transport) {
  Connections[static_cast<std::size_t>(transport)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::ConnectionClosed(TTransport transport) {
  Connections[static_cast<std::size_t>(transport)].fetch_sub(1, std::memory_order_relaxed);
}

void TServerMetrics::CountLogin(std::uint8_t resultByte) {
  Logins[LoginIndex(resultByte)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::CountChat(TChatPath path) {
  Chats[static_cast<std::size_t>(path)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::CountDisconnect(TDisconnectReason reason) {
  Disconnects[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::AddSendQueueBytes(std::int64_t delta) {
  SendQueueBytes.fetch_add(delta, std::memory_order_relaxed);
}

// The lookup by string_view needs std::less<>, and it copies the name only for a new statement.
// Once kMaxStatements names exist, timings of any other statement are dropped, while known ones
// keep counting.
void TServerMetrics::ObserveDb(std::string_view statement, std::chrono::nanoseconds took) {
  // The conversion is done before the lock is taken, so the locked section stays short.
  const double seconds = std::chrono::duration<double>(took).count();
  TMutexLock lock(DbLock);
  auto found = Db.find(statement);
  if (found == Db.end()) {
    if (Db.size() >= kMaxStatements)
      return;
    found = Db.emplace(std::string(statement), THistogram{}).first;
  }
  THistogram& histogram = found->second;
  // Buckets are not cumulative: a timing goes only into the first bucket whose bound it does not
  // exceed. For example, 0.003 s lands at index 3 (0.005). A timing over 5 s lands in none and is
  // counted only by Count.
  for (std::size_t i = 0; i < kDbBuckets.size(); ++i) {
    if (seconds <= kDbBuckets[i]) {
      ++histogram.Buckets[i];
      break;
    }
  }
  ++histogram.Count;
  histogram.Sum += seconds;
}

// Takes no lock, since each atomic is read on its own.
void TServerMetrics::AppendCounters(std::string& out) const {
  Family(out, "qeltiko_connections", "gauge", "Connections open now, by transport.");
  Labelled(out, "qeltiko_connections", "transport", kTransports, Connections);
  Family(out, "qeltiko_logins_total", "counter", "Login replies sent, by result.");
  Labelled(out, "qeltiko_logins_total", "result", kLoginNames, Logins);
  Family(out, "qeltiko_chats_total", "counter",
         "Chats handled, by where they went: relayed to a user online here, stored for an "
         "offline user, refused, or routed to another cluster node.");
  Labelled(out, "qeltiko_chats_total", "path", kChatPaths, Chats);
  Family(out, "qeltiko_send_queue_bytes", "gauge",
         "Bytes queued for connections and not yet taken by the kernel.");
  Sample(out, "qeltiko_send_queue_bytes", "",
         std::to_string(SendQueueBytes.load(std::memory_order_relaxed)));
  Family(out, "qeltiko_disconnects_total", "counter", "Connections closed, by reason.");
  Labelled(out, "qeltiko_disconnects_total", "reason", kDisconnectReasons, Disconnects);
}

// The HELP and TYPE lines are written even when no statement has been timed yet.
void TServerMetrics::AppendDb(std::string& out) const {
  Family(out, "qeltiko_db_seconds", "histogram",
         "Time from running an SQL statement to its answer, by statement.");
  // The lock is held over the whole walk, so each statement's buckets, sum and count agree with
  // one another. The map's order keeps the statements sorted by name.
  TMutexLock lock(DbLock);
  for (const auto& [statement, histogram] : Db) {
    const std::string name = "statement=\"" + Escaped(statement) + "\"";
    // The running sum makes each le bucket count everything at or under its bound. For example,
    // Buckets {2,0,1,...} gives 2, 2, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kDbBuckets.size(); ++i) {
      cumulative += histogram.Buckets[i];
      Sample(out, "qeltiko_db_seconds_bucket", name + ",le=\"" + Number(kDbBuckets[i]) + "\"",
             std::to_string(cumulative));
    }
    // +Inf equals Count, which also covers timings over 5 s.
    Sample(out, "qeltiko_db_seconds_bucket", name + ",le=\"+Inf\"",
           std::to_string(histogram.Count));
    Sample(out, "qeltiko_db_seconds_sum", name, Number(histogram.Sum));
    Sample(out, "qeltiko_db_seconds_count", name, std::to_string(histogram.Count));
  }
}

std::string TServerMetrics::Exposition(const TScrapeFigures& figures) const {
  std::string out;
  AppendCounters(out);
  // A figure left unset drops its whole family, HELP and TYPE lines included.
  if (figures.UsersOnline) {
    Family(out, "qeltiko_users_online", "gauge", "Users logged in on this server.");
    Sample(out, "qeltiko_users_online", "", std::to_string(*figures.UsersOnline));
  }
  if (figures.OfflineBytes) {
    Family(out, "qeltiko_offline_bytes", "gauge",
           "Bytes of chats kept for offline users in the offline store's files.");
    Sample(out, "qeltiko_offline_bytes", "", std::to_string(*figures.OfflineBytes));
  }
  AppendDb(out);
  // /proc is read on every scrape. If Read gives nothing, the whole process_* family is left out.
  if (const std::optional<TProcessFigures> process = TProcessFigures::Read()) {
    Family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    Sample(out, "process_cpu_seconds_total", "", Number(process->CpuSeconds));
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size.");
    Sample(out, "process_resident_memory_bytes", "", std::to_string(process->ResidentBytes));
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size.");
    Sample(out, "process_virtual_memory_bytes", "", std::to_string(process->VirtualBytes));
    Family(out, "process_open_fds", "gauge", "Open file descriptors.");
    Sample(out, "process_open_fds", "", std::to_string(process->OpenFds));
    if (process->MaxFds != 0) {
      Family(out, "process_max_fds", "gauge", "The most file descriptors the process may open.");
      Sample(out, "process_max_fds", "", std::to_string(process->MaxFds));
    }
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch.");
    Sample(out, "process_start_time_seconds", "", Number(process->StartTimeSeconds));
  }
  return out;
}
