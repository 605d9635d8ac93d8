/*
 * Two peer endpoints, a controller and a host, run in one process with separate store folders and
 * clocks, and the tests carry the messages between them by hand. A handshake runs in strict order:
 * both sides begin, the host answers message 1 at step 1, and the controller answers message 2 at
 * step 2. The sealed confirmations are then opened on the opposite side, which makes a handle
 * ready and pins the peer's key. Some cases break one rule of that path and expect an exact error
 * string, then often retry to show what state the failure left behind.
 */
#include "peer_security/peer_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/peer_sides.h"
#include "velto/common/encoding.h"

namespace velto::peer_security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using namespace testing_support;

// Fresh sides and a fresh folder are made for every test, so pins and handles never leak from one
// test to the next. The fixture's members are destroyed after TearDown, so both sides are still
// alive when their folders are removed.
class PeerSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velto-peer-XXXXXX";
    root_ = mkdtemp(pattern);
    controller_ = std::make_unique<Side>(root_ / "controller");
    host_ = std::make_unique<Side>(root_ / "host");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Both confirmations carried over; both sides ready and pinned.
  Pair ready_pair() { return testing_support::ready_pair(*controller_, *host_); }

  fs::path root_;
  std::unique_ptr<Side> controller_, host_;
};

TEST_F(PeerSecurityTest, TrustOnFirstUseReachesReadyPinsBothSidesAndCarriesMessages) {
  Pair p = ready_pair();
  auto host_list = host_->trust_list();
  auto controller_list = controller_->trust_list();
  ASSERT_TRUE(host_list && controller_list);
  ASSERT_EQ((*host_list)["peers"].size(), 1u);
  EXPECT_EQ((*host_list)["peers"][0]["id"], kControllerId);
  EXPECT_EQ((*host_list)["peers"][0]["name"], "Controller desk");
  // The pinned key is compared with the key the other side reports as its own, here and in the
  // opposite direction below, so a side that pinned its own key would fail.
  EXPECT_EQ((*host_list)["peers"][0]["publicKey"], (*controller_list)["publicKey"]);
  EXPECT_EQ((*host_list)["peers"][0]["trustedAt"], 1700000000);
  EXPECT_EQ((*controller_list)["peers"][0]["publicKey"], (*host_list)["publicKey"]);

  // A message of two chunks, in order; the middle chunk answers no data.
  std::string text(49153, 'x');
  // The replacement is four bytes long, since the accented letter takes two in UTF-8, so the
  // length stays 49153, one byte over 48 KiB, and the message needs a second record.
  text.replace(0, 4, "h\xc3\xa9y");
  auto sealed = controller_->run(peer_seal, json{{"handle", p.controller_handle}, {"purposeName", "files"}, {"data", text}});
  // The streamed error() is evaluated only when the assertion fails, so it is not read from a
  // successful result. The same pattern is used throughout.
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->size(), 2u);
  // Data starts at counter 1 because the confirmation took counter 0. Counters travel as strings,
  // and "counter" must be the first key of the record.
  EXPECT_EQ((*sealed)[0]["counter"], "1");
  EXPECT_EQ((*sealed)[0].begin().key(), "counter");
  auto first = host_->open(p.host_handle, (*sealed)[0], "files");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)["data"].is_null());
  auto second = host_->open(p.host_handle, (*sealed)[1], "files");
  ASSERT_TRUE(second) << second.error();
  // The whole text comes back with the last record, not just its final byte, so the host has to
  // keep the first chunk between the two calls.
  EXPECT_EQ((*second)["data"], text);
  auto replay = host_->open(p.host_handle, (*sealed)[1], "files");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "peer_record_replayed");
  // Only failure is asserted here, because this record is both already used and opened under
  // another purpose, and either reason is enough to refuse it.
  auto wrong_kind = host_->open(p.host_handle, (*sealed)[0], "relay");
  ASSERT_FALSE(wrong_kind);

  // A repeated step answers from its cache and changes nothing.
  auto repeated = controller_->exchange(p.controller_handle, 2, p.message2);
  ASSERT_TRUE(repeated) << repeated.error();
  // The cached answer is message 3 again, but the confirmation is null this time: it is handed out
  // once and not repeated.
  EXPECT_EQ((*repeated)["response"]["data"], p.message3);
  EXPECT_TRUE((*repeated)["confirmation"].is_null());
  EXPECT_EQ((*repeated)["ready"], true);
  // The cache answers only for the step that was already done. The same data under step 3 is an
  // error, not a repeat.
  auto out_of_turn = controller_->exchange(p.controller_handle, 3, p.message2);
  ASSERT_FALSE(out_of_turn);
  EXPECT_EQ(out_of_turn.error(), "peer_record_invalid");

  // Ready handles outlive the 120 s of a handshake.
  host_->now += 1h;
  auto pending = host_->run(peer_pending, json::object());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["ready"], true);
  // A ready handle has no code left to approve, while the comparison code stays available for
  // people to check.
  EXPECT_EQ((*pending)[0]["code"], nullptr);
  EXPECT_EQ((*pending)[0]["comparisonCode"].get<std::string>().size(), 16u);
}

