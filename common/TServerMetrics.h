#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TMutex.h"

// What the server counts for an operator's scraper, and its text exposition (the line format
// Prometheus reads, version 0.0.4). Counters and gauges are relaxed atomics: bumping one on the
// relay path costs an atomic add and takes no lock; a scrape reads each on its own, so two
// figures of one scrape may be a few events apart.
//
//   TServerMetrics::Process().CountChat(TServerMetrics::TChatPath::Relayed);
//
// Thread safe. DbLock (database timings only) is innermost and taken by no relay path.
class TServerMetrics {
 public:
  enum class TTransport : std::uint8_t { Tcp, Tls, Ws };
  // The transport label's value: "tcp", "tls", "ws" (a web client's WebSocket, with or
  // without TLS).
  static const char* TransportName(TTransport transport);
  enum class TChatPath : std::uint8_t { Relayed, Stored, Refused, Cluster };
  enum class TDisconnectReason : std::uint8_t { Client, SlowReader, Idle, Limit, Error };

  // Upper bounds of the database histogram's buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 12> kDbBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1,    5};
  // Statement names come from our code, so there are few; the bound only keeps a mistake from
  // growing the table without end.
  static constexpr std::size_t kMaxStatements = 32;

  // Figures the owner of the engine knows at scrape time rather than counting them.
  struct TScrapeFigures {
    std::optional<std::uint64_t> UsersOnline;
    std::optional<std::uint64_t> OfflineBytes;
  };

  TServerMetrics() = default;
  TServerMetrics(const TServerMetrics&) = delete;
  TServerMetrics& operator=(const TServerMetrics&) = delete;

  // The process's figures; lives until the program ends.
  static TServerMetrics& Process();

  void ConnectionOpened(TTransport transport);
  void ConnectionClosed(TTransport transport);
  // resultByte: the login reply's result code as sent.
  void CountLogin(std::uint8_t resultByte);
  void CountChat(TChatPath path);
  void CountDisconnect(TDisconnectReason reason);
  // Bytes queued in connections' output and not yet taken by the kernel; delta may be negative.
  void AddSendQueueBytes(std::int64_t delta);
  // One run of the named SQL statement, from the call to its answer (or failure).
  void ObserveDb(std::string_view statement, std::chrono::nanoseconds took) EXCLUDES(DbLock);

  // The whole exposition: every family above with its HELP and TYPE lines, the figures given,
  // then the process_* family read from /proc/self (left out where /proc cannot be read).
  std::string Exposition(const TScrapeFigures& figures) const EXCLUDES(DbLock);

 private:
  struct THistogram {
    std::array<std::uint64_t, kDbBuckets.size()> Buckets{};  // not cumulative
    std::uint64_t Count = 0;
    double Sum = 0;
  };
  static constexpr std::size_t kLoginResults = 5;

  void AppendCounters(std::string& out) const;
  void AppendDb(std::string& out) const EXCLUDES(DbLock);

  std::array<std::atomic<std::int64_t>, 3> Connections{};
  std::array<std::atomic<std::uint64_t>, kLoginResults> Logins{};
  std::array<std::atomic<std::uint64_t>, 4> Chats{};
  std::array<std::atomic<std::uint64_t>, 5> Disconnects{};
  std::atomic<std::int64_t> SendQueueBytes{0};
  mutable TMutex DbLock;
  std::map<std::string, THistogram, std::less<>> Db GUARDED_BY(DbLock);
};
