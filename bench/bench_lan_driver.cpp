// Session data through a running LAN connection next to bare records on the same veth
// pair: 1 MiB data envelopes from the host's writer queue through both connection
// drivers into the controller's channel queue, against send_record -> recv_record of
// messages of the same size. Needs root for the namespaces.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "local_lan/driver.h"
#include "local_lan/lan_threads.h"
#include "local_lan/snapshot.h"
#include "local_lan/wire.h"
#include "median_collector.h"
#include "session_topology.h"
#include "velto/common/json.h"
#include "velto/common/uuid.h"
#include "velto/crypto/lan_records.h"
#include "velto/test-support/lan_netns.h"

namespace {

using namespace velto;
using namespace velto::local_lan;
using namespace std::chrono_literals;
using velto::testing::LanNetns;
using Side = LanNetns::Side;
using lan_session::Clock;

constexpr std::int64_t k1m = 1024 * 1024;
constexpr const char* kHostLogin = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kControllerLogin = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kShareId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

LanNetns* g_ns = nullptr;

class QuietShell final : public LanShell {
 public:
  QuietShell() { states_.topology = std::make_shared<session_topology::SessionTopology>(); }
  void emit_to_main(std::string_view, const nlohmann::json&) const override {}
  SessionStates session_states() const override { return states_; }

 private:
  SessionStates states_;
};

crypto::LanKeyMaterial material() {
  crypto::LanKeyMaterial m;
  m.secret = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) m.secret[i] = static_cast<std::uint8_t>(i + 7);
  m.context.assign(64, 0x42);
  return m;
}

struct Veth {
  transport::LanSocket host;
  transport::LanSocket controller;
};

Veth connect_veth() {
  unsigned short port = 0;
  transport::LanSocket listener(velto::testing::listen_in(*g_ns, Side::Host, g_ns->address(Side::Host), port));
  Veth c;
  c.controller = transport::LanSocket(velto::testing::connect_in(*g_ns, Side::Controller, g_ns->address(Side::Host), port));
  c.host = transport::LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // As the channel set-ups leave them: blocking, TCP_NODELAY.
  (void)transport::lan_transport::prepare_socket(c.host.get());
  (void)transport::lan_transport::prepare_socket(c.controller.get());
  return c;
}

transport::LanChannel channel_on(transport::LanSocket socket, bool controller) {
  transport::LanChannel channel;
  channel.keys = crypto::lan_crypto::derive_session_keys(material(), controller);
  channel.id = kShareId;
  channel.socket = std::move(socket);
  return channel;
}

std::string base64_like(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 7 + i / 64) % 64];
  return s;
}

// A host frame whose envelope text is `size` bytes (with a sequence of 7 digits).
nlohmann::json frame_envelope(const std::string& session_id, std::size_t size) {
  auto build = [&](std::size_t data) {
    nlohmann::json payload = {{"type", "frame"},        {"jpegBase64", base64_like(data)},
                              {"width", 1920},          {"height", 1080},
                              {"displayId", "screen-0"}, {"format", "jpeg"},
                              {"streamGeneration", "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c"}};
    return nlohmann::json{{"sessionId", session_id}, {"sequence", 1000000}, {"payload", payload}};
  };
  const std::size_t overhead = json::write_sorted(build(0)).size();
  return build(size - overhead);
}

