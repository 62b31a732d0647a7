#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "TSideListener.h"

// A small HTTP/1.1 listener of its own for the metrics scraper: GET /metrics answers with what
// Render returns (text exposition 0.0.4); any other request gets 404. Every answer closes the
// connection. One client at a time, on one thread of its own, never the engine's: a request
// must arrive whole within kReadTimeout and kMaxRequestBytes, else the connection is closed
// unanswered, so a slow or flooding client holds the scraper up for at most kReadTimeout and
// never touches the engine.
//
// Owner thread: construction, Start, Stop and destruction. Render runs on the listener's thread.
class TMetricsHttpServer {
 public:
  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr std::chrono::milliseconds kReadTimeout{2000};

  // Render: the body of a /metrics answer; thread safe against the rest of the program.
  explicit TMetricsHttpServer(std::function<std::string()> render);
  // Stops.
  ~TMetricsHttpServer();
  TMetricsHttpServer(const TMetricsHttpServer&) = delete;
  TMetricsHttpServer& operator=(const TMetricsHttpServer&) = delete;

  // Listens on address ("HOST:PORT", "[V6]:PORT"; port 0: any free port) and starts the thread.
  // Throws std::runtime_error naming the address and the cause when it cannot listen, and
  // std::invalid_argument when address is not HOST:PORT.
  void Start(const std::string& address);
  // The host and port of "HOST:PORT" or "[V6]:PORT". Throws std::invalid_argument when address is
  // not that, or the port is not 0 to 65535.
  static std::pair<std::string, std::string> SplitAddress(const std::string& address);
  // Joins the thread and closes the listener; nothing happens when not started.
  void Stop();
  // The readiness line once listening: "metrics on 127.0.0.1:9464".
  std::string ListeningLine() const;
  std::uint16_t BoundPort() const { return Port; }

 private:
  void Answer(int client);

  const std::function<std::string()> Render;
  std::string Host;
  std::uint16_t Port = 0;
  TSideListener Listener;
};
