// test-env: display bus
// The connection history export: the name rule and the numbered names, the content
// checks of both formats, the download folder from user-dirs.dirs, concurrent
// exports, a write that fails half-way, and both commands through the router.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "history/history_export.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "commands.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/platform/user_dirs.h"
#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

namespace velto::history {
namespace {

namespace fs = std::filesystem;
using commands::kHistoryExportFailed;
using commands::write_history_export;
using Json = nlohmann::json;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kBom = "\xEF\xBB\xBF";

TEST(HistoryExport, TheNameRule) {
  velto::testing::TempDir dir;
  struct Case {
    std::string name;
    const char* extension;
    bool ok;
  } cases[] = {
      {"Velto-history.csv", "csv", true},
      {"Velto-a_b.c-d.pdf", "pdf", true},
      {"Velto-.csv", "csv", true},
      {"velto-history.csv", "csv", false},
      {"Velto-history.CSV", "csv", false},
      {"Velto-history.pdf", "csv", false},
      {"Velto-history.csv", "txt", false},
      {"Velto-his tory.csv", "csv", false},
      {"Velto-his/tory.csv", "csv", false},
      {"Velto-hïstory.csv", "csv", false},
      {"Velto-" + std::string(118, 'a') + ".csv", "csv", true},   // 128 bytes
      {"Velto-" + std::string(119, 'a') + ".csv", "csv", false},  // 129 bytes
      {"Velto-", "csv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_history_export(dir.path() / "out", c.name, c.extension, bytes_of("x"));
    if (c.ok) {
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, c.name);
      struct stat st {};
      ASSERT_EQ(::stat((dir.path() / "out" / c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(written.error(), kHistoryExportFailed);
    }
  }
  // A failed name touches nothing: not even the folder.
  EXPECT_FALSE(write_history_export(dir.path() / "never", "velto-x.csv", "csv", bytes_of("x")));
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST(HistoryExport, TakenNamesMoveToTheNextNumberAndNeverReplaceAFile) {
  velto::testing::TempDir dir;
  velto::testing::write_file(dir / "Velto-history.csv", "old");
  velto::testing::write_file(dir / "Velto-history-1.csv", "old");
  EXPECT_EQ(write_history_export(dir.path(), "Velto-history.csv", "csv", bytes_of("new")).value(),
            "Velto-history-2.csv");
  EXPECT_EQ(velto::testing::read_file(dir / "Velto-history.csv"), "old");
  EXPECT_EQ(velto::testing::read_file(dir / "Velto-history-2.csv"), "new");
  // A dangling link takes its name too, and nothing is written through it.
  fs::create_symlink(dir / "target", dir / "Velto-history-3.csv");
  EXPECT_EQ(write_history_export(dir.path(), "Velto-history.csv", "csv", bytes_of("new")).value(),
            "Velto-history-4.csv");
  EXPECT_FALSE(fs::exists(dir / "target"));

  velto::testing::write_file(dir / "Velto-history.pdf", "");
  for (int n = 1; n <= 999; ++n) velto::testing::write_file(dir / ("Velto-history-" + std::to_string(n) + ".pdf"), "");
  const auto before = names_in(dir.path());
  EXPECT_EQ(write_history_export(dir.path(), "Velto-history.pdf", "pdf", bytes_of("%PDF-%%EOF")).error(),
            kHistoryExportFailed);
  EXPECT_EQ(names_in(dir.path()), before);
}

TEST(HistoryExport, TwoConcurrentExportsOfOneNameGiveTwoFiles) {
  velto::testing::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const fs::path folder = dir / std::to_string(round);
    Result<std::string> a = fail("unset"), b = fail("unset");
    std::thread ta([&] { a = write_history_export(folder, "Velto-h.csv", "csv", bytes_of("a")); });
    std::thread tb([&] { b = write_history_export(folder, "Velto-h.csv", "csv", bytes_of("b")); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"Velto-h-1.csv", "Velto-h.csv"}));
  }
}

TEST(HistoryExport, AFailedWriteLeavesNoFile) {
  velto::testing::TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string big(65536, 'x');
    auto written = write_history_export(dir.path(), "Velto-big.csv", "csv", bytes_of(big));
    ::_exit(!written && written.error() == kHistoryExportFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(HistoryExport, CsvContent) {
  velto::testing::TempDir dir;
  std::string exact = kBom + std::string(kCsvLimit - 3, 'a');
  auto written = save_history_csv("main", dir.path(), "Velto-h.csv", exact);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::file_size(dir / *written), kCsvLimit);
  EXPECT_EQ(save_history_csv("main", dir.path(), "Velto-h.csv", exact + "a").error(), kHistoryExportFailed);
  EXPECT_EQ(save_history_csv("main", dir.path(), "Velto-h.csv", "a,b\n").error(), kHistoryExportFailed);
  EXPECT_EQ(save_history_csv("main", dir.path(), "Velto-h.csv", "\xEF\xBB").error(), kHistoryExportFailed);
  EXPECT_EQ(save_history_csv("main", dir.path(), "Velto-h.csv", kBom).value(), "Velto-h-1.csv");
  EXPECT_EQ(save_history_csv("main", dir.path(), "Velto-h.pdf", kBom).error(), kHistoryExportFailed);
  EXPECT_EQ(save_history_csv("startup", dir.path(), "Velto-h.csv", kBom).error(), kHistoryExportFailed);
  EXPECT_EQ(save_history_csv("main", std::nullopt, "Velto-h.csv", kBom).error(), kHistoryExportFailed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Velto-h-1.csv", "Velto-h.csv"}));
}

TEST(HistoryExport, PdfContent) {
  const std::string tail_1019(1019, ' ');
  struct Case {
    const char* name;
    std::string base64;
    bool ok;
  } cases[] = {
      {"markers back to back", base64_encode("%PDF-%%EOF"), true},
      {"%PDF- and one byte", base64_encode("%PDF-x"), false},
      {"%%EOF then 1019 bytes", base64_encode("%PDF-" + std::string(2000, 'a') + "%%EOF" + tail_1019), true},
      {"%%EOF then 1020 bytes", base64_encode("%PDF-" + std::string(2000, 'a') + "%%EOF" + tail_1019 + " "), false},
      {"no %PDF- head", base64_encode("%PDX-%%EOF"), false},
      {"four bytes", base64_encode("%PDF"), false},
      {"a line break", base64_encode("%PDF-%%EOF").insert(4, "\n"), false},
      {"missing padding", [] { auto t = base64_encode("%PDF-%%EOF1"); while (t.back() == '=') t.pop_back(); return t; }(),
       false},
      {"non-zero trailing bits", [] { auto t = base64_encode("%PDF-%%EOF"); t[t.size() - 3] = 'R'; return t; }(), false},
      {"URL alphabet", base64_encode("%PDF-%%EOF\xfb\xff"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(decode_history_pdf(c.base64)), c.ok);
  }
  std::string url = base64_encode("%PDF-%%EOF\xfb\xff");
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  EXPECT_FALSE(decode_history_pdf(url));

  // Size limits: 20 MiB decoded passes, one byte more does not; 28 MiB of text and one more.
  std::string doc = "%PDF-" + std::string(kPdfLimit - 10, 'a') + "%%EOF";
  EXPECT_TRUE(decode_history_pdf(base64_encode(doc)));
  EXPECT_FALSE(decode_history_pdf(base64_encode(doc + " ")));
  velto::testing::TempDir dir;
  EXPECT_EQ(save_history_pdf("main", dir.path(), "Velto-h.pdf", std::string(kPdfBase64Limit + 1, 'A')).error(),
            kHistoryExportFailed);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The download folder as the export finds it.
class DownloadFolder : public ::testing::Test {
 protected:
  velto::testing::TempDir root;
  std::string saved_home, saved_config;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config = c;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home.c_str(), 1);
    if (saved_config.empty()) ::unsetenv("XDG_CONFIG_HOME");
    else ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  }
  void user_dirs(const std::string& text) {
    fs::create_directories(root / "config");
    velto::testing::write_file(root / "config/user-dirs.dirs", text);
  }
};

TEST_F(DownloadFolder, OnlyTheDownloadEntryWithoutFallback) {
  fs::create_directories(root / "home/Downloads");
  EXPECT_FALSE(platform::user_download_dir());  // no file
  user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_FALSE(platform::user_download_dir());  // no entry
  user_dirs("XDG_DOWNLOAD_DIR=\"Downloads\"\n");
  EXPECT_FALSE(platform::user_download_dir());  // relative: as if missing
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOMEDownloads\"\n");
  EXPECT_FALSE(platform::user_download_dir());
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/New/Exports\"\n");
  ASSERT_EQ(platform::user_download_dir(), root / "home/New/Exports");
  // A folder that does not exist yet is made with its parents.
  auto written = save_history_csv("main", platform::user_download_dir(), "Velto-h.csv", kBom);
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::is_regular_file(root / "home/New/Exports/Velto-h.csv"));
}

// Both commands through the router behind a real shell.
TEST_F(DownloadFolder, BothCommandsThroughThePage) {
  user_dirs("XDG_DOWNLOAD_DIR=\"" + (root / "out").string() + "\"\n");
  Runtime rt;
  commands::Router router{rt};
  register_history_commands(router);
  shell::Builder b;
  b.context(shell::testing::fixture_context("com.velto.historytest"));
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, shell::testing::Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    auto call = [&](const std::string& name, const Json& args, const std::string& label = "main") {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
    };
    const Json csv = {{"fileName", "Velto-history.csv"}, {"csv", kBom + "a,b\n"}};
    const Json pdf = {{"fileName", "Velto-history.pdf"}, {"pdfBase64", base64_encode("%PDF-1.7\n%%EOF\n")}};
    EXPECT_EQ(call("save_history_csv", csv), (Json{{"ok", "Velto-history.csv"}}));
    EXPECT_EQ(call("save_history_csv", csv), (Json{{"ok", "Velto-history-1.csv"}}));
    EXPECT_EQ(call("save_history_pdf", pdf), (Json{{"ok", "Velto-history.pdf"}}));
    EXPECT_EQ(call("save_history_csv", csv, "startup"), (Json{{"err", kHistoryExportFailed}}));
    EXPECT_EQ(call("save_history_pdf", pdf, "startup"), (Json{{"err", kHistoryExportFailed}}));
    Json bad = pdf;
    bad["pdfBase64"] = "JVBERi0lJUVPRg";  // no padding
    EXPECT_EQ(call("save_history_pdf", bad), (Json{{"err", kHistoryExportFailed}}));
    Json missing = call("save_history_csv", Json{{"fileName", "Velto-history.csv"}});
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_NE(missing["err"], kHistoryExportFailed);
    EXPECT_EQ(velto::testing::read_file(root / "out/Velto-history.pdf"), "%PDF-1.7\n%%EOF\n");
    EXPECT_EQ(velto::testing::read_file(root / "out/Velto-history-1.csv"), kBom + "a,b\n");
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::history
