// The TUF client through its tuf_fetch driver, against repositories that the python
// tools make and the HTTPS test server serves: one case a row, each a few steps of
// repository changes with one load after each.

#include "support/tuf_world.h"
#include "velto/common/encoding.h"
#include "velto/test-support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace velto::tuf {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::python;
using testing::run_process;
using testing::support_dir;
using velto::testing::TempDir;

constexpr const char* kTarget = "1.2.3/Velto_1.2.3_amd64.deb";

// What a load after a step must give: "ok" or an error code; `unchanged`: the refused
// load must leave the store exactly as it found it; `repeats`: a second load gives the
// same refusal.
struct Step {
  const char* expect;
  bool unchanged = false;
  bool repeats = true;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

constexpr bool U = true;

const Case kCases[] = {
    // Accepted states.
    {"fresh", {{"ok"}}},
    {"repeated", {{"ok"}, {"ok"}, {"ok"}}},
    {"newer", {{"ok"}, {"ok"}, {"ok"}}},
    {"pretty_unsorted", {{"ok"}}},
    {"rotated_keys", {{"ok"}, {"ok"}, {"ok"}}},
    {"expired_intermediate_root", {{"ok"}, {"ok"}}},
    {"fast_forward_recovery", {{"ok"}, {"ok"}, {"tuf_rollback", U}, {"ok"}}},
    {"threshold_two", {{"ok"}}},
    {"target_sha512", {{"ok"}, {"ok"}, {"tuf_hash_mismatch"}}},
    // Rollback and freeze.
    {"rollback_timestamp", {{"ok"}, {"tuf_rollback", U}}},
    {"rollback_snapshot", {{"ok"}, {"tuf_rollback", U}}},
    {"rollback_targets", {{"ok"}, {"tuf_rollback"}}},
    {"rollback_snapshot_entry", {{"ok"}, {"tuf_rollback"}}},
    // A trusted snapshot listed targets.json; one that drops it goes back, whatever
    // else it lists. Without a trusted snapshot the same document is only malformed.
    {"rollback_snapshot_drops_targets", {{"ok"}, {"tuf_rollback"}}},
    {"first_snapshot_without_targets", {{"tuf_malformed"}}},
    {"freeze_timestamp", {{"ok"}, {"tuf_expired", U}}},
    {"freeze_snapshot", {{"ok"}, {"tuf_expired"}}},
    {"freeze_targets", {{"ok"}, {"tuf_expired"}}},
    {"freeze_root", {{"ok"}, {"tuf_expired"}}},
    {"freeze_first_root", {{"tuf_expired", U}}},
    {"freeze_clock_back", {{"ok"}, {"ok"}, {"tuf_expired", U}}},
    // Mix and match.
    {"mix_snapshot_version", {{"ok"}, {"tuf_version_mismatch"}}},
    {"mix_targets_version", {{"ok"}, {"tuf_version_mismatch"}}},
    {"mix_snapshot_hash", {{"ok"}, {"tuf_hash_mismatch"}}},
    {"snapshot_length", {{"ok"}, {"tuf_length_mismatch"}}},
    // Signatures.
    {"threshold_one_signature", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"threshold_key_twice", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"threshold_two_ids", {{"tuf_signature_threshold", U}}},
    {"key_of_other_role", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"key_unknown", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"key_forged_id", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"signed_part_tampered", {{"ok"}, {"tuf_signature_threshold", U}}},
    // Lengths and hashes of targets.
    {"target_length", {{"ok"}, {"tuf_length_mismatch"}}},
    {"target_hash", {{"ok"}, {"tuf_hash_mismatch"}}},
    // Endless and slow data, statuses.
    {"endless_root", {{"ok"}, {"tuf_too_large", U}}},
    {"endless_timestamp", {{"ok"}, {"tuf_too_large", U}}},
    {"endless_unlisted_snapshot", {{"ok"}, {"tuf_too_large"}}},
    {"endless_listed_snapshot", {{"ok"}, {"tuf_length_mismatch"}}},
    {"endless_target", {{"ok"}, {"tuf_length_mismatch"}}},
    {"drip_timestamp", {{"ok"}, {"tuf_fetch_failed", U}}},
    {"oversized_root", {{"ok"}, {"tuf_too_large", U}}},
    {"timestamp_status_404", {{"ok"}, {"tuf_fetch_failed", U}}},
    // Root chains.
    {"root_without_old_keys", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"root_without_new_keys", {{"ok"}, {"tuf_signature_threshold", U}}},
    {"root_skipped_version", {{"ok"}, {"tuf_version_mismatch", U}}},
    {"root_status_500", {{"ok"}, {"tuf_fetch_failed", U}}},
    // 32 new roots a load: the 33rd, with the new timestamp key, waits for the next.
    {"many_roots", {{"ok"}, {"tuf_signature_threshold", false, false}, {"ok"}}},
    // Malformed documents.
    {"duplicate_member", {{"ok"}, {"tuf_malformed", U}}},
    {"float_integer", {{"ok"}, {"tuf_malformed", U}}},
    {"wrong_type", {{"ok"}, {"tuf_malformed", U}}},
    {"spec_version_two", {{"ok"}, {"tuf_malformed", U}}},
    {"expires_form", {{"ok"}, {"tuf_malformed", U}}},
    // Targets that are not there.
    {"target_missing", {{"ok"}, {"tuf_target_missing"}}},
    {"target_name_invalid", {{"ok"}, {"tuf_target_missing"}}},
};

std::map<std::string, std::string> snapshot_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = velto::testing::read_file(entry.path());
  }
  return files;
}

std::string last_line(const std::string& out) {
  auto text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex_encode(std::span<const std::uint8_t>(out, sizeof out));
}

