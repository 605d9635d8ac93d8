// test-env: display bus
// unity: own
// File leases and the transfer claim: the four session commands through the router
// from window "main" and from another window, on a clock the test moves and a LAN
// check the test answers; the gates, the releases and the application's stop step.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "file_transfer/file_commands.h"
#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "run_end.h"
#include "support/host_input_fakes.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

namespace velto::file_transfer {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kBraced = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";
const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kOtherReservation = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

// LAN mode as the test wants it to answer: a refusal per session id, else the
// caller's deadline; every call is counted.
struct FakeLan {
  std::mutex mutex;
  std::map<std::string, std::string> refusals;
  std::atomic<int> calls{0};
  void refuse(const std::string& id, const std::string& code) {
    std::lock_guard lock(mutex);
    refusals[id] = code;
  }
  void allow(const std::string& id) {
    std::lock_guard lock(mutex);
    refusals.erase(id);
  }
  host_input::LanCheck check() {
    return [this](const std::string& id, std::string_view, host_input::LanUse use, Instant deadline) -> Result<Instant> {
      ++calls;
      EXPECT_EQ(use, host_input::LanUse::files);
      std::lock_guard lock(mutex);
      auto it = refusals.find(id);
      if (it != refusals.end()) return fail(it->second);
      return deadline;
    };
  }
};

struct Fixture {
  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  FakeLan lan;
  velto::testing::TempDir records;  // the record of part files
  std::shared_ptr<FileTransferState> state;
  Fixture() {
    FileTransferOptions options;
    options.clock = clock;
    options.lan_check = lan.check();
    options.part_record_dir = records / "file-transfer";
    state = std::make_shared<FileTransferState>(std::move(options));
  }
  FileSessionRequest request(const std::string& id, std::uint64_t lease_ms = 10000) const {
    return {id, "controller", true, true, lease_ms, 157286400};
  }
  Status open(const std::string& id, std::uint64_t lease_ms = 10000, std::uint64_t max_bytes = 157286400) {
    FileSessionRequest r = request(id, lease_ms);
    r.max_file_bytes = max_bytes;
    VELTO_TRY_ASSIGN(Instant deadline, check_file_session_request(*state, r));
    return apply_file_session_request(*state, r, deadline);
  }
};

ActiveReceive receive_of(const std::string& session_id) {
  ActiveReceive r;
  r.session_id = session_id;
  return r;
}

Json ok_null() { return Json{{"ok", nullptr}}; }
Json err(const std::string& code) { return Json{{"err", code}}; }

struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args, const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json session(const std::string& id, std::uint64_t lease_ms = 10000, std::string role = "controller",
               bool active = true, Json max_bytes = 157286400) {
    return {{"sessionId", id}, {"role", role},         {"active", active}, {"fileAllowed", true},
            {"leaseMs", lease_ms}, {"maxFileBytes", max_bytes}};
  }
  Json claim(const std::string& id, const std::string& reservation) {
    return {{"sessionId", id}, {"reservationId", reservation}};
  }
};

