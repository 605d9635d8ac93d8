// test-env: display bus cups
// Peer printer queues against the private cupsd of scripts/test-env, with the loopback
// IPP endpoint running: installing (CUPS asks the endpoint for the printer's
// attributes), the journal, the refusals, queues that already exist, a hung lpadmin,
// dropping printers, and the sweep of the journal after a process was killed, by the
// built executable's next start (display and bus are for it).
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "printers/peer_queues.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printers/ipp_endpoint.h"
#include "printers/print_jobs.h"
#include "velto/common/encoding.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"

namespace velto::printers {
namespace {

namespace fs = std::filesystem;
namespace printing = platform::printing;
using namespace std::chrono_literals;
using velto::testing::TempDir;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPrinter = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kPrinter2 = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kAce = "Ace Laser 4000 (Office)";
const std::string kAceQueue = "Velto-AceLaser4000Office-" + kSession + "-" + kPrinter;
constexpr const char* kChildEnv = "VELTO_PEER_QUEUE_CHILD_READY";

std::string tool(const std::string& program, std::vector<std::string> args, bool allow_none = false) {
  auto r = printing::run_cups_tool({program, std::move(args)}, allow_none);
  EXPECT_TRUE(r) << program << ": " << (r ? "" : r.error());
  return r ? *r : std::string();
}
std::string listed() { return tool("lpstat", {"-a"}, true); }
bool cups_lists(const std::string& name) {
  const std::string output = listed();
  for (auto n : printing::lpstat_queue_names(output)) {
    if (n == name) return true;
  }
  return false;
}
std::string device_of(const std::string& name) { return tool("lpstat", {"-v", name}); }
void add_raw_queue(const std::string& name) { tool("lpadmin", {"-p", name, "-E", "-v", "socket://127.0.0.1:9"}); }

std::string absolute(const std::string& program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return std::string(dir) + program;
  }
  return program;
}

// What the removal body answered, call by call.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> codes;  // "" for ok
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, [&] { return codes.size() >= n; });
  }
};

struct Rig {
  TempDir dir;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
  Runtime rt;
  std::shared_ptr<PrinterState> state;

  explicit Rig(printing::ToolLimits limits = {}, const char* data_home = nullptr) {
    ::setenv("XDG_DATA_HOME", data_home ? data_home : (dir / "data").c_str(), 1);
    fs::create_directories(dir / "bin");
    PrinterOptions options;
    options.tool_limits = limits;
    options.remove_queues = [rec = outcomes, limits](std::vector<QueueIdentity> queues, OneshotSender<Status> done) {
      auto [tx, rx] = make_oneshot<Status>();
      remove_print_queues(std::move(queues), std::move(tx), limits);
      Status outcome = wait_for_removal(rx);
      {
        std::lock_guard lock(rec->mutex);
        rec->codes.push_back(outcome ? std::string() : outcome.error());
      }
      rec->changed.notify_all();
      (void)done.send(std::move(outcome));
    };
    state = std::make_shared<PrinterState>(std::move(options));
    open(kSession);
  }
  ~Rig() {
    stop_printer_sharing(*state);
    ::setenv("PATH", old_path.c_str(), 1);
  }

