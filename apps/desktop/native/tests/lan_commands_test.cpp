// The LAN commands' input rules, the share password, and the synchronous command
// bodies on records in a chosen phase.

#include "local_lan/lan_commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "local_lan/lan_threads.h"
#include "local_lan/snapshot.h"
#include "support/host_input_fakes.h"
#include "support/lan_fixtures.h"
#include "support/recording_lan_shell.h"
#include "velto/common/uuid.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using testing::Phase;

TEST(LanAddressRule, Table) {
  for (const char* good : {"169.254.0.5", "172.31.255.255", "10.255.255.255", "192.168.1.10", "172.16.0.1"}) {
    EXPECT_TRUE(check_lan_address(good)) << good;
  }
  for (const char* bad : {"192.168.001.010", " 10.0.0.1", "10.0.0.1 ", "8.8.8.8", "172.32.0.1", "172.15.0.1",
                          "10.0.0", "10.0.0.1.2", "", "127.0.0.1", "fd00::1", "10.0.0.256", "10.0.0.01",
                          "0x0a.0.0.1", "1000.0.0.1"}) {
    EXPECT_EQ(check_lan_address(bad).error(), "lan_address_invalid") << bad;
  }
  auto a = check_lan_address("10.1.2.3");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
}

TEST(LanDeviceName, Table) {
  EXPECT_TRUE(check_device_name(std::string(80, 'a')));
  EXPECT_TRUE(check_device_name("Bürorechner"));
  EXPECT_TRUE(check_device_name("デスク"));
  for (const std::string bad : {std::string(81, 'a'), std::string(), std::string("   "), std::string("a\tb"),
                                std::string("a\xc2\x85"), std::string("\xe3\x80\x80"), std::string("\xff")}) {
    EXPECT_EQ(check_device_name(bad).error(), "lan_device_name_invalid") << bad;
  }
}

