// The attached LAN channel end to end, as two front ends use it: two LAN peer processes,
// one in each namespace of a veth pair, hold an active password session; 1 MiB frame
// envelopes go in through the host's "/lan" "send" and come out of the controller's
// "/lan" "poll", next to raw TCP of the same message size over the same veth pair. The
// latency of one event from the host's "send" to the controller's waiting "poll" is
// measured beside the TCP round trip of the same pair. First, 1000 data envelopes of
// 64 KiB leave the host through its "/lan" "send" and through the `lan_send` command
// (here reached over the test peer's command road, as a page reaches it over the
// shell's), each drained by the controller's polls. Needs root for the namespaces.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "median_collector.h"
#include "support/lan_peer_process.h"
#include "velto/test-support/lan_netns.h"
#include "velto/transport/lan_transport.h"

namespace {

using nlohmann::json;
using velto::local_lan::testing::LanPeerProcess;
using velto::testing::LanNetns;
using velto::transport::LanSocket;
using Side = LanNetns::Side;
namespace lan_transport = velto::transport::lan_transport;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t k1m = 1024 * 1024;
// Sent but not yet polled: three 1 MiB events stay within the controller's 4 MiB event
// queue, which ends the session when it overflows.
constexpr std::uint64_t kWindow = 3;

LanNetns* g_ns = nullptr;

struct Reply {
  int status = 0;
  std::string body;
};

// A keep-alive HTTP/1.1 client of one "/lan" endpoint inside a namespace, writing what
// the web view writes. A connection the endpoint closed (its 30 s lifetime) is made
// again before the next request.
class LanClient {
 public:
  LanClient(Side side, std::uint16_t port, std::string token) : side_(side), port_(port), token_(std::move(token)) {}

  std::optional<Reply> post(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.valid() && !connect()) return std::nullopt;
      const std::string head = "POST /lan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + token_ +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
      bool answered = false;
      auto reply = exchange(head, body, answered);
      if (reply) return reply;
      socket_.reset();
      buffer_.clear();
      // Only a request that got no byte back is tried again on a fresh connection.
      if (answered) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool connect() {
    socket_ = LanSocket(velto::testing::connect_in(*g_ns, side_, "127.0.0.1", port_));
    if (!socket_.valid()) return false;
    const int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more into the buffer; false at the end of the stream or on an error.
  bool read_more() {
    char chunk[262144];
    const ssize_t n = ::recv(socket_.get(), chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  std::optional<Reply> exchange(const std::string& head, const std::string& body, bool& answered) {
    if (!write_all(head) || !write_all(body)) return std::nullopt;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return std::nullopt;
      answered = true;
    }
    answered = true;
    const std::string response_head = lower(buffer_.substr(0, end));
    Reply reply;
    if (response_head.size() < 12) return std::nullopt;
    reply.status = std::atoi(response_head.c_str() + 9);
    std::size_t length = 0;
    if (auto at = response_head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = static_cast<std::size_t>(std::strtoull(response_head.c_str() + at + 17, nullptr, 10));
    }
    const bool closing = response_head.find("\r\nconnection: close") != std::string::npos;
    while (buffer_.size() < end + 4 + length) {
      if (!read_more()) return std::nullopt;
    }
    reply.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    if (closing) {
      socket_.reset();
      buffer_.clear();
    }
    return reply;
  }

  Side side_;
  std::uint16_t port_;
  std::string token_;
  LanSocket socket_;
  std::string buffer_;
};

struct Bridge {
  std::uint16_t port = 0;
  std::string token;
};

// An active password session between the two peers, both sides attached.
class Peers {
 public:
  bool start() {
    host_ = std::make_unique<LanPeerProcess>(VELTO_LAN_PEER, g_ns->name(Side::Host));
    controller_ = std::make_unique<LanPeerProcess>(VELTO_LAN_PEER, g_ns->name(Side::Controller));
    const json shared = host_->call("lan_start_share", {{"bindIp", g_ns->address(Side::Host)},
                                                        {"port", 0},
                                                        {"deviceName", "Host desk"},
                                                        {"deviceId", std::string(64, 'a')},
                                                        {"permissions", {true, true, true, true}}});
    if (!shared.contains("ok")) return failed("share", shared);
    const json& share = shared["ok"]["share"];
    const json connected = controller_->call("lan_connect", {{"ip", g_ns->address(Side::Host)},
                                                             {"port", share["port"]},
                                                             {"password", share["password"]},
                                                             {"deviceName", "Controller desk"},
                                                             {"deviceId", std::string(64, 'c')}});
    if (!connected.contains("ok")) return failed("connect", connected);
    json approved;
    if (!host_->wait_for([](const json& l) {
          return l["event"] == "lan-peer-state" && l["payload"]["session"].is_object() &&
                 l["payload"]["connectionId"].is_string();
        }, 15s, &approved)) {
      return failed("approval", json());
    }
    session_id_ = approved["payload"]["session"]["id"];
    const json ready = host_->call("lan_ready", {{"sessionId", session_id_}});
    if (!ready.contains("ok")) return failed("ready", ready);
    const auto active = [](const json& p) { return p["session"].is_object() && p["session"]["state"] == "active"; };
    if (!host_->event("lan-peer-state", active) || !controller_->event("lan-peer-state", active)) {
      return failed("active", json());
    }
    auto host_bridge = attach(*host_, &host_connection_id_);
    auto controller_bridge = attach(*controller_);
    if (!host_bridge || !controller_bridge) return false;
    host = std::make_unique<LanClient>(Side::Host, host_bridge->port, host_bridge->token);
    controller = std::make_unique<LanClient>(Side::Controller, controller_bridge->port, controller_bridge->token);
    return true;
  }

  const std::string& session_id() const { return session_id_; }
  const std::string& host_connection_id() const { return host_connection_id_; }
  LanPeerProcess& host_process() { return *host_; }

  // The body of a "send" of one host frame envelope whose wire string is `size` bytes,
  // with the next sequence. The body is made once per size and only its sequence (7
  // digits) is written anew, so that the client's own JSON work stays off the clock,
  // as little of it as the web view's would be.
  std::string frame_send(std::size_t size) {
    auto& [body, at] = templates_[size];
    if (body.empty()) {
      const auto build = [&](std::size_t data) {
        json payload = {{"type", "frame"},  {"jpegBase64", base64_like(data)}, {"width", 1920},
                        {"height", 1080},   {"displayId", "screen-0"},         {"format", "jpeg"},
                        {"streamGeneration", "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c"}};
        return json{{"sessionId", session_id_}, {"sequence", 1000000}, {"payload", payload}}.dump();
      };
      const std::size_t overhead = build(0).size();
      body = json{{"action", "send"}, {"wireString", build(size > overhead ? size - overhead : 1)}}.dump();
      const std::string key = R"(\"sequence\":)";
      at = body.find(key) + key.size();
    }
    const std::string digits = std::to_string(1000000 + ++sequence_);
    body.replace(at, digits.size(), digits);
    return body;
  }

  std::unique_ptr<LanClient> host;
  std::unique_ptr<LanClient> controller;

 private:
  static bool failed(const char* step, const json& answer) {
    std::fprintf(stderr, "session set-up failed at %s: %s\n", step, answer.dump().c_str());
    return false;
  }

  static std::string base64_like(std::size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 7 + i / 64) % 64];
    return s;
  }

