/*
 * Throttles login and change-password checks per client address and per folded code, and parks
 * frames that cannot be handled yet on their connection. LimiterLock guards Connections,
 * Addresses, Codes and the Due heap. Tracked mirrors the number of connections so that frames of
 * untracked connections skip the lock. Each frame passes through Arrive, and Handled follows each
 * handled frame. Forget drops a closed connection, and Stop hands back what is still parked. The
 * timer thread pops due connections and hands one parked frame each to Release. That frame later
 * returns through Arrive, recognised by its address in Released.
 */
#include "TLoginLimiter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "AsciiText.h"
#include "MessageTypes.h"
#include "TMutexLock.h"

namespace {

// How often the tables are swept of codes and addresses with nothing left to remember.
constexpr std::chrono::seconds kPruneEvery{60};

// Keeps a size copy equal to a map's size whichever way a locked section ends; declared after
// the lock, so it is destroyed (and stores) before the lock is released.
template <class TMap>
class TSizeOnExit {
 public:
  TSizeOnExit(const TMap& map, std::atomic<std::size_t>& size) : Map(map), Size(size) {}
  ~TSizeOnExit() { Size.store(Map.size(), std::memory_order_release); }
  TSizeOnExit(const TSizeOnExit&) = delete;
  TSizeOnExit& operator=(const TSizeOnExit&) = delete;

 private:
  const TMap& Map;
  std::atomic<std::size_t>& Size;
};

std::string Ms(std::chrono::milliseconds delay) {
  return std::to_string(delay.count()) + " ms";
}

}  // namespace

// LastPrune is set before the thread starts because the loop reads it at once. The thread runs
// until Stop.
TLoginLimiter::TLoginLimiter() {
  LastPrune = TClock::now();
  Timer = std::thread([this] { TimerLoop(); });
}

// Frames still parked at destruction are discarded with the local vector.
TLoginLimiter::~TLoginLimiter() {
  std::vector<std::unique_ptr<TMessageObject>> parked;
  Stop(parked);
}

void TLoginLimiter::Configure(const TSettings& settings) {
  Limits = settings;
}

bool TLoginLimiter::IsCheck(const TMessageObject& message) {
  return message.MsgType == mtLogin || message.MsgType == mtChangePassword;
}

// A negative count marks a bucket never filled, which starts full. For example, with burst 3, rate
// 0.5/s, 1 token and 2 s elapsed, the count becomes min(3, 1 + 1) = 2.
void TLoginLimiter::Refill(double& tokens, TClock::time_point& refilled, double burst,
                           double perSecond, TClock::time_point now) {
  if (tokens < 0) {
    tokens = burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - refilled).count();
    tokens = std::min(burst, tokens + seconds * perSecond);
  }
  refilled = now;
}

// at becomes the latest of now, the address's strike delay, the code's strike delay and the time
// the next token arrives. For example, 0.25 tokens at 0.5/s needs (1 - 0.25) / 0.5 = 1.5 s. The
// burst is at least 1 so that a token can ever be reached. When nothing delays the check it still
// waits its Turn while the address has a check in flight.
TLoginLimiter::TWait TLoginLimiter::WaitFor(TAddress& address, const std::string& code,
                                            TClock::time_point now, TClock::time_point& at) {
  at = std::max(now, address.Strikes.NotBefore);
  if (const auto found = Codes.find(code); found != Codes.end())
    at = std::max(at, found->second.NotBefore);
  if (Limits.LoginsPerSecondPerAddress > 0) {
    Refill(address.Tokens, address.Refilled, std::max<double>(Limits.LoginBurstPerAddress, 1),
           Limits.LoginsPerSecondPerAddress, now);
    if (address.Tokens < 1) {
      const auto refill = std::chrono::duration_cast<TClock::duration>(
          std::chrono::duration<double>((1 - address.Tokens) / Limits.LoginsPerSecondPerAddress));
      at = std::max(at, now + refill);
    }
  }
  if (at > now)
    return TWait::Time;
  return address.Checking ? TWait::Turn : TWait::Go;
}

