#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// When the next round of presence notices goes out. Every change of the online list is sent
// to every online connection as the whole list, so a round costs about N * N codes for N users
// online, and a login storm that made a round per login would cost N^3. Rounds are therefore
// paced:
//   - never two within Interval;
//   - a round as soon as the list has changed by three times as many entries as it held at the
//     last round (in a storm, rounds at 1, 4, 16, 64 ... users: all of them together cost about
//     16/15 of the last one; for 10,000 users that is a round at 4,096, a sixth of the final
//     round's bytes, where doubling sent one at 8,192, two thirds of it, while the last logins
//     waited behind it);
//   - once the list has been quiet for Quiet after changing by a 64th of what it held (the
//     end of a storm: the last doubling round may have come at nine tenths of it, and the
//     rest must not wait for that round's gate);
//   - otherwise once the list has been quiet for Quiet, and the last round's bytes would have
//     taken the time since it at BytesPerSecond (so a big list is not sent again and again
//     for a trickle of changes);
//   - and in any case once four times that time has passed, so changes that never pause are
//     still told.
// Presence thread only.
class TPresencePacer {
 public:
  using TClock = std::chrono::steady_clock;

  struct TSettings {
    std::chrono::milliseconds Interval{100};
    std::chrono::milliseconds Quiet{50};
    std::size_t BytesPerSecond = 64 << 20;
  };

  // Either a round is due now, or nothing is until Wait has passed (or the list changes).
  struct TDecision {
    bool Due = false;
    std::chrono::milliseconds Wait{0};
  };

  explicit TPresencePacer(const TSettings& settings) : Settings(settings) {}

  // version: the list's current version (it changes with every change of the list).
  TDecision Decide(std::uint64_t version, TClock::time_point now);
  // A round went out with the list at version, holding online codes, bytes in all.
  void RoundSent(std::uint64_t version, std::size_t online, std::size_t bytes,
                 TClock::time_point now);

 private:
  // How long the last round's bytes take at BytesPerSecond, at least Interval.
  TClock::duration Gate() const;

  const TSettings& Settings;
  std::uint64_t SentVersion = 0;
  std::uint64_t SeenVersion = 0;
  TClock::time_point LastChangeAt;
  TClock::time_point LastRoundAt;
  bool RoundEverSent = false;
  std::size_t LastRoundOnline = 0;
  std::size_t LastRoundBytes = 0;
};
