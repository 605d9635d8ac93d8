#include "velto/common/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace velto {
namespace {

std::string kernel_name_of_this_thread() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, KernelNameIsCutButFullNameKept) {
  std::string kernel, full;
  auto t = spawn_named("velto-host-diagnostic-tick", [&] {
    kernel = kernel_name_of_this_thread();
    full = current_thread_name();
  });
  t.join();
  EXPECT_EQ(kernel, "velto-host-diag");
  EXPECT_EQ(kernel.size(), 15u);
  EXPECT_EQ(full, "velto-host-diagnostic-tick");
}

TEST(Thread, KernelNameCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"velto-portal", "velto-portal"},
      {"velto-capture-1", "velto-capture-1"},     // exactly 15
      {"velto-capture-12", "velto-capture-1"},    // 16
      {"velto-caf\xC3\xA9-x", "velto-caf\xC3\xA9-x"},
      {"velto-abcdefgh\xC3\xA9", "velto-abcdefgh"},  // never half a character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.in), c.out) << c.in;
}

TEST(Thread, ShortNameReachesTheKernelUnchanged) {
  std::string kernel;
  auto t = spawn_named("velto-portal", [&] { kernel = kernel_name_of_this_thread(); });
  t.join();
  EXPECT_EQ(kernel, "velto-portal");
}

}  // namespace
}  // namespace velto
