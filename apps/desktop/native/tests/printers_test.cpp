// unity: own
// Printer sessions, leases, the lease sweeper and the exit of printer sharing, on a
// clock the test moves and with a queue removal that records what reaches it; the
// names and journal files of peer printer queues and what the start-up sweep takes;
// moving print jobs on both sides, and printing them through a stand-in `lp`.
#include "printers/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <filesystem>

#include "printers/peer_queues.h"
#include "printers/print_jobs.h"
#include "support/host_input_fakes.h"
#include "velto/common/encoding.h"
#include "velto/platform/printing.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"

namespace velto::printers {
namespace {

using namespace std::chrono_literals;
using host_input::testing::FakeClock;

const std::string kSession1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSession2 = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";  // kept as written
const std::string kBraced = "{16fd2706-8baf-433b-82eb-8c7fada847da}";

QueueIdentity queue(const std::string& n) {
  return {"Velto-" + n, "ipp://127.0.0.1:631/velto/" + n, "cups-everywhere"};
}

// What the queue removal was handed, on which thread, and whether the state was
// closing by then.
struct Removals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueueIdentity> queues;
  std::vector<std::thread::id> threads;
  std::vector<bool> closing_seen;
  int calls = 0;
  // The answer: ok, an error code, or "" to drop the slot without answering.
  std::optional<std::string> answer_error;
  bool drop = false;
  std::chrono::milliseconds delay{0};

  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return calls >= n; });
  }
};

struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Removals> removals = std::make_shared<Removals>();
  std::vector<std::string> queues = {"Sink", "Office"};
  std::atomic<PrinterState*> self{nullptr};
  std::shared_ptr<PrinterState> state;

  explicit Rig(host_input::LanCheck lan_check = {}, std::chrono::milliseconds submit_limit = std::chrono::seconds(45)) {
    PrinterOptions options;
    options.submit_limits.time_limit = submit_limit;
    options.clock = clock;
    options.lan_check = std::move(lan_check);
    options.list_queues = [this]() -> Result<std::vector<std::string>> { return queues; };
    options.remove_queues = [rec = removals, this](std::vector<QueueIdentity> ids, OneshotSender<Status> done) {
      std::this_thread::sleep_for(rec->delay);
      std::unique_lock lock(rec->mutex);
      rec->queues.insert(rec->queues.end(), ids.begin(), ids.end());
      rec->threads.push_back(std::this_thread::get_id());
      PrinterState* s = self.load();
      rec->closing_seen.push_back(s && s->closing());
      ++rec->calls;
      rec->changed.notify_all();
      if (rec->drop) return;
      if (rec->answer_error) {
        (void)done.send(fail(*rec->answer_error));
      } else {
        (void)done.send(Status{});
      }
    };
    state = std::make_shared<PrinterState>(std::move(options));
    self = state.get();
  }
  ~Rig() {
    stop_printer_sharing(*state);
    self = nullptr;
  }

  std::map<std::string, std::string> ids() {  // name to id
    auto listed = update_local_printers(*state, queues);
    EXPECT_TRUE(listed);
    std::map<std::string, std::string> out;
    if (listed) {
      for (const auto& p : *listed) out[p.name] = p.id;
    }
    return out;
  }
  Result<std::vector<Printer>> open(const std::string& id, const std::string& role, std::uint64_t lease_ms,
                                    std::vector<std::string> shared = {}, bool active = true) {
    return set_printer_session(*state, SessionRequest{id, role, active, lease_ms, std::move(shared)});
  }
  // Runs `change` on the session under the lock.
  template <class F>
  void with_session(const std::string& id, F change) {
    auto sessions = state->sessions.lock();
    ASSERT_TRUE(sessions);
    auto it = (*sessions)->find(id);
    ASSERT_NE(it, (*sessions)->end()) << id;
    change(it->second);
  }
  bool has_session(const std::string& id) {
    auto sessions = state->sessions.lock();
    return sessions && (*sessions)->count(id) != 0;
  }
  // Every session's role, deadline and shared ids, for "nothing changed".
  std::string snapshot() {
    auto sessions = state->sessions.lock();
    if (!sessions) return "poisoned";
    std::map<std::string, std::string> lines;
    for (const auto& [id, s] : **sessions) {
      std::set<std::string> shared(s.shared_ids.begin(), s.shared_ids.end());
      std::string line = s.role + " " + std::to_string(s.lease_deadline.time_since_epoch().count());
      for (const auto& p : shared) line += " " + p;
      lines[id] = line;
    }
    std::string out;
    for (const auto& [id, line] : lines) out += id + ": " + line + "\n";
    return out;
  }
};

PrintJob job(const std::string& printer, Instant deadline, std::uint64_t size, std::int32_t state = job_state::pending) {
  PrintJob j;
  j.job_id = Uuid::random_v4().to_string();
  j.printer_id = printer;
  j.document = {'%', 'P', 'D', 'F', '-'};
  j.deadline = deadline;
  j.size = size;
  j.state = state;
  return j;
}

