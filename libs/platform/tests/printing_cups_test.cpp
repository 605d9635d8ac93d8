// test-env: cups
// Against the private cupsd that scripts/test-env starts for each case (CUPS_SERVER
// points at its socket), with the real CUPS tools.
#include "velto/platform/printing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace velto::platform::printing {
namespace {

using Names = std::vector<std::string>;

const std::string kVeltoQueue =
    "Velto-Printer-0f8fad5b-d9cb-469f-a165-70867728950e-7c9e6679-7425-40de-944b-e07fc1f90ae7";

class Cups : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("CUPS_SERVER");
    ASSERT_TRUE(server && *server) << "run under scripts/test-env --with=cups";
  }

  static std::string run(const std::string& program, std::vector<std::string> args) {
    auto r = run_cups_tool({program, std::move(args)}, false);
    EXPECT_TRUE(r) << program << ": " << (r ? "" : r.error());
    return r ? *r : std::string();
  }
  // A raw queue whose device nobody listens on; nothing is printed in these cases.
  static void add_raw_queue(const std::string& name) {
    run("lpadmin", {"-p", name, "-E", "-v", "socket://127.0.0.1:9"});
  }
  static Names listed() {
    auto r = list_queues();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Names{"<failed>"};
  }
};

TEST_F(Cups, NoQueueListsNothing) {
  EXPECT_EQ(listed(), Names{});
  // The scheduler's answer for that, which only the listing's allowance accepts.
  auto plain = run_cups_tool({"lpstat", {"-a"}}, false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kCupsUnavailable);
}

TEST_F(Cups, RawQueueIsListed) {
  add_raw_queue("Sink");
  EXPECT_EQ(listed(), Names{"Sink"});
}

TEST_F(Cups, QueueRejectingJobsIsListedOnce) {
  add_raw_queue("Sink");
  run("cupsreject", {"-r", "toner low", "Sink"});
  // The scheduler adds the reason on an indented line of its own.
  const std::string out = run("lpstat", {"-a"});
  EXPECT_NE(out.find("\n\ttoner low"), std::string::npos) << out;
  EXPECT_EQ(listed(), Names{"Sink"});
  EXPECT_TRUE(lpstat_lists_queue(out, "Sink"));
  EXPECT_FALSE(lpstat_lists_queue(out, "toner"));
}

TEST_F(Cups, VeltoQueueIsNeverListed) {
  add_raw_queue(kVeltoQueue);
  EXPECT_EQ(listed(), Names{});
  add_raw_queue("Sink");
  EXPECT_EQ(listed(), Names{"Sink"});
  // The queue is there for the presence and device checks of queue removal.
  EXPECT_TRUE(lpstat_lists_queue(run("lpstat", {"-a"}), kVeltoQueue));
  const std::string device = run("lpstat", {"-v", kVeltoQueue});
  EXPECT_TRUE(lpstat_device_is(device, "socket://127.0.0.1:9")) << device;
  EXPECT_FALSE(lpstat_device_is(device, "socket://127.0.0.1:91")) << device;
}

// `lp` done with the job (CUPS holds the whole document, the job's id is on lp's output)
// when the job stops being wanted: the job is cancelled before the submission answers
// "print_cancelled", so nothing is left queued to print.
TEST_F(Cups, JobNoLongerWantedAfterCupsTookItIsCancelled) {
  add_raw_queue("Sink");  // nobody listens at its device: a job would stay queued
  std::string pdf = "%PDF-1.4\n";
  pdf += std::string(20000, 'x');
  const std::vector<std::uint8_t> document(pdf.begin(), pdf.end());
  // Asked once per round: waits until lp has ended (and left its status to be
  // collected), then says the job is no longer wanted.
  auto wanted_until_lp_ended = [] {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return false;
  };
  auto submitted = submit_document("Sink", document, wanted_until_lp_ended);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error(), kPrintCancelled);
  EXPECT_EQ(run("lpstat", {"-o", "Sink"}), "");
  // The job was there, and is among the completed ones now.
  EXPECT_NE(run("lpstat", {"-W", "completed", "-o", "Sink"}).find("Sink-"), std::string::npos);
}

}  // namespace
}  // namespace velto::platform::printing
