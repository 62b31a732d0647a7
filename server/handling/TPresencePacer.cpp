/*
 * Decide turns the list version and the clock into either a round now or a wait; RoundSent must
 * follow every round sent, since its version, time, online count and bytes are what each later
 * decision measures against. Decide also notes when the version last moved, which the quiet checks
 * use.
 */
#include "TPresencePacer.h"

#include <algorithm>

namespace {

// The longest the presence thread sleeps when nothing is owed; a change wakes it sooner.
constexpr std::chrono::milliseconds kIdleWait{100};
constexpr int kOverdueFactor = 4;
constexpr std::uint64_t kEndOfStormShare = 64;
// A storm's round once the list has grown to four times what the last round held.
constexpr std::uint64_t kStormGrowth = 3;

// Rounded up and at least 1 ms, so a wait never comes out as zero.
std::chrono::milliseconds Until(TPresencePacer::TClock::duration left) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
}

}  // namespace

TPresencePacer::TClock::duration TPresencePacer::Gate() const {
  // E.g. 16 MiB in the last round at 64 MiB/s gives 250 ms, which wins over a 100 ms Interval; the
  // max with 1 keeps a zero rate from dividing by zero.
  const double seconds = static_cast<double>(LastRoundBytes) /
                         static_cast<double>(std::max<std::size_t>(Settings.BytesPerSecond, 1));
  const auto sendTime =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
  return std::max<TClock::duration>(Settings.Interval, sendTime);
}

TPresencePacer::TDecision TPresencePacer::Decide(std::uint64_t version, TClock::time_point now) {
  if (version != SeenVersion) {
    SeenVersion = version;
    LastChangeAt = now;
  }
  if (version == SentVersion)
    return {false, kIdleWait};
  if (!RoundEverSent)
    return {true, {}};
  const TClock::duration sinceRound = now - LastRoundAt;
  if (sinceRound < Settings.Interval)
    return {false, Until(Settings.Interval - sinceRound)};
  const std::uint64_t changes = version - SentVersion;
  // E.g. a last round of 4 online makes 12 changes a storm; the max makes an empty last round need
  // 3.
  if (changes >= kStormGrowth * std::max<std::uint64_t>(LastRoundOnline, 1))
    return {true, {}};
  const TClock::duration gate = Gate();
  const TClock::duration quietFor = now - LastChangeAt;
  if (quietFor >= Settings.Quiet &&
      (sinceRound >= gate || changes * kEndOfStormShare >= LastRoundOnline)) {
    return {true, {}};
  }
  if (sinceRound >= kOverdueFactor * gate)
    return {true, {}};
  TClock::duration wait = kOverdueFactor * gate - sinceRound;
  if (quietFor < Settings.Quiet) {
    wait = std::min(wait, Settings.Quiet - quietFor);
  } else {
    wait = std::min(wait, gate - sinceRound);
  }
  return {false, Until(wait)};
}

void TPresencePacer::RoundSent(std::uint64_t version, std::size_t online, std::size_t bytes,
                               TClock::time_point now) {
  SentVersion = version;
  RoundEverSent = true;
  LastRoundAt = now;
  LastRoundOnline = online;
  LastRoundBytes = bytes;
}
