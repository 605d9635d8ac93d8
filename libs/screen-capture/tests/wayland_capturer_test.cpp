// test-env: bus
// The Wayland capturer against the test portal, with the scripted stand-in worker and
// with the real worker on the test "pipewiresrc".
#include "velto/screen-capture/wayland_capturer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "velto/test-support/fake_screen_saver.h"
#include "support/worker_world.h"
#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/composite_capturer.h"
#include "velto/platform/portal_request.h"
#include "velto/platform/portal_session.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"

namespace velto::screen_capture {
namespace {

using testing::FakeScreenSaver;
using testing::FakePortal;
using testing::FakeStream;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WorkerWorld;

// Checks once more after the limit, so a condition that came true during the last sleep still
// counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Whether the process has gone for good (reaped; a zombie still counts as there).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The desktop lock code reads its time through lock_clock, so a test ages a stored answer by
// moving this value instead of sleeping.
std::chrono::steady_clock::time_point lock_clock_now;
std::chrono::steady_clock::time_point lock_clock() { return lock_clock_now; }

// Member order matters: tmp_ exists before data_ takes its path, and the portal is built last and
// so goes away first. SetUp changes process-wide settings that outlive a test's own objects.
class WaylandCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PortalTimings t;
    t.response_wait = std::chrono::seconds(5);
    t.session_wait = std::chrono::seconds(20);
    t.holder = std::chrono::milliseconds(50);
    platform::set_portal_timings(t);
    set_capture_worker_program_for_testing(world_.program());
    lock_clock_now = std::chrono::steady_clock::now();
    platform::set_desktop_lock_clock(lock_clock);
  }
  void TearDown() override {
    // The program path points into world_, which is removed after this, so it must not stay set
    // for later tests.
    set_capture_worker_program_for_testing("");
    platform::set_desktop_lock_clock(nullptr);
  }
  // Lets a test tell a new session from a reused one by comparing counts.
  std::size_t sessions_made() const {
    return portal_.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size();
  }
  void script(const std::string& steps) {
    script_.reset();  // the old one restores what it found before the new one is set
    script_ = std::make_unique<ScopedEnv>("VELTO_TEST_WORKER_SCRIPT", steps);
  }
  // The lock state's stored answer ages out.
  void age_lock_answer() { lock_clock_now += std::chrono::seconds(1); }

  TempDir tmp_;
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
  FakeScreenSaver screen_saver_{"unlocked"};
  WorkerWorld world_;
  std::unique_ptr<ScopedEnv> script_;
  FakePortal portal_{[] {
    testing::FakePortalConfig c;
    // The tests start this stream as "wayland:57". Its 1280 x 720 is what the portal reports, not
    // necessarily the size of the frames a worker delivers.
    c.streams = {FakeStream{57, std::pair{1280, 720}, std::nullopt, std::pair{0, 0}, "m1"}};
    return c;
  }()};
};

// Before a start, capturing succeeds with an empty result, which is different from an error.
TEST_F(WaylandCapturerTest, ANewCapturerHasNoFrameAndTouchesNoPortal) {
  WaylandCapturer capturer;
  capturer.set_show_cursor(false);
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
  EXPECT_TRUE(portal_.calls().empty());
}

TEST_F(WaylandCapturerTest, AWorkerThatDoesNotBecomeReadyTakesTheSessionOutOfService) {
  for (const char* steps : {"ready=4", "silent", "exit"}) {
    SCOPED_TRACE(steps);
    script(steps);
    std::size_t made = 0;
    {
      // The test keeps its own hold on the session, so it can see that the failed start marked
      // this very session dead instead of merely letting go of it.
      auto held = platform::ensure_portal_session("");
      ASSERT_TRUE(held) << held.error();
      // Counted while the first session is held; the start further down has to push the count
      // above it.
      made = sessions_made();
      WaylandCapturer capturer;
      auto started = capturer.start("wayland:57");
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), CaptureError::platform("linux_pipewire_unavailable"));
      EXPECT_FALSE(capturer.worker_pid());
      EXPECT_FALSE(held->session->alive->load());
      EXPECT_TRUE(held->session->invalidated.load());
      // Broken: no contact with anything any more.
      const auto calls = portal_.calls().size();
      auto frame = capturer.capture_frame();
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().code(), "linux_pipewire_unavailable");
      EXPECT_EQ(portal_.calls().size(), calls);
    }
    // The next start asks for a session again and gets a new one.
    script("ready=1");
    WaylandCapturer capturer;
    // Retried, because a start soon after the failure may still be refused.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(capturer.start("wayland:57")); }));
    EXPECT_GT(sessions_made(), made);
    ASSERT_TRUE(capturer.stop());
  }
}

