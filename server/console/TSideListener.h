#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// A listening socket of the server's own beside the engine's (the metrics scraper's, the admin
// command's): one client at a time, on one thread of its own, never the engine's. Each client
// is accepted non-blocking and handed to Answer, then closed. Answer reads and writes through
// Read and WriteAll, which give up after their time-out or as soon as Stop is called, so one
// slow or silent client holds only this listener up, and only for that long.
//
// Owner thread: construction, Start, Stop and destruction.
class TSideListener {
 public:
  // Runs on the listener's thread with an accepted client's socket.
  using TAnswer = std::function<void(int client)>;
  // Whether the bytes read so far make a whole request.
  using TComplete = std::function<bool(const std::string& request)>;

  // name: what the one line on standard error calls it if its thread must stop.
  TSideListener(std::string name, TAnswer answer);
  // Stops.
  ~TSideListener();
  TSideListener(const TSideListener&) = delete;
  TSideListener& operator=(const TSideListener&) = delete;

  // Takes listening (bound and listening; closed by Stop, or here when this throws) and starts
  // the thread. Throws std::runtime_error when it cannot.
  void Start(int listening);
  // Joins the thread and closes the listening socket; nothing happens when not started.
  void Stop();
  bool Running() const { return Thread.joinable(); }
  int ListeningFd() const { return ListenFd; }

  // Appends what client sends to request until complete holds (null: until the client ends its
  // writing). False when it does not come whole: the client ended or failed first, sent more
  // than maxBytes, took longer than wait, or Stop was called.
  bool Read(int client, std::string& request, std::size_t maxBytes, std::chrono::milliseconds wait,
            const TComplete& complete) const;
  // Writes all of text unless the client stops taking it for wait.
  static void WriteAll(int client, std::string_view text, std::chrono::milliseconds wait);

 private:
  void Serve();

  const std::string Name;
  const TAnswer Answer;
  int ListenFd = -1;
  int WakeFd = -1;  // an eventfd: Stop writes to it
  std::atomic<bool> Stopping{false};
  std::thread Thread;
};
