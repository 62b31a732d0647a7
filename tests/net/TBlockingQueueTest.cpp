#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "TBlockingQueue.h"
#include "TSuperTcpQueue.h"

namespace {

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace

// The consumer sleeps until work comes, is woken by the work itself (one item or a batch),
// takes everything queued in one go, and ends when the queue closes.
TEST(TBlockingQueue, ConsumerWakesOnWorkTakesItAllAndEndsOnClose) {
  TBlockingQueue<int> queue;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> seen;  // Guarded by mutex.
  std::thread consumer([&] {
    std::vector<int> got;
    while (queue.WaitPopAll(got, kAll)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(seen.end(), got.begin(), got.end());
      }
      got.clear();
      changed.notify_all();
    }
  });
  const auto waitSeen = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == count; });
  };
  queue.Push(1);
  ASSERT_TRUE(waitSeen(1));
  std::vector<int> batch{2, 3, 4};
  queue.PushAll(batch);
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(waitSeen(4));
  queue.Close();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

// A consumer that takes less than everything, or puts the tail of its batch back, leaves the
// rest at the front in order; a closed queue still hands out what it holds.
TEST(TBlockingQueue, BatchesKeepOrderAndTheFrontCanBeGivenBack) {
  TBlockingQueue<int> queue;
  for (int i = 1; i <= 5; ++i)
    queue.Push(i);
  std::vector<int> got;
  ASSERT_TRUE(queue.WaitPopAll(got, 3));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  queue.PushFront(got, 1);  // 1 was handled; 2 and 3 go back ahead of 4
  queue.Close();
  got.clear();
  EXPECT_FALSE(queue.WaitPopAll(got, kAll));
  EXPECT_TRUE(got.empty());
  for (int expected : {2, 3, 4, 5})
    EXPECT_EQ(queue.TryPop(), expected);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

// Each slot goes to the lane of its number, so one consumer sees all of a connection's work.
TEST(TSuperTcpQueue, SlotsGoToTheLaneOfTheirNumber) {
  TSuperTcpQueue queue;
  for (std::int32_t slot : {0, 9, 8, 1, 17, 15})
    queue.Push(slot);
  std::vector<std::int32_t> lane;
  ASSERT_TRUE(queue.WaitPopAll(1, lane, kAll));
  EXPECT_EQ(lane, (std::vector<std::int32_t>{9, 1, 17}));
  lane.clear();
  ASSERT_TRUE(queue.WaitPopAll(0, lane, kAll));
  EXPECT_EQ(lane, (std::vector<std::int32_t>{0, 8}));
  EXPECT_EQ(queue.Pop(), 15);
  EXPECT_EQ(queue.Pop(), -1);
}
