/*
 * Exercises a channel that carries at most one value from a sender to a receiver, within one
 * thread and across two. Each end can be moved, and destroying one is visible to the other, so the
 * tests use scopes and moves to control when an end goes away.
 */
#include "velto/common/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversAValueFromAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("frame").ok());
  });
  auto v = rx.wait_for(5s);
  t.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "frame");
  EXPECT_EQ(rx.try_receive().error(), RecvError::already_received);
}

TEST(Oneshot, TimeoutThenLateValue) {
  auto [tx, rx] = make_oneshot<int>();
  // A timeout does not use up the receiver: the same rx later takes the 7.
  EXPECT_EQ(rx.wait_for(5ms).error(), RecvError::timeout);
  EXPECT_TRUE(tx.receiver_alive());
  ASSERT_TRUE(tx.send(7).ok());
  EXPECT_EQ(rx.wait_for(0ms).value(), 7);
}

TEST(Oneshot, DroppedSenderIsToldFromTimeout) {
  auto [tx, rx] = make_oneshot<int>();
  // The closure owns the sender, so the channel loses it when the thread finishes, after about 10
  // ms. The wait ends then and does not run its full 5 s.
  std::thread t([tx = std::move(tx)] { std::this_thread::sleep_for(10ms); });
  auto v = rx.wait_for(5s);
  t.join();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), RecvError::sender_dropped);
  EXPECT_STREQ(to_string(v.error()), "sender_dropped");
}

TEST(Oneshot, SendsAtMostOnce) {
  auto [tx, rx] = make_oneshot<int>();
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(tx.send(2).error(), SendError::already_sent);
  EXPECT_EQ(rx.try_receive().value(), 1);
}

TEST(Oneshot, SendToDroppedReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.send(1).error(), SendError::receiver_dropped);
  // The failed attempt above still used up the sender, so a retry reports already_sent and not
  // receiver_dropped.
  EXPECT_EQ(tx.send(1).error(), SendError::already_sent);
}

TEST(Oneshot, ValueSentBeforeSenderDropsStillArrives) {
  auto [tx, rx] = make_oneshot<int>();
  {
    auto sender = std::move(tx);
    ASSERT_TRUE(sender.send(9).ok());
  }
  EXPECT_EQ(rx.wait_for(0ms).value(), 9);
}

TEST(Oneshot, MoveAssignedSenderDropsTheOldChannel) {
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  // Assignment drops the first channel's sender, which rx1 sees at once, and tx1 now feeds rx2.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.try_receive().error(), RecvError::sender_dropped);
  ASSERT_TRUE(tx1.send(4).ok());
  EXPECT_EQ(rx2.try_receive().value(), 4);
}

}  // namespace
}  // namespace velto