TEST(PrinterSession, RefusalsChangeNothing) {
  Rig rig;
  auto ids = rig.ids();
  const std::string sink = ids["Sink"];
  ASSERT_TRUE(rig.open(kSession1, "host", 10000, {sink}));
  const std::string before = rig.snapshot();

  struct Case {
    const char* name;
    SessionRequest request;
  } cases[] = {
      {"SeventeenIds", {kSession2, "host", true, 1000, std::vector<std::string>(17, sink)}},
      {"IdNeverListed", {kSession2, "host", true, 1000, {sink, Uuid::random_v4().to_string()}}},
      {"IdOfOtherCase", {kSession1, "host", true, 1000, {[&] {
                           std::string u = sink;
                           for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                           return u;
                         }()}}},
      {"SessionIdNotUuid", {"printer-session-1", "host", true, 1000, {sink}}},
      {"SessionIdEmpty", {"", "host", true, 1000, {}}},
      {"CloseWithSessionIdNotUuid", {"printer-session-1", "host", false, 0, {}}},
      {"RoleUnknown", {kSession2, "viewer", true, 1000, {}}},
      {"RoleOfOtherCase", {kSession2, "Host", true, 1000, {}}},
      {"RoleConflict", {kSession1, "controller", true, 1000, {}}},
      {"CloseWithBadRole", {kSession1, "admin", false, 0, {}}},
  };
  for (const auto& c : cases) {
    auto r = set_printer_session(*rig.state, c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kPermissionDenied) << c.name;
    EXPECT_EQ(rig.snapshot(), before) << c.name;
  }

  rig.state->set_closing();
  for (const auto& [id, role] : {std::pair{kSession1, "host"}, std::pair{kSession2, "controller"}}) {
    auto r = rig.open(id, role, 1000, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPermissionDenied);
  }
  EXPECT_EQ(rig.snapshot(), before);
  EXPECT_EQ(rig.removals->calls, 0);
}

TEST(PrinterSession, OpenAnswersTheSharedPrintersAndKeepsTheIdAsWritten) {
  Rig rig;
  auto ids = rig.ids();
  auto r = rig.open(kSession2, "controller", 1000, {ids["Office"], ids["Sink"], ids["Office"]});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<Printer>{{ids["Office"], "Office"}, {ids["Sink"], "Sink"}, {ids["Office"], "Office"}}));
  EXPECT_TRUE(rig.has_session(kSession2));
  EXPECT_FALSE(rig.has_session("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  ASSERT_TRUE(rig.open(kBraced, "host", 1000, {}));
  EXPECT_TRUE(rig.has_session(kBraced));
  EXPECT_EQ(printers_json(*r), "[{\"id\":\"" + ids["Office"] + "\",\"name\":\"Office\"},{\"id\":\"" + ids["Sink"] +
                                   "\",\"name\":\"Sink\"},{\"id\":\"" + ids["Office"] + "\",\"name\":\"Office\"}]");
  EXPECT_EQ(printers_json({}), "[]");
}

TEST(PrinterSession, LeaseIsClampedAndNarrowedByTheLanCheck) {
  {
    Rig rig;
    ASSERT_TRUE(rig.open(kSession1, "host", 100000, {}));
    rig.with_session(kSession1, [&](PrinterSession& s) { EXPECT_EQ(s.lease_deadline, rig.clock->now() + 35s); });
    ASSERT_TRUE(rig.open(kSession1, "host", 2000, {}));  // an earlier deadline replaces the later one
    rig.with_session(kSession1, [&](PrinterSession& s) { EXPECT_EQ(s.lease_deadline, rig.clock->now() + 2s); });
  }
  std::vector<std::string> asked;
  Rig rig([&](const std::string& id, std::string_view role, host_input::LanUse use,
              Instant deadline) -> Result<Instant> {
    asked.push_back(id + " " + std::string(role) + " " + std::to_string(static_cast<int>(use)));
    if (id == kSession2) return fail("lan_session_expired");
    return deadline - 25s;
  });
  ASSERT_TRUE(rig.open(kSession1, "host", 30000, {}));
  rig.with_session(kSession1, [&](PrinterSession& s) { EXPECT_EQ(s.lease_deadline, rig.clock->now() + 5s); });
  auto refused = rig.open(kSession2, "controller", 30000, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "lan_session_expired");
  EXPECT_FALSE(rig.has_session(kSession2));
  // An end that is already past refuses the opening.
  auto past = rig.open(kSession1, "host", 20000, {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), kPermissionDenied);
  EXPECT_EQ(asked, (std::vector<std::string>{kSession1 + " host 0", kSession2 + " controller 0", kSession1 + " host 0"}));
}

TEST(PrinterSession, ClosingRetiresWaitsForTheRemovalAndAnswersItsOutcome) {
  struct Case {
    const char* name;
    bool active;
    std::optional<std::string> removal_error;
    bool drop;
    std::optional<std::string> expected_error;
  } cases[] = {
      {"InactiveRemovalOk", false, std::nullopt, false, std::nullopt},
      {"ZeroLeaseRemovalOk", true, std::nullopt, false, std::nullopt},
      {"RemovalFails", false, "print_queue_identity_changed", false, "print_queue_identity_changed"},
      {"SlotDropped", false, std::nullopt, true, std::string(kCleanupFailed)},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.removals->answer_error = c.removal_error;
    rig.removals->drop = c.drop;
    ASSERT_TRUE(rig.open(kSession1, "controller", 10000, {}));
    CancelFlag cancel;
    rig.with_session(kSession1, [&](PrinterSession& s) {
      s.peer_printers["p1"] = PeerPrinter{"p1", "Sink", "t", queue("a")};
      s.peer_printers["p2"] = PeerPrinter{"p2", "Reserved", "t", std::nullopt};
      PrintJob j = job("p1", rig.clock->now() + 120s, 10);
      cancel = j.cancel;
      s.outgoing_jobs[j.job_id] = std::move(j);
    });
    auto r = rig.open(kSession1, "controller", 0, {}, c.active);
    if (c.expected_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected_error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << " " << r.error();
      EXPECT_TRUE(r->empty()) << c.name;
    }
    EXPECT_FALSE(rig.has_session(kSession1)) << c.name;  // gone in every case
    EXPECT_TRUE(cancel->load()) << c.name;
    std::lock_guard lock(rig.removals->mutex);
    EXPECT_EQ(rig.removals->queues, (std::vector<QueueIdentity>{queue("a")})) << c.name;
  }
}

TEST(PrinterSession, ClosingAnUnknownSessionAnswersAtOnce) {
  Rig rig;
  auto r = rig.open(kSession1, "host", 0, {}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rig.removals->calls, 0);
}

TEST(PrinterSession, DroppingASharedPrinterCancelsItsIncomingJobsOnly) {
  Rig rig;
  auto ids = rig.ids();
  ASSERT_TRUE(rig.open(kSession1, "host", 10000, {ids["Sink"], ids["Office"]}));
  CancelFlag sink_job, office_job;
  rig.with_session(kSession1, [&](PrinterSession& s) {
    PrintJob a = job(ids["Sink"], rig.clock->now() + 60s, 10, job_state::processing);
    PrintJob b = job(ids["Office"], rig.clock->now() + 60s, 10);
    sink_job = a.cancel;
    office_job = b.cancel;
    s.incoming_jobs[a.job_id] = std::move(a);
    s.incoming_jobs[b.job_id] = std::move(b);
  });
  ASSERT_TRUE(rig.open(kSession1, "host", 10000, {ids["Office"]}));
  EXPECT_TRUE(sink_job->load());
  EXPECT_FALSE(office_job->load());
  rig.with_session(kSession1, [&](PrinterSession& s) {
    EXPECT_TRUE(printer_shared(s, ids["Office"]));
    EXPECT_FALSE(printer_shared(s, ids["Sink"]));
  });
}

TEST(LocalPrinters, IdsStayWhileListedAndAReturningQueueGetsANewOne) {
  Rig rig;
  rig.queues = {"Sink", "Office", "Sink"};
  auto first = rig.ids();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(rig.ids(), first);
  for (const auto& [name, id] : first) {
    auto parsed = Uuid::parse(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->to_string(), id);  // lower case, hyphenated
    EXPECT_EQ(parsed->version(), 4);
  }
  rig.queues = {"Office"};
  EXPECT_EQ(rig.ids(), (std::map<std::string, std::string>{{"Office", first["Office"]}}));
  // A printer whose queue went away cannot be shared.
  auto r = rig.open(kSession1, "host", 1000, {first["Sink"]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPermissionDenied);
  rig.queues = {"Office", "Sink"};
  auto again = rig.ids();
  EXPECT_EQ(again["Office"], first["Office"]);
  EXPECT_NE(again["Sink"], first["Sink"]);
}

TEST(LeaseSweeper, RetiresALeaseOnTheFirstPassAtItsDeadline) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "controller", 5000, {}));
  ASSERT_TRUE(rig.open(kSession2, "controller", 20000, {}));
  CancelFlag cancel;
  rig.with_session(kSession1, [&](PrinterSession& s) {
    s.peer_printers["p1"] = PeerPrinter{"p1", "Sink", "t", queue("s1")};
    PrintJob j = job("p1", rig.clock->now() + 120s, 10);
    cancel = j.cancel;
    s.outgoing_jobs[j.job_id] = std::move(j);
  });
  rig.clock->advance(4999ms);
  EXPECT_TRUE(sweep_printer_lifetimes(*rig.state).empty());
  EXPECT_TRUE(rig.has_session(kSession1));
  rig.clock->advance(1ms);
  EXPECT_EQ(sweep_printer_lifetimes(*rig.state), (std::vector<std::string>{kSession1}));
  EXPECT_FALSE(rig.has_session(kSession1));
  EXPECT_TRUE(rig.has_session(kSession2));
  EXPECT_TRUE(cancel->load());
  ASSERT_TRUE(rig.removals->wait_calls(1));
  std::lock_guard lock(rig.removals->mutex);
  EXPECT_EQ(rig.removals->queues, (std::vector<QueueIdentity>{queue("s1")}));
  EXPECT_NE(rig.removals->threads[0], std::this_thread::get_id());  // in the background
}