TEST(FileSessionCommands, LeasesAndTheClaimThroughThePage) {
  Fixture f;
  Runtime rt;
  commands::Router router{rt};
  register_file_transfer_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.filesessiontest"));
  b.manage(f.state);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};

    // Another window is refused by all four, and nothing is stored.
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kA), "startup"), err(kSessionUnavailable));
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kA, kReservation), "startup"), err(kSessionUnavailable));
    EXPECT_EQ(p.call("release_file_transfer", p.claim(kA, kReservation), "startup"), err(kSessionUnavailable));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object(), "startup"), err(kSessionUnavailable));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array()}}));

    struct Row {
      Json args;
      Json answer;
    };
    const Row rows[] = {
        {p.session(kA, 35001), err(kSessionUnavailable)},
        {p.session(kA, 10000, "Host"), err(kSessionUnavailable)},
        {p.session(kA, 10000, "viewer"), err(kSessionUnavailable)},
        {p.session("not-a-uuid"), err(kSessionUnavailable)},
        {p.session(kA, 10000, "host", true, 20971521), err(kSizeLimit)},
        {p.session(kA, 10000, "host", true, 0), err(kSizeLimit)},
        {p.session(kA, 35000, "host", true, 20971520), ok_null()},
    };
    for (const Row& row : rows) EXPECT_EQ(p.call("set_file_transfer_session", row.args), row.answer) << row.args;
    {
      auto leases = f.state->leases.lock();
      ASSERT_TRUE(leases);
      ASSERT_EQ((*leases)->size(), 1u);
      EXPECT_EQ((*leases)->at(kA).role, "host");
      EXPECT_EQ((*leases)->at(kA).max_file_bytes, 20971520u);
      EXPECT_EQ((*leases)->at(kA).deadline, f.clock->now() + 35s);
    }
    // A size of the wrong JSON type is refused by the argument decoding.
    Json mistyped = p.call("set_file_transfer_session", p.session(kA, 10000, "host", true, "20971520"));
    ASSERT_TRUE(mistyped.contains("err")) << mistyped;
    EXPECT_EQ(mistyped["err"].get<std::string>().rfind("invalid args `maxFileBytes`", 0), 0u) << mistyped;

    // A call that ends the lease is still checked; refused, the lease stays.
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kA, 10000, "Host", false)), err(kSessionUnavailable));
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kA, 35001, "host", false)), err(kSessionUnavailable));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array({kA})}}));
    // leaseMs 0 removes it, after the LAN check.
    const int before = f.lan.calls.load();
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kA, 0)), ok_null());
    EXPECT_EQ(f.lan.calls.load(), before + 1);
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array()}}));

    // A braced id is stored braced and found only by the braced text.
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kBraced)), ok_null());
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array({kBraced})}}));
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kBraced.substr(1, 36), kReservation)), err(kSessionUnavailable));
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kBraced, "reservation")), err(kSessionUnavailable));
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kBraced, kReservation)), ok_null());
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kBraced, kReservation)), err(kTransferBusy));

    // Past its deadline the lease is unlisted, but its claim still blocks another session.
    f.clock->advance(10s);
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kB)), ok_null());
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kB, kOtherReservation)), err(kTransferBusy));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array({kB})}}));

    // Release: the wrong pair changes nothing; the right one empties the session's records.
    {
      auto plan = f.state->receive_plan.lock();
      ASSERT_TRUE(plan);
      **plan = ReceivePlan{kBraced, kReservation, "/tmp", {}};
      auto choice = f.state->folder_choice.lock();
      ASSERT_TRUE(choice);
      **choice = ReceiveFolderChoice{kBraced, "/tmp"};
      auto receive = f.state->active_receive.lock();
      ASSERT_TRUE(receive);
      **receive = receive_of(kBraced);
    }
    const auto generation = f.state->staging_generation.load();
    EXPECT_EQ(p.call("release_file_transfer", p.claim(kBraced, kOtherReservation)), ok_null());
    EXPECT_EQ(p.call("release_file_transfer", p.claim(kB, kReservation)), ok_null());
    EXPECT_TRUE(**f.state->claim.lock());
    EXPECT_EQ(f.state->staging_generation.load(), generation);
    EXPECT_EQ(p.call("release_file_transfer", p.claim(kBraced, kReservation)), ok_null());
    EXPECT_FALSE(**f.state->claim.lock());
    EXPECT_FALSE(**f.state->receive_plan.lock());
    EXPECT_FALSE(**f.state->folder_choice.lock());
    EXPECT_FALSE(**f.state->active_receive.lock());
    EXPECT_EQ(f.state->staging_generation.load(), generation + 1);
    EXPECT_EQ(p.call("claim_file_transfer", p.claim(kB, kOtherReservation)), ok_null());

    // LAN mode's refusal answers unchanged, at the renewal and in every gate.
    f.lan.refuse(kB, "lan_permission_denied");
    EXPECT_EQ(p.call("set_file_transfer_session", p.session(kB)), err("lan_permission_denied"));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(check_claim(*f.state, kB, kOtherReservation).error(), "lan_permission_denied");
    f.lan.allow(kB);
    EXPECT_TRUE(check_claim(*f.state, kB, kOtherReservation));

    // The application's stop empties everything but the received paths.
    {
      **f.state->staged_file.lock() = StagedFile{};
      **f.state->outgoing_batch.lock() = OutgoingBatch{};
      **f.state->checksum_transfer.lock() = ChecksumTransfer{kB};
      **f.state->receive_plan.lock() = ReceivePlan{kB, kReservation, "/tmp", {}};
      **f.state->folder_choice.lock() = ReceiveFolderChoice{kB, "/tmp"};
      **f.state->active_receive.lock() = receive_of(kB);
      (*f.state->received_paths.lock())->insert("/tmp/saved.txt");
    }
    const auto order = app::host_service_stop_order();
    auto step = std::find_if(order.begin(), order.end(), [](const auto& s) { return s.name == "file_transfers"; });
    ASSERT_NE(step, order.end());
    EXPECT_EQ(step->bound, 5000ms);
    const auto stop_generation = f.state->staging_generation.load();
    step->stop(app);
    EXPECT_FALSE(**f.state->claim.lock());
    EXPECT_TRUE((*f.state->leases.lock())->empty());
    EXPECT_FALSE(**f.state->staged_file.lock());
    EXPECT_FALSE(**f.state->outgoing_batch.lock());
    EXPECT_FALSE(**f.state->checksum_transfer.lock());
    EXPECT_FALSE(**f.state->receive_plan.lock());
    EXPECT_FALSE(**f.state->folder_choice.lock());
    EXPECT_FALSE(**f.state->active_receive.lock());
    EXPECT_EQ((*f.state->received_paths.lock())->size(), 1u);
    EXPECT_EQ(f.state->staging_generation.load(), stop_generation + 1);
  });
  EXPECT_EQ(code, 7);
}

