#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "TSuperTcpQueue.h"

// Workers sleep in WaitForWork and are woken by the work itself, not by a polling interval.
TEST(TBlockingQueue, WaitingWorkerWakesOnPushAndAllWakeOnClose) {
  TSuperTcpQueue queue;
  std::promise<std::int32_t> popped;
  std::thread worker([&] {
    if (queue.WaitForWork())
      popped.set_value(queue.Pop());
  });
  queue.Push(42);
  auto result = popped.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
  worker.join();

  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (queue.WaitForWork())
        queue.Pop();
      ++ended;
    });
  }
  queue.Close();
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(ended.load(), 4);
}

TEST(TBlockingQueue, ClosedQueueStillHandsOutWhatItHolds) {
  TSuperTcpQueue queue;
  queue.Push(1);
  queue.Push(1);  // the same slot may be queued twice
  queue.Push(2);
  queue.Close();
  EXPECT_FALSE(queue.WaitForWork());
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), -1);
}