  void open(const std::string& session) {
    auto opened = set_printer_session(*state, SessionRequest{session, "controller", true, 35000, {}});
    ASSERT_TRUE(opened) << opened.error();
  }
  Result<std::uint32_t> install(std::vector<Printer> printers, const std::string& session = kSession) {
    return rt.block_on(install_peer_printers(rt, state, session, std::move(printers)));
  }
  fs::path journals() const { return dir / "data" / "velto" / "printer-queues"; }
  std::vector<std::string> journal_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journals(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<QueueIdentity> queue_of(const std::string& printer) {
    auto sessions = state->sessions.lock();
    if (!sessions) return std::nullopt;
    auto it = (*sessions)->find(kSession);
    if (it == (*sessions)->end()) return std::nullopt;
    auto peer = it->second.peer_printers.find(printer);
    return peer == it->second.peer_printers.end() ? std::nullopt : peer->second.queue;
  }
  // Puts scripts named like the tools first on the search path: each logs its call and
  // then runs the real tool, unless a body of its own is given.
  fs::path wrap_tools(const std::map<std::string, std::string>& bodies = {}) {
    const fs::path log = dir / "tools.log";
    for (const char* program : {"lpstat", "lpadmin", "id"}) {
      auto body = bodies.find(program);
      const std::string run = body != bodies.end() ? body->second : "exec " + absolute(program) + " \"$@\"";
      velto::testing::write_file(dir / "bin" / program,
                                 "#!/bin/sh\necho \"" + std::string(program) + " $*\" >> '" + log.native() + "'\n" + run + "\n");
      fs::permissions(dir / "bin" / program, fs::perms::owner_all);
    }
    ::setenv("PATH", ((dir / "bin").native() + ":" + old_path).c_str(), 1);
    return log;
  }
};

std::string logged(const fs::path& log) {
  std::error_code ec;
  return fs::exists(log, ec) ? velto::testing::read_file(log) : std::string();
}

TEST(PeerQueuesWithCups, InstallMakesTheQueueAndItsJournalOnce) {
  Rig rig;
  auto created = rig.install({{kPrinter, kAce}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 1u);
  ASSERT_NE(rig.state->ipp_port.load(), 0);

  auto queue = rig.queue_of(kPrinter);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->name, kAceQueue);
  const std::string prefix =
      "ipp://127.0.0.1:" + std::to_string(rig.state->ipp_port.load()) + "/velto/" + kSession + "/" + kPrinter + "/";
  ASSERT_EQ(queue->port.rfind(prefix, 0), 0u) << queue->port;
  const std::string token = queue->port.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(queue->driver, "cups-everywhere");

  // CUPS took the printer's attributes from the endpoint and kept our device URI.
  EXPECT_TRUE(cups_lists(kAceQueue)) << listed();
  EXPECT_TRUE(printing::lpstat_device_is(device_of(kAceQueue), queue->port)) << device_of(kAceQueue);

  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{kAceQueue + ".json"});
  const fs::path journal = rig.journals() / (kAceQueue + ".json");
  EXPECT_EQ(velto::testing::read_file(journal),
            "{\"name\":\"" + kAceQueue + "\",\"port\":\"" + queue->port + "\",\"driver\":\"cups-everywhere\"}");
  EXPECT_EQ(velto::testing::mode_of(journal), 0600u);

  // Known printers and an empty list run no tool at all.
  const fs::path log = rig.wrap_tools();
  EXPECT_EQ(rig.install({{kPrinter, "Renamed"}}).value(), 0u);
  EXPECT_EQ(rig.install({}).value(), 0u);
  EXPECT_EQ(logged(log), "");
  EXPECT_EQ(rig.queue_of(kPrinter)->name, kAceQueue);

  // The exit removes the queue on its own thread, journal and all.
  ::setenv("PATH", rig.old_path.c_str(), 1);
  stop_printer_sharing(*rig.state);
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{});
}

TEST(PeerQueuesWithCups, RemovalActsOnlyOnProvenQueues) {
  Rig rig;
  const std::string uri = "ipp://127.0.0.1:631/velto/" + kSession + "/" + kPrinter + "/" + std::string(32, 'a');
  const QueueIdentity gone{kAceQueue, uri, "cups-everywhere"};
  auto remove = [](std::vector<QueueIdentity> queues) {
    auto [tx, rx] = make_oneshot<Status>();
    remove_print_queues(std::move(queues), std::move(tx));
    return wait_for_removal(rx);
  };
  // A queue CUPS no longer lists: only its journal goes.
  ASSERT_TRUE(write_queue_journal(gone));
  EXPECT_TRUE(remove({gone}));
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{});

  // Another driver or a foreign name touches nothing; the last error is answered and
  // the identities after a failure are still handled.
  add_raw_queue("Sink");
  QueueIdentity other_driver = gone;
  other_driver.driver = "raw";
  ASSERT_TRUE(write_queue_journal(other_driver));
  auto r = remove({other_driver, {"Sink", "socket://127.0.0.1:9", "cups-everywhere"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kQueueInvalid);
  EXPECT_TRUE(cups_lists("Sink"));
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{kAceQueue + ".json"});
}

TEST(PeerQueuesWithCups, AnEmptyListStartsTheEndpoint) {
  Rig rig;
  EXPECT_EQ(rig.state->ipp_port.load(), 0);
  EXPECT_EQ(rig.install({}).value(), 0u);
  EXPECT_NE(rig.state->ipp_port.load(), 0);
}

