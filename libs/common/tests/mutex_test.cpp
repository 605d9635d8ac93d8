/*
 * Exercises a mutex that owns its data and refuses further locks once an exception has left a
 * locked section. Locking yields a result holding either a guard, through which the data is
 * reached, or a LockError. The guard's destructor releases the lock, so the scopes in these tests
 * decide when that happens and whether an exception is leaving at that moment.
 */
#include "velto/common/mutex.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace velto {
namespace {

TEST(PoisonMutex, GuardReachesTheData) {
  PoisonMutex<std::map<std::string, int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    (**g)["a"] = 1;
    g->get()["b"] = 2;
  }
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->size(), 2u);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, ExceptionLeavingTheSectionPoisons) {
  PoisonMutex<int> m(5);
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 6;  // half-done update
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), LockError::poisoned);
  // lock_or reports the same refusal as lock, but with the caller's own string code as the error.
  auto coded = m.lock_or("app_state_unavailable");
  ASSERT_FALSE(coded.ok());
  EXPECT_EQ(coded.error(), "app_state_unavailable");
  auto tried = m.try_lock();
  ASSERT_FALSE(tried.ok());
  EXPECT_EQ(tried.error(), LockError::poisoned);
}

TEST(PoisonMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
  PoisonMutex<int> m(0);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      **g = 1;
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

// A lock taken and released inside a destructor while another exception unwinds is
// not left by that exception.
struct LocksInDestructor {
  PoisonMutex<int>* m;
  ~LocksInDestructor() {
    auto g = m->lock();
    if (g) **g += 1;
  }
};

// The destructor runs while "elsewhere" is already unwinding, so an exception is in flight both
// when its lock is taken and when it is released. Poisoning may therefore not depend merely on
// some exception being active.
TEST(PoisonMutex, SectionInsideUnwindingIsNotPoisoned) {
  PoisonMutex<int> m(0);
  try {
    LocksInDestructor d{&m};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(PoisonMutex, TryLockTellsBusyFromPoisoned) {
  PoisonMutex<> m;
  auto held = m.lock();
  ASSERT_TRUE(held.ok());
  std::thread other([&] {
    auto r = m.try_lock();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LockError::busy);
  });
  other.join();
  m.poison_for_test();
  // The first guard is still held here, so the mutex is both busy and poisoned; poisoned has to be
  // the answer.
  std::thread later([&] {
    auto r = m.try_lock();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LockError::poisoned);
  });
  later.join();
}

TEST(PoisonMutex, PoisonForTestRefusesLaterLocks) {
  PoisonMutex<> m;
  ASSERT_TRUE(m.lock().ok());
  m.poison_for_test();
  EXPECT_EQ(m.lock().error(), LockError::poisoned);
  EXPECT_STREQ(to_string(LockError::poisoned), "lock_poisoned");
}

TEST(PoisonMutex, MovedGuardPoisonsOnlyOnce) {
  PoisonMutex<int> m(0);
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  {
    auto moved = std::move(*g);
    *moved = 3;
  }  // released here, normally
  EXPECT_FALSE(m.is_poisoned());
  // The emptied g is still in scope, so this try_lock succeeds only if moving the guard handed
  // over the duty to release.
  EXPECT_EQ(**m.try_lock(), 3);
}

TEST(PoisonMutex, ExclusiveAcrossThreads) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, which keeps the whole read
      // and write under the lock.
      for (int i = 0; i < 10000; ++i) **m.lock() += 1;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(**m.lock(), 40000);
}

}  // namespace
}  // namespace velto
