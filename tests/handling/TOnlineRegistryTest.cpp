// The online registry when the list is a cluster's: set whole from outside, kept right by the
// logins and logouts of this node in between.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TOnlineRegistry.h"

TEST(OnlineRegistryTest, ClusterListIsKeptRightByLocalChanges) {
  // The registry only keeps the handles; no engine is needed to name connections.
  std::uint64_t nextGeneration = 0;
  const auto Someone = [&nextGeneration] {
    ++nextGeneration;
    return TConnectionId{static_cast<std::int32_t>(nextGeneration % 4), nextGeneration};
  };
  TOnlineRegistry registry;
  const TConnectionId mine = Someone();
  registry.Add("local", mine);
  ASSERT_EQ(registry.OnlineText(), "local\r\n");

  std::uint64_t version = registry.TextVersion();
  registry.ReplaceText("far1\r\nlocal\r\nfar2\r\n");
  EXPECT_EQ(registry.OnlineText(), "far1\r\nlocal\r\nfar2\r\n");
  EXPECT_NE(registry.TextVersion(), version);
  // The same list again is no change: nobody is owed a notice for it.
  version = registry.TextVersion();
  registry.ReplaceText("far1\r\nlocal\r\nfar2\r\n");
  EXPECT_EQ(registry.TextVersion(), version);

  struct TStep {
    const char* What;
    std::function<void()> Do;
    const char* Text;
  };
  const TConnectionId other = Someone();
  // A later connection that took the slot of mine.
  const TConnectionId mineSlotLater{mine.Slot, mine.Generation + 100};
  const std::vector<TStep> steps = {
      // Listed already (the cluster's list came first): not listed twice.
      {"login of a code the cluster lists", [&] { registry.Add("FAR2", other); },
       "far1\r\nlocal\r\nfar2\r\n"},
      {"login of a code not listed yet", [&] { registry.Add("new", Someone()); },
       "far1\r\nlocal\r\nfar2\r\nnew\r\n"},
      // Removed by the letter case it logged in with, found in any case in the list.
      {"logout of a code listed in another case", [&] { registry.Remove("FAR2", other); },
       "far1\r\nlocal\r\nnew\r\n"},
      {"the later connection in its slot does not log the first out",
       [&] { EXPECT_FALSE(registry.Remove("local", mineSlotLater)); }, "far1\r\nlocal\r\nnew\r\n"},
      {"logout of the first", [&] { registry.Remove("local", mine); }, "far1\r\nnew\r\n"},
      {"a code another node holds is not ours to remove", [&] { registry.Remove("far1", mine); },
       "far1\r\nnew\r\n"},
  };
  for (const TStep& step : steps) {
    step.Do();
    EXPECT_EQ(registry.OnlineText(), step.Text) << step.What;
  }
  // Found by code in any letter case; a code not online here finds no connection.
  EXPECT_EQ(registry.Find("NEW"), (TConnectionId{3, 3}));
  EXPECT_FALSE(registry.Find("local").IsValid());
  EXPECT_FALSE(registry.Find("far1").IsValid());
}

TEST(OnlineRegistryTest, OneNodesListFollowsLoginsAndLogoutsInLoginOrder) {
  std::uint64_t nextGeneration = 0;
  const auto Someone = [&nextGeneration] {
    ++nextGeneration;
    return TConnectionId{static_cast<std::int32_t>(nextGeneration), nextGeneration};
  };
  TOnlineRegistry registry;
  const TConnectionId a = Someone(), b = Someone(), c = Someone(), d = Someone();
  // Each step changes the list; Text is what it must read after it, or nullptr where the list
  // is not read (logouts in a row, then a login: the text is made once, and right).
  struct TStep {
    const char* What;
    std::function<void()> Do;
    const char* Text;
  };
  const std::vector<TStep> steps = {
      {"logins append",
       [&] {
         registry.Add("a", a);
         registry.Add("b", b);
         registry.Add("c", c);
       },
       "a\r\nb\r\nc\r\n"},
      {"a logout in the middle", [&] { registry.Remove("b", b); }, "a\r\nc\r\n"},
      {"a login behind it", [&] { registry.Add("d", d); }, "a\r\nc\r\nd\r\n"},
      {"logouts, unread",
       [&] {
         registry.Remove("a", a);
         registry.Remove("d", d);
       },
       nullptr},
      {"then a login", [&] { registry.Add("b", b); }, "c\r\nb\r\n"},
      {"everyone leaves",
       [&] {
         registry.Remove("c", c);
         registry.Remove("b", b);
       },
       ""},
  };
  std::uint64_t version = registry.TextVersion();
  for (const TStep& step : steps) {
    step.Do();
    EXPECT_NE(registry.TextVersion(), version) << step.What;
    version = registry.TextVersion();
    if (step.Text != nullptr) {
      EXPECT_EQ(registry.OnlineText(), step.Text) << step.What;
    }
  }
  EXPECT_EQ(registry.Count(), 0u);
}