// The receive-plan commands check no window: "startup" reaches them too, with the
// lease and the claim doing the checking.
TEST(FileSessionCommands, ReceivePlanCommandsThroughThePage) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/velto-plan-page-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (root / "Downloads").string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  Fixture f;
  ASSERT_TRUE(f.open(kA));
  ASSERT_TRUE(claim_file_transfer(*f.state, kA, kReservation));
  Runtime rt;
  commands::Router router{rt};
  register_file_transfer_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.fileplantest"));
  b.manage(f.state);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    const Json files = Json::array({{{"name", "a.txt"}, {"folder", "Docs"}, {"size", 3}, {"modifiedAt", nullptr}},
                                    {{"name", "A.TXT"}, {"folder", "Docs"}, {"size", 4}}});
    const Json prepare = {{"sessionId", kA}, {"reservationId", kReservation}, {"batchId", kOtherReservation},
                          {"files", files}};
    Json view = p.call("prepare_file_receive_plan", prepare, "startup");
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["folder"], fs::canonical(root / "Downloads").string());
    EXPECT_EQ(view["ok"]["ready"], false);
    EXPECT_EQ(view["ok"]["files"][1]["suggestedName"], "A (1).TXT");

    Json bad_files = prepare;
    bad_files["files"][0]["size"] = -3;
    Json refused = p.call("prepare_file_receive_plan", bad_files, "startup");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind("invalid args `files`", 0), 0u) << refused;
    Json other_claim = prepare;
    other_claim["reservationId"] = kOtherReservation;
    EXPECT_EQ(p.call("prepare_file_receive_plan", other_claim, "startup"), err(kTransferBusy));

    const Json resolve = {{"sessionId", kA}, {"batchId", kOtherReservation}, {"index", 1}, {"choice", "rename"},
                          {"name", "b.txt"}};
    Json resolved = p.call("resolve_file_receive_plan", resolve, "startup");
    ASSERT_TRUE(resolved.contains("ok")) << resolved;
    EXPECT_EQ(resolved["ok"]["ready"], true);
    EXPECT_EQ(resolved["ok"]["files"][1]["targetName"], "b.txt");
    Json unnamed = resolve;
    unnamed.erase("name");
    EXPECT_EQ(p.call("resolve_file_receive_plan", unnamed), err("Missing new name"));
    Json negative = resolve;
    negative["index"] = -1;
    Json negative_answer = p.call("resolve_file_receive_plan", negative);
    ASSERT_TRUE(negative_answer.contains("err")) << negative_answer;
    EXPECT_EQ(negative_answer["err"].get<std::string>().rfind("invalid args `index`", 0), 0u);

    EXPECT_EQ(p.call("clear_file_receive_plan", Json{{"sessionId", kA}}, "startup"), ok_null());
    EXPECT_FALSE(**f.state->receive_plan.lock());
    EXPECT_EQ(p.call("resolve_file_receive_plan", resolve), err("No receive plan"));
  });
  EXPECT_EQ(code, 7);
  fs::remove_all(root);
}

