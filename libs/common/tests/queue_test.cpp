/*
 * Exercises a queue of fixed capacity with two ways to push: one refuses when full, the other
 * evicts the oldest item. Pops come out in arrival order and may wait, and closing stops pushes
 * while leaving held items to be drained. The last tests share one queue between threads to check
 * waking and that items are neither lost nor duplicated.
 */
#include "velto/common/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FullQueueRefusesAndGivesTheItemBack) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  ASSERT_TRUE(q.try_push(std::make_unique<int>(1)).ok());
  ASSERT_TRUE(q.try_push(std::make_unique<int>(2)).ok());
  // The item is moved into the call, so a refusal has to hand it back inside the error or the
  // caller would lose it.
  auto r = q.try_push(std::make_unique<int>(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, PushError::full);
  ASSERT_NE(r.error().item, nullptr);
  EXPECT_EQ(*r.error().item, 3);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.try_pop().value(), 1);  // the queue itself is unchanged
  EXPECT_TRUE(q.try_push(std::make_unique<int>(4)).ok());
}

TEST(BoundedQueue, DropOldestKeepsTheNewest) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) {
    auto r = q.push_drop_oldest(i);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  // The result carries the evicted item: empty for the first three pushes, then 1 when 4 needs its
  // place.
  auto r = q.push_drop_oldest(4);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 1);
  std::vector<int> got;
  while (auto v = q.try_pop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
}

TEST(BoundedQueue, ZeroCapacityRefusesEverything) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.try_push(1).error().reason, PushError::full);
  // With no capacity there is nothing to evict, so even this push has to refuse.
  EXPECT_EQ(q.push_drop_oldest(1).error().reason, PushError::full);
}

TEST(BoundedQueue, ClosedRefusesPushesButDrainsWhatItHolds) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.try_push(1).ok());
  ASSERT_TRUE(q.try_push(2).ok());
  q.close();
  EXPECT_TRUE(q.is_closed());
  auto r = q.try_push(3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, PushError::closed);
  EXPECT_EQ(r.error().item, 3);
  EXPECT_EQ(q.push_drop_oldest(5).error().reason, PushError::closed);
  EXPECT_EQ(q.pop_for(1s).value(), 1);
  EXPECT_EQ(q.pop().value(), 2);
  // Once the held items are gone, a closed queue answers at once; the untimed pop below would
  // otherwise block forever.
  EXPECT_EQ(q.pop_for(1s).error(), PopError::closed);
  EXPECT_EQ(q.pop().error(), PopError::closed);
}

TEST(BoundedQueue, PopTimesOutWhenEmpty) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.pop_for(10ms).error(), PopError::timeout);
  EXPECT_EQ(q.try_pop().error(), PopError::timeout);
}

TEST(BoundedQueue, CloseWakesBlockedConsumers) {
  BoundedQueue<int> q(1);
  std::vector<std::thread> consumers;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      if (q.pop().error() == PopError::closed) ++closed_seen;
    });
  }
  // The pause gives the consumers time to block in pop. One that starts late still sees closed, so
  // the count does not depend on timing.
  std::this_thread::sleep_for(20ms);
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(closed_seen.load(), 3);
}

TEST(BoundedQueue, EveryAcceptedItemArrivesExactlyOnce) {
  BoundedQueue<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  std::vector<int> accepted[3];
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Values are unique across producers, for example p = 1 and i = 5 give 2005, so a lost or
        // repeated item shows up in the multiset comparison.
        int v = p * kPerProducer + i;
        if (q.try_push(v)) {
          accepted[p].push_back(v);
        } else {
          ++refused;
        }
      }
    });
  }
  std::multiset<int> got;
  std::thread consumer([&] {
    for (;;) {
      auto v = q.pop_for(2s);
      if (!v) break;
      got.insert(*v);
    }
  });
  for (auto& t : producers) t.join();
  // Closing only after the producers have joined lets the consumer drain what is left and then
  // stop.
  q.close();
  consumer.join();
  std::multiset<int> expected;
  for (auto& a : accepted) expected.insert(a.begin(), a.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size() + refused.load(), 3u * kPerProducer);
}

}  // namespace
}  // namespace velto
