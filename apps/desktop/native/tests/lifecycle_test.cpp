#include "session_log/lifecycle.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "session_log/diagnostic_record.h"
#include "session_log/log_files.h"
#include "support/session_log_support.h"
#include "velto/common/thread.h"

namespace velto::session_log {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::run_in_child;
using testing::TempDataHome;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every test that starts a run does so in a child process: the run id and the panic
// hook are set once per process.
class RunLifecycle : public ::testing::Test {
 protected:
  TempDataHome home;
  std::filesystem::path dir() const { return home.logs() / "lifecycle"; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The one record of the child's run.
  std::pair<std::string, std::string> record() const {
    for (const auto& n : names()) {
      if (n.size() == 41 && n.ends_with(".json")) return {n.substr(0, 36), read_text(dir() / n)};
    }
    ADD_FAILURE() << "no record";
    return {};
  }

  int child(const std::function<void()>& body, const std::filesystem::path& err = {}) {
    return run_in_child(
        [&] {
          rlimit no_core{0, 0};
          ::setrlimit(RLIMIT_CORE, &no_core);
          body();
        },
        err);
  }
};

TEST_F(RunLifecycle, StartWritesOneRecordOnce) {
  int status = child([] {
    start_run_lifecycle();
    auto first = run_id();
    start_run_lifecycle();
    ::_exit(first && run_id() == first ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(names().size(), 1u);
  auto [id, text] = record();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto j = json::parse(text);
  EXPECT_EQ(text, j.dump() + "\n");  // compact, keys in byte order
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["instance"], id);
  EXPECT_EQ(j["schemaVersion"], 1);
  EXPECT_EQ(j["version"], "0.1.165");
  EXPECT_GT(j["pid"].get<std::uint32_t>(), 0u);
  EXPECT_GT(j["startedAt"].get<std::uint64_t>(), 1600000000000u);
  // A random version-4 UUID in lower-case hyphenated form.
  EXPECT_TRUE(is_uuid_text(id));
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, [&] { std::string l = id; for (auto& c : l) c = std::tolower(c); return l; }());
}

TEST_F(RunLifecycle, CompletionTakesTheKindFromTheMarkers) {
  struct Case {
    std::vector<std::string> marks;
    const char* kind;
  };
  const Case cases[] = {
      {{}, "user"},
      {{"user"}, "user"},
      {{"update"}, "update"},
      {{"update", "panic"}, "panic"},
      {{"crash", "user", "user"}, "user"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    int status = child([&] {
      start_run_lifecycle();
      for (const auto& m : c.marks) mark_run_end(m);
      complete_run_lifecycle();
    });
    ASSERT_TRUE(WIFEXITED(status));
    auto [id, text] = record();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    auto j = json::parse(text);
    EXPECT_EQ(text, j.dump());
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["exitCode"], 0);
    EXPECT_GE(j["endedAt"].get<std::uint64_t>(), j["startedAt"].get<std::uint64_t>());
    auto decoded = decode_crash_lifecycle(text);
    ASSERT_TRUE(decoded) << decoded.error();
    // The markers stay; nothing but the record and its markers is left in the folder.
    std::vector<std::string> expected = {id + ".json"};
    for (const auto& m : c.marks) {
      if (m != "crash") expected.push_back(id + "." + m);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(names(), expected);
    for (const auto& m : c.marks) {
      if (m != "crash") {
        EXPECT_EQ(std::filesystem::file_size(dir() / (id + "." + m)), 0u);
      }
    }
  }
}

TEST_F(RunLifecycle, CompletionReplacesTheFileAndKeepsUnknownKeys) {
  int status = child([&] {
    start_run_lifecycle();
    auto path = lifecycle_file(*run_id(), "json");
    auto j = json::parse(read_text(path));
    j["note"] = "kept";
    std::ofstream(path, std::ios::trunc) << j.dump();
    struct stat before {};
    ::stat(path.c_str(), &before);
    complete_run_lifecycle();
    struct stat after {};
    ::stat(path.c_str(), &after);
    // Written under another name and renamed: a new inode, never the old one rewritten.
    ::_exit(before.st_ino != after.st_ino ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto [id, text] = record();
  auto j = json::parse(text);
  EXPECT_EQ(j["note"], "kept");
  EXPECT_EQ(j["kind"], "user");
  EXPECT_EQ(names(), std::vector<std::string>{id + ".json"});
}

TEST_F(RunLifecycle, CompletionLeavesAnArrayRecordAlone) {
  const std::string array = R"([1,"x",1,"0.1.165",5,null,null,null])";
  int status = child([&] {
    start_run_lifecycle();
    std::ofstream(lifecycle_file(*run_id(), "json"), std::ios::trunc) << array;
    complete_run_lifecycle();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(record().second, array);
}

TEST_F(RunLifecycle, WithoutRunIdNothingIsWritten) {
  int status = child([] {
    mark_run_end("user");
    complete_run_lifecycle();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

struct PanicCase {
  const char* name;
  std::function<void()> fail;
  bool exits;      // exits with kPanicExitStatus, else dies of `signal`
  int signal;
  std::uint32_t exit_code;
};

TEST_F(RunLifecycle, PanicsCompleteTheRecord) {
  const PanicCase cases[] = {
      {"exception escaping a worker thread",
       [] { std::thread([] { throw std::runtime_error("worker failed"); }).join(); }, true, 0, 101},
      {"std::terminate on the main thread", [] { std::terminate(); }, true, 0, 101},
      {"a failed assembly of the application", [] { app::end_failed_assembly(); }, true, 0, 101},
      {"abort", [] { std::abort(); }, false, SIGABRT, 4294967296u - SIGABRT},
      {"segmentation fault",
       [] {
         volatile int* volatile p = nullptr;
         *p = 42;
       },
       false, SIGSEGV, 4294967296u - SIGSEGV},
      {"bus error raised", [] { ::raise(SIGBUS); }, false, SIGBUS, 4294967296u - SIGBUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    const auto err = home.root() / "stderr.txt";
    int status = child(
        [&] {
          start_run_lifecycle();
          c.fail();
        },
        err);
    if (c.exits) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 101);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_EQ(read_text(err), "");  // the hook prints nothing
    auto [id, text] = record();
    auto decoded = decode_crash_lifecycle(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(decoded->kind, "panic");
    EXPECT_EQ(decoded->exit_code, c.exit_code);
    ASSERT_TRUE(decoded->ended_at);
    EXPECT_GE(*decoded->ended_at, decoded->started_at);
    EXPECT_EQ(decoded->instance, id);
    EXPECT_EQ(decoded->version, "0.1.165");
    EXPECT_EQ(text, json::parse(text).dump());  // the same compact sorted form as ever
    EXPECT_EQ(names(), (std::vector<std::string>{id + ".json", id + ".panic"}));
  }
}

TEST_F(RunLifecycle, ASurvivedPanicMakesTheOrderlyEndAPanic) {
  const auto err = home.root() / "stderr.txt";
  int status = child(
      [] {
        start_run_lifecycle();
        auto worker = spawn_joinable("velto-test-worker", []() -> int { throw std::runtime_error("caught"); });
        if (!worker || worker->join()) ::_exit(3);
        complete_run_lifecycle();
      },
      err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(err), "");
  auto [id, text] = record();
  auto decoded = decode_crash_lifecycle(text);
  ASSERT_TRUE(decoded) << text;
  EXPECT_EQ(decoded->kind, "panic");
  EXPECT_EQ(decoded->exit_code, 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{id + ".json", id + ".panic"}));
}

TEST_F(RunLifecycle, WithoutAFolderAPanicIsReportedAsUsual) {
  // The data home is a regular file, so the lifecycle folder cannot be made.
  std::ofstream(home.data()) << "x";
  const auto err = home.root() / "stderr.txt";
  int status = child(
      [] {
        start_run_lifecycle();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      err);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(read_text(err).find("worker failed"), std::string::npos);
}

TEST(CrashLifecycleDecoding, Table) {
  const std::string ok =
      std::string(R"({"instance":")") + kId + R"(","pid":7,"schemaVersion":1,"startedAt":5,"version":"0.1.165")";
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {ok + "}", true},
      {" \n" + ok + "}\t ", true},
      {ok + R"(,"kind":null,"endedAt":null,"exitCode":null})", true},
      {ok + R"(,"kind":"user","endedAt":9,"exitCode":4294967295})", true},
      {ok + R"(,"exitCode":4294967296})", false},
      {ok + R"(,"other":1})", false},
      {ok + R"(,"pid":8})", false},  // the key twice
      {std::string(R"({"instance":")") + kId + R"(","pid":-1,"schemaVersion":1,"startedAt":5,"version":"v"})", false},
      {std::string(R"({"instance":")") + kId + R"(","pid":7,"schemaVersion":256,"startedAt":5,"version":"v"})", false},
      {std::string(R"({"instance":")") + kId + R"(","pid":7,"schemaVersion":1,"startedAt":5.5,"version":"v"})", false},
      {std::string(R"({"instance":")") + kId + R"(","pid":7,"schemaVersion":1,"version":"v"})", false},
      {std::string(R"({"instance":7,"pid":7,"schemaVersion":1,"startedAt":5,"version":"v"})"), false},
      {ok + R"(,"kind":5})", false},
      {std::string(R"([1,")") + kId + R"(",7,"0.1.165",5,null,"panic",101])", true},
      {std::string(R"([1,")") + kId + R"(",7,"0.1.165",5,null,"panic"])", false},
      {ok + "}" + ok + "}", false},
      {"", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_crash_lifecycle(c.text).ok(), c.readable) << c.text;
  }
  auto r = decode_crash_lifecycle(ok + R"(,"kind":null,"exitCode":3})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->kind);
  EXPECT_EQ(r->exit_code, 3u);
  auto arr = decode_crash_lifecycle(std::string(R"([1,")") + kId + R"(",7,"0.1.165",5,9,"panic",101])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->ended_at, 9u);
  EXPECT_EQ(arr->kind, "panic");
}

class RunningInstance : public ::testing::Test {
 protected:
  TempDataHome home;

  void put(const std::string& name, const json& record) {
    std::filesystem::create_directories(lifecycle_dir());
    std::ofstream(lifecycle_dir() / name) << record.dump();
  }
  static json open_record(const std::string& id, std::uint32_t pid, std::uint64_t started,
                          const std::string& version) {
    return {{"instance", id}, {"pid", pid}, {"schemaVersion", 1}, {"startedAt", started},
            {"version", version}};
  }
};

TEST_F(RunningInstance, PicksTheLatestOpenRecordOfThePid) {
  EXPECT_FALSE(running_instance_version(42));  // no folder
  put("a.json", open_record(kId, 42, 100, "0.1.1"));
  put("b.json", open_record(std::string("{") + kId + "}", 42, 300, "0.1.3"));
  put("c.json", open_record("0F8FAD5BD9CB469FA16570867728950E", 42, 200, "0.1.2"));
  EXPECT_EQ(running_instance_version(42), "0.1.3");
  EXPECT_FALSE(running_instance_version(43));
  EXPECT_FALSE(running_instance_version(0));
  put("zero.json", open_record(kId, 0, 900, "9.9.9"));
  EXPECT_FALSE(running_instance_version(0));
}

TEST_F(RunningInstance, SkipsWhatIsNotAnOpenPlausibleRecord) {
  auto ended = open_record(kId, 42, 900, "ended");
  ended["endedAt"] = 950;
  put("ended.json", ended);
  auto kinded = open_record(kId, 42, 900, "kinded");
  kinded["kind"] = "user";
  put("kinded.json", kinded);
  put(".json", open_record(kId, 42, 900, "no-stem"));
  put("caps.JSON", open_record(kId, 42, 900, "caps"));
  put("long.json", open_record(kId, 42, 900, std::string(25, '1')));
  put("bad-id.json", open_record("not-a-uuid", 42, 900, "bad-id"));
  put("unstarted.json", open_record(kId, 42, 0, "unstarted"));
  auto v2 = open_record(kId, 42, 900, "v2");
  v2["schemaVersion"] = 2;
  put("v2.json", v2);
  auto unknown = open_record(kId, 42, 900, "unknown");
  unknown["extra"] = true;
  put("unknown.json", unknown);
  std::ofstream(lifecycle_dir() / "big.json") << open_record(kId, 42, 900, "big").dump()
                                               << std::string(2048, ' ');
  std::filesystem::create_symlink(lifecycle_dir() / "target", lifecycle_dir() / "link.json");
  std::ofstream(lifecycle_dir() / "target") << open_record(kId, 42, 900, "link").dump();
  EXPECT_FALSE(running_instance_version(42));
  put("ok.json", open_record(kId, 42, 1, std::string(24, '2')));
  EXPECT_EQ(running_instance_version(42), std::string(24, '2'));
}

}  // namespace
}  // namespace velto::session_log