TEST(PeerQueuesWithCups, RefusedListsCreateNothing) {
  Rig rig;
  std::vector<Printer> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({Uuid::random_v4().to_string(), "P" + std::to_string(i)});
  struct Case {
    const char* what;
    std::vector<Printer> printers;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"seventeen printers", seventeen, kPermissionDenied},
      {"an id that is no UUID", {{kPrinter, "Ok"}, {"printer-1", "P"}}, kPermissionDenied},
      {"an empty name", {{kPrinter, "Ok"}, {kPrinter2, ""}}, kPermissionDenied},
      {"a tab", {{kPrinter, "Ok"}, {kPrinter2, "A\tB"}}, kPermissionDenied},
      {"a C1 control", {{kPrinter, "Ok"}, {kPrinter2, "A\xc2\x85"}}, kPermissionDenied},
      // A braced id parses, but gives a queue name no removal would accept.
      {"a braced id", {{"{" + kPrinter + "}", "Ok"}}, kQueueInvalid},
      {"an id of 32 digits", {{"7c9e667974254de944be07fc1f90ae7a", "Ok"}}, kQueueInvalid},
  };
  for (const Case& c : cases) {
    auto r = rig.install(c.printers);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
    EXPECT_EQ(listed(), "") << c.what;
    EXPECT_EQ(rig.journal_files(), std::vector<std::string>{}) << c.what;
    auto sessions = rig.state->sessions.lock();
    ASSERT_TRUE(sessions);
    EXPECT_TRUE((*sessions)->at(kSession).peer_printers.empty()) << c.what;
  }
}

TEST(PeerQueuesWithCups, AnExistingQueueIsNeverTakenOverInAnyLetterCase) {
  Rig rig;
  const std::string variant = "VELTO-ACELASER4000OFFICE-" + kSession + "-" + kPrinter;
  for (const std::string& existing : {kAceQueue, variant}) {
    add_raw_queue(existing);
    auto r = rig.install({{kPrinter, kAce}});
    ASSERT_FALSE(r) << existing;
    EXPECT_EQ(r.error(), kQueueExists) << existing;
    // The removal scheduled for our identity finds another device and leaves it alone.
    ASSERT_TRUE(rig.outcomes->wait_for(1));
    {
      std::lock_guard lock(rig.outcomes->mutex);
      EXPECT_EQ(rig.outcomes->codes, std::vector<std::string>{kQueueIdentityChanged}) << existing;
      rig.outcomes->codes.clear();
    }
    EXPECT_TRUE(cups_lists(existing)) << listed();
    EXPECT_TRUE(printing::lpstat_device_is(device_of(existing), "socket://127.0.0.1:9")) << device_of(existing);
    EXPECT_FALSE(rig.queue_of(kPrinter));
    tool("lpadmin", {"-x", existing});
  }
}

TEST(PeerQueuesWithCups, ACaseVariantReservedInAnotherSessionIsRefused) {
  Rig rig;
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // kSession in capitals
  rig.open(upper);
  ASSERT_EQ(rig.install({{kPrinter, kAce}}).value(), 1u);
  auto r = rig.install({{kPrinter, kAce}}, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kQueueExists);
  EXPECT_TRUE(printing::lpstat_device_is(device_of(kAceQueue), rig.queue_of(kPrinter)->port));
}

TEST(PeerQueuesWithCups, AHungLpadminTimesOutAndKeepsTheJournal) {
  Rig rig(printing::ToolLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(100)});
  rig.wrap_tools({{"lpadmin", "exec sleep 600"}});
  auto r = rig.install({{kPrinter, kAce}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), printing::kQueueTimeout);
  {
    auto threads = rig.state->removal_threads.lock();
    ASSERT_TRUE(threads);
    EXPECT_TRUE((*threads)->empty());  // no removal was started
  }
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{kAceQueue + ".json"});
  auto identity = parse_queue_identity(velto::testing::read_file(rig.journals() / (kAceQueue + ".json")));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->name, kAceQueue);
  EXPECT_FALSE(rig.queue_of(kPrinter));
}