TEST(LeaseSweeper, AbortedOutgoingJobsLeaveTheSpool) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000, {}));
  constexpr std::uint64_t k50MiB = 52428800;
  std::vector<std::string> late;
  std::string done, fresh;
  rig.with_session(kSession1, [&](PrinterSession& s) {
    for (int i = 0; i < 2; ++i) {
      PrintJob j = job("p1", rig.clock->now() + 120s, k50MiB);
      late.push_back(j.job_id);
      s.outgoing_jobs[j.job_id] = std::move(j);
    }
    PrintJob c = job("p1", rig.clock->now() + 1s, 0, job_state::completed);
    done = c.job_id;
    s.outgoing_jobs[c.job_id] = std::move(c);
    PrintJob f = job("p1", rig.clock->now() + 200s, 7);
    fresh = f.job_id;
    s.outgoing_jobs[f.job_id] = std::move(f);
  });
  rig.clock->advance(120s);
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000, {}));  // renewed, so the session stays
  EXPECT_TRUE(sweep_printer_lifetimes(*rig.state).empty());
  auto sessions = rig.state->sessions.lock();
  ASSERT_TRUE(sessions);
  auto& jobs = (*sessions)->at(kSession1).outgoing_jobs;
  for (const auto& id : late) {
    const PrintJob& j = jobs.at(id);
    EXPECT_EQ(j.state, job_state::aborted);
    EXPECT_TRUE(j.document.empty());
    EXPECT_EQ(j.size, 0u);
    EXPECT_TRUE(j.cancel->load());
  }
  EXPECT_EQ(jobs.at(done).state, job_state::completed);
  EXPECT_FALSE(jobs.at(done).cancel->load());
  EXPECT_EQ(jobs.at(fresh).state, job_state::pending);
  EXPECT_EQ(jobs.at(fresh).document.size(), 5u);
  // The next 50 MiB job fits.
  EXPECT_LE(spooled_bytes(**sessions) + k50MiB, kSpoolLimitBytes);
}