TEST_F(PeerSecurityTest, APinnedPeerConfirmsWithTheAnswerAndAChangedKeyIsRefused) {
  // This first round pins both keys. The handshake that follows uses new handles but meets those
  // pins, so both confirmations come at once.
  ready_pair();
  Pair again = handshake(*controller_, *host_);
  EXPECT_FALSE(again.controller_confirmation.is_null());
  EXPECT_FALSE(again.host_confirmation.is_null());

  // The host loses its store: it comes back with a new key, which the controller refuses.
  host_->security->shutdown();
  // The same host object is used again after its shutdown. With the folder gone, the next begin
  // has to create a new identity.
  fs::remove_all(host_->root / "peer-security");
  auto c = controller_->begin("controller");
  auto h = host_->begin("host");
  ASSERT_TRUE(c && h);
  auto m2 = host_->exchange((*h)["handle"], 1, (*c)["response"]["data"]);
  ASSERT_TRUE(m2);
  // Message 2 is where the controller can compare the host's key with its pin, so the refusal
  // comes at this step and not at begin.
  auto m3 = controller_->exchange((*c)["handle"], 2, (*m2)["response"]["data"]);
  ASSERT_FALSE(m3);
  EXPECT_EQ(m3.error(), "peer_key_changed");
  auto pending = controller_->run(peer_pending, json::object());
  ASSERT_TRUE(pending);
  // The controller still has its two earlier handles, so the entry is found by handle. The flag
  // makes the test fail if no entry matches, since the loop would then check nothing.
  bool listed = false;
  for (const auto& item : *pending) {
    if (item["handle"] != (*c)["handle"]) continue;
    listed = true;
    // A failed handshake stays listed with its reason, but both codes are withheld, so there is
    // nothing left to compare or approve.
    EXPECT_EQ(item["error"], "peer_key_changed");
    EXPECT_EQ(item["code"], nullptr);
    EXPECT_EQ(item["comparisonCode"], nullptr);
  }
  EXPECT_TRUE(listed);
  // Being listed does not make the handle usable: a further exchange is answered as if the session
  // did not exist.
  auto retry = controller_->exchange((*c)["handle"], 2, "AAAA");
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "peer_session_unavailable");
}

