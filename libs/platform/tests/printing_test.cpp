#include "velto/platform/printing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::platform::printing {
namespace {

using namespace std::chrono_literals;
using velto::testing::read_file;
using velto::testing::ScopedEnv;
using velto::testing::TempDir;
using velto::testing::write_file;

// Fake CUPS tools first on the search path; the real programs (sh, head, sleep) after.
class FakeTools {
 public:
  FakeTools() : path_("PATH", (tmp_ / "bin").string() + ":" + old_path()) {
    std::filesystem::create_directories(tmp_ / "bin");
  }

  // A tool whose body is `script` (sh); "$OUT" is this fixture's scratch folder.
  void tool(const std::string& name, const std::string& script) {
    const auto file = tmp_ / "bin" / name;
    write_file(file, "#!/bin/sh\nOUT='" + tmp_.path().string() + "'\n" + script);
    ::chmod(file.c_str(), 0755);
  }
  // An `lpstat` that prints `output` exactly and records its arguments.
  void lpstat_prints(const std::string& output) {
    write_file(tmp_ / "lpstat.out", output);
    tool("lpstat", "echo \"$@\" > \"$OUT/args\"\ncat \"$OUT/lpstat.out\"\n");
  }
  std::filesystem::path operator/(std::string_view name) const { return tmp_ / name; }