TEST(LeaseSweeper, IncomingJobsPastTheirDeadlineAreCancelledAndRemoved) {
  Rig rig;
  auto ids = rig.ids();
  ASSERT_TRUE(rig.open(kSession1, "host", 30000, {ids["Sink"]}));
  CancelFlag late_cancel, early_cancel;
  std::string late_id, early_id;
  rig.with_session(kSession1, [&](PrinterSession& s) {
    PrintJob late = job(ids["Sink"], rig.clock->now() + 10s, 100, job_state::processing);
    PrintJob early = job(ids["Sink"], rig.clock->now() + 11s, 100);
    late_cancel = late.cancel;
    early_cancel = early.cancel;
    late_id = late.job_id;
    early_id = early.job_id;
    s.incoming_jobs[late.job_id] = std::move(late);
    s.incoming_jobs[early.job_id] = std::move(early);
  });
  rig.clock->advance(10s);
  EXPECT_TRUE(sweep_printer_lifetimes(*rig.state).empty());
  EXPECT_TRUE(late_cancel->load());
  EXPECT_FALSE(early_cancel->load());
  rig.with_session(kSession1, [&](PrinterSession& s) {
    EXPECT_EQ(s.incoming_jobs.count(late_id), 0u);
    EXPECT_EQ(s.incoming_jobs.count(early_id), 1u);
  });
}

TEST(LeaseSweeper, WaitsWithoutASessionAndSweepsOnceOneOpensUntilTheStateCloses) {
  Rig rig;
  rig.clock->auto_advance = true;
  std::thread sweeper([weak = std::weak_ptr<PrinterState>(rig.state)] { run_printer_lifetimes(weak); });
  // With no session it waits for one without sleeping a period at a time; the opening
  // wakes it, and its passes end the lease once the clock has moved past it.
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000, {}));
  for (bool empty = false; !empty; std::this_thread::yield()) {
    auto sessions = rig.state->sessions.lock();
    ASSERT_TRUE(sessions);
    empty = (*sessions)->empty();
  }
  EXPECT_GE(rig.clock->sleeps.load(), 30);  // one period at a time while the session lived
  // Waiting again, it ends as soon as the state closes.
  rig.state->set_closing();
  sweeper.join();
}

TEST(LeaseSweeper, ThreadEndsWhenTheStateClosesOrIsGone) {
  Rig rig;
  rig.clock->auto_advance = true;
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000, {}));  // something to sweep
  std::thread sweeper([weak = std::weak_ptr<PrinterState>(rig.state)] { run_printer_lifetimes(weak); });
  while (rig.clock->sleeps.load() < 3) std::this_thread::yield();
  rig.state->set_closing();
  sweeper.join();
  EXPECT_GE(rig.clock->sleeps.load(), 3);

  auto gone = std::make_shared<PrinterState>(PrinterOptions{rig.clock, {}, {}, {}, {}, {}});
  std::weak_ptr<PrinterState> weak = gone;
  gone.reset();
  std::thread ended([weak] { run_printer_lifetimes(weak); });
  ended.join();
}

TEST(PrinterSharingExit, ClosesFirstRemovesInlineAndJoinsTheRemovalThreads) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000, {}));
  ASSERT_TRUE(rig.open(kSession2, "controller", 30000, {}));
  ASSERT_TRUE(rig.open(kBraced, "controller", 30000, {}));
  for (const auto& [id, name] : {std::pair{kSession1, "one"}, std::pair{kSession2, "two"}, std::pair{kBraced, "lan"}}) {
    rig.with_session(id, [&](PrinterSession& s) { s.peer_printers["p"] = PeerPrinter{"p", "P", "t", queue(name)}; });
  }
  // A removal still running in the background when the exit begins.
  rig.removals->delay = 300ms;
  release_lan_printer_session(*rig.state, kBraced);
  EXPECT_FALSE(rig.has_session(kBraced));
  release_lan_printer_session(*rig.state, "not-a-session");  // nothing to release

  stop_printer_sharing(*rig.state);
  EXPECT_TRUE(rig.state->closing());
  EXPECT_FALSE(rig.has_session(kSession1));
  EXPECT_FALSE(rig.has_session(kSession2));
  {
    std::lock_guard lock(rig.removals->mutex);
    ASSERT_EQ(rig.removals->calls, 3);  // the background one was joined
    std::set<std::string> names;
    for (std::size_t i = 0; i < rig.removals->queues.size(); ++i) {
      names.insert(rig.removals->queues[i].name);
      const bool inline_run = rig.removals->threads[i] == std::this_thread::get_id();
      EXPECT_EQ(inline_run, rig.removals->queues[i].name != "Velto-lan") << rig.removals->queues[i].name;
      if (inline_run) {
        EXPECT_TRUE(rig.removals->closing_seen[i]) << rig.removals->queues[i].name;
      }
    }
    EXPECT_EQ(names, (std::set<std::string>{"Velto-one", "Velto-two", "Velto-lan"}));
  }
  auto r = rig.open(kSession1, "controller", 30000, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPermissionDenied);
}

TEST(PrinterSharingExit, APoisonedSessionLockStillClosesAndJoins) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "host", 30000, {}));
  rig.state->sessions.poison_for_test();
  EXPECT_TRUE(sweep_printer_lifetimes(*rig.state).empty());  // the pass is skipped
  stop_printer_sharing(*rig.state);
  EXPECT_TRUE(rig.state->closing());
  auto r = rig.open(kSession1, "host", 0, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPermissionDenied);
}

