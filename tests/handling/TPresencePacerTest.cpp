#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TPresencePacer.h"

namespace {

using namespace std::chrono_literals;

// One step of a scripted run: at time At (ms from the start) the list has Version; the pacer
// must answer Due, or not yet and a wait of Wait.
struct TStep {
  int At;
  std::uint64_t Version;
  bool Due;
  std::chrono::milliseconds Wait;
  const char* Why;
};

// Every step whose answer is Due is followed by a round of the list at that version, with
// Online codes and Bytes in all.
void RunSteps(const TPresencePacer::TSettings& settings, std::size_t online, std::size_t bytes,
              std::initializer_list<TStep> steps) {
  TPresencePacer pacer(settings);
  const auto start = TPresencePacer::TClock::now();
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Why);
    const auto now = start + std::chrono::milliseconds(step.At);
    const auto decision = pacer.Decide(step.Version, now);
    EXPECT_EQ(decision.Due, step.Due);
    if (decision.Due) {
      pacer.RoundSent(step.Version, online, bytes, now);
    } else {
      EXPECT_EQ(decision.Wait, step.Wait);
    }
  }
}

// Interval 100 ms, quiet 50 ms, 1 MB/s: a round of 1 MB closes the gate for a second.
const TPresencePacer::TSettings kSettings{100ms, 50ms, 1'000'000};

}  // namespace

TEST(TPresencePacer, AFirstChangeGoesAtOnceAndAStormQuadruplesPerRound) {
  RunSteps(kSettings, 10, 1'000,
           {
               {0, 0, false, 100ms, "nothing changed"},
               {5, 1, true, 0ms, "the first change ever"},
               {10, 2, false, 95ms, "never two rounds within the interval"},
               {105, 30, false, 50ms, "29 changes of 10 is short of a storm, and not quiet"},
               {110, 31, true, 0ms, "the list changed by three times as many as it held: a storm"},
               {300, 60, false, 50ms, "29 changes of 10 is not a storm, and the list is not quiet"},
               {310, 61, true, 0ms, "30 changes of 10 is"},
           });
}

TEST(TPresencePacer, ATrickleWaitsForQuietAndTheBigListsGate) {
  RunSteps(kSettings, 80, 1'000'000,
           {
               {0, 1, true, 0ms, "first round: 1 MB, the gate closes for 1 s"},
               {10, 2, false, 90ms, "within the interval"},
               {200, 2, false, 800ms, "quiet, one change of 80: waits for the gate"},
               {1000, 2, true, 0ms, "the gate is open"},
               {1100, 3, false, 50ms, "changed, not quiet yet"},
               {1160, 4, false, 50ms, "changed again"},
               {1210, 4, true, 0ms, "quiet after 2 changes of 80 (past a 64th): a storm's end"},
               {1400, 5, false, 50ms, "changed, not quiet yet"},
               {1450, 5, false, 760ms, "quiet, but 1 change of 80 is below a 64th: the gate"},
           });
}

TEST(TPresencePacer, ChangesThatNeverPauseAreToldAfterFourGates) {
  RunSteps(kSettings, 80, 1'000'000,
           {
               {0, 1, true, 0ms, "first round"},
               {1000, 2, false, 50ms, "changed, not quiet"},
               {1040, 3, false, 50ms, "changed, not quiet"},
               {3990, 4, false, 10ms, "changed 10 ms before four gates are up"},
               {4000, 4, true, 0ms, "four gates: told although it never paused"},
           });
}