TEST(LanPermissionsArgument, ObjectAndArrayForms) {
  auto object = read_permissions(json::parse(R"({"file":false,"image":true,"text":false,"input":true})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (LocalPermissions{true, false, true, false}));
  auto array = read_permissions(json::parse("[true,false,true,false]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (LocalPermissions{true, false, true, false}));
  for (const char* bad : {R"({"input":true,"text":true,"image":true})",
                          R"({"input":true,"text":true,"image":true,"file":true,"audio":true})",
                          R"({"input":1,"text":true,"image":true,"file":true})", "[true,false,true]",
                          "[true,false,true,false,true]", "[true,false,true,0]", "null", "true"}) {
    EXPECT_FALSE(read_permissions(json::parse(bad))) << bad;
  }
}

TEST(LanStopReason, Table) {
  EXPECT_EQ(*check_stop_reason(std::nullopt), "lan_user_closed");
  EXPECT_EQ(*check_stop_reason(""), "lan_user_closed");
  EXPECT_EQ(*check_stop_reason("lan_busy"), "lan_busy");
  EXPECT_EQ(*check_stop_reason("lan_pairing_failed"), "lan_pairing_failed");
  for (const char* bad : {"lan_user_closed", "LAN_BUSY", "lan_busy ", "whatever"}) {
    EXPECT_EQ(check_stop_reason(bad).error(), "lan_message_invalid") << bad;
  }
}

TEST(LanDeviceId, SixtyFourHexDigits) {
  const std::string good = std::string(32, 'A') + std::string(32, '0');
  auto id = check_device_id(good);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa");
  for (const std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                Uuid::random_v4().to_string()}) {
    EXPECT_EQ(check_device_id(bad).error(), "lan_session_invalid") << bad;
  }
}

// A source that hands out the given 64-bit values in order, then zeros.
RandomSource scripted(std::deque<std::uint64_t> values, std::size_t* reads = nullptr) {
  auto state = std::make_shared<std::deque<std::uint64_t>>(std::move(values));
  return [state, reads](std::span<std::uint8_t> out) {
    std::uint64_t x = 0;
    if (!state->empty()) {
      x = state->front();
      state->pop_front();
    }
    if (reads) ++*reads;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  };
}

// The value that lands on alphabet index `i` (its 128-bit product's high half).
std::uint64_t index_value(std::uint64_t i) {
  return static_cast<std::uint64_t>(((static_cast<unsigned __int128>(i) << 64) + 30) / 31);
}

std::string text_of(const SecretBytes& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

TEST(LanSharePassword, DrawsFromTheAlphabetAndRejectsTheTopOfTheRange) {
  // 0xFF..FF has low half 2^64 - 31, above the bound: drawn again. The largest value
  // at the bound's edge still counts.
  std::size_t reads = 0;
  std::deque<std::uint64_t> values = {~0ULL, index_value(30)};
  for (int i = 0; i < 7; ++i) values.push_back(index_value(0));
  const std::string password = text_of(generate_share_password(scripted(values, &reads)));
  EXPECT_EQ(password, "9AAAAAAA");
  EXPECT_EQ(reads, 9u);
}

TEST(LanSharePassword, NeedsALetterAndADigit) {
  std::deque<std::uint64_t> values;
  for (int i = 0; i < 8; ++i) values.push_back(index_value(0));   // all letters: drawn again
  for (int i = 0; i < 8; ++i) values.push_back(index_value(23));  // all digits: drawn again
  values.push_back(index_value(24));
  for (int i = 0; i < 7; ++i) values.push_back(index_value(1));
  EXPECT_EQ(text_of(generate_share_password(scripted(values))), "3BBBBBBB");
}

TEST(LanSharePassword, SystemSourceGivesValidPasswords) {
  for (int round = 0; round < 200; ++round) {
    const std::string p = text_of(generate_share_password(system_random()));
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find_first_not_of(kPasswordAlphabet), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("23456789"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("ABCDEFGHJKMNPQRSTUVWXYZ"), std::string::npos) << p;
  }
}

class LanCommands : public ::testing::Test {
 protected:
  SharedConnection primary = LocalLanState().primary();
  testing::RecordingLanShell shell;
  WriterQueue queue = make_writer_queue();

  // The primary as host of a session in `phase`, with a link whose writer is ours.
  testing::SessionIds open(Phase phase, LocalPermissions permissions = {true, true, true, true}) {
    auto guard = primary->lock();
    LanConnection& p = **guard;
    auto ids = testing::open_session(p, phase, permissions);
    if (!p.link) {
      p.link.emplace();
      p.link->connection_id = ids.connection_id;
      p.link->session_id = ids.session_id;
    }
    p.link->writer = queue.sender;
    return ids;
  }

  std::string envelope(const std::string& session_id, std::uint64_t sequence, std::string padding = "") {
    return R"({"sessionId":")" + session_id + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"payload":{"type":"clipboard","text":"hi"}})" + padding;
  }
};

TEST_F(LanCommands, OtherWindowsAreRefused) {
  EXPECT_EQ(status("other", primary).error(), "lan_main_window_required");
  EXPECT_EQ(ready(shell, "other", primary, "x").error(), "lan_main_window_required");
  EXPECT_EQ(send_wire("other", primary, "x", "{}").error(), "lan_main_window_required");
  EXPECT_EQ(stop_requests(shell, "", primary).error(), "lan_main_window_required");
  EXPECT_TRUE(status("main", primary));
}

TEST_F(LanCommands, ReadyActivatesByTheSessionsConnectionId) {
  const auto ids = open(Phase::approved);
  auto answered = ready(shell, "main", primary, ids.session_id);
  ASSERT_TRUE(answered) << answered.error();
  {
    auto guard = primary->lock();
    EXPECT_EQ((**guard).host_state.session->state, LanSessionState::Active);
  }
  auto sent = queue.receiver.take();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->is<WireReady>());
  EXPECT_EQ(sent->as<WireReady>()->session_id, ids.session_id);
  EXPECT_EQ(shell.named("lan-state").size(), 1u);
  // Once active it is not approved any more.
  EXPECT_EQ(ready(shell, "main", primary, ids.session_id).error(), "lan_permission_denied");
  EXPECT_EQ(ready(shell, "main", primary, ids.connection_id).error(), "lan_permission_denied");
}

TEST_F(LanCommands, SetPermissionsQueuesTheChange) {
  const auto ids = open(Phase::active);
  auto answered = set_permissions(shell, "main", primary, ids.session_id, {false, true, false, false});
  ASSERT_TRUE(answered) << answered.error();
  auto sent = queue.receiver.take();
  ASSERT_TRUE(sent && sent->is<WirePermissions>());
  EXPECT_EQ(sent->as<WirePermissions>()->permissions, (LocalPermissions{false, true, false, false}));
}

TEST_F(LanCommands, WithdrawnInputStopsTheSessionsHostInput) {
  host_input::testing::Fakes fakes;
  fakes.starts->add({.name = "A"});
  auto input = std::make_shared<host_input::HostInputState>(fakes.options());
  testing::RecordingLanShell with_input(SessionStates{.host_input = input});
  const auto ids = open(Phase::active);
  const auto now = fakes.clock->now();
  ASSERT_TRUE(host_input::start_or_renew_input_session(*input, ids.session_id, "host", true, true,
                                                       now + std::chrono::seconds(30), now));
  const auto running = [&] { return (*input->sessions.lock())->contains(ids.session_id); };
  // Text has no release step.
  ASSERT_TRUE(set_permissions(with_input, "main", primary, ids.session_id, {true, false, true, true}));
  EXPECT_TRUE(running());
  ASSERT_TRUE(set_permissions(with_input, "main", primary, ids.session_id, {false, false, true, true}));
  EXPECT_FALSE(running());
  // Off already: released again, which finds nothing and fails nothing.
  EXPECT_TRUE(set_permissions(with_input, "main", primary, ids.session_id, {false, false, true, true}));
  host_input::shutdown_host_input(*input);
}

TEST_F(LanCommands, SetPermissionsOnTheControllerIsDenied) {
  testing::SessionIds ids;
  {
    auto guard = primary->lock();
    ids = testing::open_session(**guard, Phase::active, {true, true, true, true}, LanRole::Controller);
    (**guard).link->writer = queue.sender;
  }
  EXPECT_EQ(set_permissions(shell, "main", primary, ids.session_id, {}).error(), "lan_permission_denied");
}

TEST_F(LanCommands, ApproveChecksTheRequestCodeByteForByte) {
  const auto ids = open(Phase::pending);
  {
    auto guard = primary->lock();
    LanConnection& p = **guard;
    p.request_mode = true;
    p.request_code = "AB3D";
    p.share_settings = LanShareSettings{p.host_state.share->id, "10.0.0.1", {}, 0, {}, 43897};
  }
  EXPECT_EQ(approve(shell, "main", primary, ids.connection_id, true, {}, "ab3d").error(), "lan_permission_denied");
  EXPECT_EQ(approve(shell, "main", primary, ids.connection_id, true, {}, std::nullopt).error(),
            "lan_permission_denied");
  auto answered = approve(shell, "main", primary, ids.connection_id, true, {true, false, false, false}, "AB3D");
  ASSERT_TRUE(answered) << answered.error();
  auto sent = queue.receiver.take();
  ASSERT_TRUE(sent && sent->is<WireApproved>());
}

TEST_F(LanCommands, RefusalEndsTheConnection) {
  const auto ids = open(Phase::pending);
  auto answered = approve(shell, "main", primary, ids.connection_id, false, {}, std::nullopt);
  ASSERT_TRUE(answered);
  auto guard = primary->lock();
  EXPECT_FALSE((**guard).link);
  EXPECT_EQ((**guard).end_reason, "lan_connection_rejected");
  EXPECT_EQ(shell.named("lan-channel").size(), 1u);
}

TEST_F(LanCommands, SendSizeRuleQueueLimitAndDepth) {
  const auto ids = open(Phase::active);
  // Padding after the value keeps the envelope valid at the exact size.
  std::string exact = envelope(ids.session_id, 1);
  exact += std::string(kMaxWireText - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 2097152u);
  EXPECT_TRUE(send_wire("main", primary, ids.connection_id, exact));
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, exact + " ").error(), "lan_message_invalid");
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, "{\"a\":").error(), "lan_message_invalid");
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, R"({"a":1,"a":2})").error(), "lan_message_invalid");
  // An envelope 127 deep would become 128 inside its message.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, deep).error(), "lan_message_invalid");
  EXPECT_EQ(send_wire("main", primary, "someone else", envelope(ids.session_id, 2)).error(), "lan_session_expired");

  for (std::uint64_t sequence = 2; sequence <= 16; ++sequence) {
    ASSERT_TRUE(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, sequence))) << sequence;
  }
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 17)).error(), "lan_queue_full");
  {
    auto guard = primary->lock();
    // Only the queued envelopes stay counted.
    EXPECT_EQ((**guard).link->writer_bytes->load(), exact.size() + 8 * envelope(ids.session_id, 2).size() +
                                                        7 * envelope(ids.session_id, 10).size());
  }
  // The refused message kept its sequence number: once a slot is free it goes.
  ASSERT_TRUE(queue.receiver.take());
  EXPECT_TRUE(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 17)));
}

