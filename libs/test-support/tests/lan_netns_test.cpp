#include "velto/test-support/lan_netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace velto::testing {
namespace {

using Side = LanNetns::Side;

bool netns_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(LanNetns, APairIsJoinedOnlyByItsVethAndGoneWhenDropped) {
  auto made = LanNetns::create();
  ASSERT_TRUE(made) << made.error();
  auto& ns = **made;
  const std::string host = ns.name(Side::Host);
  const std::string controller = ns.name(Side::Controller);
  EXPECT_NE(host.find(std::to_string(::getpid())), std::string::npos);
  ASSERT_TRUE(netns_exists(host) && netns_exists(controller));
  // Each end lives in its own namespace only.
  EXPECT_EQ(ns.run_program(Side::Host, {"ip", "link", "show", "dev", ns.link(Side::Host)}), 0);
  EXPECT_NE(ns.run_program(Side::Host, {"ip", "link", "show", "dev", ns.link(Side::Controller)}), 0);
  EXPECT_EQ(ns.run_program(Side::Controller, {"ip", "link", "show", "dev", ns.link(Side::Controller)}), 0);
  // The pair's own subnet is routed; nothing else is (route look-ups only, no traffic).
  EXPECT_EQ(ns.run_program(Side::Controller, {"ip", "route", "get", ns.address(Side::Host)}), 0);
  EXPECT_NE(ns.run_program(Side::Controller, {"ip", "route", "get", "10.250.0.1"}), 0);
  EXPECT_NE(ns.run_program(Side::Host, {"ip", "route", "get", "192.168.1.1"}), 0);
  made->reset();
  EXPECT_FALSE(netns_exists(host));
  EXPECT_FALSE(netns_exists(controller));
}

TEST(LanNetns, SocketsMadeOnAJoinedThreadStayInThatNamespace) {
  auto made = LanNetns::create();
  ASSERT_TRUE(made) << made.error();
  auto& ns = **made;
  unsigned short port = 0;
  const int listener = listen_in(ns, Side::Host, ns.address(Side::Host), port);
  ASSERT_GE(listener, 0);
  // The controller's address is not the host's: binding it there fails.
  unsigned short other = 0;
  EXPECT_LT(listen_in(ns, Side::Host, ns.address(Side::Controller), other), 0);
  const int client = connect_in(ns, Side::Controller, ns.address(Side::Host), port);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(listener);
}

TEST(LanNetns, LeftoversOfDeadProgramsAreSwept) {
  // A pid that has surely ended: a child that already exited and was reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string stale = "velto-lan-" + std::to_string(child) + "-0-h";
  ASSERT_EQ(run_program({"ip", "netns", "add", stale}), 0);
  auto made = LanNetns::create();
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(netns_exists(stale));
  if (netns_exists(stale)) run_program({"ip", "netns", "delete", stale});
}

}  // namespace
}  // namespace velto::testing
