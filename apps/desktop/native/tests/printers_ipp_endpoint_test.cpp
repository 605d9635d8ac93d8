// The loopback IPP endpoint against raw sockets, ipptool and requests as another user;
// the job rules of its IPP handler on a clock the test moves.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "printers/ipp_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "printer_ipp.h"
#include "support/host_input_fakes.h"
#include "velto/test-support/raw_http.h"
#include "velto/test-support/temp_dir.h"

namespace velto::printers {
namespace {

using namespace std::chrono_literals;
using host_input::testing::FakeClock;
using testing::RawConnection;
using testing::raw_exchange;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPrinter = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";

std::string be16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::string attr(std::uint8_t t, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(t)) + be16(name.size()) + name + be16(value.size()) + value;
}
// An IPP request with the operation group and any extra attributes, then the document.
std::string ipp(std::uint16_t operation, const std::string& extra = "", const std::string& document = "") {
  return std::string("\x01\x01", 2) + be16(operation) + be32(42) + "\x01" + attr(0x47, "attributes-charset", "utf-8") +
         attr(0x48, "attributes-natural-language", "en") + extra + "\x03" + document;
}
std::string job_id(std::int32_t id) { return attr(0x21, "job-id", be32(static_cast<std::uint32_t>(id))); }
std::string format(const std::string& f) { return attr(0x49, "document-format", f); }

// A response read back with the request reader: the status sits where the operation does.
struct Answer {
  std::uint16_t status = 0xFFFF;
  std::optional<std::int32_t> job_id;
  std::optional<std::int32_t> job_state;
  std::string reasons;
  std::map<std::string, std::string, std::less<>> attributes;
};
std::optional<Answer> answer_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto r = printer_ipp::parse_request(*bytes);
  if (!r) return Answer{};
  Answer a;
  a.status = r->operation_id;
  a.job_id = printer_ipp::job_id_attribute(*r);
  if (auto it = r->attributes.find(std::string_view("job-state")); it != r->attributes.end() && it->second.size() == 4) {
    a.job_state = static_cast<std::int32_t>((static_cast<std::uint8_t>(it->second[2]) << 8) |
                                            static_cast<std::uint8_t>(it->second[3]));
  }
  a.reasons = printer_ipp::attribute_text(*r, "job-state-reasons").value_or("");
  a.attributes = r->attributes;
  return a;
}

struct Rig {
  explicit Rig(IppLimits limits = {}) {
    PrinterOptions options;
    options.clock = clock;
    state = std::make_shared<PrinterState>(std::move(options));
    open_session(kSession, clock->now() + 1h);
    auto started = start_ipp_endpoint(rt, *state, limits);
    EXPECT_TRUE(started);
    port = started ? *started : 0;
  }
  ~Rig() { state->set_closing(); }

  void open_session(const std::string& id, Instant lease) {
    auto sessions = state->sessions.lock();
    PrinterSession s;
    s.role = "controller";
    s.lease_deadline = lease;
    s.peer_printers.emplace(kPrinter, PeerPrinter{kPrinter, "Ace Laser", kToken, std::nullopt});
    (*sessions)->insert_or_assign(id, std::move(s));
  }
  std::string path(const std::string& tail = "") const {
    return "/velto/" + kSession + "/" + kPrinter + "/" + kToken + tail;
  }
  std::string uri() const { return "ipp://127.0.0.1:" + std::to_string(port) + path(); }
  std::optional<Answer> process(const std::string& body, const std::string& tail = "") {
    return answer_of(process_ipp_request(*state, path(tail), body));
  }
  template <class F>
  void each_job(F f) {
    auto sessions = state->sessions.lock();
    for (auto& [id, job] : (*sessions)->at(kSession).outgoing_jobs) f(job);
  }

  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<PrinterState> state;
  std::uint16_t port = 0;
};