// The queue slot is checked first: with the queue full every envelope, a forbidden
// or a malformed one too, answers "lan_queue_full" and uses up no sequence number.
TEST_F(LanCommands, AFullQueueAnswersBeforeTheEnvelopeIsLookedAt) {
  const auto ids = open(Phase::active);
  for (std::uint64_t sequence = 1; sequence <= 16; ++sequence) {
    ASSERT_TRUE(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, sequence))) << sequence;
  }
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 0)).error(), "lan_queue_full");
  {
    auto guard = primary->lock();
    (**guard).host_state.session->permissions.text = false;
  }
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 17)).error(), "lan_queue_full");
  {
    auto guard = primary->lock();
    (**guard).host_state.session->permissions.text = true;
  }
  ASSERT_TRUE(queue.receiver.take());
  EXPECT_TRUE(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 17)));
}

TEST_F(LanCommands, SendOfAForbiddenPayloadIsDroppedSilently) {
  const auto ids = open(Phase::active, {true, false, true, true});
  EXPECT_TRUE(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 1)));
  auto guard = primary->lock();
  EXPECT_EQ((**guard).link->writer_bytes->load(), 0u);
}

TEST_F(LanCommands, SendOnAClosedQueue) {
  const auto ids = open(Phase::active);
  { WriterReceiver gone = std::move(queue.receiver); }
  EXPECT_EQ(send_wire("main", primary, ids.connection_id, envelope(ids.session_id, 1)).error(),
            "lan_connection_closed");
}