TEST_F(WaylandCapturerTest, NoFrameKeepsTheWorkerAndFramesKeepTheirOwnSize) {
  // The steps after ready are used up one per capture: no frame, a large frame, then a small one.
  script("ready=1 byte=3 frame=1920x1080 frame=3x2");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = capturer.worker_pid();
  ASSERT_TRUE(pid);
  auto none = capturer.capture_frame();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(capturer.worker_pid(), pid);
  // The display record says 1280 x 720; the stream's own size wins.
  auto big = capturer.capture_frame();
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->width, 1920u);
  EXPECT_EQ((*big)->height, 1080u);
  EXPECT_EQ((*big)->display_id, "wayland:57");
  EXPECT_EQ((*big)->timestamp_ms, 1234u);
  EXPECT_EQ((*big)->data.size(), 1920u * 1080 * 4);
  // Gives back a buffer of 1920 * 1080 * 4 = 8294400 bytes before the small frame is fetched, so
  // the exact comparison below also shows that no old size or pixels remain.
  capturer.recycle(std::move((*big)->data));
  auto small = capturer.capture_frame();
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->width, 3u);
  // Two rows of three pixels, each x, y, 0x80, 0xff: 24 bytes with no padding.
  EXPECT_EQ((*small)->data, (std::vector<uint8_t>{0, 0, 0x80, 0xff, 1, 0, 0x80, 0xff, 2, 0, 0x80, 0xff,  //
                                                  0, 1, 0x80, 0xff, 1, 1, 0x80, 0xff, 2, 1, 0x80, 0xff}));
  ASSERT_TRUE(capturer.stop());
  // Stop has to reap the worker too, since a zombie would still answer the signal check.
  EXPECT_TRUE(gone(*pid));
}

// Each answer follows a good "ready=1", so the start succeeds and the failure falls on the first
// capture.
TEST_F(WaylandCapturerTest, ABadAnswerStopsTheWorkerAndBreaksTheCapturer) {
  for (const char* answer : {"byte=4", "byte=5", "byte=9", "frame=8193x1", "badlen=4x4", "short", "exit"}) {
    SCOPED_TRACE(answer);
    script(std::string("ready=1 ") + answer);
    WaylandCapturer capturer(true);
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(capturer.start("wayland:57")); }));
    // The pid and the session are taken now because the capturer forgets its worker on failure,
    // and both are inspected afterwards.
    const auto pid = *capturer.worker_pid();
    auto session = platform::current_portal_session();
    ASSERT_TRUE(session);
    auto frame = capturer.capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code(), "linux_pipewire_unavailable");
    EXPECT_FALSE(capturer.worker_pid());
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(session->invalidated.load());
    // The second capture must fail from the capturer's own state: the portal's call count stays
    // the same.
    const auto calls = portal_.calls().size();
    auto again = capturer.capture_frame();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "linux_pipewire_unavailable");
    EXPECT_EQ(portal_.calls().size(), calls);
  }
}

TEST_F(WaylandCapturerTest, AWorkerEndedBetweenFramesGetsNoRequest) {
  const auto log = tmp_.path() / "reader.log";
  ::chmod(tmp_.path().c_str(), 0777);
  ScopedEnv log_env("VELTO_TEST_WORKER_LOG", log.string());
  script("ready=1 frame=2x2 reader");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = *capturer.worker_pid();
  auto first = capturer.capture_frame();
  ASSERT_TRUE(first && *first);
  // The worker ends; a child of it holds the socket and notes what arrives.
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter comes two places after the closing bracket, as in "123 (name) Z". The
    // search runs from the end because a process name may itself contain a bracket.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }));
  // By now the worker is a zombie: ended but not yet reaped. The capturer has to notice this
  // before writing, as the socket is still open in the child and would accept a request.
  auto next = capturer.capture_frame();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code(), "linux_pipewire_unavailable");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }));
  // The file can exist before its text is written, so the content is awaited separately.
  ASSERT_TRUE(eventually([&] { return testing::read_file(log) != ""; }));
  EXPECT_EQ(testing::read_file(log), "no request");
}