TEST(PeerQueuesWithCups, SyncDropsPrintersTheirQueuesJournalsAndJobs) {
  Rig rig;
  ASSERT_EQ(rig.install({{kPrinter, kAce}, {kPrinter2, "!!"}}).value(), 2u);
  const std::string second = "Velto-Printer-" + kSession + "-" + kPrinter2;
  EXPECT_TRUE(cups_lists(second));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto sessions = rig.state->sessions.lock();
    ASSERT_TRUE(sessions);
    PrintJob job;
    job.job_id = Uuid::random_v4().to_string();
    job.printer_id = kPrinter;
    job.document = {'%', 'P', 'D', 'F', '-'};
    job.size = 5;
    job.cancel = cancel;
    (*sessions)->at(kSession).outgoing_jobs.emplace(job.job_id, std::move(job));
  }

  // Nothing to drop: no tool runs.
  const fs::path log = rig.wrap_tools();
  EXPECT_TRUE(sync_peer_printers(*rig.state, kSession, {kPrinter2, kPrinter}));
  EXPECT_TRUE(sync_peer_printers(*rig.state, "16fd2706-0000-433b-82eb-8c7fada847da", {}));
  EXPECT_EQ(logged(log), "");
  ::setenv("PATH", rig.old_path.c_str(), 1);

  ASSERT_TRUE(sync_peer_printers(*rig.state, kSession, {kPrinter2}));
  EXPECT_FALSE(cups_lists(kAceQueue));
  EXPECT_TRUE(cups_lists(second));
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{second + ".json"});
  {
    auto sessions = rig.state->sessions.lock();
    ASSERT_TRUE(sessions);
    const auto& session = (*sessions)->at(kSession);
    EXPECT_EQ(session.peer_printers.count(kPrinter), 0u);
    const PrintJob& job = session.outgoing_jobs.begin()->second;
    EXPECT_EQ(job.state, job_state::canceled);
    EXPECT_EQ(job.size, 0u);
    EXPECT_TRUE(job.document.empty());
    EXPECT_TRUE(cancel->load());
  }
  ASSERT_TRUE(sync_peer_printers(*rig.state, kSession, {}));
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(rig.journal_files(), std::vector<std::string>{});

  auto bad = sync_peer_printers(*rig.state, kSession, {"not-an-id"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kPermissionDenied);
}

// Not a case of its own: the process that the next case starts and kills. It installs
// two printers and then waits to be killed.
TEST(PeerQueuesWithCups, KilledInstaller) {
  const char* ready = std::getenv(kChildEnv);
  if (ready == nullptr) GTEST_SKIP() << "started by AfterAKillTheNextStartRemovesTheQueues";
  // The parent's data folder. The rig's own folder is removed now: this process never
  // ends on its own.
  const std::string data = std::getenv("XDG_DATA_HOME");
  Rig rig({}, data.c_str());
  std::filesystem::remove_all(rig.dir.path());
  ASSERT_EQ(rig.install({{kPrinter, kAce}, {kPrinter2, "Second"}}).value(), 2u);
  velto::testing::write_file(ready, "ready");
  for (;;) ::pause();
}

TEST(PeerQueuesWithCups, AfterAKillTheNextStartRemovesTheQueues) {
  TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const fs::path ready = data / "ready";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kChildEnv, ready.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=PeerQueuesWithCups.KilledInstaller", nullptr);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    std::error_code ec;
    up = fs::exists(ready, ec);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(up) << "the installer did not get ready";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::string second = "Velto-Second-" + kSession + "-" + kPrinter2;
  const fs::path journals = data / "velto" / "printer-queues";
  ASSERT_TRUE(cups_lists(kAceQueue) && cups_lists(second)) << listed();
  // The second queue's device was changed by hand: it is no longer ours to remove.
  tool("lpadmin", {"-p", second, "-v", "socket://127.0.0.1:9"});

  // The next start of the application with the same data folder sweeps the journal.
  const std::string exe = std::string(VELTO_BINARY_DIR) + "/apps/desktop/native/velto";
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::setenv("HOME", data.path().c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--minimized", nullptr);
    ::_exit(127);
  }
  std::error_code ec;
  bool removed = false;
  for (int i = 0; i < 900 && !removed; ++i) {
    removed = !cups_lists(kAceQueue) && !fs::exists(journals / (kAceQueue + ".json"), ec);
    if (!removed) std::this_thread::sleep_for(100ms);
  }
  const bool app_ran = ::waitpid(app, &status, WNOHANG) == 0;
  ::kill(app, SIGKILL);
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(app_ran) << "the application ended early";
  EXPECT_TRUE(removed) << listed();
  EXPECT_TRUE(cups_lists(second)) << listed();
  EXPECT_TRUE(fs::exists(journals / (second + ".json"), ec));

  // The same sweep in this process, awaited: the queue whose device changed keeps its
  // journal and is reported.
  auto state = std::make_shared<PrinterState>();
  auto slot = sweep_queue_journal(*state);
  Status swept = wait_for_removal(slot);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), kQueueIdentityChanged);
  EXPECT_TRUE(cups_lists(second)) << listed();
  EXPECT_TRUE(fs::exists(journals / (second + ".json"), ec));
  stop_printer_sharing(*state);
}

