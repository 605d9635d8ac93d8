// LAN mode between two processes: the LAN test peer runs once in each namespace of a
// veth pair, one as host, one as controller, and is driven through its JSON-lines road.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lan_peer_process.h"
#include "support/session_log_support.h"
#include "velto/test-support/lan_netns.h"

namespace {

using nlohmann::json;
using Side = velto::testing::LanNetns::Side;
using namespace std::chrono_literals;

constexpr const char* kHostDevice = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kControllerDevice = "ccccccccccccccccccccccccccccccccdddddddddddddddddddddddddddddddd";

using Peer = velto::local_lan::testing::LanPeerProcess;

// A peer snapshot whose session is in `state`.
auto session_in(const std::string& state) {
  // The lambda copies `state`, so the predicate outlives the argument it was made from. The object
  // test comes first because the session may be null before there is one. As `p` is const, its
  // operator[] cannot add a missing key, so the payload must have a "session" member.
  return [state](const json& p) { return p["session"].is_object() && p["session"]["state"] == state; };
}

// Gives the text that goes into "wireString", with a payload of the caller's choosing. The
// sequence is passed in by hand, so each caller keeps its own count.
std::string data_envelope(const std::string& session_id, int sequence, const json& payload) {
  return json{{"sessionId", session_id}, {"sequence", sequence}, {"payload", payload}}.dump();
}

// The same shape as data_envelope with a clipboard payload. exchange() recognises the message on
// the far side by comparing payload.text, so the two directions need different texts.
std::string envelope(const std::string& session_id, int sequence, const std::string& text) {
  return json{{"sessionId", session_id}, {"sequence", sequence}, {"payload", {{"type", "clipboard"}, {"text", text}}}}
      .dump();
}

// Every test gets its own namespaces and its own two peer processes. The usual order is a session
// taken to "active", then exchange(), then the test's own steps. exchange() attaches both front
// ends and uses up sequence 1 in each direction, so later sends on that session start at 2.
class LanTwoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces must exist before the peers, which are started with their names. A failed
    // ASSERT here makes gtest skip the test body, so no test runs with null peers.
    auto made = velto::testing::LanNetns::create();
    ASSERT_TRUE(made) << made.error();
    ns_ = std::move(made).value();
    host_ = std::make_unique<Peer>(VELTO_LAN_PEER, ns_->name(Side::Host));
    controller_ = std::make_unique<Peer>(VELTO_LAN_PEER, ns_->name(Side::Controller));
  }
  // The peers end before ns_ is destroyed with the fixture, so neither outlives the namespace it
  // runs in. After a failed SetUp both pointers may be null, and reset() then does nothing.
  void TearDown() override {
    controller_.reset();
    host_.reset();
  }
  std::string host_ip() const { return ns_->address(Side::Host); }

  json share() {
    // Port 0 leaves the choice of a free port to the system, so callers must read the real one
    // from the answer's share.port. The permissions are four flags by position; the second is
    // text, which the last test turns off.
    json answer = host_->call("lan_start_share", {{"bindIp", host_ip()},
                                                   {"port", 0},
                                                   {"deviceName", "Host desk"},
                                                   {"deviceId", kHostDevice},
                                                   {"permissions", {true, true, true, true}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    // EXPECT does not stop the function. On a refused share, operator[] adds a null "ok" member to
    // the local json, and that null is what the caller gets.
    return answer["ok"];
  }

  // What a peer_lan call needs to reach one side's endpoint. Both strings stay empty when attach()
  // fails.
  struct Bridge {
    std::string url, token;
  };

  // Attaches the peer's front end to the session: the "authenticated" event first.
  static Bridge attach(Peer& peer, const std::string& session_id) {
    // A session can be attached once per peer, so this is called a single time for each side and
    // the returned Bridge is kept for all later requests.
    json attached = peer.call("lan_attach_channel", {{"sessionId", session_id}});
    EXPECT_TRUE(attached.contains("ok")) << attached.dump();
    if (!attached.contains("ok")) return {};
    const json& ok = attached["ok"];
    EXPECT_GE(ok["events"].size(), 1u);
    // The event's "wire" is itself JSON text inside a JSON string, hence the second parse.
    EXPECT_EQ(json::parse(ok["events"][0]["wire"].get<std::string>())["type"], "authenticated");
    // A second attach must be refused while the first holds. The expected value stands in its own
    // parentheses because the macro would otherwise split it at the comma inside the braces.
    EXPECT_EQ(peer.call("lan_attach_channel", {{"sessionId", session_id}}),
              (json{{"err", "lan_channel_already_attached"}}));
    return {ok["bridge"]["url"], ok["bridge"]["token"]};
  }

  // One request to the peer's "/lan", made by the peer itself inside its namespace.
  static json lan(Peer& peer, const Bridge& bridge, const json& body) {
    // The body travels as text, so it is dumped here and appears as a string in the outer call.
    // "ok" means that a reply came, not that the request was granted: a 403 or 409 also arrives
    // under "ok", with its "status" and "body". Without a reply the result is null, which polling
    // callers test before they read the status.
    json answer = peer.call("peer_lan", {{"url", bridge.url}, {"token", bridge.token}, {"body", body.dump()}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"] : json();
  }

  // Data each way through both "/lan" endpoints: sent by one side's "send", taken by
  // the other side's "poll".
  std::pair<Bridge, Bridge> exchange(const std::string& session_id) {
    // Call this once per session, since the attach inside it is refused the second time. Both
    // sides send with sequence 1, which works because each direction has its own count.
    const Bridge host_bridge = attach(*host_, session_id);
    const Bridge controller_bridge = attach(*controller_, session_id);
    const json sent = {{"status", 200}, {"body", "{}"}};
    EXPECT_EQ(lan(*controller_, controller_bridge,
                  {{"action", "send"}, {"wireString", envelope(session_id, 1, "from controller")}}),
              sent);
    EXPECT_EQ(lan(*host_, host_bridge, {{"action", "send"}, {"wireString", envelope(session_id, 1, "from host")}}),
              sent);
    // Polls again and again until the text turns up or ten seconds pass. A poll may bring other
    // events first, so these are skipped and not treated as errors. A null or non-200 reply ends
    // the wait at once, and the EXPECT_TRUE around the call reports it.
    const auto arrived = [](Peer& peer, const Bridge& bridge, const std::string& text) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      json polled;
      while (std::chrono::steady_clock::now() < until) {
        polled = lan(peer, bridge, {{"action", "poll"}});
        if (polled.is_null() || polled["status"] != 200) return false;
        // Named: a range over a member of a temporary would outlive the temporary.
        const json answer = json::parse(polled["body"].get<std::string>());
        for (const auto& e : answer["events"]) {
          // Parsing with exceptions off yields a discarded value for text that is not JSON. That
          // value is not an object, so the test below passes over it and nothing is thrown.
          auto wire = json::parse(e.value("wire", std::string()), nullptr, false);
          if (e["kind"] == "data" && wire.is_object() && wire["payload"]["text"] == text) return true;
        }
      }
      ADD_FAILURE() << "last poll: " << polled.dump();
      return false;
    };
    EXPECT_TRUE(arrived(*host_, host_bridge, "from controller"));
    EXPECT_TRUE(arrived(*controller_, controller_bridge, "from host"));
    // Only the host renews the host lease.
    EXPECT_EQ(lan(*controller_, controller_bridge, {{"action", "renew"}, {"inputAllowed", true}, {"leaseMs", 100}}),
              (json{{"status", 403}, {"body", R"({"error":"lan_permission_denied"})"}}));
    return {host_bridge, controller_bridge};
  }

  // A password share's session taken to "active" on both sides; its id.
  std::string active_password_session() {
    std::string id;
    // ASSERT macros return without a value, so they cannot stand directly in a function that
    // returns a string. The lambda returns void and gives them a place. A failed ASSERT leaves
    // only the lambda, and the id may then still be empty, so callers must check HasFatalFailure()
    // before they use it.
    [&] {
  const json shared = share();
  json connected = controller_->call("lan_connect", {{"ip", host_ip()},
                                                     {"port", shared["share"]["port"]},
                                                     {"password", shared["share"]["password"]},
                                                     {"deviceName", "Controller desk"},
                                                     {"deviceId", kControllerDevice}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();

  json approved;
  // wait_for hands the predicate the whole line, with "event" and "payload", while event() hands
  // it the payload alone. The event name is tested first, so that payloads of other events are not
  // searched for a session.
  ASSERT_TRUE(host_->wait_for([](const json& l) {
    return l["event"] == "lan-peer-state" && l["payload"]["session"].is_object() &&
           l["payload"]["connectionId"].is_string();
  }, 15s, &approved));
  id = approved["payload"]["session"]["id"];
    // The host's ready call is the step that makes the session active. Its answer covers the host
    // only, so the two waits below confirm that both peers also reported the new state.
    EXPECT_EQ(host_->call("lan_ready", {{"sessionId", id}})["ok"]["session"]["state"], "active");
  ASSERT_TRUE(host_->event("lan-peer-state", session_in("active")));
  ASSERT_TRUE(controller_->event("lan-peer-state", session_in("active")));

    }();
    return id;
  }

  // Declared first, so it is built before the peers start and destroyed after they and the
  // namespaces are gone.
  velto::session_log::testing::TempDataHome home_;
  std::unique_ptr<velto::testing::LanNetns> ns_;
  std::unique_ptr<Peer> host_;
  std::unique_ptr<Peer> controller_;
};

TEST_F(LanTwoProcess, PasswordShareToActiveDataEachWayAndStop) {
  const std::string session_id = active_password_session();
  // A fatal failure inside the helper does not end this test by itself. Without this return the
  // test would go on with an empty session id.
  if (HasFatalFailure()) return;
  const auto [host_bridge, controller_bridge] = exchange(session_id);

  // "stop" through the controller's endpoint ends both sides; the endpoint goes away.
  EXPECT_EQ(lan(*controller_, controller_bridge, {{"action", "stop"}}), (json{{"status", 200}, {"body", "{}"}}));
  const auto closed = [](const json& p) { return p["kind"] == "closed"; };
  EXPECT_TRUE(controller_->event("lan-channel", closed));
  EXPECT_TRUE(host_->event("lan-channel", closed));
  // The endpoint may take a moment to go away, so it is asked up to 100 times with 20 ms between
  // tries, about two seconds plus the calls. It uses peer.call and not lan(), because lan() would
  // record a failure for the very "no_reply" that is awaited here.
  const auto gone = [](Peer& peer, const Bridge& bridge) {
    for (int i = 0; i < 100; ++i) {
      json answer = peer.call("peer_lan", {{"url", bridge.url}, {"token", bridge.token}, {"body", "{}"}});
      if (answer == json{{"err", "no_reply"}}) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(gone(*controller_, controller_bridge));
  EXPECT_TRUE(gone(*host_, host_bridge));
}

TEST_F(LanTwoProcess, RequestSessionByCodeAndTheControllersDeath) {
  // A share is needed on this road too: its id ties the request listener to it. The controller's
  // call further down passes neither port nor password, and the code shown on both sides takes the
  // password's place.
  const json shared = share();
  json listening = host_->call("lan_listen_requests", {{"shareId", shared["share"]["id"]},
                                                        {"bindIp", host_ip()},
                                                        {"deviceName", "Host desk"},
                                                        {"deviceId", kHostDevice}});
  ASSERT_TRUE(listening.contains("ok")) << listening.dump();
  json connected = controller_->call("lan_request_connect",
                                     {{"ip", host_ip()}, {"deviceName", "Controller desk"}, {"deviceId", kControllerDevice}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();

  // Both the code and the session must be there, because the steps below read the two from the
  // same event.
  const auto has_code = [](const json& p) { return p["requestCode"].is_string() && p["session"].is_object(); };
  json host_view, controller_view;
  ASSERT_TRUE(host_->wait_for([&](const json& l) { return l["event"] == "lan-peer-state" && has_code(l["payload"]); },
                              15s, &host_view));
  ASSERT_TRUE(controller_->wait_for(
      [&](const json& l) { return l["event"] == "lan-peer-state" && has_code(l["payload"]); }, 15s,
      &controller_view));
  const std::string code = host_view["payload"]["requestCode"];
  EXPECT_EQ(controller_view["payload"]["requestCode"], code);
  const std::string connection_id = host_view["payload"]["connectionId"];
  const std::string session_id = host_view["payload"]["session"]["id"];

  std::string changed = code;
  // Swaps the case of each letter, so "aB3" becomes "Ab3". Digits do not change, so a code without
  // letters would equal the original, and the refusal check is then skipped.
  for (char& c : changed) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  const json permissions = {true, true, true, true};
  if (changed != code) {
    // The code is compared with regard to case. The refusal must also leave the request open,
    // since the same connection id is approved right after with the true code.
    EXPECT_EQ(host_->call("lan_approve", {{"connectionId", connection_id},
                                          {"accept", true},
                                          {"permissions", permissions},
                                          {"confirmationCode", changed}}),
              (json{{"err", "lan_permission_denied"}}));
  }
  json approved = host_->call("lan_approve", {{"connectionId", connection_id},
                                              {"accept", true},
                                              {"permissions", permissions},
                                              {"confirmationCode", code}});
  ASSERT_TRUE(approved.contains("ok")) << approved.dump();
  // The controller prepares once it learns of the approval; the host then says ready.
  json readied;
  // The host's ready call is refused until the controller has prepared, and no event is awaited
  // for that here. The call is therefore repeated for up to 100 tries, 20 ms apart.
  for (int i = 0; i < 100; ++i) {
    readied = host_->call("lan_ready", {{"sessionId", session_id}});
    if (readied.contains("ok")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(readied.contains("ok")) << readied.dump();
  ASSERT_TRUE(host_->event("lan-peer-state", session_in("active")));
  json controller_side;
  ASSERT_TRUE(controller_->event("lan-peer-state", session_in("active"), &controller_side));
  exchange(session_id);

  // A killed process ends its connection at once, so the host reports "lan_connection_closed". A
  // paused peer, as in the next test, keeps its connection and is noticed only through a timeout.
  controller_->kill_hard();
  EXPECT_TRUE(host_->event("lan-state", [](const json& p) { return p["error"] == "lan_connection_closed"; }));
}

TEST_F(LanTwoProcess, EnvelopesInOrderTextWithdrawnAndAPausedPeer) {
  const std::string session_id = active_password_session();
  if (HasFatalFailure()) return;
  const auto [host_bridge, controller_bridge] = exchange(session_id);
  const json ok = {{"status", 200}, {"body", "{}"}};
  const auto send = [&](Peer& peer, const Bridge& bridge, int sequence, const json& payload) {
    return lan(peer, bridge, {{"action", "send"}, {"wireString", data_envelope(session_id, sequence, payload)}});
  };
  // Polls until `count` data payloads came, in arrival order.
  const auto take = [&](Peer& peer, const Bridge& bridge, std::size_t count) {
    // Returns what has come so far when time runs out or a poll fails, and may return more than
    // `count` if the last poll brought extra events. Callers compare the whole vector, so a
    // missing, additional or reordered payload fails the test.
    std::vector<json> payloads;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (payloads.size() < count && std::chrono::steady_clock::now() < until) {
      json polled = lan(peer, bridge, {{"action", "poll"}});
      if (polled.is_null() || polled["status"] != 200) break;
      const json answer = json::parse(polled["body"].get<std::string>());
      for (const auto& e : answer["events"]) payloads.push_back(json::parse(e["wire"].get<std::string>())["payload"]);
    }
    return payloads;
  };
  const json input = json::parse(R"({"type":"input","event":{"type":"key_down","key_code":65}})");
  const json chat = {{"type", "chat_message"}, {"id", "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"}, {"text", "hello"}};
  const json clip = {{"type", "clipboard"}, {"text", "copied"}};
  // Sequence 1 was used in exchange(), so the controller goes on with 2, 3 and 4. The three
  // payload types must arrive unchanged and in this order.
  EXPECT_EQ(send(*controller_, controller_bridge, 2, input), ok);
  EXPECT_EQ(send(*controller_, controller_bridge, 3, chat), ok);
  EXPECT_EQ(send(*controller_, controller_bridge, 4, clip), ok);
  EXPECT_EQ(take(*host_, host_bridge, 3), (std::vector<json>{input, chat, clip}));
  const json frame = {{"type", "frame"},          {"jpegBase64", "/9j/4AAQSkZJRgABAQAAAQABAAD/2w=="},
                      {"width", 64},               {"height", 48},
                      {"displayId", "screen-0"},   {"format", "jpeg"},
                      {"streamGeneration", "0d5e4f3a-2b1c-4c11-9a8e-6f1c2a9e3b7d"}};
  // The host's direction has its own count and also goes on at 2, whatever the controller has
  // sent.
  EXPECT_EQ(send(*host_, host_bridge, 2, frame), ok);
  EXPECT_EQ(send(*host_, host_bridge, 3, chat), ok);
  EXPECT_EQ(take(*controller_, controller_bridge, 2), (std::vector<json>{frame, chat}));

  // Text withdrawn: a clipboard is dropped silently, yet its sequence is used.
  ASSERT_TRUE(host_->call("lan_set_permissions", {{"sessionId", session_id},
                                                   {"permissions", {true, false, true, true}}})
                  .contains("ok"));
  // Waits until the controller knows of the change, so that the clipboard sent next is handled
  // under the new permissions and not the old ones.
  ASSERT_TRUE(controller_->event("lan-peer-state", [](const json& p) {
    return p["permissions"].is_object() && p["permissions"]["text"] == false;
  }));
  EXPECT_EQ(send(*controller_, controller_bridge, 5, clip), ok);
  // The dropped clipboard got a plain 200 but took number 5, so the same number is now refused
  // with 409. The refused message takes no number, and the chat goes through as 6.
  EXPECT_EQ(send(*controller_, controller_bridge, 5, chat),
            (json{{"status", 409}, {"body", R"({"error":"lan_message_invalid"})"}}));
  EXPECT_EQ(send(*controller_, controller_bridge, 6, chat), ok);
  // Only the chat arrives. This shows that the clipboard was really dropped, and that the text
  // permission does not hold back chat messages.
  EXPECT_EQ(take(*host_, host_bridge, 1), (std::vector<json>{chat}));

  // The host renews its lease and opens its input endpoint; the controller may not.
  EXPECT_EQ(lan(*host_, host_bridge, {{"action", "renew"}, {"inputAllowed", true}, {"leaseMs", 8000}}), ok);
  json opened = lan(*host_, host_bridge, {{"action", "input_bridge"}});
  // An ASSERT, because the body is parsed next and holds the url and token only on success.
  ASSERT_EQ(opened["status"], 200) << opened.dump();
  const json pair = json::parse(opened["body"].get<std::string>());
  EXPECT_EQ(pair["token"].get<std::string>().size(), 64u);
  EXPECT_NE(pair["url"].get<std::string>().find("/input"), std::string::npos);
  EXPECT_EQ(lan(*controller_, controller_bridge, {{"action", "input_bridge"}}),
            (json{{"status", 403}, {"body", R"({"error":"lan_permission_denied"})"}}));

  // A peer that stops answering ends the other side by its lease.
  controller_->pause();
  EXPECT_TRUE(host_->event("lan-channel", [](const json& p) { return p["kind"] == "closed"; }));
  // Either error is accepted, since which of the two limits runs out first is a matter of timing.
  // The 15 seconds leave room beyond the 8000 ms lease renewed above.
  EXPECT_TRUE(host_->wait_for([](const json& l) {
    const json& p = l["payload"];
    return l["event"] == "lan-state" &&
           (p["error"] == "lan_connection_timeout" || p["error"] == "lan_session_expired");
  }, 15s));
}

}  // namespace