void TLoginLimiter::StartCheck(TConnection& connection, TAddress& address,
                               const std::string& code) {
  // The token is spent only when the rate limit is on. Checking on both the address and the
  // connection holds the address's turn until Handled.
  if (Limits.LoginsPerSecondPerAddress > 0)
    address.Tokens -= 1;
  address.Checking = true;
  connection.Checking = true;
  connection.Code = code;
}

void TLoginLimiter::Schedule(TConnectionId id, TConnection& connection, TWait wait,
                             TClock::time_point at) {
  // A Turn waiter is not timed; Handled wakes it when the address's check ends.
  if (wait == TWait::Turn) {
    Addresses[connection.Address].Turns.push_back(id);
    return;
  }
  // The timer already sleeps until the earliest entry, so it is woken only when the new one comes
  // sooner.
  const bool sooner = Due.empty() || at < Due.top().At;
  Due.push({at, id});
  if (sooner)
    DueChanged.notify_one();
}

bool TLoginLimiter::Park(TConnection& connection, const TMessageObject& message, bool front) {
  // A size estimate from the frame's variable parts. Drop and TimerLoop subtract the same sum.
  const std::size_t bytes = TMessageObject::kMinFrameLength + message.FromCode.size() +
                            message.ToCode.size() + message.Content.size();
  // A frame put back in front was counted out when it was released, so it bypasses the limits and
  // is never refused.
  if (!front && (connection.Parked.size() >= kMaxParkedFrames ||
                 connection.ParkedBytes + bytes > kMaxParkedBytes ||
                 ParkedBytesInAll + bytes > kMaxParkedBytesInAll)) {
    Episodes.Report("connection closed: too many requests behind a slowed login",
                    connection.Address,
                    connection.Address + ": " + std::to_string(connection.Parked.size()) +
                        " frames waited already");
    return false;
  }
  auto copy = std::make_unique<TMessageObject>(message);
  if (front) {
    connection.Parked.push_front(std::move(copy));
  } else {
    connection.Parked.push_back(std::move(copy));
  }
  connection.ParkedBytes += bytes;
  ParkedBytesInAll += bytes;
  return true;
}

TLoginLimiter::TArrival TLoginLimiter::Arrive(const TMessageObject& message,
                                              const std::string& address, const TRelease& release) {
  // Only a check, or a frame of a connection with something here, needs the lock: a connection
  // gets something here only through a check of its own, on this same thread.
  if (!IsCheck(message) && Tracked.load(std::memory_order_acquire) == 0)
    return TArrival::Now;
  TMutexLock lock(LimiterLock);
  const TSizeOnExit tracked(Connections, Tracked);
  if (Stopping)
    return TArrival::Now;
  if (!Release)
    Release = release;
  const auto now = TClock::now();
  const TConnectionId id = message.Sender;
  const std::string code = IsCheck(message) ? FoldCode(message.FromCode) : std::string();
  if (const auto found = Connections.find(id); found != Connections.end()) {
    TConnection& connection = found->second;
    // A frame the timer released is recognised by its address, which TimerLoop stored in Released.
    const bool released = connection.Released == &message;
    if (released)
      connection.Released = nullptr;
    // The connection was dropped while something was outstanding. Its entry goes once no check or
    // released frame remains.
    if (connection.Gone) {
      if (!connection.Checking && connection.Released == nullptr)
        Connections.erase(found);
      return TArrival::Now;  // answered as for a connection that has gone
    }
    if (released) {
      if (!IsCheck(message))
        return TArrival::Now;
      TAddress& state = Addresses[connection.Address];
      TClock::time_point at;
      const TWait wait = WaitFor(state, code, now, at);
      if (wait == TWait::Go) {
        StartCheck(connection, state, code);
        return TArrival::Now;
      }
      // Something came in between (another check of the address, a new failure): back in front.
      Park(connection, message, true);
      // The frame goes back through Schedule, so it is re-examined by WaitFor when the timer
      // releases it again.
      Schedule(id, connection, wait, at);
      return TArrival::Later;
    }
    // Any frame behind a parked or released one is parked too, which keeps the connection's frames
    // in order.
    if (connection.Released != nullptr || !connection.Parked.empty())
      return Park(connection, message, false) ? TArrival::Later : TArrival::TooMany;
  }
  if (!IsCheck(message))
    return TArrival::Now;
  TConnection& connection = Connections[id];
  connection.Address = address;
  TAddress& state = Addresses[address];
  TClock::time_point at;
  const TWait wait = WaitFor(state, code, now, at);
  if (wait == TWait::Go) {
    StartCheck(connection, state, code);
    return TArrival::Now;
  }
  // Reported only when the token bucket, rather than a strike delay, sets the time.
  if (wait == TWait::Time && state.Tokens < 1 && at > state.Strikes.NotBefore) {
    Episodes.Report("logins slowed down: too many from one address", address,
                    address + ": more than " + std::to_string(Limits.LoginBurstPerAddress) +
                        " at once, " + std::to_string(Limits.LoginsPerSecondPerAddress) +
                        " a second");
  }
  if (!Park(connection, message, false)) {
    Connections.erase(id);
    return TArrival::TooMany;
  }
  Schedule(id, connection, wait, at);
  return TArrival::Later;
}