TEST_F(LanCommands, StopRequestsDropsWaitingRequestPeersAndKeepsActiveOnes) {
  {
    auto guard = primary->lock();
    LanConnection& p = **guard;
    p.request_listener = LanRequestListener{"10.0.0.1", "s", "n", "l", "id", StopSender(), kRequestPort};
    auto waiting = testing::add_peer(p, primary, "waiting", Phase::pending);
    auto active = testing::add_peer(p, primary, "active", Phase::active);
    (**waiting->lock()).request_peer = true;
    (**active->lock()).request_peer = true;
  }
  auto answered = stop_requests(shell, "main", primary);
  ASSERT_TRUE(answered);
  auto guard = primary->lock();
  EXPECT_FALSE((**guard).request_listener);
  EXPECT_EQ((**guard).peers.size(), 1u);
  EXPECT_TRUE((**guard).peers.contains("active"));
  EXPECT_EQ(shell.named("lan-state").size(), 1u);
}

TEST_F(LanCommands, ShareForRequestNeedsIdAddressAndTime) {
  auto guard = primary->lock();
  LanConnection& p = **guard;
  const Instant now = lan_session::Clock::now();
  const std::string id = *p.host_state.new_share(now);
  p.share_settings = LanShareSettings{id, "10.0.0.1", {}, 0, {}, 43897};
  EXPECT_TRUE(share_for_request(p, id, "10.0.0.1", now));
  EXPECT_FALSE(share_for_request(p, id, "10.0.0.2", now));
  EXPECT_FALSE(share_for_request(p, testing::upper(id), "10.0.0.1", now));
  EXPECT_EQ(share_for_request(p, id, "10.0.0.1", now + std::chrono::seconds(901)).error(), "lan_share_expired");
}

}  // namespace
}  // namespace velto::local_lan

