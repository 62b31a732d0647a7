#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TConnectionId.h"
#include "TEpisodeLog.h"
#include "TMessageObject.h"
#include "TMutex.h"
#include "ThreadAnnotations.h"

// How fast passwords may be tried, logins repeated and accounts registered, by code and by
// address, without a thread per waiting client and without holding a message thread:
//
// - A password check (a login, type 0, or a password change, type 8) waits when its code has
//   had FailuresPerCode wrong passwords, from any address, or its address FailuresPerAddress
//   (wrong passwords and unknown codes), within ForgetAfter of each other: FirstDelay after the
//   failure that reached the count, twice that after the next, and so on up to MaxDelay.
// - Every check of an address takes a token from its bucket (LoginBurstPerAddress, refilled at
//   LoginsPerSecondPerAddress): logging in and out in a loop is slowed as guessing is.
// - One check per address at a time: the others of that address wait their turn, so one
//   address never holds more than one message thread with password hashing.
// - Registrations: RegistrationsPerMinute per address, the rest refused at once.
//
// A check that has to wait is parked here (a copy of its message), and so is every later
// frame of its connection, so the connection's frames are still handled in the order they
// came; the timer thread hands the first one back (TRelease, the engine's queue) when it is
// due, and each handled one lets the next go. A right password after the wait still logs in.
// Each limit that starts biting writes one failure log line per code or address and episode.
//
// Thread safe: LimiterLock guards everything but the settings, which are set before use.
// It is innermost: nothing else is locked under it, and TRelease is called without it.
class TLoginLimiter {
 public:
  using TClock = std::chrono::steady_clock;
  using TRelease = std::function<void(std::unique_ptr<TMessageObject>)>;

  static constexpr std::uint32_t kDefaultRegistrationsPerMinute = 10;

  struct TSettings {
    std::uint32_t FailuresPerCode = 5;
    std::uint32_t FailuresPerAddress = 20;
    std::chrono::milliseconds FirstDelay{1000};
    std::chrono::milliseconds MaxDelay{30000};
    std::chrono::milliseconds ForgetAfter{15 * 60 * 1000};
    double LoginsPerSecondPerAddress = 20;
    std::uint32_t LoginBurstPerAddress = 100;
    // Zero: no limit.
    std::uint32_t RegistrationsPerMinute = kDefaultRegistrationsPerMinute;
  };

  // Frames parked per connection past which its connection is closed (with one line per
  // address and episode): a client that waits for its answer never has more than a few.
  static constexpr std::size_t kMaxParkedFrames = 64;
  static constexpr std::size_t kMaxParkedBytes = 1 << 20;
  static constexpr std::size_t kMaxParkedBytesInAll = 64 << 20;

  TLoginLimiter();
  // Stops the timer thread.
  ~TLoginLimiter();
  TLoginLimiter(const TLoginLimiter&) = delete;
  TLoginLimiter& operator=(const TLoginLimiter&) = delete;

  // Owner thread, before the first message.
  void Configure(const TSettings& settings);
  const TSettings& Settings() const { return Limits; }

  enum class TArrival {
    Now,      // handle it now, then call Handled
    Later,    // kept here; it comes back through release when its time has come
    TooMany,  // its connection has too much waiting here already: to be closed
  };
  // Message thread: what becomes of message, from a connection at address. The first release
  // given is the one used.
  TArrival Arrive(const TMessageObject& message, const std::string& address,
                  const TRelease& release) EXCLUDES(LimiterLock);
  // Message thread: a message Arrive let through has been handled, with message.ResultCode its
  // answer. Counts a password check's outcome and lets the next waiting frame go.
  void Handled(const TMessageObject& message) EXCLUDES(LimiterLock);
  // Any thread: whether frames of the connection wait here (a frame it sends now must wait
  // behind them).
  bool Holds(TConnectionId connection) EXCLUDES(LimiterLock);
  // Any thread: whether address may register one more account now (counted when it may).
  bool TakeRegistration(const std::string& address) EXCLUDES(LimiterLock);
  // The connection has gone: what it had parked is dropped.
  void Forget(TConnectionId connection) EXCLUDES(LimiterLock);
  // Owner thread, at the end: stops the timer thread; what was still parked goes to parked.
  void Stop(std::vector<std::unique_ptr<TMessageObject>>& parked) EXCLUDES(LimiterLock);

 private:
  // Failures of one code or address, and when its next check may be made.
  struct TStrikes {
    std::uint32_t Failures = 0;
    TClock::time_point Last;
    TClock::time_point NotBefore;
  };
  struct TAddress {
    TStrikes Strikes;
    double Tokens = -1;  // below 0: not filled yet
    TClock::time_point Refilled;
    double Registrations = -1;
    TClock::time_point RegistrationsRefilled;
    bool Checking = false;            // a check of this address is being handled
    std::deque<TConnectionId> Turns;  // connections waiting for that check to end
  };
  struct TConnection {
    std::string Address;
    std::string Code;  // folded, of the check in flight
    std::deque<std::unique_ptr<TMessageObject>> Parked;
    std::size_t ParkedBytes = 0;
    // The parked message handed back and not yet seen again by Arrive.
    const TMessageObject* Released = nullptr;
    bool Checking = false;
    bool Gone = false;
  };
  struct TDue {
    TClock::time_point At;
    TConnectionId Connection;
    bool operator>(const TDue& other) const { return At > other.At; }
  };
  // When a check may be made: now (Go), at a time, or when its address's check in flight ends.
  enum class TWait { Go, Time, Turn };

  static bool IsCheck(const TMessageObject& message);
  TWait WaitFor(TAddress& address, const std::string& code, TClock::time_point now,
                TClock::time_point& at) REQUIRES(LimiterLock);
  void StartCheck(TConnection& connection, TAddress& address, const std::string& code)
      REQUIRES(LimiterLock);
  void Schedule(TConnectionId id, TConnection& connection, TWait wait, TClock::time_point at)
      REQUIRES(LimiterLock);
  // Keeps a copy of message behind what the connection has parked; false when there is no
  // room for it.
  bool Park(TConnection& connection, const TMessageObject& message, bool front)
      REQUIRES(LimiterLock);
  // Counts a failure; true when it made the next check wait.
  bool Strike(TStrikes& strikes, std::uint32_t threshold, TClock::time_point now) const;
  static void Refill(double& tokens, TClock::time_point& refilled, double burst, double perSecond,
                     TClock::time_point now);
  void Drop(TConnectionId id) REQUIRES(LimiterLock);
  void TimerLoop() EXCLUDES(LimiterLock);
  void Prune(TClock::time_point now) REQUIRES(LimiterLock);

  TSettings Limits;  // set before use
  TEpisodeLog Episodes;
  TMutex LimiterLock;
  std::condition_variable DueChanged;
  TRelease Release GUARDED_BY(LimiterLock);
  std::unordered_map<std::string, TStrikes> Codes GUARDED_BY(LimiterLock);
  std::unordered_map<std::string, TAddress> Addresses GUARDED_BY(LimiterLock);
  std::unordered_map<TConnectionId, TConnection> Connections GUARDED_BY(LimiterLock);
  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> Due GUARDED_BY(LimiterLock);
  std::size_t ParkedBytesInAll GUARDED_BY(LimiterLock) = 0;
  // Connections.size(), stored under LimiterLock and read without it: most frames (no check,
  // nothing of their connection here) pass without taking the lock.
  std::atomic<std::size_t> Tracked{0};
  bool Stopping GUARDED_BY(LimiterLock) = false;
  TClock::time_point LastPrune GUARDED_BY(LimiterLock);
  std::thread Timer;
};