bool TLoginLimiter::Strike(TStrikes& strikes, std::uint32_t threshold,
                           TClock::time_point now) const {
  // Failures older than ForgetAfter since the last one start the count anew.
  if (now - strikes.Last > Limits.ForgetAfter)
    strikes.Failures = 0;
  ++strikes.Failures;
  strikes.Last = now;
  // A zero threshold disables the delay.
  if (threshold == 0 || strikes.Failures < threshold)
    return false;
  // The delay doubles per failure past the threshold. With threshold 5 and FirstDelay 100 ms, the
  // 5th failure waits 100 ms, the 6th 200 ms and the 7th 400 ms, up to MaxDelay. Doublings stop at
  // 20 to bound the shift.
  const std::uint32_t doublings = std::min<std::uint32_t>(strikes.Failures - threshold, 20);
  const auto delay =
      std::min<std::chrono::milliseconds>(Limits.MaxDelay, Limits.FirstDelay * (1LL << doublings));
  strikes.NotBefore = now + delay;
  return true;
}

void TLoginLimiter::Handled(const TMessageObject& message) {
  if (Tracked.load(std::memory_order_acquire) == 0)
    return;
  TMutexLock lock(LimiterLock);
  const TSizeOnExit tracked(Connections, Tracked);
  const auto found = Connections.find(message.Sender);
  if (found == Connections.end())
    return;
  TConnection& connection = found->second;
  const auto now = TClock::now();
  // Only a connection in a check classifies the answer. A wrong password strikes both the code and
  // the address, an unknown user only the address, and a right answer clears the code's strikes.
  if (connection.Checking) {
    connection.Checking = false;
    TAddress& address = Addresses[connection.Address];
    address.Checking = false;
    const bool login = message.MsgType == mtLogin;
    const std::uint8_t result = message.ResultCode;
    const bool wrongPassword = login ? result == WireByte(TLoginResult::WrongPassword)
                                     : result == WireByte(TChangePasswordResult::WrongPassword);
    const bool noSuchUser = login && result == WireByte(TLoginResult::NoSuchUser);
    const bool right = login ? result == WireByte(TLoginResult::Accepted)
                             : result == WireByte(TChangePasswordResult::Changed);
    if (wrongPassword) {
      TStrikes& strikes = Codes[connection.Code];
      if (Strike(strikes, Limits.FailuresPerCode, now)) {
        Episodes.Report("password guessing: answers for one code slowed down", connection.Code,
                        connection.Code + ": " + std::to_string(strikes.Failures) +
                            " wrong passwords, the latest from " + connection.Address);
      }
    } else if (right) {
      Codes.erase(connection.Code);
    }
    if ((wrongPassword || noSuchUser) && Strike(address.Strikes, Limits.FailuresPerAddress, now)) {
      Episodes.Report("password guessing: answers to one address slowed down", connection.Address,
                      connection.Address + ": " + std::to_string(address.Strikes.Failures) +
                          " failed logins, the next waits " +
                          Ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                              address.Strikes.NotBefore - now)));
    }
    // The next connection waiting for this address's turn.
    while (!address.Turns.empty()) {
      const TConnectionId next = address.Turns.front();
      address.Turns.pop_front();
      if (const auto waiting = Connections.find(next);
          waiting != Connections.end() && !waiting->second.Gone) {
        // Scheduled at now, so the timer releases the waiter's parked check at once. Entries whose
        // connection is gone are skipped.
        Schedule(next, waiting->second, TWait::Time, now);
        break;
      }
    }
  }
  if (!connection.Parked.empty()) {
    // The next parked frame goes out at once. Without anything parked or released, the entry is
    // removed.
    Schedule(message.Sender, connection, TWait::Time, now);
  } else if (connection.Released == nullptr) {
    Connections.erase(found);
  }
}