 private:
  static std::string old_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  TempDir tmp_;
  ScopedEnv path_;
};

const std::string kNoDestinations = "lpstat: No destinations added.";

std::string describe(const Result<std::string>& r) {
  if (!r) return "error " + r.error();
  if (r->size() > 80) return "ok (" + std::to_string(r->size()) + " bytes)";
  return "ok \"" + *r + "\"";
}

struct ToolCase {
  const char* name;
  std::string script;
  bool allow_no_destinations;
  ToolLimits limits;
  bool succeeds;
  std::string answer;  // the output on success, else the error code
};

ToolLimits shortened(std::chrono::milliseconds limit, std::chrono::milliseconds period = 50ms) {
  return ToolLimits{limit, period};
}

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolRun : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolRun, Answers) {
  const ToolCase& c = GetParam();
  FakeTools tools;
  tools.tool("lpstat", c.script);
  auto r = run_cups_tool({"lpstat", {"-a"}}, c.allow_no_destinations, c.limits);
  ASSERT_EQ(r.ok(), c.succeeds) << describe(r);
  if (r) {
    EXPECT_EQ(r->size(), c.answer.size());
    EXPECT_TRUE(*r == c.answer) << describe(r);
  } else {
    EXPECT_EQ(r.error(), c.answer);
  }
  // Every run is reaped before it answers: this process has no child left.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

const ToolLimits kDefault{};

INSTANTIATE_TEST_SUITE_P(
    Runner, ToolRun,
    ::testing::Values(
        ToolCase{"NoDestinationsWithAllowance", "echo '" + kNoDestinations + "' >&2\nexit 1\n", true, kDefault,
                 true, ""},
        ToolCase{"NoDestinationsPaddedWithWhiteSpace", "printf ' \\t" + kNoDestinations + "\\n\\n' >&2\nexit 1\n",
                 true, kDefault, true, ""},
        ToolCase{"NoDestinationsWithoutAllowance", "echo '" + kNoDestinations + "' >&2\nexit 1\n", false, kDefault,
                 false, kCupsUnavailable},
        ToolCase{"NoDestinationsWithOutput", "echo Sink\necho '" + kNoDestinations + "' >&2\nexit 1\n", true,
                 kDefault, false, kCupsUnavailable},
        ToolCase{"NoDestinationsWithStatusTwo", "echo '" + kNoDestinations + "' >&2\nexit 2\n", true, kDefault,
                 false, kCupsUnavailable},
        ToolCase{"OtherMessageWithStatusOne", "echo 'lpstat: Bad file descriptor' >&2\nexit 1\n", true, kDefault,
                 false, kCupsUnavailable},
        ToolCase{"KilledBySignal", "echo 'Sink accepting'\nkill -9 $$\n", false, kDefault, false,
                 kCupsUnavailable},
        ToolCase{"KilledBySignalWithAllowance", "echo '" + kNoDestinations + "' >&2\nkill -9 $$\n", true,
                 kDefault, false, kCupsUnavailable},
        ToolCase{"InvalidUtf8OnStdout", "printf 'Sink\\377\\n'\n", false, kDefault, false, kCupsUnavailable},
        ToolCase{"InvalidUtf8OnStderrOnly", "printf 'Sink\\n'\nprintf '\\377\\300' >&2\n", false, kDefault, true,
                 "Sink\n"},
        ToolCase{"LargeValidOutputWhole", "head -c 204800 /dev/zero | tr '\\0' 'q'\n", false, kDefault, true,
                 std::string(204800, 'q')},
        ToolCase{"OutputAtTheCap", "head -c 1048576 /dev/zero | tr '\\0' 'q'\n", false, kDefault, true,
                 std::string(1048576, 'q')},
        // Output beyond the pipe buffer must not block the tool into the time limit.
        ToolCase{"StdoutOverTheCap", "head -c 2097152 /dev/zero\n", false, shortened(10s), false,
                 kCupsUnavailable},
        ToolCase{"StderrOverTheCap", "head -c 2097152 /dev/zero >&2\necho done\n", false, shortened(10s), false,
                 kCupsUnavailable},
        ToolCase{"Hangs", "exec sleep 60\n", false, shortened(300ms), false, kQueueTimeout},
        ToolCase{"HangsWithChildren", "sleep 60 &\nsleep 60\n", true, shortened(300ms), false, kQueueTimeout},
        // Found exited on the first look after the limit: the exit is checked before
        // the time.
        ToolCase{"ExitsLateButBeforeItIsLookedAt", "sleep 0.5\necho late\n", false, shortened(200ms, 3000ms),
                 true, "late\n"},
        ToolCase{"FailingStatus", "echo Sink\nexit 3\n", false, kDefault, false, kCupsUnavailable}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

TEST(ToolRunner, ToolSeesCLocaleNullInputAndOnlyItsStandardDescriptors) {
  FakeTools tools;
  ScopedEnv locale("LC_ALL", "tr_TR.UTF-8");
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 77), 77);
  ::close(leaky);
  tools.tool("lpstat",
             "echo \"$LC_ALL $*\"\n"
             "readlink /proc/$$/fd/0\n"
             "if [ -e /proc/$$/fd/77 ]; then echo leaked; else echo closed; fi\n"
             "if read line; then echo read; else echo eof; fi\n");
  auto r = run_cups_tool({"lpstat", {"-v", "Sink", "two words"}}, false);
  ::close(77);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, "C -v Sink two words\n/dev/null\nclosed\neof\n");
}

TEST(ToolRunner, ProgramThatCannotBeStarted) {
  FakeTools tools;
  tools.tool("lpstat", "echo never\n");
  for (const char* program : {"velto-no-such-tool", "", "./lpstat", "/usr/bin/lpstat"}) {
    auto r = run_cups_tool({program, {}}, true);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error(), kCupsUnavailable) << program;
  }
}

TEST(ToolRunner, HungToolIsKilledAndReaped) {
  FakeTools tools;
  tools.tool("lpstat", "echo $$ > \"$OUT/pid\"\nexec sleep 60\n");
  auto r = run_cups_tool({"lpstat", {}}, false, shortened(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kQueueTimeout);
  const pid_t pid = std::stoi(read_file(tools / "pid"));
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // gone, not a zombie waiting for us
}

TEST(ToolRunner, RunsProceedTogetherEachWithItsOwnOutput) {
  FakeTools tools;
  tools.tool("lpstat", "sleep 0.2\necho \"$1\"\n");
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = run_cups_tool({"lpstat", {"run" + std::to_string(i)}}, false);
      answers[i] = describe(r);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], "ok \"run" + std::to_string(i) + "\n\"");
}

