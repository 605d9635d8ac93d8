// A 50 MiB Print-Job through the loopback IPP endpoint as CUPS sends it (chunked, with
// "Expect: 100-continue"): head, interim reply, body, IPP parse, SHA-256 and the job
// stored in its session; next to a bare loopback socket copy of the same bytes into a
// buffer, in the same run. Both open a fresh connection per document.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "median_collector.h"
#include "printers/ipp_endpoint.h"
#include "velto/common/runtime.h"

namespace {

using namespace velto;

constexpr std::int64_t kDocument = 50 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPrinter = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string be16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string attr(std::uint8_t t, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(t)) + be16(name.size()) + name + be16(value.size()) + value;
}

// The whole request as it goes on the wire: the head and the body in chunks.
std::string print_job_request(std::size_t document_size) {
  std::string body = std::string("\x01\x01\x00\x02\x00\x00\x00\x01", 8) + "\x01" +
                     attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "en") +
                     attr(0x45, "printer-uri", "ipp://127.0.0.1/velto") + attr(0x42, "job-name", "bench") +
                     attr(0x49, "document-format", "application/pdf") + "\x03";
  std::string document(document_size, '\0');
  std::memcpy(document.data(), "%PDF-1.7\n", 9);
  for (std::size_t i = 9; i < document.size(); ++i) document[i] = static_cast<char>('a' + (i * 7) % 26);
  body += document;
  std::string wire;
  wire.reserve(body.size() + body.size() / kChunk * 12 + 64);
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, body.size() - at);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    wire += hex;
    wire.append(body, at, n);
    wire += "\r\n";
  }
  wire += "0\r\n\r\n";
  return wire;
}

const std::string& request_body() {
  static const std::string wire = print_job_request(kDocument);
  return wire;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `marker` has arrived; what came with it is kept in `buffer`.
bool read_until(int fd, std::string& buffer, std::string_view marker) {
  char chunk[4096];
  while (buffer.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

struct Intake {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<printers::PrinterState> state = std::make_shared<printers::PrinterState>();
  std::uint16_t port = 0;
  std::string head;

  Intake() {
    {
      auto sessions = state->sessions.lock();
      printers::PrinterSession s;
      s.role = "controller";
      s.lease_deadline = state->clock().now() + std::chrono::hours(24);
      s.peer_printers.emplace(kPrinter, printers::PeerPrinter{kPrinter, "Bench", kToken, std::nullopt});
      (*sessions)->emplace(kSession, std::move(s));
    }
    auto started = printers::start_ipp_endpoint(runtime, *state);
    if (!started) std::abort();
    port = *started;
    head = "POST /velto/" + kSession + "/" + kPrinter + "/" + kToken +
           " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  }
  void clear_jobs() {
    auto sessions = state->sessions.lock();
    (*sessions)->at(kSession).outgoing_jobs.clear();
  }
};

Intake& intake() {
  static Intake* i = new Intake();
  return *i;
}

void BM_IppIntake(benchmark::State& st) {
  Intake& in = intake();
  const std::string& wire = request_body();
  for (auto _ : st) {
    int fd = connect_to(in.port);
    std::string reply;
    if (fd < 0 || !send_all(fd, in.head) || !read_until(fd, reply, "\r\n\r\n") ||
        reply.rfind("HTTP/1.1 100", 0) != 0) {
      st.SkipWithError("no interim reply");
      break;
    }
    reply.erase(0, reply.find("\r\n\r\n") + 4);
    if (!send_all(fd, wire) || !read_until(fd, reply, "\r\n\r\n") || reply.rfind("HTTP/1.1 200", 0) != 0) {
      st.SkipWithError("the job was not taken");
      break;
    }
    ::close(fd);
    st.PauseTiming();
    in.clear_jobs();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * kDocument);
}

// The reference: the same bytes copied over a loopback connection into one buffer.
void BM_SocketCopy(benchmark::State& st) {
  const std::string& wire = request_body();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    st.SkipWithError("no listener");
    return;
  }
  std::atomic<bool> done{false};
  std::thread server([&] {
    std::string sink;
    while (!done) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      sink.assign(wire.size(), '\0');  // a fresh buffer per document, as the endpoint has
      std::size_t got = 0;
      while (got < wire.size()) {
        ssize_t n = ::recv(c, sink.data() + got, wire.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      (void)send_all(c, "k");
      ::close(c);
    }
  });
  for (auto _ : st) {
    int fd = connect_to(ntohs(addr.sin_port));
    char ack = 0;
    if (fd < 0 || !send_all(fd, wire) || ::recv(fd, &ack, 1, 0) != 1) {
      st.SkipWithError("copy failed");
      break;
    }
    ::close(fd);
  }
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  st.SetBytesProcessed(st.iterations() * kDocument);
}

BENCHMARK(BM_IppIntake)->Arg(kDocument)->MinTime(0.200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketCopy)->Arg(kDocument)->MinTime(0.200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_with_warm_heap(argc, argv, collector)) return 1;
  const double ours = collector.mbps("BM_IppIntake", kDocument, "0.200", 5, true);
  const double reference = collector.mbps("BM_SocketCopy", kDocument, "0.200", 5, true);
  std::printf("\n");
  // Throughputs: below 1 means the endpoint is slower than the bare copy.
  if (reference > 0) std::printf("ratio ipp_intake_vs_socket_copy %.3f\n", ours / reference);
  std::printf("figure ipp_intake_mb_s %.1f MB/s\n", ours);
  std::printf("figure ipp_socket_copy_mb_s %.1f MB/s\n", reference);
  return 0;
}