bool TLoginLimiter::Holds(TConnectionId connection) {
  if (Tracked.load(std::memory_order_acquire) == 0)
    return false;
  TMutexLock lock(LimiterLock);
  const auto found = Connections.find(connection);
  // True while the connection has frames parked or one released, so a later frame must wait behind
  // them.
  return found != Connections.end() &&
         (!found->second.Parked.empty() || found->second.Released != nullptr);
}

bool TLoginLimiter::TakeRegistration(const std::string& address) {
  if (Limits.RegistrationsPerMinute == 0)
    return true;
  bool allowed;
  {
    TMutexLock lock(LimiterLock);
    TAddress& state = Addresses[address];
    // The burst equals the per-minute count and refills at a sixtieth of it each second. For
    // example, 6 a minute refills 0.1 a second.
    Refill(state.Registrations, state.RegistrationsRefilled, Limits.RegistrationsPerMinute,
           Limits.RegistrationsPerMinute / 60.0, TClock::now());
    allowed = state.Registrations >= 1;
    if (allowed)
      state.Registrations -= 1;
  }
  // Reported after the lock is released.
  if (!allowed) {
    Episodes.Report(
        "registration refused: too many from one address", address,
        address + ": more than " + std::to_string(Limits.RegistrationsPerMinute) + " a minute");
  }
  return allowed;
}

// The caller holds LimiterLock and keeps Tracked in step.
void TLoginLimiter::Drop(TConnectionId id) {
  const auto found = Connections.find(id);
  if (found == Connections.end())
    return;
  for (const auto& message : found->second.Parked) {
    ParkedBytesInAll -= TMessageObject::kMinFrameLength + message->FromCode.size() +
                        message->ToCode.size() + message->Content.size();
  }
  found->second.Parked.clear();
  found->second.ParkedBytes = 0;
  // A check in flight still ends in Handled, which frees its address's turn.
  if (found->second.Checking || found->second.Released != nullptr) {
    // Kept as Gone so that Handled can free the address's turn, or Arrive can erase the entry when
    // the released frame comes back.
    found->second.Gone = true;
  } else {
    Connections.erase(found);
  }
}

void TLoginLimiter::Forget(TConnectionId connection) {
  if (Tracked.load(std::memory_order_acquire) == 0)
    return;
  TMutexLock lock(LimiterLock);
  const TSizeOnExit tracked(Connections, Tracked);
  Drop(connection);
}