// Listing through a fake `lpstat -a`.

std::string queue_lines(int from, int to, const std::string& prefix = "q") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + " accepting requests since Thu Dec 17 03:09:28 2026\n";
  return out;
}
std::vector<std::string> names(int from, int to, const std::string& prefix = "q") {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}
using Names = std::vector<std::string>;

struct ListCase {
  const char* name;
  std::string output;
  Names queues;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Listing : public ::testing::TestWithParam<ListCase> {};

TEST_P(Listing, Queues) {
  FakeTools tools;
  tools.lpstat_prints(GetParam().output);
  auto r = list_queues();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GetParam().queues);
  EXPECT_EQ(read_file(tools / "args"), "-a\n");
  // The pure reading agrees with the listing.
  EXPECT_EQ(shareable_queues(GetParam().output), GetParam().queues);
}

const std::string k240(240, 'n');
const std::string k241(241, 'n');

INSTANTIATE_TEST_SUITE_P(
    Printing, Listing,
    ::testing::Values(
        ListCase{"Empty", "", {}},
        ListCase{"SeventyGiveTheFirst64", queue_lines(1, 70), names(1, 64)},
        ListCase{"SkippedLinesDoNotCount", queue_lines(1, 10, "Velto-") + queue_lines(1, 70), names(1, 64)},
        ListCase{"NameOf240BytesListed241Skipped", k241 + " accepting\n" + k240 + " accepting\n", {k240}},
        ListCase{"ControlCharactersRefused",
                 "a\x01z accepting\nb\x7fz accepting\nc\xc2\x9bz accepting\nd\xc2\xa9z accepting\n",
                 {"d\xc2\xa9z"}},
        ListCase{"VeltoNamesSkipped",
                 "Velto-Printer-1-2 accepting\nVelto- accepting\nvelto-lower accepting\nVeltoX accepting\n",
                 {"velto-lower", "VeltoX"}},
        ListCase{"CrlfLineEnds", "A accepting\r\nB\r\nC", {"A", "B", "C"}},
        ListCase{"UnicodeWhiteSpaceEndsTheWord", "B\xc3\xbcro accepting\nDrucker\xc2\xa0Zwei x\nIdeo\xe3\x80\x80x\n",
                 {"B\xc3\xbcro", "Drucker", "Ideo"}},
        ListCase{"ReasonLinesNeverBecomeNames",
                 "Sink not accepting requests since Thu Dec 17 03:09:28 2026 -\n"
                 "\tRejecting Jobs\n"
                 "Laser not accepting requests since Thu Dec 17 03:09:28 2026 -\n"
                 "\ttoner low\n"
                 "  spaced reason\n"
                 "\xc2\xa0nbsp reason\n"
                 "Office accepting requests since Thu Dec 17 03:09:28 2026\n",
                 {"Sink", "Laser", "Office"}},
        ListCase{"BlankLinesAndDuplicates", "\n\nA x\n\r\nA y\n", {"A", "A"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(Listing, NoDestinationsIsAnEmptyList) {
  FakeTools tools;
  tools.tool("lpstat", "echo '" + kNoDestinations + "' >&2\nexit 1\n");
  auto r = list_queues();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(Listing, RunnerErrorsAreAnsweredUnchanged) {
  FakeTools tools;
  tools.tool("lpstat", "echo 'lpstat: Forbidden' >&2\nexit 1\n");
  auto r = list_queues();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCupsUnavailable);
  tools.tool("lpstat", "exec sleep 60\n");
  r = list_queues(shortened(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kQueueTimeout);
}

TEST(LpOutput, TheRequestIdOfTheJob) {
  struct {
    const char* output;
    std::optional<std::string> id;
  } cases[] = {{"request id is Sink-12 (1 file(s))\n", "Sink-12"},
               {"request id is Velto-Printer-a-b-7 (0 file(s))", "Velto-Printer-a-b-7"},
               {"lp: warning\nrequest id is Office-3 (1 file(s))\n", "Office-3"},
               {"", std::nullopt},
               {"request id is Sink (1 file(s))", std::nullopt},
               {"request id is -3 (1 file(s))", std::nullopt},
               {"request id is Sink- (1 file(s))", std::nullopt},
               {"request id is Sink-1x (1 file(s))", std::nullopt},
               {"request id is a/b-3 (1 file(s))", std::nullopt},
               {"request id is Sink-123456789012 (1 file(s))", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(lp_request_id(c.output), c.id) << c.output;
}

TEST(LpstatOutput, PresenceOfAQueue) {
  const std::string out =
      "Sink not accepting requests since Thu Dec 17 03:09:28 2026 -\r\n"
      "\tVelto-Printer-hidden\n"
      "Velto-Printer-a accepting requests since Thu Dec 17 03:09:28 2026\n"
      "Last";
  struct {
    const char* name;
    bool listed;
  } cases[] = {{"Sink", true},   {"Velto-Printer-a", true}, {"Last", true},  {"Velto-Printer-hidden", false},
               {"Sin", false},   {"Sink ", false},           {"", false},     {"accepting", false}};
  for (const auto& c : cases) EXPECT_EQ(lpstat_lists_queue(out, c.name), c.listed) << c.name;
  EXPECT_EQ(lpstat_queue_names(out), (std::vector<std::string_view>{"Sink", "Velto-Printer-a", "Last"}));
}

TEST(LpstatOutput, DeviceUriSuffix) {
  const std::string uri = "ipp://127.0.0.1:631/velto/a/b/c";
  struct {
    std::string output;
    bool matches;
  } cases[] = {
      {"device for Velto-X: " + uri + "\n", true},
      {"device for Velto-X: " + uri + " \r\n\n", true},
      {"device for Velto-X: " + uri, true},
      {"device for Velto-X: " + uri + "/\n", false},
      {"device for Velto-X: " + uri + "x\n", false},
      {"device for Velto-X:" + uri + "\n", false},
      {"device for Velto-X: x" + uri + "\n", false},
      {"device for Other: socket://x\ndevice for Velto-X: " + uri + "\n", true},  // only the end counts
      {": " + uri, true},
      {uri, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lpstat_device_is(c.output, uri), c.matches) << c.output;
  EXPECT_FALSE(lpstat_device_is("device for X: \n", ""));
}

// Queue identities.

const std::string kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kName = "Velto-Printer-" + kId1 + "-" + kId2;
const std::string kUri = "ipp://127.0.0.1:631/velto/" + kId1 + "/" + kId2 + "/" + kToken;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string uri_for(const std::string& id1, const std::string& id2, const std::string& head = "ipp://127.0.0.1:631") {
  return head + "/velto/" + id1 + "/" + id2 + "/" + kToken;
}

struct IdentityCase {
  const char* name;
  std::string queue;
  std::string uri;
  bool valid;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, Check) {
  EXPECT_EQ(is_valid_queue_identity(GetParam().queue, GetParam().uri), GetParam().valid)
      << GetParam().queue << " " << GetParam().uri;
}

const std::string kPlain = "Velto-" + kId1 + "-" + kId2;

INSTANTIATE_TEST_SUITE_P(
    Printing, Identity,
    ::testing::Values(
        IdentityCase{"LabelledAsMade", kName, kUri, true},
        IdentityCase{"HttpScheme", kName, uri_for(kId1, kId2, "http://127.0.0.1:631"), true},
        IdentityCase{"PortOne", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:1"), true},
        IdentityCase{"PortTop", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:65535"), true},
        IdentityCase{"UpperCaseIdsAndToken", "Velto-P-" + upper(kId1) + "-" + upper(kId2),
                     "ipp://127.0.0.1:631/velto/" + upper(kId1) + "/" + upper(kId2) + "/" + upper(kToken), true},
        IdentityCase{"LabelOf24", "Velto-" + std::string(24, 'L') + "-" + kId1 + "-" + kId2, kUri, true},
        IdentityCase{"PlainWithoutSuffix", kPlain, kUri, true},
        IdentityCase{"PlainWithSuffix", kPlain + "-2", kUri, true},
        IdentityCase{"PlainWithSuffixOf25", kPlain + "-" + std::string(24, 'x'), kUri, true},
        // Invalid: the cases the check exists for.
        IdentityCase{"LabelledWithSuffix", kName + "-x", kUri, false},
        IdentityCase{"IdsInOtherLetterCase", kName, uri_for(upper(kId1), kId2), false},
        IdentityCase{"SlashAfterToken", kName, kUri + "/", false},
        IdentityCase{"PortZero", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:0"), false},
        IdentityCase{"HostLocalhost", kName, uri_for(kId1, kId2, "ipp://localhost:631"), false},
        IdentityCase{"HostOtherLoopback", kName, uri_for(kId1, kId2, "ipp://127.0.0.2:631"), false},
        IdentityCase{"HostLongerAddress", kName, uri_for(kId1, kId2, "ipp://127.0.0.10:631"), false},
        IdentityCase{"HostIpv6", kName, uri_for(kId1, kId2, "ipp://[::1]:631"), false},
        IdentityCase{"HostElsewhere", kName, uri_for(kId1, kId2, "ipp://10.0.0.1:631"), false},
        // Invalid: everything else out of shape.
        IdentityCase{"IppsScheme", kName, uri_for(kId1, kId2, "ipps://127.0.0.1:631"), false},
        IdentityCase{"PortOverTop", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:65536"), false},
        IdentityCase{"PortHuge", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:99999999999999999999"), false},
        IdentityCase{"PortEmpty", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:"), false},
        IdentityCase{"PortSigned", kName, uri_for(kId1, kId2, "ipp://127.0.0.1:+631"), false},
        IdentityCase{"NoPath", kName, "ipp://127.0.0.1:631", false},
        IdentityCase{"IdsSwapped", kName, uri_for(kId2, kId1), false},
        IdentityCase{"PathNotVelto", kName, "ipp://127.0.0.1:631/Velto/" + kId1 + "/" + kId2 + "/" + kToken, false},
        IdentityCase{"ExtraSegment", kName, "ipp://127.0.0.1:631/x/velto/" + kId1 + "/" + kId2 + "/" + kToken,
                     false},
        IdentityCase{"TokenShort", kName, "ipp://127.0.0.1:631/velto/" + kId1 + "/" + kId2 + "/" + kToken.substr(1),
                     false},
        IdentityCase{"TokenLong", kName, kUri + "0", false},
        IdentityCase{"TokenNotHex", kName,
                     "ipp://127.0.0.1:631/velto/" + kId1 + "/" + kId2 + "/" + std::string(31, 'a') + "g", false},
        IdentityCase{"TokenWithQuery", kName, kUri + "?x", false},
        IdentityCase{"NamePrefixLowerCase", "velto-Printer-" + kId1 + "-" + kId2, kUri, false},
        IdentityCase{"NameWithUnderscore", "Velto-Pr_nter-" + kId1 + "-" + kId2, kUri, false},
        IdentityCase{"LabelOf25", "Velto-" + std::string(25, 'L') + "-" + kId1 + "-" + kId2, kUri, false},
        IdentityCase{"LabelEmpty", "Velto--" + kId1 + "-" + kId2, kUri, false},
        IdentityCase{"NoLabelNoDash", "Velto-Printer", kUri, false},
        IdentityCase{"OneIdOnly", "Velto-Printer-" + kId1, kUri, false},
        IdentityCase{"IdNotUuid", "Velto-Printer-" + kId1 + "-" + std::string(36, 'a'),
                     uri_for(kId1, std::string(36, 'a')), false},
        IdentityCase{"PlainSuffixWithoutDash", kPlain + "x", kUri, false},
        IdentityCase{"PlainSuffixOf26", kPlain + "-" + std::string(25, 'x'), kUri, false},
        IdentityCase{"NameAlone", "Velto-", kUri, false},
        IdentityCase{"EmptyUri", kName, "", false}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::platform::printing