// Renewals, closes, listings and sweeps from several threads at once; meant to be run
// under ThreadSanitizer too.
TEST(PrinterSharingStress, SweeperRenewalsAndClosesTogether) {
  Rig rig;
  auto ids = rig.ids();
  const std::vector<std::string> sessions = {kSession1, kSession2, kBraced};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string& id = sessions[(t + i) % sessions.size()];
        (void)rig.open(id, "host", (i % 4 == 0) ? 0 : 50 + i % 7, {ids["Sink"]});
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      rig.clock->advance(20ms);
      (void)sweep_printer_lifetimes(*rig.state);
    }
  });
  threads.emplace_back([&] {
    while (!stop) (void)update_local_printers(*rig.state, rig.queues);
  });
  threads.emplace_back([&] {
    while (!stop) {
      release_lan_printer_session(*rig.state, kBraced);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  stop_printer_sharing(*rig.state);
  EXPECT_FALSE(rig.has_session(kSession1));
}

const std::string kPeerSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPeerPrinter = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(PeerQueueNames, LabelsNamesAndUris) {
  struct Case {
    std::string printer;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"Ace Laser 4000 (Office)", "AceLaser4000Office"},
      {"!! ---", "Printer"},
      {"\xc3\x9c\xc3\xa7 \xe2\x82\xac", "Printer"},  // letters outside ASCII do not count
      {std::string(30, 'a'), std::string(24, 'a')},
      {"a-b_c d.e/1", "abcde1"},
  };
  for (const Case& c : cases) EXPECT_EQ(queue_label(c.printer), c.label) << c.printer;
  EXPECT_EQ(peer_queue_name("Ace", kPeerSession, kPeerPrinter), "Velto-Ace-" + kPeerSession + "-" + kPeerPrinter);
  EXPECT_EQ(peer_device_uri(631, kPeerSession, kPeerPrinter, std::string(32, 'f')),
            "ipp://127.0.0.1:631/velto/" + kPeerSession + "/" + kPeerPrinter + "/" + std::string(32, 'f'));

  EXPECT_TRUE(same_queue_name("Velto-Ace", "VELTO-ace"));
  EXPECT_FALSE(same_queue_name("Velto-Ace", "Velto-Ace1"));
  EXPECT_FALSE(same_queue_name("Velto-\xc3\x9c", "Velto-\xc3\xbc"));  // ASCII case only

  EXPECT_TRUE(is_valid_printer_name("Ace \xc2\xa0 \xe2\x82\xac"));
  EXPECT_TRUE(is_valid_printer_name(std::string(240, 'a')));
  for (const std::string& bad : {std::string(), std::string(241, 'a'), std::string("a\tb"), std::string("a\x7f"),
                                std::string("a\xc2\x80"), std::string("a\xc2\x9f"), std::string("a\xff"),
                                std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_printer_name(bad)) << bad;
  }
}

struct JournalDir {
  velto::testing::TempDir dir;
  JournalDir() { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
  std::filesystem::path journals() const { return dir / "velto" / "printer-queues"; }
};

QueueIdentity peer_identity(const std::string& label) {
  return {peer_queue_name(label, kPeerSession, kPeerPrinter),
          peer_device_uri(631, kPeerSession, kPeerPrinter, std::string(32, 'a')), "cups-everywhere"};
}

TEST(QueueJournal, WrittenWholeAsOwnerOnlyJsonAndReadBack) {
  JournalDir rig;
  const QueueIdentity q = peer_identity("Ace");
  EXPECT_EQ(queue_journal_path(q.name), rig.journals() / (q.name + ".json"));
  // A pending file an earlier run left, readable by others, is replaced as 0600.
  std::filesystem::create_directories(rig.journals());
  velto::testing::write_file(rig.journals() / (q.name + ".pending"), "stale");
  ::chmod((rig.journals() / (q.name + ".pending")).c_str(), 0644);
  ASSERT_TRUE(write_queue_journal(q));
  const auto path = rig.journals() / (q.name + ".json");
  EXPECT_EQ(velto::testing::read_file(path),
            "{\"name\":\"" + q.name + "\",\"port\":\"" + q.port + "\",\"driver\":\"cups-everywhere\"}");
  EXPECT_EQ(velto::testing::mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(rig.journals() / (q.name + ".pending")));
  EXPECT_EQ(parse_queue_identity(velto::testing::read_file(path)), q);

  EXPECT_EQ(parse_queue_identity(R"({"driver":"d","name":"n","port":"p","more":1})"), (QueueIdentity{"n", "p", "d"}));
  for (const char* bad : {R"({"name":"n","port":"p"})", R"({"name":"n","port":1,"driver":"d"})",
                          R"({"name":"n","name":"m","port":"p","driver":"d"})", "[]", "", "{\"name\":"}) {
    EXPECT_FALSE(parse_queue_identity(bad)) << bad;
  }
}

TEST(QueueJournal, TheSweepTakesOnlyMatchingSmallRegularJsonFiles) {
  JournalDir rig;
  EXPECT_TRUE(journaled_queues(rig.journals()).empty());  // no folder yet
  const QueueIdentity kept = peer_identity("Kept");
  ASSERT_TRUE(write_queue_journal(kept));
  const auto dir = rig.journals();
  auto put = [&](const std::string& file, const std::string& text) { velto::testing::write_file(dir / file, text); };

  // Exactly 4095 bytes is read; 4096 is not.
  const QueueIdentity big = peer_identity("Big");
  std::string padded = R"({"name":")" + big.name + R"(","port":")" + big.port + R"(","driver":"cups-everywhere")";
  const QueueIdentity small = peer_identity("Small");
  std::string fits = R"({"name":")" + small.name + R"(","port":")" + small.port + R"(","driver":"cups-everywhere")";
  put(big.name + ".json", padded + std::string(4096 - padded.size() - 1, ' ') + "}");
  put(small.name + ".json", fits + std::string(4095 - fits.size() - 1, ' ') + "}");
  // A link to a matching journal, a journal under another name, a pending file, an
  // empty stem, a folder, and a file that is no identity.
  const QueueIdentity linked = peer_identity("Linked");
  velto::testing::write_file(rig.dir / "elsewhere.json", queue_journal_text(linked));
  std::filesystem::create_symlink(rig.dir / "elsewhere.json", dir / (linked.name + ".json"));
  put("Velto-Other.json", queue_journal_text(peer_identity("Moved")));
  const QueueIdentity pending = peer_identity("Pending");
  put(pending.name + ".pending", queue_journal_text(pending));
  put(".json", queue_journal_text(peer_identity("Stem")));
  std::filesystem::create_directories(dir / "Velto-Folder.json");
  put("Velto-Junk.json", "not json");
  // A name that climbs out of the folder never matches the file it came from.
  QueueIdentity climbing = kept;
  climbing.name = "../printer-queues/" + kept.name;
  put("Velto-Climb.json", queue_journal_text(climbing));

  auto found = journaled_queues(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(found, (std::vector<QueueIdentity>{kept, small}));
}

std::vector<std::uint8_t> pdf_bytes(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xFF);
  const std::string_view sig = "%PDF-";
  std::copy(sig.begin(), sig.begin() + std::min(sig.size(), n), d.begin());
  return d;
}

std::string b64(const std::vector<std::uint8_t>& d, std::size_t from, std::size_t n) {
  return base64_encode(std::span<const std::uint8_t>(d.data() + from, n));
}

// A controller session with one outgoing job holding `document`.
std::string add_outgoing(Rig& rig, const std::string& session, const std::vector<std::uint8_t>& document,
                         CancelFlag* flag = nullptr) {
  std::string id;
  rig.with_session(session, [&](PrinterSession& s) {
    PrintJob j = job("printer-1", rig.clock->now() + 120s, document.size());
    j.document = document;
    j.sha256 = sha256_hex(document);
    id = j.job_id;
    if (flag) *flag = j.cancel;
    s.outgoing_jobs[id] = std::move(j);
  });
  return id;
}

TEST(PrintTransfer, ControllerReadsInChunksAndRefusesAtTheEnd) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000));
  const auto doc = pdf_bytes(100000);
  const std::string id = add_outgoing(rig, kSession1, doc);

  auto listed = list_print_jobs(*rig.state, kSession1);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(print_jobs_json(*listed), "[{\"jobId\":\"" + id + "\",\"printerId\":\"printer-1\",\"size\":100000,\"sha256\":\"" +
                                          sha256_hex(doc) + "\",\"cancelled\":false}]");
  struct Case {
    std::uint64_t offset;
    std::size_t bytes;  // 0: refused
  } cases[] = {{0, 49152}, {49152, 49152}, {98304, 1696}, {100000, 0}, {200000, 0}, {0, 49152}};
  for (const auto& c : cases) {
    auto chunk = read_print_chunk(*rig.state, kSession1, id, c.offset);
    if (c.bytes == 0) {
      EXPECT_EQ(chunk.error(), kPermissionDenied) << c.offset;
    } else {
      ASSERT_TRUE(chunk) << c.offset;
      EXPECT_EQ(*chunk, b64(doc, c.offset, c.bytes)) << c.offset;
    }
  }
  EXPECT_EQ(read_print_chunk(*rig.state, kSession1, Uuid::random_v4().to_string(), 0).error(), kPermissionDenied);
  EXPECT_EQ(read_print_chunk(*rig.state, kSession2, id, 0).error(), kPermissionDenied);
}