// The receive commands check no window either: one file received into a conflict,
// resolved by a rename, and another cancelled, all from "startup".
TEST(FileSessionCommands, ReceiveCommandsThroughThePage) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/velto-receive-page-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "in");
  std::ofstream(root / "in" / "a.txt") << "old";

  Fixture f;
  ASSERT_TRUE(f.open(kA));
  ASSERT_TRUE(claim_file_transfer(*f.state, kA, kReservation));
  const std::string transfer = kOtherReservation;
  **f.state->receive_plan.lock() = ReceivePlan{kA, transfer, root / "in", {{"a.txt", "a.txt", {}, 3, true}}};
  Runtime rt;
  commands::Router router{rt};
  register_file_transfer_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.filereceivetest"));
  b.manage(f.state);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    const Json begin = {{"transferId", transfer}, {"name", "a.txt"}, {"size", 3}, {"sessionId", kA}};
    EXPECT_EQ(p.call("begin_file_receive", begin, "startup"),
              (Json{{"ok", {{"folder", (root / "in").string()}, {"folderLabel", "in"}}}}));
    EXPECT_EQ(p.call("append_file_receive", {{"transferId", transfer}, {"offset", 0}, {"data", "bmV3"}}, "startup"),
              (Json{{"ok", 3}}));
    const std::string digest = "7aa5a1b4e1e9bc0b5ab2b46bc8e5fd5f2e9dcb04b8ed6c9b8ad6a0b4b4c6a1a8";
    EXPECT_EQ(p.call("finish_file_receive", {{"transferId", transfer}, {"sha256", digest}}, "startup"),
              err("File checksum mismatch"));
    ASSERT_TRUE(p.call("begin_file_receive", begin, "startup").contains("ok"));
    EXPECT_EQ(p.call("append_file_receive", {{"transferId", transfer}, {"offset", 0}, {"data", "bmV3="}}, "startup"),
              err("Invalid padding"));
    ASSERT_TRUE(p.call("append_file_receive", {{"transferId", transfer}, {"offset", 0}, {"data", "bmV3"}}, "startup")
                    .contains("ok"));
    const std::string sha_new = "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
    Json conflict = p.call("finish_file_receive", {{"transferId", transfer}, {"sha256", sha_new}}, "startup");
    ASSERT_TRUE(conflict.contains("ok")) << conflict;
    EXPECT_EQ(conflict["ok"]["state"], "conflict");
    EXPECT_EQ(conflict["ok"]["suggestedName"], "a (1).txt");
    Json saved = p.call("resolve_file_receive_conflict",
                        {{"transferId", transfer}, {"choice", "rename"}, {"name", "a (1).txt"}}, "startup");
    ASSERT_TRUE(saved.contains("ok")) << saved;
    EXPECT_EQ(saved["ok"]["path"], (root / "in" / "a (1).txt").string());
    EXPECT_EQ(p.call("resolve_file_receive_conflict", {{"transferId", transfer}, {"choice", "cancel"}}, "startup"),
              err("No active transfer"));
    ASSERT_TRUE(p.call("begin_file_receive", begin, "startup").contains("ok"));
    EXPECT_EQ(p.call("cancel_file_receive", {{"transferId", transfer}}, "startup"), ok_null());
    EXPECT_FALSE(**f.state->active_receive.lock());
  });
  EXPECT_EQ(code, 7);
  std::ifstream in(root / "in" / "a (1).txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  fs::remove_all(root);
}

