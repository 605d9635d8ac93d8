#include "host_desktop.h"

#include <gtest/gtest.h>

#include "support/host_input_fakes.h"

namespace velto::host_desktop {
namespace {

using namespace std::chrono_literals;
constexpr const char* kId = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";

class DesktopState : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<host_input::HostInputState>(fakes.options());
    sources.lan_host_lease = [](const std::string&) -> Result<std::optional<host_input::Instant>> {
      return std::optional<host_input::Instant>{};
    };
    sources.lan_session_deadline = [](const std::string&) -> Status { return {}; };
    sources.lock_state = [this]() -> Result<std::string> {
      if (while_reading) while_reading();
      return lock;
    };
  }

  host_input::CaptureLease capture(host_input::Duration left) {
    host_input::CaptureLease lease{std::make_shared<host_input::LeaseCell>(fakes.clock, fakes.clock->now() + left),
                                   host_input::make_flag()};
    (**state->capture_leases->lock())[kId] = lease;
    return lease;
  }

  Result<std::string> ask() { return get_host_desktop_state_blocking(*state, kId, sources); }

  host_input::testing::Fakes fakes;
  std::unique_ptr<host_input::HostInputState> state;
  DesktopStateSources sources;
  Result<std::string> lock = std::string("unlocked");
  std::function<void()> while_reading;
};

TEST_F(DesktopState, ALiveCaptureLeaseGetsTheLockState) {
  capture(10s);
  EXPECT_EQ(ask().value(), "unlocked");
  lock = std::string("locked");
  EXPECT_EQ(ask().value(), "locked");
  EXPECT_EQ(host_desktop_state_json("locked"), R"({"state":"locked","sessionId":0})");
}

TEST_F(DesktopState, TheSessionIsCheckedBeforeAndAfterTheLockState) {
  EXPECT_EQ(ask().error(), "input_session_expired");  // no lease at all

  auto lease = capture(10s);
  while_reading = [&] { fakes.clock->advance(11s); };
  EXPECT_EQ(ask().error(), "input_session_expired");  // read fine, lease gone meanwhile

  lease = capture(10s);
  while_reading = [&] { lease.stopped->store(true); };
  EXPECT_EQ(ask().error(), "input_session_expired");

  capture(10s);
  while_reading = {};
  lock = fail("input_desktop_state_unavailable");
  EXPECT_EQ(ask().error(), "input_desktop_state_unavailable");
  lock = fail("linux_x11_unavailable");
  EXPECT_EQ(ask().error(), "input_desktop_state_unavailable");

  state->capture_leases->poison_for_test();
  EXPECT_EQ(ask().error(), "input_worker_unavailable");
}

TEST_F(DesktopState, ALanSessionIsCheckedByItsHostLease) {
  auto deadline = fakes.clock->now() + 5s;
  sources.lan_host_lease = [&](const std::string&) -> Result<std::optional<host_input::Instant>> {
    return std::optional<host_input::Instant>(deadline);
  };
  EXPECT_EQ(ask().value(), "unlocked");  // no capture lease needed
  while_reading = [&] { fakes.clock->advance(5s); };
  EXPECT_EQ(ask().error(), "lan_session_expired");
  while_reading = {};
  deadline = fakes.clock->now() + 5s;
  sources.lan_session_deadline = [](const std::string&) -> Status { return fail("lan_permission_denied"); };
  EXPECT_EQ(ask().error(), "lan_permission_denied");
  sources.lan_host_lease = [](const std::string&) -> Result<std::optional<host_input::Instant>> {
    return fail("lan_native_unavailable");
  };
  EXPECT_EQ(ask().error(), "lan_native_unavailable");
}

}  // namespace
}  // namespace velto::host_desktop