TEST_F(PeerSecurityTest, AFirstUseCodeApprovesWhenThePolicyAsksForIt) {
  // The policy is set on the host alone, so the controller confirms at once while the host's own
  // confirmation is held back until the code is approved.
  ASSERT_TRUE(host_->run(peer_set_verification_policy, json{{"required", true}}));
  Pair p = handshake(*controller_, *host_);
  EXPECT_FALSE(p.controller_confirmation.is_null());
  EXPECT_TRUE(p.host_confirmation.is_null());
  EXPECT_EQ(host_->brought_forward, 1);

  auto pending = host_->run(peer_pending, json::object());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const std::string code = (*pending)[0]["code"];
  // Until approval both fields carry the same code. Once the handle is ready, only the comparison
  // code remains.
  EXPECT_EQ((*pending)[0]["comparisonCode"], code);
  EXPECT_EQ((*pending)[0]["ready"], false);

  auto data_early = host_->run(peer_seal, json{{"handle", p.host_handle}, {"purposeName", "relay"}, {"data", "x"}});
  ASSERT_FALSE(data_early);
  EXPECT_EQ(data_early.error(), "peer_verification_required");

  std::string lower = code;
  // The cast to unsigned char is needed because tolower is undefined for negative char values. The
  // lowered code must be refused, as the comparison is case-sensitive, and the wrong try must
  // leave the handle open for the approval below.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto wrong = host_->run(peer_approve, json{{"handle", p.host_handle}, {"code", lower}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "peer_authentication_failed");

  // The controller's confirmation may be opened before the code is approved. That leaves approval
  // as the last step, the one that completes the host's side.
  ASSERT_TRUE(host_->open(p.host_handle, p.controller_confirmation));
  auto approved = host_->run(peer_approve, json{{"handle", p.host_handle}, {"code", code}});
  ASSERT_TRUE(approved) << approved.error();
  // Approval returns the confirmation that was held back. It is the host's first record, hence
  // counter 0, and the controller has to open it to become ready.
  EXPECT_EQ((*approved)["counter"], "0");
  // Even the right code works once only, so a second confirmation cannot be drawn from the same
  // handle.
  auto twice = host_->run(peer_approve, json{{"handle", p.host_handle}, {"code", code}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "peer_record_invalid");
  auto at_controller = controller_->open(p.controller_handle, *approved);
  ASSERT_TRUE(at_controller) << at_controller.error();
  EXPECT_EQ((*at_controller)["ready"], true);
  auto list = host_->trust_list();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["peers"].size(), 1u);
  EXPECT_EQ((*list)["requireFirstUseCode"], true);
}

TEST_F(PeerSecurityTest, ForgetTakesAnyUuidFormAndClosesThatDevicesHandles) {
  Pair p = ready_pair();
  // This handle belongs to another controller device and must survive the forget, which shows that
  // handles are closed by device and not all together.
  auto other = host_->begin("host", {{"controllerDeviceId", "bbbbbbbb-0000-4000-8000-000000000002"}});
  ASSERT_TRUE(other);
  // Braces and capitals give the same UUID in another spelling, so the id has to be normalised
  // before it is matched with the stored peer.
  std::string braced = "{" + kControllerId + "}";
  for (auto& ch : braced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(host_->run(peer_forget, json{{"id", braced}}));
  auto list = host_->trust_list();
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["peers"].empty());
  auto gone = host_->run(peer_seal, json{{"handle", p.host_handle}, {"purposeName", "relay"}, {"data", "x"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "peer_session_unavailable");
  auto kept = host_->exchange((*other)["handle"], 1, "AAAA");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error(), "peer_session_unavailable");  // still there, the message is just wrong
}

TEST_F(PeerSecurityTest, HandshakesThatAreNotReadyArePurgedAfter120Seconds) {
  auto c = controller_->begin("controller");
  ASSERT_TRUE(c);
  // The limit counts from begin: listing at 119 s does not renew it, and at exactly 120 s the
  // handle is already gone.
  controller_->now += 119s;
  auto pending = controller_->run(peer_pending, json::object());
  ASSERT_TRUE(pending);
  controller_->now += 1s;
  auto late = controller_->exchange((*c)["handle"], 2, "AAAA");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "peer_session_unavailable");
}

TEST_F(PeerSecurityTest, TheSeventeenthConcurrentHandshakeIsRefused) {
  std::vector<std::string> handles;
  for (int i = 0; i < 16; ++i) {
    auto r = host_->begin("host");
    ASSERT_TRUE(r) << i << r.error();
    handles.push_back((*r)["handle"]);
  }
  auto refused = host_->begin("host");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "peer_limit_exceeded");
  ASSERT_TRUE(host_->run(peer_close, json{{"handle", handles[0]}}));
  EXPECT_TRUE(host_->begin("host"));
  // Closing one handle freed exactly one place, which the begin above has just taken, so the count
  // is back at 16. Moving the clock by 120 s then expires the old handshakes and makes room again.
  EXPECT_FALSE(host_->begin("host"));
  host_->now += 120s;
  EXPECT_TRUE(host_->begin("host"));
}