TEST(PrintTransfer, CompletionMapsStatusKeepsTheJobAndIsIdempotent) {
  Rig rig;
  ASSERT_TRUE(rig.open(kSession1, "controller", 30000));
  const auto doc = pdf_bytes(1000);
  CancelFlag flag;
  const std::string id = add_outgoing(rig, kSession1, doc, &flag);
  EXPECT_EQ(complete_print_job(*rig.state, kSession1, id, "done").error(), kPermissionDenied);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(complete_print_job(*rig.state, kSession1, Uuid::random_v4().to_string(), "queued"));

  const std::pair<const char*, std::int32_t> statuses[] = {
      {"queued", job_state::completed}, {"failed", job_state::aborted}, {"cancelled", job_state::canceled}};
  for (const auto& [status, value] : statuses) {
    rig.clock->advance(1s);
    ASSERT_TRUE(complete_print_job(*rig.state, kSession1, id, status));
    rig.with_session(kSession1, [&](PrinterSession& s) {
      const PrintJob& j = s.outgoing_jobs.at(id);
      EXPECT_EQ(j.state, value) << status;
      EXPECT_TRUE(j.document.empty());
      EXPECT_EQ(j.size, 0u);
      EXPECT_EQ(j.deadline, rig.clock->now() + 30s);
    });
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(read_print_chunk(*rig.state, kSession1, id, 0).error(), kPermissionDenied);
  }
  // Cancelled, its document dropped: listed with size 0.
  auto listed = list_print_jobs(*rig.state, kSession1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<PrintJobInfo>{{id, "printer-1", 0, sha256_hex(doc), true}}));
  ASSERT_TRUE(complete_print_job(*rig.state, kSession1, id, "queued"));
  EXPECT_TRUE(list_print_jobs(*rig.state, kSession1)->empty());

  // A lease that ran out: no listing, completion still works.
  rig.clock->advance(31s);
  EXPECT_EQ(list_print_jobs(*rig.state, kSession1).error(), kPermissionDenied);
  EXPECT_TRUE(complete_print_job(*rig.state, kSession1, id, "failed"));
  EXPECT_EQ(complete_print_job(*rig.state, kSession2, id, "failed").error(), kPermissionDenied);
}

struct Host {
  Rig& rig;
  std::string session;
  std::string printer;

