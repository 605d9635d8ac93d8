// An absolute pointer move on an EIS connection (motion and frame, 52 bytes, flushed)
// against a bare sendmsg of the same 52 bytes on a socket pair of its own, in the same
// run. The connection is a real one, made ready by the fake EIS server, whose thread
// keeps reading; the bare pair's peer is drained by a thread of the same kind.
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "collect_times.h"
#include "velto/input/eis_injection.h"
#include "velto/test-support/fake_eis.h"

namespace {

using namespace velto;
using namespace velto::input::ei;
using Clock = std::chrono::steady_clock;

struct Setup {
  std::unique_ptr<testing::FakeEisServer> server;
  EisConnectionRef conn;
  platform::PortalStream stream;
  bool ok = false;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return s;
    s.server = std::make_unique<testing::FakeEisServer>(sv[1]);
    int on = 1;
    ::ioctl(sv[0], FIONBIO, &on);
    EisClientParts parts;
    parts.transport = std::make_shared<EiTransport>(OwnedFd(sv[0]));
    parts.state = std::make_shared<EisDeviceState>();
    parts.last_serial = std::make_shared<std::atomic<std::uint32_t>>(0);
    parts.stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_oneshot<Status>();
    auto thread = spawn_joinable("velto-eis", [tx = std::move(tx), parts]() mutable { run_eis_client(std::move(tx), parts); });
    if (!thread) return s;
    s.conn = std::make_shared<EisConnection>(parts, std::move(thread).value());
    auto seat = s.server->add_seat({{"ei_pointer_absolute", 4}, {"ei_keyboard", 0x20}});
    auto k = s.server->add_device(seat, testing::EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, {}, {}});
    auto p = s.server->add_device(
        seat, testing::EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute"}, {testing::EisRegion{0, 0, 1920, 1080, 1.0f, "m1"}}, {}, {}});
    s.server->resume(k);
    s.server->resume(p);
    auto r = rx.wait_for(std::chrono::seconds(8));
    s.ok = r && r->ok();
    s.stream.display.width = 1920;
    s.stream.display.height = 1080;
    s.stream.mapping_id = "m1";
    return s;
  }();
  return s;
}

std::vector<double> move_latencies_us;

void BM_EisMove(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("no ready connection");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = eis_move_absolute(*s.conn, s.stream, static_cast<float>(i % 1000) / 1000.0f, 0.5f);
    move_latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    ++i;
  }
}

void BM_BareSend(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::uint8_t buf[8192];
    while (!stop) {
      if (::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::uint8_t> bytes = requests::pointer_motion_absolute(0xff00000000000007ull, 959.0f, 539.0f).bytes;
  auto frame = requests::device_frame(0xff00000000000006ull, 0, 1).bytes;
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  for (auto _ : state) {
    iovec iov{bytes.data(), bytes.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    benchmark::DoNotOptimize(::sendmsg(sv[0], &mh, MSG_NOSIGNAL));
  }
  stop = true;
  drain.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

BENCHMARK(BM_EisMove)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_BareSend)->Iterations(20000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velto::bench::CollectTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  std::printf("\n");
  double ours = times.at("BM_EisMove");
  double bare = times.at("BM_BareSend");
  if (ours > 0 && bare > 0) std::printf("ratio eis_move_vs_bare_send %.3f\n", ours / bare);
  if (!move_latencies_us.empty()) {
    auto v = move_latencies_us;
    std::sort(v.begin(), v.end());
    std::printf("figure eis_move_latency_p99 %.1f us\n", v[(v.size() * 99) / 100]);
  }
  setup().conn.reset();
  setup().server.reset();
  return 0;
}