TEST_F(WaylandCapturerTest, ALockedDesktopRefusesFramesWhileTheWorkerRuns) {
  script("ready=1 frame=2x2");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = capturer.worker_pid();
  screen_saver_.answer("locked");
  // Without this step the capturer could go on using the stored "unlocked" answer.
  age_lock_answer();
  // Twice, to show that a refusal repeats without breaking the capturer.
  for (int i = 0; i < 2; ++i) {
    auto refused = capturer.capture_frame();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "linux_pipewire_unavailable");
  }
  // The refusal has the same error code as a broken capturer. The unchanged pid, the live session
  // and the frame after unlocking tell the two apart.
  EXPECT_EQ(capturer.worker_pid(), pid);
  EXPECT_FALSE(gone(*pid));
  EXPECT_TRUE(platform::current_portal_session());
  screen_saver_.answer("unlocked");
  age_lock_answer();
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width, 2u);
}

TEST_F(WaylandCapturerTest, APortalClosingTheSessionStopsTheWorker) {
  script("ready=1");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = *capturer.worker_pid();
  auto session = platform::current_portal_session();
  ASSERT_TRUE(session);
  portal_.emit_session_closed(session->handle());
  // The close signal arrives asynchronously, so the test waits for the session to notice before it
  // captures.
  ASSERT_TRUE(eventually([&] { return !session->live(); }));
  auto frame = capturer.capture_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().code(), "linux_pipewire_unavailable");
  EXPECT_FALSE(capturer.worker_pid());
  EXPECT_TRUE(gone(pid));
}

// The worker does not react to being asked to stop, yet stop must still succeed and leave no
// process, not even a zombie.
TEST_F(WaylandCapturerTest, AWorkerIgnoringStopIsKilled) {
  script("deaf ready=1");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = *capturer.worker_pid();
  ASSERT_TRUE(capturer.stop());
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(capturer.worker_pid());
  // Stopped is idle again: no frame, nothing contacted.
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
}

TEST_F(WaylandCapturerTest, TheRealWorkerRunsLockedDownAndDeliversTheStream) {
  world_.apply_to_process("");
  WaylandCapturer capturer(true);
  ASSERT_TRUE(capturer.start("wayland:57"));
  const auto pid = *capturer.worker_pid();
  std::optional<CapturedFrame> frame;
  // Empty results are fine while the stream starts up; an error on the way fails the test.
  ASSERT_TRUE(eventually([&] {
    auto f = capturer.capture_frame();
    EXPECT_TRUE(f);
    if (f && *f) frame = std::move(**f);
    return frame.has_value();
  }));
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  // Pixel (7, 5) starts at byte 4 * (64 * 5 + 7) = 1308. Had the source's 320-byte rows been
  // passed on unpacked, byte 1308 would be pixel (7, 4) and the green check below would read 4.
  EXPECT_EQ(frame->data[4 * (64 * 5 + 7)], 7);
  EXPECT_EQ(frame->data[4 * (64 * 5 + 7) + 1], 5);

  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream limits(proc + "/limits");
  std::string line;
  bool core_seen = false;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    core_seen = true;
    // The first match wants a limit of 0, and the second rejects a line where either the soft or
    // the hard limit is unlimited.
    EXPECT_NE(line.find(" 0  "), std::string::npos) << line;
    EXPECT_EQ(line.find("unlimited"), std::string::npos) << line;
  }
  EXPECT_TRUE(core_seen);
  // Linux gives the /proc entries of a process that is not dumpable to root; otherwise they belong
  // to the user it runs as.
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/fd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // not dumpable
  auto fds = testing::descriptor_targets(pid);
  EXPECT_EQ(fds[0], fds[1]);
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("socket:"));
  // From 4 up, no descriptor may lead to something this process has open, which would mean it
  // leaked into the worker.
  const auto ours = testing::descriptor_targets(::getpid());
  for (const auto& [fd, target] : fds) {
    if (fd < 4) continue;
    for (const auto& [own, own_target] : ours) EXPECT_NE(target, own_target) << fd;
  }
  ASSERT_TRUE(capturer.stop());
  EXPECT_TRUE(gone(pid));
}