namespace velto::local_lan {
namespace {

class LanStop : public ::testing::Test {
 protected:
  Runtime runtime;
  SharedConnection primary = LocalLanState().primary();
  std::shared_ptr<testing::RecordingLanShell> shell = std::make_shared<testing::RecordingLanShell>();

  Status run_stop(StopRequest request) {
    LanContext context;
    context.runtime = &runtime;
    context.shell = shell;
    context.primary = primary;
    return runtime.block_on(stop(context, "main", std::move(request)));
  }
  testing::SessionIds active() {
    auto guard = primary->lock();
    return testing::open_session(**guard, Phase::active);
  }
};

TEST_F(LanStop, ReasonIsRecordedOrRefusedBeforeAnythingStops) {
  const auto ids = active();
  EXPECT_EQ(run_stop({ids.connection_id, std::nullopt, std::nullopt, "not_a_code"}).error(), "lan_message_invalid");
  EXPECT_EQ(run_stop({ids.connection_id, std::nullopt, std::nullopt, "lan_user_closed"}).error(),
            "lan_message_invalid");
  EXPECT_TRUE((**primary->lock()).link);
  EXPECT_EQ(run_stop({"another", std::nullopt, std::nullopt, std::nullopt}).error(), "lan_session_expired");
  ASSERT_TRUE(run_stop({ids.connection_id, std::nullopt, std::nullopt, "lan_busy"}));
  auto guard = primary->lock();
  EXPECT_FALSE((**guard).link);
  EXPECT_EQ((**guard).end_reason, "lan_busy");
  EXPECT_EQ(shell->named("lan-channel").size(), 1u);
}

TEST_F(LanStop, EmptyShareAloneOrNothingIsExpired) {
  EXPECT_EQ(run_stop({std::nullopt, std::string(), std::nullopt, std::nullopt}).error(), "lan_session_expired");
  EXPECT_EQ(run_stop({}).error(), "lan_session_expired");
  EXPECT_EQ(run_stop({std::nullopt, "old-share", std::nullopt, std::nullopt}).error(), "lan_session_expired");
}

TEST_F(LanStop, AnOperationStillSettingUpIsCancelled) {
  auto made = LocalLanState::begin_connect(primary, "cccccccc-cccc-cccc-cccc-cccccccccccc", "Desk");
  ASSERT_TRUE(made);
  const std::string operation = *(**(*made)->lock()).operation_id;
  ASSERT_TRUE(run_stop({std::nullopt, std::nullopt, operation, std::nullopt}));
  {
    auto guard = (*made)->lock();
    EXPECT_EQ((**guard).generation, 1u);
    EXPECT_FALSE((**guard).busy);
    EXPECT_FALSE((**guard).operation_id);
  }
  EXPECT_EQ(run_stop({std::nullopt, std::nullopt, operation, std::nullopt}).error(), "lan_session_expired");
}

}  // namespace
}  // namespace velto::local_lan
