// LAN mode between two processes: the LAN test peer runs once in each namespace of a
// veth pair, one as host, one as controller, and is driven through its JSON-lines road.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/session_log_support.h"
#include "velto/test-support/lan_netns.h"

namespace {

using nlohmann::json;
using Side = velto::testing::LanNetns::Side;
using namespace std::chrono_literals;

constexpr const char* kHostDevice = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kControllerDevice = "ccccccccccccccccccccccccccccccccdddddddddddddddddddddddddddddddd";

// One peer process in a namespace, its lines read by a thread of ours.
class Peer {
 public:
  Peer(const std::string& ns) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), VELTO_LAN_PEER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Peer() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(from_);
  }

  // The process itself, not the `ip` wrapper: `ip netns exec` runs the program in its
  // place.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  json call(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    const std::string line = json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"err", "write"}};
    json answer;
    if (!wait_for([&](const json& l) { return l.contains("id") && l["id"] == id; }, 20s, &answer, false)) {
      return json{{"err", "no answer"}};
    }
    answer.erase("id");
    return answer;
  }

  // Waits for a line (an event, unless `any`) that `match` accepts; lines seen stay.
  bool wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 15s,
                json* found = nullptr, bool events = true) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (events && !l.contains("event")) continue;
        if (match(l)) {
          if (found) *found = l;
          return true;
        }
      }
      return false;
    });
  }
  bool event(const std::string& name, const std::function<bool(const json&)>& match, json* payload = nullptr) {
    json line;
    if (!wait_for([&](const json& l) { return l["event"] == name && match(l["payload"]); }, 15s, &line)) return false;
    if (payload) *payload = line["payload"];
    return true;
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        auto parsed = json::parse(buffer.substr(0, at), nullptr, false);
        buffer.erase(0, at + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(parsed));
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json> lines_;
};

// A peer snapshot whose session is in `state`.
auto session_in(const std::string& state) {
  return [state](const json& p) { return p["session"].is_object() && p["session"]["state"] == state; };
}

std::string envelope(const std::string& session_id, int sequence, const std::string& text) {
  return json{{"sessionId", session_id}, {"sequence", sequence}, {"payload", {{"type", "clipboard"}, {"text", text}}}}
      .dump();
}

class LanTwoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = velto::testing::LanNetns::create();
    ASSERT_TRUE(made) << made.error();
    ns_ = std::move(made).value();
    host_ = std::make_unique<Peer>(ns_->name(Side::Host));
    controller_ = std::make_unique<Peer>(ns_->name(Side::Controller));
  }
  void TearDown() override {
    controller_.reset();
    host_.reset();
  }
  std::string host_ip() const { return ns_->address(Side::Host); }

  json share() {
    json answer = host_->call("lan_start_share", {{"bindIp", host_ip()},
                                                   {"port", 0},
                                                   {"deviceName", "Host desk"},
                                                   {"deviceId", kHostDevice},
                                                   {"permissions", {true, true, true, true}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer["ok"];
  }

  // Data each way, reaching the other side's link queue.
  void exchange(const std::string& session_id, const std::string& host_connection,
                const std::string& controller_connection) {
    EXPECT_EQ(controller_->call("lan_send", {{"connectionId", controller_connection},
                                             {"wireString", envelope(session_id, 1, "from controller")}}),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(host_->call("lan_send", {{"connectionId", host_connection},
                                       {"wireString", envelope(session_id, 1, "from host")}}),
              (json{{"ok", nullptr}}));
    const auto arrived = [](Peer& peer, const std::string& text) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        json data = peer.call("peer_take_data");
        for (const auto& e : data["ok"]) {
          auto wire = json::parse(e.value("wire", std::string()), nullptr, false);
          if (e["kind"] == "data" && wire.is_object() && wire["payload"]["text"] == text) return true;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    EXPECT_TRUE(arrived(*host_, "from controller"));
    EXPECT_TRUE(arrived(*controller_, "from host"));
  }

  velto::session_log::testing::TempDataHome home_;
  std::unique_ptr<velto::testing::LanNetns> ns_;
  std::unique_ptr<Peer> host_;
  std::unique_ptr<Peer> controller_;
};

TEST_F(LanTwoProcess, PasswordShareToActiveDataEachWayAndStop) {
  const json shared = share();
  json connected = controller_->call("lan_connect", {{"ip", host_ip()},
                                                     {"port", shared["share"]["port"]},
                                                     {"password", shared["share"]["password"]},
                                                     {"deviceName", "Controller desk"},
                                                     {"deviceId", kControllerDevice}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();

  json approved;
  ASSERT_TRUE(host_->wait_for([](const json& l) {
    return l["event"] == "lan-peer-state" && l["payload"]["session"].is_object() &&
           l["payload"]["connectionId"].is_string();
  }, 15s, &approved));
  const std::string session_id = approved["payload"]["session"]["id"];
  const std::string connection_id = approved["payload"]["connectionId"];
  EXPECT_EQ(host_->call("lan_ready", {{"sessionId", session_id}})["ok"]["session"]["state"], "active");
  ASSERT_TRUE(host_->event("lan-peer-state", session_in("active")));
  json controller_side;
  ASSERT_TRUE(controller_->event("lan-peer-state", session_in("active"), &controller_side));
  // Each end names the connection by its own link's id.
  const std::string controller_connection = controller_side["connectionId"];

  exchange(session_id, connection_id, controller_connection);

  EXPECT_EQ(controller_->call("lan_stop", {{"connectionId", controller_connection}}), (json{{"ok", nullptr}}));
  const auto closed = [](const json& p) { return p["kind"] == "closed"; };
  EXPECT_TRUE(controller_->event("lan-channel", closed));
  EXPECT_TRUE(host_->event("lan-channel", closed));
}

TEST_F(LanTwoProcess, RequestSessionByCodeAndTheControllersDeath) {
  const json shared = share();
  json listening = host_->call("lan_listen_requests", {{"shareId", shared["share"]["id"]},
                                                        {"bindIp", host_ip()},
                                                        {"deviceName", "Host desk"},
                                                        {"deviceId", kHostDevice}});
  ASSERT_TRUE(listening.contains("ok")) << listening.dump();
  json connected = controller_->call("lan_request_connect",
                                     {{"ip", host_ip()}, {"deviceName", "Controller desk"}, {"deviceId", kControllerDevice}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();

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
  for (char& c : changed) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  const json permissions = {true, true, true, true};
  if (changed != code) {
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
  for (int i = 0; i < 100; ++i) {
    readied = host_->call("lan_ready", {{"sessionId", session_id}});
    if (readied.contains("ok")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(readied.contains("ok")) << readied.dump();
  ASSERT_TRUE(host_->event("lan-peer-state", session_in("active")));
  json controller_side;
  ASSERT_TRUE(controller_->event("lan-peer-state", session_in("active"), &controller_side));
  exchange(session_id, connection_id, controller_side["connectionId"]);

  controller_->kill_hard();
  EXPECT_TRUE(host_->event("lan-state", [](const json& p) { return p["error"] == "lan_connection_closed"; }));
}

}  // namespace
