/*
 * Checks a value holder whose version number rises by one with each set while it is open. A reader
 * remembers the version it saw and waits for a different one, so a change made between the read
 * and the wait still counts. Closing ends waits with an error and stops later changes.
 */
#include "velto/common/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(Watch, SetGetAndVersions) {
  Watch<std::string> w("idle");
  auto s = w.snapshot();
  EXPECT_EQ(s.value, "idle");
  EXPECT_EQ(s.version, 0u);
  EXPECT_EQ(w.set("busy"), 1u);
  EXPECT_EQ(w.set("busy"), 2u);  // an equal value is still a change
  EXPECT_EQ(w.get(), "busy");
  EXPECT_EQ(w.version(), 2u);
}

TEST(Watch, ChangeBeforeTheWaitIsNotMissed) {
  Watch<int> w(0);
  const auto seen = w.version();
  w.set(5);
  // The version is already 1 and seen is 0, so even a zero timeout succeeds. Waiting again from
  // version 1 finds nothing newer and times out.
  auto r = w.wait_changed(seen, 0ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, 5);
  EXPECT_EQ(w.wait_changed(r->version, 5ms).error(), WatchError::timeout);
}

TEST(Watch, WaiterWakesOnSetFromAnotherThread) {
  Watch<int> w(0);
  // The 10 ms delay lets the main thread block first; if set won the race, waiting from version 0
  // would still return.
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    w.set(42);
  });
  auto r = w.wait_changed(0, 5s);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, 42);
  EXPECT_EQ(r->version, 1u);
}

TEST(Watch, CloseWakesWaitersAndFreezesTheValue) {
  Watch<int> w(1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    w.close();
  });
  EXPECT_EQ(w.wait_changed(0, 5s).error(), WatchError::closed);
  t.join();
  // After close, set changes neither the value nor the version.
  w.set(2);
  EXPECT_EQ(w.get(), 1);
  EXPECT_EQ(w.version(), 0u);
}

TEST(Watch, ListenersHearEverySetAndCloseUntilForgotten) {
  Watch<int> w(0);
  int heard = 0;
  const auto id = w.listen([&] { ++heard; });
  w.set(1);
  w.set(1);
  EXPECT_EQ(heard, 2);
  w.forget(id);
  w.set(2);
  EXPECT_EQ(heard, 2);
  const auto again = w.listen([&] { ++heard; });
  w.close();
  EXPECT_EQ(heard, 3);
  // The listener refers to heard, which is destroyed before w, so it is removed while both still
  // exist.
  w.forget(again);
}

}  // namespace
}  // namespace velto