// A printer on a TCP port of its own: keeps every byte of each connection.
class TcpSink {
 public:
  TcpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "sink not bound";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(c);
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(got));
        changed_.notify_all();
      }
    });
  }
  ~TcpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::optional<std::string> wait_first(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !received_.empty(); })) return std::nullopt;
    return received_.front();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
};

// The job-state of an IPP Get-Job-Attributes for `job_id` on the endpoint path.
std::optional<std::int32_t> ipp_job_state(PrinterState& state, const std::string& uri, std::int32_t job_id) {
  const std::string path = uri.substr(uri.find('/', std::string("ipp://").size()));
  std::string body = {'\x02', '\x00', '\x00', '\x09', '\x00', '\x00', '\x00', '\x01', '\x01'};
  auto attribute = [&](char tag, std::string_view name, std::string_view value) {
    body += tag;
    body += static_cast<char>(name.size() >> 8);
    body += static_cast<char>(name.size() & 0xFF);
    body += name;
    body += static_cast<char>(value.size() >> 8);
    body += static_cast<char>(value.size() & 0xFF);
    body += value;
  };
  attribute('\x47', "attributes-charset", "utf-8");
  attribute('\x48', "attributes-natural-language", "en");
  attribute('\x45', "printer-uri", uri);
  const char id[4] = {static_cast<char>(job_id >> 24), static_cast<char>(job_id >> 16), static_cast<char>(job_id >> 8),
                      static_cast<char>(job_id)};
  attribute('\x21', "job-id", std::string_view(id, 4));
  body += '\x03';
  auto reply = process_ipp_request(state, path, body);
  if (!reply) return std::nullopt;
  const std::string key = std::string("\x00\x09", 2) + "job-state" + std::string("\x00\x04", 2);
  const std::size_t at = reply->find(key);
  if (at == std::string::npos || at + key.size() + 4 > reply->size()) return std::nullopt;
  const auto* v = reinterpret_cast<const unsigned char*>(reply->data() + at + key.size());
  return static_cast<std::int32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
}

// Another local user floods the endpoint with connections, each of which must be
// looked up and refused: CUPS' own backend connection is still served, and its job
// arrives.
TEST(PrintJobsWithCups, TheBackendIsServedWhileAnotherUserFloodsTheEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Rig rig;
  auto created = rig.install({{kPrinter, kAce}});
  ASSERT_TRUE(created) << created.error();
  const auto queue = rig.queue_of(kPrinter);
  ASSERT_TRUE(queue);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rig.state->ipp_port.load());
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // Rounds of 500 connections, until killed. One round is closed as soon as it is
    // open, before the endpoint can look the connections up; the next is held open and
    // idle, each connection until the endpoint closes it, which it must do unanswered
    // and without giving it a permit. The test prints only after 20 rounds, so that
    // CUPS meets the flood in full, with the thousands of closing sockets it leaves.
    int held[500];
    for (unsigned round = 0;; ++round) {
      for (int& fd : held) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      if (round == 20 && ::write(started[1], "x", 1) != 1) ::_exit(2);
      for (int fd : held) {
        char byte = 0;
        // The end of the connection, or its reset: either is the refusal.
        if (round % 2 == 1) {
          [[maybe_unused]] const ssize_t got = ::read(fd, &byte, 1);
        }
        ::close(fd);
      }
      // A breath between rounds, so that on a machine of two cores the flood does not
      // also starve cupsd and lp of processor time, which is not what is tested here.
      ::usleep(2000);
    }
  }
  // However the test ends, the flood ends with it: a flood left running would keep the
  // endpoint, and so this program, from ever stopping.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{flooder};
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);

  std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  velto::testing::write_file(rig.dir / "doc.pdf", pdf);
  tool("lp", {"-d", queue->name, (rig.dir / "doc.pdf").native()});
  bool arrived = false;
  for (int i = 0; i < 1200 && !arrived; ++i) {
    // The session's lease is renewed as the front end would, so a slow machine is not
    // mistaken for an expired session.
    if (i % 50 == 49) rig.open(kSession);
    auto jobs = list_print_jobs(*rig.state, kSession);
    ASSERT_TRUE(jobs) << jobs.error();
    arrived = !jobs->empty();
    if (!arrived) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(arrived) << "the backend's job never arrived";
}