// A password session between two drivers over one veth connection, made active.
class Session {
 public:
  Session() {
    host_primary_ = std::make_shared<ConnectionCell>();
    host_ = std::make_shared<ConnectionCell>();
    controller_primary_ = std::make_shared<ConnectionCell>();
    controller_ = std::make_shared<ConnectionCell>();
    const LanShareSettings share{kShareId, "10.0.0.1", SecretBytes(), 1, {true, true, true, true}, 43897};
    {
      auto g = host_primary_->lock();
      (**g).login_id = kHostLogin;
      (**g).peers.emplace("peer", host_);
    }
    {
      auto g = host_->lock();
      (**g).login_id = kHostLogin;
      (**g).name = "Desk";
      (**g).owner = host_primary_;
      (**g).share_settings = share;
      (**g).host_state.share = lan_session::LanShare{kShareId, Clock::now() + 900s};
    }
    {
      auto g = controller_primary_->lock();
      (**g).login_id = kControllerLogin;
      (**g).peers.emplace("op", controller_);
    }
    {
      auto g = controller_->lock();
      (**g).login_id = kControllerLogin;
      (**g).name = "Laptop";
      (**g).owner = controller_primary_;
    }
    Veth veth = connect_veth();
    host_thread_ = std::thread([this, s = std::make_shared<transport::LanSocket>(std::move(veth.host))] {
      (void)drive_connection(host_shell_, channel_on(std::move(*s), false), false, 0, host_);
    });
    controller_thread_ = std::thread([this, s = std::make_shared<transport::LanSocket>(std::move(veth.controller))] {
      (void)drive_connection(controller_shell_, channel_on(std::move(*s), true), true, 0, controller_);
    });
    ok_ = wait_for(controller_, LanSessionState::Approved);
    if (!ok_) return;
    {
      auto g = host_->lock();
      LanConnection& c = **g;
      session_id_ = c.link->session_id;
      ok_ = c.host_state.activate(c.link->connection_id, Clock::now(), epoch_millis()).ok() &&
            queue_wire(*c.link, WireReady{session_id_}).ok();
    }
    ok_ = ok_ && wait_for(controller_, LanSessionState::Active);
  }

  ~Session() {
    std::string connection_id;
    {
      auto g = host_->lock();
      if ((**g).link) connection_id = (**g).link->connection_id;
    }
    end_connection(host_shell_, host_primary_, connection_id, std::nullopt, "lan_user_closed");
    host_thread_.join();
    controller_thread_.join();
  }

  bool ok() const { return ok_; }
  // Why the controller's session ended, once take_event found it gone.
  const std::string& ended() const { return ended_; }
  const std::string& session_id() const { return session_id_; }

  // Queues one data message on the host's writer queue when the budgets allow it.
  // The envelope is taken only when it was queued.
  bool try_send(nlohmann::json& envelope, std::uint64_t bytes) {
    auto g = host_->lock();
    LanConnection& c = **g;
    if (!c.link) return false;
    auto& queued = *c.link->writer_bytes;
    if (queued.load() + bytes > kQueuedBudget) return false;
    queued.fetch_add(bytes);
    WireData data{session_id_, std::move(envelope)};
    data.queued_bytes = bytes;
    auto pushed = push_wire(*c.link, std::move(data));
    if (!pushed) {
      queued.fetch_sub(bytes);
      return false;
    }
    return true;
  }

  // Waits for the controller's next data event and takes it, as a poll would.
  bool take_event() {
    std::shared_ptr<Watch<std::uint64_t>> notifier;
    std::uint64_t seen = 0;
    for (int round = 0; round < 1000; ++round) {
      {
        auto g = controller_->lock();
        LanConnection& c = **g;
        if (!c.link) {
          ended_ = c.end_reason ? std::string(*c.end_reason) : "no reason";
          return false;
        }
        if (!c.link->events.empty()) {
          const nlohmann::json event = std::move(c.link->events.front());
          c.link->events.pop_front();
          // Every event of the run has the same size; the first one tells it.
          if (event_size_ == 0) event_size_ = json::write_sorted(event).size();
          c.link->event_bytes -= event_size_;
          return true;
        }
        notifier = c.link->notifier;
        seen = notifier->version();
      }
      (void)notifier->wait_changed(seen, 10ms);
    }
    return false;
  }

