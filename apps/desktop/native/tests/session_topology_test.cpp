#include "session_topology.h"

#include <gtest/gtest.h>

namespace velto::session_topology {
namespace {

using namespace std::chrono_literals;

TEST(CanonicalDeviceId, AcceptsEveryUuidFormAndTheLongHexForm) {
  const std::string canonical = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
  struct Case {
    std::string input;
    std::string expected;  // empty: "permission_denied"
  };
  const Case cases[] = {
      {"6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c", canonical},
      {"6F1C2A9E-3B7D-4C11-9A8E-0D5E4F3A2B1C", canonical},
      {"6f1c2a9e3b7d4c119a8e0d5e4f3a2b1c", canonical},
      {"{6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c}", canonical},
      {"urn:uuid:6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c", canonical},
      {"6f1c2a9e3b7d4c119a8e0d5e4f3a2b1c" "00112233445566778899aabbccddeeff", canonical},
      {"6F1C2A9E3B7D4C119A8E0D5E4F3A2B1C" "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", canonical},
      {"6f1c2a9e3b7d4c119a8e0d5e4f3a2b1c" "00112233445566778899aabbccddeefg", ""},
      {"6f1c2a9e3b7d4c119a8e0d5e4f3a2b1c" "00112233445566778899aabbccddeef", ""},
      {"6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1", ""},
      {"6f1c2a9e_3b7d_4c11_9a8e_0d5e4f3a2b1c", ""},
      {"", ""},
      {"device-a", ""},
  };
  for (const auto& c : cases) {
    auto r = canonical_device_id(c.input);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "permission_denied");
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, c.expected);
    }
  }
}

struct FakeClock {
  Clock::time_point t = Clock::time_point(1000s);
};

class Topology : public ::testing::Test {
 protected:
  FakeClock clock;
  SessionTopology topo{[this] { return clock.t; }};
  static constexpr const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
  static constexpr const char* B = "bbbbbbbb-0000-4000-8000-000000000002";
  static constexpr const char* C = "cccccccc-0000-4000-8000-000000000003";
  static constexpr const char* S1 = "11111111-0000-4000-8000-000000000001";
  static constexpr const char* S2 = "22222222-0000-4000-8000-000000000002";
  static constexpr const char* S3 = "33333333-0000-4000-8000-000000000003";

  std::string apply(const char* s, const char* host, const char* controller, std::uint64_t lease) {
    auto r = apply_session_topology(topo, s, host, controller, lease);
    return r ? "ok" : r.error();
  }
};

TEST_F(Topology, RefusesLoopsOfControlUntilTheOtherLinkExpires) {
  EXPECT_EQ(apply(S1, B, A, 5000), "ok");       // A controls B
  EXPECT_EQ(apply(S2, A, B, 5000), "connection_cycle");
  clock.t += 5001ms;
  EXPECT_EQ(apply(S2, A, B, 5000), "ok");       // S1 expired and was purged
}

TEST_F(Topology, ThreeDeviceChain) {
  EXPECT_EQ(apply(S1, B, A, 5000), "ok");  // A controls B
  EXPECT_EQ(apply(S2, C, B, 5000), "ok");  // B controls C
  EXPECT_EQ(apply(S3, A, C, 5000), "connection_cycle");
  EXPECT_EQ(apply(S3, C, A, 5000), "ok");  // A also controls C: no loop
}

TEST_F(Topology, SelfConnectionAcrossTextForms) {
  EXPECT_EQ(apply(S1, "{AAAAAAAA-0000-4000-8000-000000000001}", A, 5000), "self_connection");
}

TEST_F(Topology, LeaseBoundsAndRemoval) {
  EXPECT_EQ(apply(S1, B, A, 35000), "ok");
  EXPECT_EQ(apply(S2, B, A, 35001), "permission_denied");
  EXPECT_EQ(apply("not a uuid", B, A, 0), "ok");  // removal checks nothing
  EXPECT_EQ(apply(S1, B, A, 0), "ok");
  EXPECT_EQ(apply(S2, A, B, 5000), "ok");  // S1 is gone
  EXPECT_EQ(apply("not a uuid", A, B, 5000), "permission_denied");
}

TEST_F(Topology, RenewalKeepsDevicesAndMovesTheDeadline) {
  EXPECT_EQ(apply(S1, B, A, 1000), "ok");
  EXPECT_EQ(apply(S2, B, A, 1000), "ok");  // two sessions between the same devices
  EXPECT_EQ(apply(S1, B, C, 1000), "permission_denied");
  clock.t += 900ms;
  EXPECT_EQ(apply(S1, B, A, 1000), "ok");
  clock.t += 500ms;  // S2 expired, S1 renewed
  EXPECT_EQ(apply(S3, A, C, 5000), "ok");
  EXPECT_EQ(apply(S2, A, B, 5000), "connection_cycle");  // S1 still live
  auto links = topo.links_for_test().lock();
  ASSERT_TRUE(links);
  EXPECT_EQ((*links)->count(S1), 1u);
  EXPECT_EQ((*links)->at(S1).controller_device_id, A);
}

TEST_F(Topology, KeysAreTheSessionTextAsGiven) {
  const char* plain = "11111111000040008000000000000001";
  EXPECT_EQ(apply(plain, B, A, 5000), "ok");
  EXPECT_EQ(apply(S1, B, A, 0), "ok");  // another text: not the same key
  EXPECT_EQ(apply(S2, A, B, 5000), "connection_cycle");
  EXPECT_EQ(apply(plain, B, A, 0), "ok");
  EXPECT_EQ(apply(S2, A, B, 5000), "ok");
  const std::string long_hex = std::string("dddddddd00004000800000000000000d") + std::string(32, 'e');
  EXPECT_EQ(apply(S3, long_hex.c_str(), C, 5000), "ok");
  auto links = topo.links_for_test().lock();
  EXPECT_EQ((*links)->at(S3).host_device_id, "dddddddd-0000-4000-8000-00000000000d");
}

TEST_F(Topology, PoisonedMapAnswersUnavailable) {
  topo.links_for_test().poison_for_test();
  EXPECT_EQ(apply(S1, B, A, 5000), "input_worker_unavailable");
  EXPECT_EQ(apply(S1, B, A, 0), "ok");  // removal is silent
}

}  // namespace
}  // namespace velto::session_topology