std::string http_post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(IppEndpoint, RawRequestsAreRefusedByTheirOwnCheck) {
  Rig rig;
  const std::string gpa = ipp(0x000B);
  const std::string head_only = "Host: localhost\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                std::to_string(gpa.size()) + "\r\n\r\n" + gpa;
  const std::vector<std::tuple<const char*, std::string, int>> cases = {
      {"served", http_post(rig.path(), gpa), 200},
      {"GET", "GET " + rig.path() + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"OPTIONS", "OPTIONS " + rig.path() + " HTTP/1.1\r\nHost: localhost\r\nOrigin: velto://localhost\r\n\r\n", 400},
      {"an Origin", http_post(rig.path(), gpa, "Origin: velto://localhost\r\n"), 400},
      {"a parameter", "POST " + rig.path() + " HTTP/1.1\r\nContent-Type: application/ipp; x=1\r\nContent-Length: " +
                          std::to_string(gpa.size()) + "\r\n\r\n" + gpa, 400},
      {"capitals", "POST " + rig.path() + " HTTP/1.1\r\nContent-Type: Application/IPP\r\nContent-Length: " +
                       std::to_string(gpa.size()) + "\r\n\r\n" + gpa, 400},
      {"no type", "POST " + rig.path() + " HTTP/1.1\r\nContent-Length: " + std::to_string(gpa.size()) + "\r\n\r\n" + gpa, 400},
      {"a query", http_post(rig.path("?x=1"), gpa), 404},
      {"an empty query", http_post(rig.path("?"), gpa), 404},
      {"a trailing slash", http_post(rig.path("/"), gpa), 404},
      {"a wrong token", http_post("/velto/" + kSession + "/" + kPrinter + "/" + std::string(32, '0'), gpa), 404},
      {"a shorter token", http_post("/velto/" + kSession + "/" + kPrinter + "/" + kToken.substr(1), gpa), 404},
      {"not velto", http_post("/Velto/" + kSession + "/" + kPrinter + "/" + kToken, gpa), 404},
      {"an unknown printer", http_post("/velto/" + kSession + "/" + kSession + "/" + kToken, gpa), 404},
      {"a path over 256", http_post(rig.path("/jobs/" + std::string(260, '1')), gpa), 404},
      {"several slashes", http_post("///" + rig.path(), gpa), 200},
      {"a job path", http_post(rig.path("/jobs/7"), gpa), 200},
      {"jobs misspelt", http_post(rig.path("/job/7"), gpa), 404},
      {"not IPP", http_post(rig.path(), "hello, printer"), 404},
      {"chunked", "POST " + rig.path() + " HTTP/1.1\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      "5\r\n" + gpa.substr(0, 5) + "\r\n" + [&] {
                        char hex[16];
                        std::snprintf(hex, sizeof hex, "%zx", gpa.size() - 5);
                        return std::string(hex);
                      }() + "\r\n" + gpa.substr(5) + "\r\n0\r\n\r\n", 200},
  };
  for (const auto& [what, request, status] : cases) {
    auto r = raw_exchange(rig.port, request);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, status) << what;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/ipp")) << what;
    if (status == 200) {
      EXPECT_EQ(answer_of(r->body)->status, 0) << what;
    } else {
      EXPECT_EQ(r->body, "") << what;
    }
  }
}

TEST(IppEndpoint, HeadsBeyondTheLayersLimitsAreRefusedThere) {
  Rig rig;
  std::string fields;
  for (int i = 0; i < 30; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"33 fields", http_post(rig.path(), ipp(0x000B), fields)},
      {"a head over 8192 bytes", http_post(rig.path(), ipp(0x000B), "X-Pad: " + std::string(8200, 'p') + "\r\n")},
  };
  for (const auto& [what, request] : cases) {
    auto r = raw_exchange(rig.port, request);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 431) << what;
  }
  // 32 fields pass: 28 of these, one more and the three of every request.
  fields.resize(fields.rfind("X-F28"));
  auto ok = raw_exchange(rig.port, http_post(rig.path(), ipp(0x000B), fields + "X-Last: 1\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(IppEndpoint, AnExpiredLeaseOrAClosingStateIsNotFound) {
  Rig rig;
  rig.open_session(kSession, rig.clock->now() + 1s);
  auto live = raw_exchange(rig.port, http_post(rig.path(), ipp(0x000B)));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  rig.clock->advance(1s);
  auto expired = raw_exchange(rig.port, http_post(rig.path(), ipp(0x000B)));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 404);

  rig.open_session(kSession, rig.clock->now() + 1h);
  EXPECT_TRUE(process_ipp_request(*rig.state, rig.path(), ipp(0x000B)));
  rig.state->set_closing();
  EXPECT_FALSE(process_ipp_request(*rig.state, rig.path(), ipp(0x000B)));
  // The listener notices too and closes its port.
  EXPECT_TRUE(testing::eventually([&] { return !RawConnection(rig.port).valid(); }));
}