  Status offer(const std::string& job_id, std::uint64_t size, const std::string& sha) {
    return receive_print_offer(*rig.state, {session, job_id, printer, size, sha});
  }
  // Offers and sends the whole document; answers the job id.
  std::string transfer(const std::vector<std::uint8_t>& doc) {
    const std::string id = Uuid::random_v4().to_string();
    EXPECT_TRUE(offer(id, doc.size(), sha256_hex(doc)));
    for (std::size_t at = 0; at < doc.size(); at += kMaxChunkBytes) {
      EXPECT_TRUE(write_print_chunk(*rig.state, session, id, at, b64(doc, at, std::min(kMaxChunkBytes, doc.size() - at))));
    }
    return id;
  }
  std::size_t received(const std::string& id) {
    std::size_t n = SIZE_MAX;
    rig.with_session(session, [&](PrinterSession& s) {
      if (s.incoming_jobs.count(id)) n = s.incoming_jobs.at(id).document.size();
    });
    return n;
  }
};

Host open_host(Rig& rig, const std::string& session = kSession1) {
  auto ids = rig.ids();
  EXPECT_TRUE(rig.open(session, "host", 30000, {ids["Sink"]}));
  return {rig, session, ids["Sink"]};
}

TEST(PrintReception, OfferLimitsSpoolAndJobsPerSession) {
  Rig rig;
  Host host = open_host(rig);
  Host other = open_host(rig, kSession2);
  const std::string sha(64, 'a');
  struct Case {
    std::uint64_t size;
    std::string sha;
    bool ok;
  } cases[] = {{0, sha, false},        {52428801, sha, false}, {1, std::string(63, 'a'), false},
               {1, std::string(64, 'g'), false}, {1, std::string(64, 'F'), true}};
  for (const auto& c : cases) {
    Status got = host.offer(Uuid::random_v4().to_string(), c.size, c.sha);
    EXPECT_EQ(bool(got), c.ok) << c.size << " " << c.sha;
    if (!got) {
      EXPECT_EQ(got.error(), kPermissionDenied);
    }
  }
  EXPECT_EQ(host.offer("not-a-uuid", 1, sha).error(), kPermissionDenied);
  rig.with_session(kSession1, [](PrinterSession& s) { s.incoming_jobs.clear(); });

  const std::string first = Uuid::random_v4().to_string();
  ASSERT_TRUE(host.offer(first, 52428800, sha));
  EXPECT_EQ(host.offer(first, 1, sha).error(), kPermissionDenied);  // the same id again
  ASSERT_TRUE(other.offer(Uuid::random_v4().to_string(), 52428800, sha));
  // Full spool: that answer comes before the session checks, even for an unknown one.
  EXPECT_EQ(host.offer(Uuid::random_v4().to_string(), 1, sha).error(), kSpoolFull);
  Host stranger{rig, kBraced, host.printer};
  EXPECT_EQ(stranger.offer(Uuid::random_v4().to_string(), 1, sha).error(), kSpoolFull);

  rig.with_session(kSession2, [](PrinterSession& s) { s.incoming_jobs.clear(); });
  ASSERT_TRUE(host.offer(Uuid::random_v4().to_string(), 1, sha));
  EXPECT_EQ(host.offer(Uuid::random_v4().to_string(), 1, sha).error(), kPermissionDenied);  // a third
  EXPECT_EQ(other.offer(Uuid::random_v4().to_string(), 1, "") .error(), kPermissionDenied);
  Host unshared{rig, kSession2, "no-such-printer"};
  EXPECT_EQ(unshared.offer(Uuid::random_v4().to_string(), 1, sha).error(), kPermissionDenied);
}

TEST(PrintReception, RefusedChunksChangeNothing) {
  Rig rig;
  Host host = open_host(rig);
  const auto doc = pdf_bytes(60000);
  const std::string id = Uuid::random_v4().to_string();
  ASSERT_TRUE(host.offer(id, doc.size(), sha256_hex(doc)));
  ASSERT_TRUE(write_print_chunk(*rig.state, kSession1, id, 0, b64(doc, 0, 40000)));
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::string data;
  } cases[] = {
      {"offset behind", 0, b64(doc, 40000, 100)},
      {"offset ahead", 40001, b64(doc, 40000, 100)},
      {"past the size", 40000, b64(doc, 40000, 20001)},
      {"empty", 40000, ""},
      {"65541 characters", 40000, std::string(65541, 'A')},
      {"over 49152 bytes", 40000, b64(pdf_bytes(49155), 0, 49155)},
      {"not canonical", 40000, "QQ=="  "QR=="},
      {"bad alphabet", 40000, "QUJD*A=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_print_chunk(*rig.state, kSession1, id, c.offset, c.data).error(), kPermissionDenied) << c.what;
    EXPECT_EQ(host.received(id), 40000u) << c.what;
  }
  EXPECT_EQ(write_print_chunk(*rig.state, kSession2, id, 40000, b64(doc, 40000, 100)).error(), kPermissionDenied);
  ASSERT_TRUE(write_print_chunk(*rig.state, kSession1, id, 40000, b64(doc, 40000, 20000)));
  EXPECT_EQ(host.received(id), 60000u);
  // The largest text a chunk may have is 65540 characters; a full chunk is 65536.
  EXPECT_TRUE(decode_print_chunk(b64(pdf_bytes(49152), 0, 49152)));
}

