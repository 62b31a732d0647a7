// The online registry when the list is a cluster's: set whole from outside, kept right by the
// logins and logouts of this node in between.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TOnlineRegistry.h"
#include "TEngineOptions.h"
#include "TSuperTcpPeer.h"
#include "TWriteScheduler.h"

TEST(OnlineRegistryTest, ClusterListIsKeptRightByLocalChanges) {
  // Connections without sockets: the registry only keeps them.
  const TEngineOptions options;
  TWriteScheduler writes;
  const auto Someone = [&] {
    return std::make_shared<TSuperTcpPeer>(options, writes, -1, "127.0.0.1", 1, nullptr);
  };
  TOnlineRegistry registry;
  const auto mine = Someone();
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
  const auto other = Someone();
  const std::vector<TStep> steps = {
      // Listed already (the cluster's list came first): not listed twice.
      {"login of a code the cluster lists", [&] { registry.Add("FAR2", other); },
       "far1\r\nlocal\r\nfar2\r\n"},
      {"login of a code not listed yet", [&] { registry.Add("new", Someone()); },
       "far1\r\nlocal\r\nfar2\r\nnew\r\n"},
      // Removed by the letter case it logged in with, found in any case in the list.
      {"logout of a code listed in another case", [&] { registry.Remove("FAR2", *other); },
       "far1\r\nlocal\r\nnew\r\n"},
      {"logout of the first", [&] { registry.Remove("local", *mine); }, "far1\r\nnew\r\n"},
      {"a code another node holds is not ours to remove", [&] { registry.Remove("far1", *mine); },
       "far1\r\nnew\r\n"},
  };
  for (const TStep& step : steps) {
    step.Do();
    EXPECT_EQ(registry.OnlineText(), step.Text) << step.What;
  }
}