class TufWorld {
 public:
  TufWorld() : server_(dir_ / "srv", dir_.path()) {
    fs::create_directories(dir_ / "srv");
    fs::create_directories(store());
  }

  fs::path repo() const { return dir_ / "srv" / "repo"; }
  fs::path store() const { return dir_ / "store"; }
  HttpsServer& server() { return server_; }
  const TempDir& dir() const { return dir_; }

  // Runs one scenario step; the extra tuf_fetch arguments it asks for.
  std::vector<std::string> step(const std::string& name, std::size_t index) {
    auto r = run_process({python(), (support_dir() / "tuf_scenarios.py").string(), name, std::to_string(index),
                          "--dir", repo().string(), "--faults", server_.faults_file().string(), "--prefix",
                          "/repo"});
    EXPECT_EQ(r.exit_code, 0) << name << " step " << index;
    std::vector<std::string> extra;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) extra.push_back(line);
    }
    return extra;
  }

  std::vector<std::string> fetch_args(const fs::path& output, const std::vector<std::string>& extra,
                                      HttpsServer* server = nullptr) {
    auto& s = server ? *server : server_;
    std::vector<std::string> args = {VELTO_TUF_FETCH,
                                     "--root", (repo() / "metadata" / "1.root.json").string(),
                                     "--store", store().string(),
                                     "--metadata-url", s.url("/repo/metadata/"),
                                     "--targets-url", s.url("/repo/targets/"),
                                     "--ca-file", server_.ca_file().string(),
                                     "--target", kTarget,
                                     "--output", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

 private:
  TempDir dir_;
  HttpsServer server_;
};

class TufFetch : public ::testing::TestWithParam<Case> {};

TEST_P(TufFetch, EachStepGivesItsOutcome) {
  const Case& c = GetParam();
  TufWorld world;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(i));
    const auto extra = world.step(c.name, i);
    const auto output = world.dir() / ("out-" + std::to_string(i));
    const auto before = snapshot_of(world.store());
    const auto args = world.fetch_args(output, extra);
    const auto r = run_process(args);
    const std::string expect = c.steps[i].expect;
    if (expect == "ok") {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      ASSERT_TRUE(fs::exists(output)) << r.out;
      EXPECT_EQ(last_line(r.out), "ok " + sha256_hex(velto::testing::read_file(output)));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(last_line(r.out), "error " + expect);
    EXPECT_FALSE(fs::exists(output));
    if (c.steps[i].unchanged) {
      EXPECT_EQ(snapshot_of(world.store()), before);
    }
    if (!c.steps[i].repeats) continue;
    // The same refusal again: the store the first one left gives the same answer.
    const auto again = run_process(args);
    EXPECT_EQ(last_line(again.out), "error " + expect);
    EXPECT_FALSE(fs::exists(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TufFetch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TufFetchStore, KillMidLoadLeavesAUsableStore) {
  TufWorld world;
  world.step("kill_mid_load", 0);
  ASSERT_EQ(run_process(world.fetch_args(world.dir() / "out-0", {})).exit_code, 0);
  world.step("kill_mid_load", 1);  // holds the next snapshot until released
  const auto pid = testing::start_process(world.fetch_args(world.dir() / "out-1", {}));
  // Killed once the timestamp is stored and the snapshot is being fetched.
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    held = read_or_empty(world.server().log_file()).find("/repo/metadata/3.snapshot.json") != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(held);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(fs::exists(world.dir() / "out-1"));
  velto::testing::write_file(world.repo() / "release-hold", "");
  const auto r = run_process(world.fetch_args(world.dir() / "out-2", {}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(last_line(r.out).substr(0, 3), "ok ");
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two loads on one store: the second waits for the first one's lock before it fetches.
TEST(TufFetchStore, LoadsOnOneStoreTakeTurns) {
  TufWorld world;
  world.step("kill_mid_load", 0);
  ASSERT_EQ(run_process(world.fetch_args(world.dir() / "out-0", {})).exit_code, 0);
  world.step("kill_mid_load", 1);
  const auto first = testing::start_process(world.fetch_args(world.dir() / "out-1", {}));
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    held = read_or_empty(world.server().log_file()).find("/repo/metadata/3.snapshot.json") != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(held);
  const auto second = testing::start_process(world.fetch_args(world.dir() / "out-2", {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Two timestamp fetches so far: the first load's of step 0 and of this step.
  EXPECT_EQ(count_of(read_or_empty(world.server().log_file()), "/repo/metadata/timestamp.json"), 2u);
  velto::testing::write_file(world.repo() / "release-hold", "");
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(count_of(read_or_empty(world.server().log_file()), "/repo/metadata/timestamp.json"), 3u);
}

TEST(TufFetchStore, OnlyHttpsWithTheTrustedCaAndAValidCertificate) {
  TufWorld world;
  world.step("fresh", 0);
  for (const char* cert : {"foreign", "expired"}) {
    HttpsServer other(world.dir() / "srv", world.dir().path(), cert);
    const auto r = run_process(world.fetch_args(world.dir() / "out", {}, &other));
    EXPECT_EQ(last_line(r.out), "error tuf_fetch_failed") << cert;
  }
  const auto plain = "http://127.0.0.1:" + std::to_string(world.server().port()) + "/repo/metadata/";
  const auto r = run_process(world.fetch_args(world.dir() / "out", {"--metadata-url", plain}));
  EXPECT_EQ(last_line(r.out), "error tuf_fetch_failed");
  EXPECT_TRUE(snapshot_of(world.store()).empty());
  EXPECT_FALSE(fs::exists(world.dir() / "out"));
}

}  // namespace
}  // namespace velto::tuf