TEST(FileSessionGates, BatchLimitsAgainstTheBatchRulesAndTheSessionLimit) {
  Fixture f;
  ASSERT_TRUE(f.open(kA, 10000, 262144000));
  ASSERT_TRUE(f.open(kB, 10000, 20971520));
  struct Row {
    std::string session;
    std::vector<std::uint64_t> sizes;
    bool passes;
  };
  const Row rows[] = {
      {kA, std::vector<std::uint64_t>(16, 1), true},
      {kA, std::vector<std::uint64_t>(17, 1), false},
      {kA, {}, false},
      {kA, {1, 0}, false},
      {kA, {262144000}, true},
      {kA, {262144000, 1}, false},
      {kA, {UINT64_MAX, 2}, false},
      {kB, {20971520}, true},
      {kB, {20971520, 1}, false},
  };
  for (const Row& row : rows) {
    auto outcome = check_plan_batch_size(*f.state, row.session, row.sizes);
    EXPECT_EQ(static_cast<bool>(outcome), row.passes) << row.sizes.size();
    if (!outcome) {
      EXPECT_EQ(outcome.error(), kSizeLimit);
    }
  }
  EXPECT_EQ(check_session_file_size(*f.state, "missing", 1).error(), kSessionUnavailable);
  // A session that owns nothing: nothing changes, the generation stays.
  **f.state->receive_plan.lock() = ReceivePlan{kA, kReservation, "/tmp", {}};
  release_session_state(*f.state, kB);
  EXPECT_TRUE(**f.state->receive_plan.lock());
  EXPECT_EQ(f.state->staging_generation.load(), 0u);
  // LAN mode's close removes the lease and the records.
  close_file_session(*f.state, kA);
  EXPECT_FALSE(**f.state->receive_plan.lock());
  EXPECT_EQ(check_file_session(*f.state, kA).error(), kSessionUnavailable);
  EXPECT_EQ(list_file_sessions(*f.state), (std::vector<std::string>{kB}));
}

TEST(FileSessionGates, PoisonedLeaseMapAndOperationLock) {
  {
    Fixture f;
    ASSERT_TRUE(f.open(kA));
    f.state->leases.poison_for_test();
    EXPECT_EQ(check_file_session(*f.state, kA).error(), kPoisoned);
    EXPECT_EQ(f.open(kA).error(), kPoisoned);
    EXPECT_EQ(claim_file_transfer(*f.state, kA, kReservation).error(), kPoisoned);
    EXPECT_TRUE(list_file_sessions(*f.state).empty());
    // The releases skip the lease map and still empty the slots.
    **f.state->folder_choice.lock() = ReceiveFolderChoice{kA, "/tmp"};
    close_file_session(*f.state, kA);
    EXPECT_FALSE(**f.state->folder_choice.lock());
  }
  {
    Fixture f;
    ASSERT_TRUE(f.open(kA));
    ASSERT_TRUE(claim_file_transfer(*f.state, kA, kReservation));
    f.state->operation.poison_for_test();
    EXPECT_EQ(f.open(kB).error(), kSessionUnavailable);
    EXPECT_EQ(claim_file_transfer(*f.state, kA, kReservation).error(), kSessionUnavailable);
    EXPECT_EQ(release_file_transfer(*f.state, kA, kReservation).error(), kSessionUnavailable);
    // The gates do not take it; LAN mode's close and the stop do nothing.
    EXPECT_TRUE(check_claim(*f.state, kA, kReservation));
    close_file_session(*f.state, kA);
    release_all_file_transfers(*f.state);
    EXPECT_TRUE(**f.state->claim.lock());
    EXPECT_TRUE(check_file_session(*f.state, kA));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.open(kA));
    f.state->claim.poison_for_test();
    EXPECT_EQ(claim_file_transfer(*f.state, kA, kReservation).error(), kSessionUnavailable);
    EXPECT_EQ(check_claim_session(*f.state, kA).error(), kSessionUnavailable);
  }
}

}  // namespace
}  // namespace velto::file_transfer