void TLoginLimiter::Stop(std::vector<std::unique_ptr<TMessageObject>>& parked) {
  {
    TMutexLock lock(LimiterLock);
    Stopping = true;
    // Stopping is set under the lock, so the timer sees it either before it waits or when this
    // notify wakes it.
    DueChanged.notify_all();
  }
  // Joined outside the lock because the timer loop takes it.
  if (Timer.joinable())
    Timer.join();
  TMutexLock lock(LimiterLock);
  for (auto& entry : Connections) {
    std::deque<std::unique_ptr<TMessageObject>>& queue = entry.second.Parked;
    parked.insert(parked.end(), std::make_move_iterator(queue.begin()),
                  std::make_move_iterator(queue.end()));
  }
  Connections.clear();
  // Zero sends the later fast paths straight back without the lock.
  Tracked.store(0, std::memory_order_release);
  ParkedBytesInAll = 0;
}

void TLoginLimiter::Prune(TClock::time_point now) {
  LastPrune = now;
  // A code is forgotten once its delay has passed and it has been quiet for ForgetAfter.
  std::erase_if(Codes, [&](const auto& entry) {
    return entry.second.NotBefore <= now && now - entry.second.Last > Limits.ForgetAfter;
  });
  std::erase_if(Addresses, [&](const auto& entry) {
    const TAddress& address = entry.second;
    // A bucket counts as idle when it was never filled, or when its last refill is more than burst
    // seconds old.
    const bool full =
        address.Tokens < 0 || now - address.Refilled > std::chrono::seconds(std::max<std::uint32_t>(
                                                           Limits.LoginBurstPerAddress, 1));
    const bool registrationsFull =
        address.Registrations < 0 || now - address.RegistrationsRefilled > std::chrono::minutes(1);
    // An address goes only when it has no check, no waiters, no pending delay and old strikes.
    return !address.Checking && address.Turns.empty() && full && registrationsFull &&
           address.Strikes.NotBefore <= now && now - address.Strikes.Last > Limits.ForgetAfter;
  });
}

void TLoginLimiter::TimerLoop() {
  for (;;) {
    std::vector<std::unique_ptr<TMessageObject>> due;
    TRelease release;
    {
      TMutexLock lock(LimiterLock);
      // The timer sleeps until the earliest due time, but no longer than the prune interval, so
      // pruning still runs when nothing is due.
      for (;;) {
        if (Stopping)
          return;
        const auto now = TClock::now();
        if (now - LastPrune >= kPruneEvery)
          Prune(now);
        if (!Due.empty() && Due.top().At <= now)
          break;
        const auto until =
            Due.empty() ? now + kPruneEvery : std::min(Due.top().At, now + kPruneEvery);
        lock.WaitUntil(DueChanged, until);
      }
      const auto now = TClock::now();
      while (!Due.empty() && Due.top().At <= now) {
        const TConnectionId id = Due.top().Connection;
        Due.pop();
        const auto found = Connections.find(id);
        if (found == Connections.end())
          continue;
        TConnection& connection = found->second;
        // One at a time per connection: the next goes once this one has been handled.
        if (connection.Gone || connection.Released != nullptr || connection.Parked.empty() ||
            connection.Checking)
          continue;
        std::unique_ptr<TMessageObject> message = std::move(connection.Parked.front());
        connection.Parked.pop_front();
        const std::size_t bytes = TMessageObject::kMinFrameLength + message->FromCode.size() +
                                  message->ToCode.size() + message->Content.size();
        connection.ParkedBytes -= bytes;
        ParkedBytesInAll -= bytes;
        connection.Released = message.get();
        due.push_back(std::move(message));
      }
      // The callback is copied under the lock and called outside it, because releasing a frame can
      // lead back into Arrive, which takes LimiterLock.
      release = Release;
    }
    for (auto& message : due) {
      if (release)
        release(std::move(message));
    }
  }
}