TEST_F(PeerSecurityTest, AFailedPinLeavesTheConfirmationToBeOpenedAgain) {
  // No code is required here, so opening the controller's confirmation is the step that writes the
  // pin, and a store failure shows up in that call.
  Pair p = handshake(*controller_, *host_);
  ASSERT_FALSE(p.controller_confirmation.is_null());
  const fs::path store = host_->root / "peer-security";
  ::chmod(store.c_str(), 0750);  // the record writer refuses such a folder
  auto refused = host_->open(p.host_handle, p.controller_confirmation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "private_record_unavailable");
  // The handle must not become ready when the pin could not be written, or data would flow to a
  // peer that is not recorded.
  auto sealing = host_->run(peer_seal, json{{"handle", p.host_handle}, {"purposeName", "relay"}, {"data", "x"}});
  ASSERT_FALSE(sealing);
  EXPECT_EQ(sealing.error(), "peer_verification_required");

  ::chmod(store.c_str(), 0700);
  // The very same record is accepted now, so the failed open must not have used up its counter.
  // After a successful open it would count as a replay.
  auto opened = host_->open(p.host_handle, p.controller_confirmation);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["ready"], true);
  auto list = host_->trust_list();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["peers"].size(), 1u);
}

TEST_F(PeerSecurityTest, AFailedPinAtApprovalKeepsTheConfirmationForTheNextApproval) {
  ASSERT_TRUE(host_->run(peer_set_verification_policy, json{{"required", true}}));
  Pair p = handshake(*controller_, *host_);
  // With the controller's confirmation already opened, the approval below is the step that writes
  // the pin and meets the store failure.
  ASSERT_TRUE(host_->open(p.host_handle, p.controller_confirmation));
  auto pending = host_->run(peer_pending, json::object());
  ASSERT_TRUE(pending && pending->size() == 1u);
  const std::string code = (*pending)[0]["code"];

  const fs::path store = host_->root / "peer-security";
  ::chmod(store.c_str(), 0750);
  auto refused = host_->run(peer_approve, json{{"handle", p.host_handle}, {"code", code}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "private_record_unavailable");
  ::chmod(store.c_str(), 0700);
  auto approved = host_->run(peer_approve, json{{"handle", p.host_handle}, {"code", code}});
  ASSERT_TRUE(approved) << approved.error();
  // The failed approval used up neither the code nor the confirmation: the same code works again
  // and the record still has counter 0.
  EXPECT_EQ((*approved)["counter"], "0");
  auto at_controller = controller_->open(p.controller_handle, *approved);
  ASSERT_TRUE(at_controller) << at_controller.error();
  EXPECT_EQ((*at_controller)["ready"], true);
}

TEST_F(PeerSecurityTest, ArgumentsWindowAndLimitsAreCheckedInOrder) {
  Pair p = ready_pair();
  // One byte more than 2 MiB, which is 2097152.
  const std::string big(2097153, 'a');
  // Several rows break two rules at once, and the expected error tells which check runs first.
  struct Case {
    const char* what;
    Command command;
    json args;
    std::string window;
    std::string expected;  // empty: an argument error
  };
  // Missing data from another window gives an argument error, so arguments are parsed before the
  // window is checked. Size and record format come before the handle lookup, as the rows with
  // handle "nobody" show. The 21-digit counter is 10^20, above the 64-bit maximum of
  // 18446744073709551615.
  const Case cases[] = {
      {"seal from another window", peer_seal, {{"handle", p.host_handle}, {"purposeName", "relay"}, {"data", "x"}}, "remote-1", "peer_main_window_required"},
      {"seal missing data", peer_seal, {{"handle", p.host_handle}, {"purposeName", "relay"}}, "remote-1", ""},
      {"capital purpose", peer_seal, {{"handle", p.host_handle}, {"purposeName", "Relay"}, {"data", "x"}}, "main", "peer_record_invalid"},
      {"oversize before lookup", peer_seal, {{"handle", "nobody"}, {"purposeName", "relay"}, {"data", big}}, "main", "peer_limit_exceeded"},
      {"unknown handle", peer_seal, {{"handle", "nobody"}, {"purposeName", "relay"}, {"data", "x"}}, "main", "peer_session_unavailable"},
      {"empty message", peer_seal, {{"handle", p.host_handle}, {"purposeName", "relay"}, {"data", ""}}, "main", "peer_limit_exceeded"},
      {"21-digit counter", peer_open, {{"handle", "nobody"}, {"purposeName", "relay"}, {"record", {{"counter", "100000000000000000000"}, {"data", "AAAA"}}}}, "main", "peer_record_invalid"},
      {"unpadded data", peer_open, {{"handle", "nobody"}, {"purposeName", "relay"}, {"record", {{"counter", "1"}, {"data", "AAA"}}}}, "main", "peer_record_invalid"},
      {"record with extra field", peer_open, {{"handle", p.host_handle}, {"purposeName", "relay"}, {"record", {{"counter", "1"}, {"data", "AAAA"}, {"x", 1}}}}, "main", ""},
      {"record counter a number", peer_open, {{"handle", p.host_handle}, {"purposeName", "relay"}, {"record", {{"counter", 1}, {"data", "AAAA"}}}}, "main", ""},
      {"close unknown", peer_close, {{"handle", "nobody"}}, "main", ""},
      {"forget not a uuid", peer_forget, {{"id", "desk"}}, "main", "peer_context_invalid"},
      {"policy from another window", peer_set_verification_policy, {{"required", true}}, "startup", "peer_main_window_required"},
      {"policy not a bool", peer_set_verification_policy, {{"required", 1}}, "startup", ""},
  };
  for (const auto& c : cases) {
    auto r = host_->run(c.command, c.args, c.window);
    // Closing a handle that does not exist succeeds with null, so this row's empty expectation is
    // not read as an argument error.
    if (std::string(c.what) == "close unknown") {
      ASSERT_TRUE(r) << c.what;
      EXPECT_TRUE(r->is_null());
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    if (c.expected.empty()) {
      // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(r.error().rfind("invalid args `", 0), 0u) << c.what << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
  }
  // 256 is one more than an unsigned byte can hold. It must fail while the arguments are read,
  // although the handle itself is valid.
  commands::Payload payload = json{{"handle", p.host_handle}, {"step", 256}, {"data", "AAAA"}};
  commands::Args a("peer_exchange", payload);
  auto step = peer_exchange(*host_->security, "main", {}, a);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().rfind("invalid args `step`", 0), 0u);
  auto long_data = host_->exchange(p.host_handle, 1, std::string(345, 'A'));
  ASSERT_FALSE(long_data);
  EXPECT_EQ(long_data.error(), "peer_record_invalid");

  // This comes last because the host's state is unusable afterwards: even a plain listing reports
  // the error.
  host_->security->state().poison_for_test();
  auto poisoned = host_->run(peer_pending, json::object());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "peer_state_unavailable");
}

TEST_F(PeerSecurityTest, BeginChecksItsContext) {
  struct Case {
    const char* what;
    json extra;
    std::string role;
    std::string expected;
  };
  // Each row changes a context that begin would otherwise accept. U+0085 is a control character
  // stored as two bytes, so checking for bytes below 0x20 would miss it. Two equal device ids and
  // the nil session are well-formed UUIDs, so they pass the format check and fail later with a
  // different error.
  const Case cases[] = {
      {"257-byte name", {{"peerName", std::string(257, 'n')}}, "host", "peer_context_invalid"},
      {"tab in name", {{"peerName", "a\tb"}}, "host", "peer_context_invalid"},
      {"U+0085 in name", {{"peerName", "a\xc2\x85"}}, "host", "peer_context_invalid"},
      {"capital role", {}, "Controller", "peer_context_invalid"},
      {"capital mode", {{"mode", "LAN"}}, "host", "peer_context_invalid"},
      {"device id", {{"hostDeviceId", "desk"}}, "host", "permission_denied"},
      {"session id", {{"sessionId", "desk"}}, "host", "peer_context_invalid"},
      {"same devices", {{"hostDeviceId", kControllerId}}, "host", "peer_authentication_failed"},
      {"nil session", {{"sessionId", "00000000-0000-0000-0000-000000000000"}}, "host", "peer_authentication_failed"},
      {"machine without binding", {{"hostMachine", true}}, "controller", "peer_binding_required"},
      {"host with binding", {{"peerBinding", json::object()}}, "host", ""},
  };
  for (const auto& c : cases) {
    auto r = host_->begin(c.role, c.extra);
    ASSERT_FALSE(r) << c.what;
    if (c.expected.empty()) {
      EXPECT_EQ(r.error().rfind("invalid args `peerBinding`", 0), 0u) << c.what << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
  }
  // 256 bytes is still allowed, so the limit lies between this name and the 257-byte one in the
  // table.
  EXPECT_TRUE(host_->begin("host", {{"peerName", std::string(256, 'n')}}));
  auto pending = host_->run(peer_pending, json::object());
  ASSERT_TRUE(pending);
  // The handshake just begun is not listed either, as it has received no message from a peer yet.
  // The refused ones left nothing behind.
  EXPECT_TRUE(pending->empty());
}

TEST_F(PeerSecurityTest, MachineBindingNamesTheHostKey) {
  // Both lists are read before any handshake, because the binding needs the two public keys and a
  // side can report its own without having a peer.
  auto host_list = host_->trust_list();
  auto controller_list = controller_->trust_list();
  ASSERT_TRUE(host_list && controller_list);
  // The epoch 9007199254740991 is 2^53 - 1, the largest integer that JSON readers using doubles
  // can hold without ambiguity. It is accepted, and one more is refused below.
  json binding = {{"version", 1}, {"sessionId", kSession}, {"hostLoginId", "h"}, {"controllerLoginId", "c"},
                  {"hostDeviceId", kHostId}, {"controllerDeviceId", kControllerId},
                  {"identityId", "urn:uuid:" + kSession}, {"identityEpoch", 9007199254740991ULL},
                  {"hostPublicKey", (*host_list)["publicKey"].get<std::string>()},
                  {"controllerPublicKey", (*controller_list)["publicKey"].get<std::string>()}};
  json machine = {{"hostMachine", true}, {"hostLoginId", "h"}, {"controllerLoginId", "c"}};

  auto bad_epoch = binding;
  bad_epoch["identityEpoch"] = 9007199254740992ULL;
  // The controller's key must match in exact case, whereas the host's key is accepted in capitals
  // further down. The two fields do not follow the same rule.
  auto upper_controller = binding;
  std::string up = binding["controllerPublicKey"];
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper_controller["controllerPublicKey"] = up;
  for (const auto& [what, b] : {std::pair{"epoch", bad_epoch}, std::pair{"upper controller key", upper_controller}}) {
    json args = machine;
    args["peerBinding"] = b;
    auto r = controller_->begin("controller", args);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), "peer_context_invalid") << what;
  }
  // The binding itself is valid here, so the refusal comes from combining it with the lan mode.
  json lan = machine;
  lan["peerBinding"] = binding;
  lan["mode"] = "lan";
  auto r = controller_->begin("controller", lan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "peer_context_invalid");

  json args = machine;
  std::string upper_host = binding["hostPublicKey"];
  for (auto& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  args["peerBinding"] = binding;
  args["peerBinding"]["hostPublicKey"] = upper_host;
  auto c = controller_->begin("controller", args);
  ASSERT_TRUE(c) << c.error();
  // The host begins without a binding: only the controller receives one, and it checks the key
  // from message 2 against it.
  auto h = host_->begin("host");
  ASSERT_TRUE(h);
  auto m2 = host_->exchange((*h)["handle"], 1, (*c)["response"]["data"]);
  ASSERT_TRUE(m2);
  auto m3 = controller_->exchange((*c)["handle"], 2, (*m2)["response"]["data"]);
  ASSERT_TRUE(m3) << m3.error();
  EXPECT_FALSE((*m3)["confirmation"].is_null());  // the binding's key matched
  // The binding already vouches for the host's key, so the controller has no reason to ask for
  // attention.
  EXPECT_EQ(controller_->brought_forward, 0);
}

}  // namespace
}  // namespace velto::peer_security