TEST(PrintReception, FinishChecksLengthDigestAndSignature) {
  Rig rig;
  Host host = open_host(rig);
  std::vector<std::uint8_t> ps(3000, 'x');
  const std::string_view sig = "%!PS-Adobe-3.0";
  std::copy(sig.begin(), sig.end(), ps.begin());
  const std::string ps_id = host.transfer(ps);
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, ps_id).error(), kIntegrityFailed);
  EXPECT_EQ(host.received(ps_id), ps.size());  // left as it was
  ASSERT_TRUE(complete_print_job(*rig.state, kSession1, ps_id, "failed"));
  EXPECT_EQ(host.received(ps_id), SIZE_MAX);

  const auto doc = pdf_bytes(5000);
  const std::string short_id = Uuid::random_v4().to_string();
  ASSERT_TRUE(host.offer(short_id, doc.size(), sha256_hex(doc)));
  ASSERT_TRUE(write_print_chunk(*rig.state, kSession1, short_id, 0, b64(doc, 0, 4999)));
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, short_id).error(), kIntegrityFailed);
  rig.with_session(kSession1, [](PrinterSession& s) { s.incoming_jobs.clear(); });

  std::string upper = sha256_hex(doc);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string upper_id = Uuid::random_v4().to_string();
  ASSERT_TRUE(host.offer(upper_id, doc.size(), upper));
  ASSERT_TRUE(write_print_chunk(*rig.state, kSession1, upper_id, 0, b64(doc, 0, doc.size())));
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, upper_id).error(), kIntegrityFailed);
  rig.with_session(kSession1, [](PrinterSession& s) { s.incoming_jobs.clear(); });

  // The queue went away after the offer: the listing no longer shows it.
  const std::string gone_id = host.transfer(doc);
  rig.queues = {"Office"};
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, gone_id).error(), kPermissionDenied);
  EXPECT_EQ(host.received(gone_id), SIZE_MAX);
}

TEST(PrintReception, StalledJobIsDroppedAtItsDeadline) {
  Rig rig;
  Host host = open_host(rig);
  const auto doc = pdf_bytes(60000);
  const std::string id = Uuid::random_v4().to_string();
  ASSERT_TRUE(host.offer(id, doc.size(), sha256_hex(doc)));
  ASSERT_TRUE(write_print_chunk(*rig.state, kSession1, id, 0, b64(doc, 0, 49152)));
  rig.clock->advance(119s);
  ASSERT_TRUE(rig.open(kSession1, "host", 30000, {host.printer}));
  sweep_printer_lifetimes(*rig.state);
  EXPECT_EQ(host.received(id), 49152u);
  rig.clock->advance(1s);
  sweep_printer_lifetimes(*rig.state);
  EXPECT_EQ(host.received(id), SIZE_MAX);
  EXPECT_EQ(write_print_chunk(*rig.state, kSession1, id, 49152, b64(doc, 49152, 10848)).error(), kPermissionDenied);
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, id).error(), kPermissionDenied);
}

// A stand-in `lp` first on the search path.
class FakeLp {
 public:
  explicit FakeLp(const std::string& body) : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto script = dir_.path() / "lp";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeLp() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  std::string dir() const { return dir_.path().string(); }

 private:
  velto::testing::TempDir dir_;
  std::string old_path_;
};

bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrintSubmission, LpGetsTheDocumentOnStdinWithItsArguments) {
  velto::testing::TempDir out;
  FakeLp lp("printf '%s ' \"$@\" \"$LC_ALL\" > \"" + out.path().string() + "/args\"; cat > \"" +
            out.path().string() + "/doc\"");
  Rig rig;
  Host host = open_host(rig);
  const auto doc = pdf_bytes(150000);
  const std::string id = host.transfer(doc);
  ASSERT_TRUE(finish_print_job(*rig.state, kSession1, id));
  EXPECT_EQ(read_all(out.path() / "args"), "-d Sink -t Velto -o fit-to-page C ");
  EXPECT_EQ(read_all(out.path() / "doc"), std::string(doc.begin(), doc.end()));
  EXPECT_EQ(host.received(id), SIZE_MAX);  // removed once printed
  EXPECT_TRUE(no_child_left());
}

TEST(PrintSubmission, UnsharedWhileLpRunsIsCancelled) {
  FakeLp lp("cat > /dev/null; : > \"$(dirname \"$0\")/started\"; sleep 30");
  Rig rig;
  Host host = open_host(rig);
  const std::string id = host.transfer(pdf_bytes(1000));
  std::thread unshare([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(lp.file("started")); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(rig.open(kSession1, "host", 30000, {}));
  });
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, id).error(), platform::printing::kPrintCancelled);
  unshare.join();
  EXPECT_EQ(host.received(id), SIZE_MAX);
  EXPECT_TRUE(no_child_left());
}

TEST(PrintSubmission, HungLpTimesOutAndOneClosingItsInputFails) {
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds limit;
    std::string error;
  } cases[] = {
      {"hung", "sleep 30", 400ms, platform::printing::kQueueTimeout},
      {"closes stdin", "exec 0<&-; sleep 0.3; exit 0", 20s, platform::printing::kSubmitFailed},
      {"fails", "cat > /dev/null; exit 3", 20s, platform::printing::kSubmitFailed},
  };
  for (const auto& c : cases) {
    FakeLp lp(c.body);
    Rig rig({}, c.limit);
    Host host = open_host(rig);
    // More than a pipe holds, so that the writer is still writing when the input closes.
    const std::string id = host.transfer(pdf_bytes(1 << 20));
    EXPECT_EQ(finish_print_job(*rig.state, kSession1, id).error(), c.error) << c.what;
    EXPECT_TRUE(no_child_left()) << c.what;
  }
  // Still here: the closed pipe raised no SIGPIPE that ended the process.
}

TEST(PrintSubmission, NoLpOnThePathIsCupsUnavailable) {
  FakeLp lp("exit 0");
  std::filesystem::remove(lp.file("lp"));
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", lp.dir().c_str(), 1);
  Rig rig;
  Host host = open_host(rig);
  const std::string id = host.transfer(pdf_bytes(100));
  EXPECT_EQ(finish_print_job(*rig.state, kSession1, id).error(), platform::printing::kCupsUnavailable);
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace velto::printers