  std::optional<Bridge> attach(LanPeerProcess& peer, std::string* connection_id = nullptr) {
    const json attached = peer.call("lan_attach_channel", {{"sessionId", session_id_}});
    if (!attached.contains("ok")) {
      failed("attach", attached);
      return std::nullopt;
    }
    if (connection_id != nullptr && attached["ok"]["connectionId"].is_string()) *connection_id = attached["ok"]["connectionId"];
    const std::string url = attached["ok"]["bridge"]["url"];
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    return Bridge{static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size()))), attached["ok"]["bridge"]["token"]};
  }

  std::unique_ptr<LanPeerProcess> host_;
  std::unique_ptr<LanPeerProcess> controller_;
  std::string session_id_;
  std::string host_connection_id_;
  // Shared by every envelope the host sends, so that each one grows.
  std::uint64_t sequence_ = 0;
  std::map<std::size_t, std::pair<std::string, std::size_t>> templates_;
};

Peers* g_peers = nullptr;

// Data events in a poll's answer: each event object holds "kind":"data" once, and the
// envelope inside its "wire" text has its quotes escaped.
std::uint64_t events_in(const std::string& body) {
  std::uint64_t n = 0;
  for (std::size_t at = 0; (at = body.find("\"kind\":\"data\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

void BM_LanChannel(benchmark::State& state) {
  Peers& peers = *g_peers;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t sent = 0, received = 0;
  bool done = false, broken = false;
  std::thread sender([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done || received >= sent || sent - received < kWindow; });
        if (done) return;
      }
      // The host's writer queue may be full; the next envelope takes a new sequence all
      // the same (gaps are allowed).
      auto reply = peers.host->post(peers.frame_send(size));
      std::lock_guard lock(mutex);
      const bool full = reply && reply->status == 409 && reply->body.find("lan_queue_full") != std::string::npos;
      if (!reply || (reply->status != 200 && !full)) {
        std::fprintf(stderr, "send failed: %s\n", reply ? reply->body.c_str() : "no reply");
        broken = true;
        changed.notify_all();
        return;
      }
      if (reply->status == 200) ++sent;
      changed.notify_all();
    }
  });
  const std::string poll = R"({"action":"poll"})";
  std::uint64_t backlog = 0;
  for (auto _ : state) {
    while (backlog == 0) {
      auto reply = peers.controller->post(poll);
      if (!reply || reply->status != 200) {
        state.SkipWithError("poll failed");
        break;
      }
      const std::uint64_t n = events_in(reply->body);
      backlog += n;
      std::lock_guard lock(mutex);
      received += n;
      changed.notify_all();
      if (broken) break;
    }
    if (backlog == 0) {
      if (!state.error_occurred()) state.SkipWithError("send failed");
      break;
    }
    --backlog;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  sender.join();
  // Whatever is still on its way belongs to this run: take it off the clock.
  for (int i = 0; i < 50 && !broken; ++i) {
    {
      std::lock_guard lock(mutex);
      if (received >= sent) break;
    }
    auto reply = peers.controller->post(poll);
    if (!reply || reply->status != 200) break;
    std::lock_guard lock(mutex);
    received += events_in(reply->body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct VethConnection {
  LanSocket host;
  LanSocket controller;
};

VethConnection connect_veth() {
  unsigned short port = 0;
  LanSocket listener(velto::testing::listen_in(*g_ns, Side::Host, g_ns->address(Side::Host), port));
  VethConnection c;
  c.controller = LanSocket(velto::testing::connect_in(*g_ns, Side::Controller, g_ns->address(Side::Host), port));
  c.host = LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int one = 1;
  ::setsockopt(c.host.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(c.controller.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return c;
}

void BM_RawTcpVeth(benchmark::State& state) {
  auto c = connect_veth();
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5a);
  const int out = c.host.get();
  const int in = c.controller.get();
  std::thread pump([&] {
    // Length-prefixed like a record: 4 bytes, then the message.
    const std::uint32_t n = static_cast<std::uint32_t>(message.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    for (;;) {
      if (!lan_transport::write_all(out, header, lan_transport::after(3s))) break;
      if (!lan_transport::write_all(out, message, lan_transport::after(3s))) break;
    }
  });
  std::vector<std::uint8_t> header(4);
  std::vector<std::uint8_t> buffer(message.size());
  for (auto _ : state) {
    if (!lan_transport::recv_exact(in, header, lan_transport::after(8s)) ||
        !lan_transport::recv_exact(in, buffer, lan_transport::after(8s))) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  lan_transport::shutdown(in);
  pump.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// `count` data envelopes of `size` bytes from the host, one after another as the page's
// one write chain sends them: through the host's "/lan" "send", or through the
// `lan_send` command of the same native side. The controller's "/lan" polls drain them;
// the time runs from the first send until the controller holds the last one.
double send_burst_ms(Peers& peers, bool bridge, int count, std::size_t size) {
  const std::string poll = R"({"action":"poll"})";
  for (int i = 0; i < 20; ++i) {
    auto drained = peers.controller->post(poll);
    if (!drained || drained->status != 200 || events_in(drained->body) == 0) break;
  }
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop && received < count) {
      auto polled = peers.controller->post(poll);
      if (!polled || polled->status != 200) return;
      received += static_cast<int>(events_in(polled->body));
    }
  });
  const auto started = SteadyClock::now();
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    // The receiving side holds a bounded queue: stay at most 16 envelopes ahead of it.
    for (int wait = 0; i - received >= 16 && wait < 800000; ++wait) std::this_thread::sleep_for(10us);
    const std::string body = peers.frame_send(size);
    for (int attempt = 0;; ++attempt) {
      bool full = false;
      if (bridge) {
        auto sent = peers.host->post(body);
        if (sent && sent->status == 200) break;
        full = sent && sent->body.find("lan_queue_full") != std::string::npos;
        if (!full) std::fprintf(stderr, "bridge send %d: %d %s\n", i, sent ? sent->status : 0, sent ? sent->body.substr(0, 200).c_str() : "no reply");
      } else {
        const json wire = json::parse(body)["wireString"];
        const json answer = peers.host_process().call("lan_send", {{"connectionId", peers.host_connection_id()}, {"wireString", wire}});
        if (answer.contains("ok")) break;
        full = answer.dump().find("lan_queue_full") != std::string::npos;
        if (!full) std::fprintf(stderr, "lan_send %d: %s\n", i, answer.dump().substr(0, 200).c_str());
      }
      // Only a definite refusal before admission is sent again, as the page does.
      if (!full || attempt > 2000) {
        ok = false;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  for (int i = 0; ok && received < count && i < 8000; ++i) std::this_thread::sleep_for(1ms);
  const double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
  stop = true;
  drain.join();
  if (!ok || received < count) {
    std::fprintf(stderr, "%s burst failed after %d of %d\n", bridge ? "bridge" : "lan_send", received.load(), count);
    return 0;
  }
  return elapsed;
}

// From the host's "send" of a small frame to the controller's waiting "poll" answering
// with it; the poll is written first and given a moment to wait at the endpoint.
double event_to_poll_ms(Peers& peers, int samples) {
  const std::string poll = R"({"action":"poll"})";
  // Nothing left over from the runs before.
  for (int i = 0; i < 20; ++i) {
    auto drained = peers.controller->post(poll);
    if (!drained || drained->status != 200 || events_in(drained->body) == 0) break;
  }
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    bool arrived = false;
    SteadyClock::time_point finished;
    std::thread waiting([&] {
      // A poll that ended empty before the event came is followed by the next one.
      for (int round = 0; round < 20 && !arrived; ++round) {
        auto polled = peers.controller->post(poll);
        if (!polled || polled->status != 200) return;
        arrived = events_in(polled->body) > 0;
      }
      finished = SteadyClock::now();
    });
    std::this_thread::sleep_for(5ms);
    const auto started = SteadyClock::now();
    auto sent = peers.host->post(peers.frame_send(512));
    waiting.join();
    if (!sent || sent->status != 200 || !arrived) {
      std::fprintf(stderr, "the event did not arrive: %s\n", sent ? sent->body.c_str() : "no reply");
      return 0;
    }
    times.push_back(std::chrono::duration<double, std::milli>(finished - started).count());
  }
  return median_ms(times);
}

// One byte each way between the namespaces.
double tcp_rtt_ms(int samples) {
  auto c = connect_veth();
  std::thread echo([fd = c.host.get()] {
    char byte;
    while (::recv(fd, &byte, 1, 0) == 1) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    char byte = 'x';
    const auto started = SteadyClock::now();
    if (::send(c.controller.get(), &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(c.controller.get(), &byte, 1, 0) != 1) break;
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
  }
  lan_transport::shutdown(c.controller.get());
  echo.join();
  return median_ms(times);
}

BENCHMARK(BM_RawTcpVeth)->Arg(k1m)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_LanChannel)->Arg(k1m)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// A temporary data home for the peers' logs, removed at the end.
class DataHome {
 public:
  DataHome() {
    char pattern[] = "/tmp/velto-bench-lan-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) {
      path_ = pattern;
      ::setenv("XDG_DATA_HOME", pattern, 1);
    }
  }
  ~DataHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  auto ns = LanNetns::create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 1;
  }
  g_ns = ns->get();
  DataHome home;
  double event_ms = 0, rtt_ms = 0, lan = 0, tcp = 0, bridge_ms = 0, send_ms = 0;
  {
    Peers peers;
    if (!peers.start()) return 1;
    g_peers = &peers;
    // First, while the fresh session's lease still runs (nothing here renews it): the
    // two ways alternate round by round, each round 1000 envelopes of 64 KiB.
    std::vector<double> via_bridge, via_send;
    for (int round = 0; round < 3; ++round) {
      via_bridge.push_back(send_burst_ms(peers, true, 1000, 64 * 1024));
      via_send.push_back(send_burst_ms(peers, false, 1000, 64 * 1024));
    }
    bridge_ms = median_ms(via_bridge);
    send_ms = median_ms(via_send);
    velto::bench::MedianCollector collector;
    if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
    lan = collector.mbps("BM_LanChannel", k1m, "0.500", 3, true);
    tcp = collector.mbps("BM_RawTcpVeth", k1m, "0.500", 3, true);
    event_ms = event_to_poll_ms(peers, 200);
    rtt_ms = tcp_rtt_ms(1000);
    g_peers = nullptr;
  }
  std::printf("\n");
  std::printf("figure lan_channel_1m %.1f MB/s\n", lan);
  std::printf("figure tcp_veth_1m %.1f MB/s\n", tcp);
  std::printf("ratio lan_channel_vs_tcp_veth_1m %.3f\n", tcp > 0 ? lan / tcp : 0.0);
  std::printf("figure lan_event_to_poll_ms %.3f ms\n", event_ms);
  std::printf("figure tcp_rtt_veth_ms %.3f ms\n", rtt_ms);
  std::printf("figure lan_bridge_64k_x1000_ms %.1f ms\n", bridge_ms);
  std::printf("figure lan_send_64k_x1000_ms %.1f ms\n", send_ms);
  // Above 1: the "/lan" bridge moves the same envelopes faster than `lan_send`.
  std::printf("ratio lan_bridge_vs_lan_send_64k %.3f\n", bridge_ms > 0 ? send_ms / bridge_ms : 0.0);
  return 0;
}
