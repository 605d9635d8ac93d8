// Sealed throughput through the "/peer" endpoint (a keep-alive HTTP/1.1 client on
// 127.0.0.1 posting "seal" requests and reading the records back) next to the bridge's
// in-process seal of the same bytes, in the same run, for 64 KiB and 2 MiB messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "median_collector.h"
#include "peer_record_bridge.h"
#include "velto/common/runtime.h"
#include "velto/test-support/peer_channel_pair.h"
#include "velto/test-support/temp_dir.h"

namespace {

using namespace velto;
namespace bridge = peer_record_bridge;

constexpr const char kHandle[] = "0f5e2d1c-3b4a-4978-8665-544332211000";

// One device with a ready handle, its endpoint on a runtime of its own.
struct Endpoint {
  testing::TempDir dir;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<peer_security::PeerSecurity> security;
  bridge::PeerBridgeHandle handle;
  std::shared_ptr<loopback_http::Endpoint> endpoint;

  Endpoint() {
    peer_security::PeerSecurity::Options options;
    options.data_dir = [root = dir.path()] { return root; };
    security = std::make_shared<peer_security::PeerSecurity>(std::move(options));
    {
      auto guard = security->state().lock();
      if (!guard) std::abort();
      peer_security::PeerHandle h;
      h.channel.emplace(testing::ready_channels().controller);
      h.pin_recorded = true;
      h.expires_at = security->now() + peer_security::kHandleLifetime;
      (*guard)->handles.emplace(kHandle, std::move(h));
    }
    auto attached = bridge::attach(security, kHandle);
    if (!attached) std::abort();
    handle = *attached;
    bridge::ClipboardAccess no_clipboard;
    auto served = bridge::serve(runtime.get_executor(), handle, no_clipboard);
    if (!served) std::abort();
    endpoint = *served;
  }
  ~Endpoint() { security->shutdown(); }
};

Endpoint& endpoint() {
  static Endpoint* e = new Endpoint();
  return *e;
}

// A blocking keep-alive client that reconnects when the endpoint ends the connection
// (each lives at most 30 s).
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  ~Client() { disconnect(); }

  // The reply body of one POST, or nothing on a transport failure.
  std::optional<std::string_view> post(const std::string& head_prefix, const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return std::nullopt;
      std::string request = head_prefix + std::to_string(body.size()) + "\r\n\r\n";
      if (send_all(request) && send_all(body)) {
        if (auto reply = read_reply()) return reply;
      }
      disconnect();
    }
    return std::nullopt;
  }
  int last_status() const { return status_; }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      disconnect();
      return false;
    }
    used_ = consumed_ = 0;
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Receives into the buffer's free tail, growing it as needed.
  bool fill(std::size_t want = 65536) {
    if (buffer_.size() - used_ < want) buffer_.resize(used_ + want);
    ssize_t n = ::recv(fd_, buffer_.data() + used_, buffer_.size() - used_, 0);
    if (n <= 0) return false;
    used_ += static_cast<std::size_t>(n);
    return true;
  }
  // The reply's body, valid until the next request.
  std::optional<std::string_view> read_reply() {
    if (consumed_ != 0) {
      std::memmove(buffer_.data(), buffer_.data() + consumed_, used_ - consumed_);
      used_ -= consumed_;
      consumed_ = 0;
    }
    std::size_t end;
    while ((end = std::string_view(buffer_.data(), used_).find("\r\n\r\n")) == std::string_view::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::string head(buffer_.data(), end);
    status_ = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      auto at = head.find(name);
      if (at != std::string::npos) length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    while (used_ < end + 4 + length) {
      if (!fill(end + 4 + length - used_)) return std::nullopt;
    }
    consumed_ = end + 4 + length;
    return std::string_view(buffer_.data() + end + 4, length);
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;  // received bytes: [0, used_), of which the last reply ends at consumed_
  std::size_t used_ = 0;
  std::size_t consumed_ = 0;
  int status_ = 0;
};

std::string message_of(std::size_t n) {
  std::string m(n, 'a');
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>('a' + (i * 7) % 26);
  return m;
}

void BM_EndpointSeal(benchmark::State& state) {
  Endpoint& e = endpoint();
  const std::string message = message_of(static_cast<std::size_t>(state.range(0)));
  const std::string body = R"({"action":"seal","purposeName":"files","data":")" + message + "\"}";
  const std::string head = "POST /peer HTTP/1.1\r\nHost: " + e.endpoint->host_text() +
                           "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + std::string(e.endpoint->token()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: ";
  Client client(e.endpoint->port());
  for (auto _ : state) {
    auto reply = client.post(head, body);
    if (!reply || client.last_status() != 200) {
      state.SkipWithError("seal over HTTP failed");
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_InProcessSeal(benchmark::State& state) {
  Endpoint& e = endpoint();
  const std::string message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto records = bridge::seal(e.handle, "files", message);
    if (!records) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(records->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t k64k = 64 * 1024;
constexpr std::int64_t k2m = 2 * 1024 * 1024;

// Real time: the HTTP client spends most of each request waiting on its socket.
#define VELTO_BENCH(fn) \
  BENCHMARK(fn)->Arg(k64k)->Arg(k2m)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
VELTO_BENCH(BM_InProcessSeal);
VELTO_BENCH(BM_EndpointSeal);

}  // namespace

int main(int argc, char** argv) {
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
  std::printf("\n");
  const std::pair<const char*, std::int64_t> sizes[] = {{"64k", k64k}, {"2m", k2m}};
  for (const auto& [label, size] : sizes) {
    const double http = collector.mbps("BM_EndpointSeal", size, "0.200", 5, true);
    const double inproc = collector.mbps("BM_InProcessSeal", size, "0.200", 5, true);
    std::printf("figure peer_endpoint_seal_%s %.1f MB/s\n", label, http);
    std::printf("figure peer_inproc_seal_%s %.1f MB/s\n", label, inproc);
    if (inproc > 0) std::printf("ratio peer_endpoint_vs_inproc_%s %.3f\n", label, http / inproc);
  }
  return 0;
}