TEST_F(WaylandCapturerTest, ACompositeOfTwoStreamsRunsTwoWorkers) {
  portal_.configure([](testing::FakePortalConfig& c) {
    // The two displays lie side by side: 640 x 480 at the origin and 320 x 240 starting at x =
    // 640.
    c.streams = {FakeStream{57, std::pair{640, 480}, std::nullopt, std::pair{0, 0}, std::nullopt},
                 FakeStream{58, std::pair{320, 240}, std::nullopt, std::pair{640, 0}, std::nullopt}};
  });
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  world_.apply_to_process("");
  auto list = platform::list_displays();
  ASSERT_TRUE(list) << list.error();
  std::string all;
  for (const auto& d : *list)
    if (platform::is_virtual_display(d.id)) all = d.id;
  ASSERT_FALSE(all.empty());
  auto capturer = capturer_for_display(all);
  ASSERT_TRUE(capturer->start(all));
  auto* composite = dynamic_cast<CompositeCapturer*>(capturer.get());
  ASSERT_NE(composite, nullptr);
  ASSERT_EQ(composite->members().size(), 2u);
  std::vector<pid_t> workers;
  for (const auto& m : composite->members()) {
    auto* member = dynamic_cast<WaylandCapturer*>(m.capturer.get());
    ASSERT_NE(member, nullptr);
    EXPECT_TRUE(member->skips_pacing());
    ASSERT_TRUE(member->worker_pid());
    workers.push_back(*member->worker_pid());
  }
  // Different pids show that the streams do not share a worker.
  EXPECT_NE(workers[0], workers[1]);
  std::optional<CapturedFrame> frame;
  ASSERT_TRUE(eventually([&] {
    auto f = capturer->capture_frame();
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    if (f && *f) frame = std::move(**f);
    return frame.has_value();
  }));
  // The frame spans both displays: 640 + 320 = 960 wide and as high as the taller one, 480.
  EXPECT_EQ(frame->width, 960u);
  EXPECT_EQ(frame->height, 480u);
  // Each member's 64 x 48 pattern scaled to its display: red 0x80 everywhere painted.
  EXPECT_EQ(frame->data[2], 0x80);
  // Pixel (700, 0) lies in the second display, which covers x from 640 to 959; the check before it
  // reads pixel (0, 0) of the first.
  EXPECT_EQ(frame->data[(static_cast<std::size_t>(0) * 960 + 700) * 4 + 2], 0x80);
  ASSERT_TRUE(capturer->stop());
  // Stopping the composite must end and reap the workers of both members.
  for (pid_t w : workers) EXPECT_TRUE(gone(w));
}

TEST_F(WaylandCapturerTest, AKilledHostLeavesNoWorker) {
  // A worker that would outlive the end of its input.
  script("deaf ready=1");
  // Both ends close on exec; dup2 clears that for descriptor 1, so the host keeps the pipe only as
  // its standard output.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string program = world_.program();
  const pid_t host = ::fork();
  // The child only redirects, executes and, if that fails, leaves through _exit, which skips the
  // exit handlers copied from the test process.
  if (host == 0) {
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "--capturing-host", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The host's first line is the worker's pid. This process has closed its write end, so the read
  // ends even if the host dies without printing, and the line is then empty.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  const pid_t worker = std::stoi(line);
  // Shows the worker was running before the host is killed; without this, the final check could
  // pass for a worker that had already ended.
  EXPECT_FALSE(gone(worker));
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  // Killed with its host; a zombie left to whoever adopted it counts as gone.
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    // An empty text means the /proc entry has vanished. The helper gone() would not do here, as it
    // counts a zombie as still there and this process cannot reap the host's child.
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  }));
}

}  // namespace
}  // namespace velto::screen_capture