TEST(IppEndpoint, BodiesOverTheCapAre413AndTheInterimReplyComesFirst) {
  Rig rig;
  const std::size_t over = kMaxBodyBytes + 1;
  // A declared length over the cap is refused before any of the body is read.
  RawConnection declared(rig.port);
  ASSERT_TRUE(declared.send("POST " + rig.path() + " HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
                            std::to_string(over) + "\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = declared.read_response(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // Chunked, as CUPS sends: the 100 reply arrives before a byte of the body is sent.
  RawConnection c(rig.port);
  ASSERT_TRUE(c.send("POST " + rig.path() + " HTTP/1.1\r\nContent-Type: application/ipp\r\n"
                     "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read_response(10s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  const std::string body = ipp(0x0002, "", kPdf + std::string(over - ipp(0x0002).size() - kPdf.size(), 'x'));
  ASSERT_EQ(body.size(), over);
  auto sender = std::async(std::launch::async, [&] {
    const std::size_t step = 1 << 20;
    for (std::size_t at = 0; at < body.size(); at += step) {
      const std::size_t n = std::min(step, body.size() - at);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%zx\r\n", n);
      if (!c.send(hex) || !c.send(std::string_view(body).substr(at, n)) || !c.send("\r\n")) return false;
    }
    return c.send("0\r\n\r\n");
  });
  auto r = c.read_response(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  sender.wait();
  rig.each_job([](PrintJob&) { ADD_FAILURE() << "no job from a refused body"; });
}

TEST(IppEndpoint, AThirdConnectionIsClosedUnanswered) {
  Rig rig;
  const std::string request = http_post(rig.path(), ipp(0x000B));
  RawConnection first(rig.port), second(rig.port);
  ASSERT_TRUE(first.send(request.substr(0, 20)));
  ASSERT_TRUE(second.send(request.substr(0, 20)));
  // Both are accepted and hold their permits well before the third arrives.
  std::this_thread::sleep_for(500ms);
  RawConnection third(rig.port);
  (void)third.send(request);
  auto dropped = third.read_until_close(5s);
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");
  for (RawConnection* c : {&first, &second}) {
    ASSERT_TRUE(c->send(request.substr(20)));
    auto r = c->read_response(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(IppEndpoint, AnotherUsersClientIsClosedUnansweredWhileRootIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Rig rig;
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto body_file = dir.path() / "request.ipp";
  std::ofstream(body_file, std::ios::binary) << ipp(0x000B);
  ::chmod(body_file.c_str(), 0644);
  auto run = [&](const std::string& prefix) {
    const std::string command = prefix + "curl -s -o /dev/null -w '%{http_code}' --max-time 10 " +
                                "-H 'Content-Type: application/ipp' -H 'Expect:' --data-binary @" +
                                body_file.string() + " 'http://127.0.0.1:" + std::to_string(rig.port) + rig.path() +
                                "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  EXPECT_EQ(run("setpriv --reuid=nobody --regid=nogroup --clear-groups "), "000");
  EXPECT_EQ(run(""), "200");
  EXPECT_TRUE(ipp_peer_uid_allowed(0));
  EXPECT_TRUE(ipp_peer_uid_allowed(7));  // lp
  EXPECT_FALSE(ipp_peer_uid_allowed(65534));
}

// A client of another user that sends its whole Print-Job and closes before the
// endpoint looks up who owns its socket: the orphan left behind belongs to no one (the
// kernel would name root), and the job is refused. The runtime's threads are held
// meanwhile, as a flood of connections to look up would hold the accept loop.
TEST(IppEndpoint, AClientThatClosedBeforeItsOwnerWasLookedUpIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Rig rig;
  const std::string request = http_post(rig.path(), ipp(0x0002, "", kPdf));
  std::mutex held_mutex;
  std::condition_variable held_changed;
  int holding = 0;
  bool release = false;
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(rig.rt.get_executor(), [&] {
      std::unique_lock lock(held_mutex);
      ++holding;
      held_changed.notify_all();
      held_changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(held_mutex);
    ASSERT_TRUE(held_changed.wait_for(lock, 10s, [&] { return holding == 2; }));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rig.port);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    for (std::size_t at = 0; at < request.size();) {
      const ssize_t n = ::write(fd, request.data() + at, request.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    ::close(fd);
    const std::uint16_t port = ntohs(own.sin_port);
    (void)::write(report[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(report[1]);
  std::uint16_t client_port = 0;
  ASSERT_EQ(::read(report[0], &client_port, sizeof client_port), static_cast<ssize_t>(sizeof client_port));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    std::lock_guard lock(held_mutex);
    release = true;
  }
  held_changed.notify_all();
  // Handled once the endpoint has closed its end: the client's orphan then leaves its
  // FIN-WAIT-2 state (05 in the kernel's table).
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X 0100007F:%04X", client_port, rig.port);
  const auto waiting = [&] {
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(local);
      if (at != std::string::npos) return line.substr(at + std::strlen(local) + 1, 2) == "05";
    }
    return false;
  };
  for (int i = 0; i < 2000 && waiting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiting());
  std::size_t jobs = 0;
  rig.each_job([&](const PrintJob&) { ++jobs; });
  EXPECT_EQ(jobs, 0u);
  // The same request from this process's own user is served.
  auto served = raw_exchange(rig.port, request);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  rig.each_job([&](const PrintJob&) { ++jobs; });
  EXPECT_EQ(jobs, 1u);
}

TEST(IppEndpoint, HeadBodyAndConnectionTimeLimits) {
  {
    Rig rig(IppLimits{.head_timeout = 300ms});
    RawConnection c(rig.port);
    ASSERT_TRUE(c.send("POST " + rig.path() + " HTTP/1.1\r\n"));
    auto got = c.read_until_close(10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  const std::string request = http_post("/velto/" + kSession + "/" + kPrinter + "/" + kToken, ipp(0x000B));
  {
    Rig rig(IppLimits{.body_timeout = 300ms});
    RawConnection c(rig.port);
    ASSERT_TRUE(c.send(request.substr(0, request.size() - 3)));
    auto r = c.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // The cap ends both connections mid-body, unanswered, and frees their permits.
    Rig rig(IppLimits{.body_timeout = 30s, .connection_cap = 1500ms});
    RawConnection a(rig.port), b(rig.port);
    for (RawConnection* c : {&a, &b}) ASSERT_TRUE(c->send(request.substr(0, request.size() - 3)));
    for (RawConnection* c : {&a, &b}) {
      auto got = c->read_until_close(10s);
      EXPECT_TRUE(got.closed);
      EXPECT_EQ(got.bytes, "");
    }
    // The permits come back once the cut handlers have wound down.
    EXPECT_TRUE(testing::eventually([&] {
      auto r = raw_exchange(rig.port, request, 5s);
      return r && r->status == 200;
    }));
  }
}

TEST(IppEndpoint, TwoActiveAndThirtyTwoJobsPerSessionUntilThePurge) {
  Rig rig;
  auto print = [&] { return rig.process(ipp(0x0002, "", kPdf)); };
  EXPECT_EQ(print()->job_state, 3);
  EXPECT_EQ(rig.process(ipp(0x0005))->job_state, 4);
  EXPECT_EQ(print()->status, 0x0507);  // two active
  rig.each_job([](PrintJob& j) { j.state = job_state::completed; });
  for (int i = 2; i < 32; ++i) {
    auto a = print();
    ASSERT_EQ(a->status, 0) << i;
    rig.each_job([](PrintJob& j) { j.state = job_state::completed; });
  }
  EXPECT_EQ(print()->status, 0x0507);  // 32 kept, all finished but within their deadline
  rig.clock->advance(kOutgoingJobLifetime);
  auto fresh = print();
  ASSERT_EQ(fresh->status, 0);
  std::size_t left = 0;
  rig.each_job([&](PrintJob&) { ++left; });
  EXPECT_EQ(left, 1u);
}

TEST(IppEndpoint, JobRulesOfTheHandler) {
  Rig rig;
  const std::string ps = "%!PS-Adobe-3.0\n";
  EXPECT_EQ(rig.process(ipp(0x0002, "", ps))->status, 0x040A);
  EXPECT_EQ(rig.process(ipp(0x0002, format("application/postscript"), kPdf))->status, 0x040A);
  EXPECT_EQ(rig.process(ipp(0x0002, format("\xC3\x28"), kPdf))->status, 0);  // not UTF-8 counts as absent
  EXPECT_EQ(rig.process(ipp(0x0004, format("text/plain")))->status, 0x040A);
  EXPECT_EQ(rig.process(ipp(0x0003))->status, 0x0501);
  EXPECT_EQ(rig.process(ipp(0x0007))->status, 0x0501);
  EXPECT_EQ(rig.process(ipp(0x000C))->status, 0x0501);

  // The job found by its id, by the job path, or by its URI, in that order.
  auto held = rig.process(ipp(0x0005));
  ASSERT_TRUE(held && held->job_id);
  const std::int32_t id = *held->job_id;
  EXPECT_EQ(rig.process(ipp(0x0009), "/jobs/+" + std::to_string(id))->job_state, 4);
  EXPECT_EQ(rig.process(ipp(0x0009, attr(0x45, "job-uri", rig.uri() + "/jobs/" + std::to_string(id))))->job_state, 4);
  EXPECT_EQ(rig.process(ipp(0x0009, attr(0x45, "job-uri", "ipp://elsewhere/jobs/" + std::to_string(id)))), std::nullopt);
  EXPECT_EQ(rig.process(ipp(0x0009)), std::nullopt);
  EXPECT_EQ(rig.process(ipp(0x0009), "/jobs/x1"), std::nullopt);
  EXPECT_EQ(rig.process(ipp(0x0009, job_id(id + 100)))->status, 0x0406);

  // Send-Document: a PDF only, once; the spool limit counts every session's jobs.
  EXPECT_EQ(rig.process(ipp(0x0006, job_id(id), ps))->status, 0x040A);
  auto sent = rig.process(ipp(0x0006, job_id(id), kPdf));
  EXPECT_EQ(sent->job_state, 3);
  EXPECT_EQ(rig.process(ipp(0x0006, job_id(id), kPdf))->status, 0x040A);
  rig.each_job([&](PrintJob& j) {
    if (j.ipp_job_id != id) return;
    EXPECT_EQ(j.size, kPdf.size());
    EXPECT_EQ(j.sha256, sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(kPdf.data()), kPdf.size())));
    EXPECT_EQ(j.job_id.size(), 36u);
  });
  {
    auto sessions = rig.state->sessions.lock();
    PrintJob big;
    big.size = kSpoolLimitBytes - kPdf.size() - 10;
    big.state = job_state::completed;
    big.deadline = rig.clock->now() + 1h;
    (*sessions)->at(kSession).incoming_jobs.emplace("big", std::move(big));
  }
  rig.each_job([](PrintJob& j) { j.state = job_state::completed; });
  EXPECT_EQ(rig.process(ipp(0x0002, "", kPdf))->status, 0x0507);

  // Cancel-Job drops the document whatever the state.
  auto canceled = rig.process(ipp(0x0008, job_id(id)));
  EXPECT_EQ(canceled->job_state, 7);
  EXPECT_EQ(canceled->reasons, "job-canceled-by-user");
  rig.each_job([&](PrintJob& j) {
    if (j.ipp_job_id != id) return;
    EXPECT_TRUE(j.document.empty());
    EXPECT_EQ(j.size, 0u);
    EXPECT_TRUE(j.cancel->load());
  });
}

// ---- ipptool ----

std::string run_ipptool(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("ipptool " + args + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    out += "\nexit " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  }
  return out;
}

// Every attribute of the printer group with its syntax, and its value where ipptool
// can compare one.
const std::vector<std::tuple<const char*, const char*, int, const char*>> kPrinterAttributes = {
    {"printer-uri-supported", "uri", 1, "$uri"},
    {"uri-authentication-supported", "keyword", 1, "none"},
    {"uri-security-supported", "keyword", 1, "none"},
    {"printer-name", "name", 1, "Ace Laser"},
    {"printer-info", "text", 1, "Ace Laser"},
    {"printer-make-and-model", "text", 1, "Velto IPP PDF"},
    {"printer-uuid", "uri", 1, "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"},
    {"printer-state", "enum", 1, "3"},
    {"printer-state-reasons", "keyword", 1, "none"},
    {"printer-is-accepting-jobs", "boolean", 1, "true"},
    {"queued-job-count", "integer", 1, "0"},
    {"ipp-versions-supported", "keyword", 2, "2.0"},
    {"operations-supported", "enum", 8, "11"},
    {"document-format-default", "mimeMediaType", 1, "application/pdf"},
    {"document-format-supported", "mimeMediaType", 1, "application/pdf"},
    {"pdf-versions-supported", "keyword", 1, "iso-32000-1_2008"},
    {"pdf-k-octets-supported", "rangeOfInteger", 1, "0-51200"},
    {"pdl-override-supported", "keyword", 1, "not-attempted"},
    {"job-ids-supported", "boolean", 1, "true"},
    {"multiple-operation-time-out", "integer", 1, "60"},
    {"multiple-operation-time-out-action", "keyword", 1, "abort-job"},
    {"job-creation-attributes-supported", "keyword", 10, "printer-resolution"},
    {"charset-configured", "charset", 1, "utf-8"},
    {"charset-supported", "charset", 1, "utf-8"},
    {"generated-natural-language-supported", "naturalLanguage", 1, "en"},
    {"natural-language-configured", "naturalLanguage", 1, "en"},
    {"compression-supported", "keyword", 1, "none"},
    {"multiple-document-jobs-supported", "boolean", 1, "false"},
    {"copies-default", "integer", 1, "1"},
    {"copies-supported", "rangeOfInteger", 1, "1-1"},
    {"sides-default", "keyword", 1, "one-sided"},
    {"sides-supported", "keyword", 1, "one-sided"},
    {"media-default", "keyword", 1, "iso_a4_210x297mm"},
    {"media-supported", "keyword", 1, "iso_a4_210x297mm"},
    {"media-ready", "keyword", 1, "iso_a4_210x297mm"},
    {"media-col-supported", "keyword", 6, "media-size-name"},
    {"media-col-default", "collection", 1, ""},
    {"media-col-ready", "collection", 1, ""},
    {"media-col-database", "collection", 1, ""},
    {"media-bottom-margin-supported", "integer", 1, "0"},
    {"media-left-margin-supported", "integer", 1, "0"},
    {"media-right-margin-supported", "integer", 1, "0"},
    {"media-top-margin-supported", "integer", 1, "0"},
    {"color-supported", "boolean", 1, "true"},
    {"print-color-mode-default", "keyword", 1, "color"},
    {"print-color-mode-supported", "keyword", 2, "monochrome"},
    {"printer-resolution-default", "resolution", 1, "300dpi"},
    {"printer-resolution-supported", "resolution", 1, "300dpi"},
    {"print-quality-default", "enum", 1, "4"},
    {"print-quality-supported", "enum", 1, "4"},
    {"printer-up-time", "integer", 1, "1"},
    {"job-sheets-default", "keyword", 1, "none"},
    {"job-sheets-supported", "keyword", 1, "none"},
    {"finishings-default", "enum", 1, "3"},
    {"finishings-supported", "enum", 1, "3"},
    {"job-k-octets-supported", "rangeOfInteger", 1, "0-51200"},
};

std::string ipptool_file() {
  std::string printer_expects;
  for (const auto& [name, type, count, value] : kPrinterAttributes) {
    printer_expects += std::string("  EXPECT ") + name + " OF-TYPE " + type + " COUNT " + std::to_string(count) +
                       " IN-GROUP printer-attributes-tag";
    if (*value) printer_expects += std::string(" WITH-VALUE \"") + value + "\"";
    printer_expects += "\n";
  }
  const std::string op_group =
      "  GROUP operation-attributes-tag\n  ATTR charset attributes-charset utf-8\n"
      "  ATTR naturalLanguage attributes-natural-language en\n  ATTR uri printer-uri $uri\n";
  auto step = [&](const std::string& name, const std::string& operation, const std::string& body) {
    return "{\n  NAME \"" + name + "\"\n  OPERATION " + operation + "\n" + op_group + body + "}\n";
  };
  return step("Get-Printer-Attributes", "Get-Printer-Attributes",
              "  STATUS successful-ok\n" + printer_expects +
                  "  EXPECT media-col-default/media-size-name WITH-VALUE \"iso_a4_210x297mm\"\n"
                  "  EXPECT media-col-default/media-size/x-dimension WITH-VALUE 21000\n"
                  "  EXPECT media-col-database/media-top-margin WITH-VALUE 0\n") +
         step("Validate-Job", "Validate-Job",
              "  ATTR mimeMediaType document-format application/pdf\n  STATUS successful-ok\n") +
         step("Print-Job PDF", "Print-Job",
              "  ATTR name job-name print\n  FILE $filename\n  STATUS successful-ok\n"
              "  EXPECT job-id OF-TYPE integer\n  EXPECT job-state WITH-VALUE 3\n"
              "  EXPECT job-state-reasons WITH-VALUE job-incoming\n") +
         step("Cancel-Job", "Cancel-Job",
              "  ATTR integer job-id $job-id\n  STATUS successful-ok\n  EXPECT job-state WITH-VALUE 7\n"
              "  EXPECT job-state-reasons WITH-VALUE job-canceled-by-user\n") +
         step("Create-Job", "Create-Job",
              "  ATTR name job-name held\n  STATUS successful-ok\n  EXPECT job-state WITH-VALUE 4\n") +
         step("Send-Document", "Send-Document",
              "  ATTR integer job-id $job-id\n  ATTR boolean last-document true\n"
              "  ATTR mimeMediaType document-format application/pdf\n  FILE $filename\n  STATUS successful-ok\n"
              "  EXPECT job-state WITH-VALUE 3\n") +
         step("Send-Document again", "Send-Document",
              "  ATTR integer job-id $job-id\n  ATTR boolean last-document true\n  FILE $filename\n"
              "  STATUS client-error-document-format-not-supported\n") +
         step("Get-Job-Attributes", "Get-Job-Attributes",
              "  ATTR integer job-id $job-id\n  STATUS successful-ok\n  EXPECT job-state WITH-VALUE 3\n") +
         step("Get-Jobs", "Get-Jobs",
              "  STATUS successful-ok\n  EXPECT job-id OF-TYPE integer IN-GROUP job-attributes-tag\n"
              "  EXPECT job-state IN-GROUP job-attributes-tag\n") +
         step("Print-Job PostScript", "Print-Job",
              "  ATTR mimeMediaType document-format application/postscript\n  FILE $ps\n"
              "  STATUS client-error-document-format-not-supported\n") +
         step("Print-URI", "Print-URI",
              "  ATTR uri document-uri http://127.0.0.1/doc.pdf\n  STATUS server-error-operation-not-supported\n") +
         step("Unknown job", "Get-Job-Attributes",
              "  ATTR integer job-id 999999\n  STATUS client-error-not-found\n");
}

class IppTool : public ::testing::TestWithParam<const char*> {};

TEST_P(IppTool, EveryOperationAnswersAsCupsExpects) {
  Rig rig;
  testing::TempDir dir;
  const auto pdf = dir.path() / "doc.pdf";
  const auto ps = dir.path() / "doc.ps";
  const auto test = dir.path() / "endpoint.test";
  std::ofstream(pdf, std::ios::binary) << kPdf;
  std::ofstream(ps, std::ios::binary) << "%!PS-Adobe-3.0\nshowpage\n";
  std::ofstream(test) << ipptool_file();
  const std::string out = run_ipptool(std::string(GetParam()) + " -t -f " + pdf.string() + " -d ps=" + ps.string() +
                                      " -T 20 '" + rig.uri() + "' " + test.string());
  EXPECT_NE(out.find("\nexit 0"), std::string::npos) << out;
  std::size_t jobs = 0;
  rig.each_job([&](PrintJob& j) {
    ++jobs;
    if (j.state == job_state::pending) {
      EXPECT_EQ(j.size, kPdf.size());
    }
  });
  EXPECT_EQ(jobs, 2u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, IppTool, ::testing::Values("-c", "-l"),
                         [](const auto& info) { return std::string(info.param[1] == 'c' ? "chunked" : "lengths"); });

}  // namespace
}  // namespace velto::printers