TEST(PrintJobsWithCups, APrintedDocumentReachesTheHostsPrinterByteForByte) {
  TcpSink sink;
  Rig rig;
  const std::string host = "7c9e6679-7425-40de-944b-e07fc1f90ae8";
  tool("lpadmin", {"-p", "Sink", "-E", "-v", "socket://127.0.0.1:" + std::to_string(sink.port())});
  auto queues = printing::list_queues();
  ASSERT_TRUE(queues) << queues.error();
  auto printers = update_local_printers(*rig.state, *queues);
  ASSERT_TRUE(printers);
  std::string sink_id;
  for (const auto& p : *printers) {
    if (p.name == "Sink") sink_id = p.id;
  }
  ASSERT_FALSE(sink_id.empty());
  ASSERT_TRUE(set_printer_session(*rig.state, SessionRequest{host, "host", true, 35000, {sink_id}}));
  auto created = rig.install({{sink_id, "Sink"}});
  ASSERT_TRUE(created) << created.error();
  const auto peer = rig.queue_of(sink_id);
  ASSERT_TRUE(peer);

  std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  velto::testing::write_file(rig.dir / "doc.pdf", pdf);
  tool("lp", {"-d", peer->name, (rig.dir / "doc.pdf").native()});

  // The endpoint's outgoing job, as the controller's front end sees it.
  std::optional<PrintJobInfo> info;
  for (int i = 0; i < 600 && !info; ++i) {
    auto jobs = list_print_jobs(*rig.state, kSession);
    ASSERT_TRUE(jobs);
    if (!jobs->empty()) info = jobs->front();
    if (!info) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(info) << "no outgoing job";
  std::int32_t ipp_job_id = 0;
  {
    auto sessions = rig.state->sessions.lock();
    ASSERT_TRUE(sessions);
    const PrintJob& job = (*sessions)->at(kSession).outgoing_jobs.at(info->job_id);
    EXPECT_EQ(info->sha256, sha256_hex(job.document));
    ipp_job_id = job.ipp_job_id;
  }

  ASSERT_TRUE(receive_print_offer(*rig.state, {host, info->job_id, sink_id, info->size, info->sha256}));
  std::string moved;
  for (std::uint64_t offset = 0; offset < info->size;) {
    auto chunk = read_print_chunk(*rig.state, kSession, info->job_id, offset);
    ASSERT_TRUE(chunk) << chunk.error();
    ASSERT_TRUE(write_print_chunk(*rig.state, host, info->job_id, offset, *chunk));
    auto bytes = base64_decode(*chunk);
    moved.append(bytes->begin(), bytes->end());
    offset += bytes->size();
  }
  Status finished = finish_print_job(*rig.state, host, info->job_id);
  ASSERT_TRUE(finished) << finished.error();

  auto printed = sink.wait_first(120s);
  ASSERT_TRUE(printed) << "nothing reached the sink";
  EXPECT_EQ(*printed, moved);
  EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(printed->data()), printed->size())),
            info->sha256);
  EXPECT_EQ(printed->rfind("%PDF-", 0), 0u);

  ASSERT_TRUE(complete_print_job(*rig.state, kSession, info->job_id, "queued"));
  EXPECT_EQ(ipp_job_state(*rig.state, peer->port, ipp_job_id), job_state::completed);
  bool completed = false;
  for (int i = 0; i < 600 && !completed; ++i) {
    completed = tool("lpstat", {"-W", "completed", "-o", peer->name}).find(peer->name + "-") != std::string::npos;
    if (!completed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(completed) << "CUPS never reported the job completed";
  EXPECT_EQ(ipp_job_state(*rig.state, peer->port, ipp_job_id), job_state::completed);
  tool("lpadmin", {"-x", "Sink"});
}

}  // namespace
}  // namespace velto::printers