 private:
  static bool wait_for(const SharedConnection& record, LanSessionState state) {
    for (int i = 0; i < 1000; ++i) {
      {
        auto g = record->lock();
        if ((**g).host_state.session && (**g).host_state.session->state == state) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  QuietShell host_shell_, controller_shell_;
  SharedConnection host_primary_, host_, controller_primary_, controller_;
  std::thread host_thread_, controller_thread_;
  std::string session_id_;
  std::uint64_t event_size_ = 0;
  std::string ended_;
  bool ok_ = false;
};

// Sent but not yet taken: the controller's channel queue holds at most 4 MiB of events,
// and a session whose queue overflows ends with "lan_queue_full", as the front end's
// must when it stops polling. Three 1 MiB events stay within it, as the front end's
// own window does.
constexpr std::uint64_t kWindow = 3;

void BM_LanDriverData(benchmark::State& state) {
  Session session;
  if (!session.ok()) {
    state.SkipWithError("no session");
    return;
  }
  const nlohmann::json envelope = frame_envelope(session.session_id(), static_cast<std::size_t>(state.range(0)));
  const std::uint64_t bytes = json::write_sorted(envelope).size();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> taken{0};
  std::thread producer([&] {
    std::uint64_t sequence = 1000000, sent = 0;
    while (!done.load()) {
      if (sent - taken.load() >= kWindow) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      nlohmann::json next;
      for (;;) {
        if (next.is_null()) {  // first try, or taken by a refused push
          next = envelope;
          next["sequence"] = sequence;
        }
        if (done.load() || session.try_send(next, bytes)) break;
        std::this_thread::sleep_for(50us);
      }
      ++sequence;
      ++sent;
    }
  });
  for (auto _ : state) {
    if (!session.take_event()) {
      const std::string why = "no data arrived (controller session ended: " +
                              (session.ended().empty() ? std::string("still open") : session.ended()) + ")";
      std::fprintf(stderr, "error BM_LanDriverData: %s\n", why.c_str());
      state.SkipWithError(why.c_str());
      break;
    }
    taken.fetch_add(1);
  }
  done.store(true);
  producer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_LanRecordsSameBytes(benchmark::State& state) {
  // The same bytes as one data message of the driver benchmark.
  const nlohmann::json envelope =
      frame_envelope(Uuid::random_v4().to_string(), static_cast<std::size_t>(state.range(0)));
  const std::string text = *write_wire(WireData{Uuid::random_v4().to_string(), envelope});
  const std::uint64_t bytes = json::write_sorted(envelope).size();
  Veth veth = connect_veth();
  auto sender = channel_on(std::move(veth.host), false).split();
  auto receiver = channel_on(std::move(veth.controller), true).split();
  if (!sender || !receiver) {
    state.SkipWithError("no channel");
    return;
  }
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::thread pump([&] {
    while (transport::lan_transport::send_record(sender->first, message)) {
    }
  });
  for (auto _ : state) {
    // As the connection's reader takes them: opened in the half's own buffer.
    auto record = transport::lan_transport::recv_record_view(receiver->second);
    if (!record) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  transport::lan_transport::shutdown(receiver->second.socket.get());
  pump.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}


}  // namespace

int main(int argc, char** argv) {
  auto ns = LanNetns::create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 1;
  }
  g_ns = ns->get();
  // Each is registered three times over instead of with repetitions: a run that fails
  // prints its error line, and the median comes from the runs that did not fail.
  const auto one_run = [](benchmark::internal::Benchmark* b) { b->Arg(k1m)->MinTime(0.5)->UseRealTime(); };
  velto::bench::register_repeated("BM_LanRecordsSameBytes", BM_LanRecordsSameBytes, 3, one_run);
  velto::bench::register_repeated("BM_LanDriverData", BM_LanDriverData, 3, one_run);
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_with_warm_heap(argc, argv, collector)) return 1;
  std::printf("\n");
  const double driver = collector.mbps("BM_LanDriverData", k1m, "0.500", 3, true);
  const double records = collector.mbps("BM_LanRecordsSameBytes", k1m, "0.500", 3, true);
  std::printf("figure lan_driver_data_1m %.1f MB/s\n", driver);
  std::printf("figure lan_records_same_bytes_1m %.1f MB/s\n", records);
  std::printf("ratio lan_driver_data_vs_records_1m %.3f\n", records > 0 ? driver / records : 0.0);
  return 0;
}
