// test-env: bus
#include "velto/platform/portal_session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::platform {
namespace {

using testing::FakeMethodScript;
using testing::FakePortal;
using testing::FakePortalConfig;
using testing::FakeStream;
using testing::ResponseTiming;
using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

// Waits for state that changes on another thread or over the bus. Polling every 5 ms lets a test
// go on soon after the condition comes true, and the limit matters just when it does not.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a change made during the final sleep.
  return f();
}

// Finds the thread by name: each numbered folder in /proc/self/task is one thread of this process,
// and its comm file holds the name. Linux cuts such names at 15 characters, and the 12 of
// velto-portal fit.
bool portal_thread_running() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "velto-portal") found = true;
  }
  closedir(dir);
  return found;
}

FakeStream stream(uint32_t node, int32_t w, int32_t h) {
  return FakeStream{node, std::pair{w, h}, std::nullopt, std::nullopt, std::nullopt};
}

// Points XDG_DATA_HOME at a temporary directory, so that the restore token file is read and
// written there. The session itself sits in a slot shared by the whole process, which is why tests
// release it or call forget_closed_portal_session() before they expect a new one.
class PortalSessionTest : public ::testing::Test {
 protected:
  // Sets the timings anew from the defaults, so values shortened by an earlier test do not carry
  // over.
  void SetUp() override {
    PortalTimings t;
    t.response_wait = std::chrono::seconds(5);
    t.session_wait = std::chrono::seconds(20);
    // The holder keeps its own reference to a new session for this long. At 50 ms, giving up the
    // test's reference soon ends the session and its thread.
    t.holder = std::chrono::milliseconds(50);
    set_portal_timings(t);
  }
  fs::path restore_file() const { return tmp_ / "velto" / kRestoreFileName; }
  void write_restore(std::string_view text) {
    fs::create_directories(tmp_ / "velto");
    testing::write_file(restore_file(), text);
  }
  Result<EnsuredPortalSession> ensure(std::string_view parent = "") { return ensure_portal_session(parent); }

  TempDir tmp_;
  // Declared after tmp_, whose path it needs.
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
};

// Counting the options as well as reading them also catches an option that should not be sent.
TEST_F(PortalSessionTest, ExactOptionsAndTheRestoreTokenSaved) {
  FakePortal fake;
  auto made = ensure("wayland:main-window");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->fresh);
  const auto& session = *made->session;

  auto create = fake.calls_of(kRemoteDesktopInterface, "CreateSession");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_TRUE(create[0].option("session_handle_token").starts_with("'velto_session_"));
  auto devices = fake.calls_of(kRemoteDesktopInterface, "SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].options.size(), 3u);  // handle_token too
  // In the portal's bit set keyboard is 1 and pointer is 2, so 3 asks for both.
  EXPECT_EQ(devices[0].option("types"), "uint32 3");
  EXPECT_EQ(devices[0].option("persist_mode"), "uint32 2");
  EXPECT_FALSE(devices[0].has("restore_token"));
  auto sources = fake.calls_of(kScreenCastInterface, "SelectSources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].options.size(), 4u);
  EXPECT_EQ(sources[0].option("types"), "uint32 1");
  EXPECT_EQ(sources[0].option("multiple"), "true");
  EXPECT_EQ(sources[0].option("cursor_mode"), "uint32 2");
  auto start = fake.calls_of(kRemoteDesktopInterface, "Start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].options.size(), 1u);
  const char* parent = nullptr;
  // "&s" borrows the text from the call's parameters, so it must not be freed and lasts as long as
  // they do.
  g_variant_get_child(start[0].params.get(), 1, "&s", &parent);
  EXPECT_STREQ(parent, "wayland:main-window");
  EXPECT_EQ(devices[0].path, kPortalObjectPath);
  // g_variant_get_child_value returns a new reference, hence the unref after the comparison.
  GVariant* handle = g_variant_get_child_value(start[0].params.get(), 0);
  EXPECT_EQ(session.handle(), g_variant_get_string(handle, nullptr));
  g_variant_unref(handle);

  EXPECT_EQ(testing::read_file(restore_file()), "\"fake-restore-token\"");
  EXPECT_EQ(testing::mode_of(restore_file()), 0600u);

  ASSERT_EQ(session.streams().size(), 1u);
  const auto& s = session.streams()[0];
  // The id comes from the node id and the name from the size; \xC3\x97 is the multiplication sign
  // in UTF-8.
  EXPECT_EQ(s.display, (DisplayInfo{"wayland:57", "Wayland 1920 \xC3\x97 1080", 0, 0, 1920, 1080, true}));
  EXPECT_EQ(s.node_id, 57u);
  EXPECT_EQ(s.mapping_id, "m1");
  EXPECT_TRUE(session_has_keyboard_and_pointer(session));
  auto primary = portal_display(session, "primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->display.id, "wayland:57");
  EXPECT_TRUE(portal_display(session, "wayland:57"));
  auto unknown = portal_display(session, "wayland:58");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "display_not_found");

  // The live session is handed out again, not made anew.
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_TRUE(same_portal_session(std::weak_ptr<PortalSession>(made->session), again->session));
  EXPECT_EQ(fake.calls_of(kRemoteDesktopInterface, "CreateSession").size(), 1u);
}

// With version 1 no persist option is sent, and a token file that is already there is neither used
// nor changed, even though the session succeeds.
TEST_F(PortalSessionTest, VersionOneNeitherPersistsNorTouchesTheRestoreFile) {
  FakePortal fake(FakePortalConfig{.remote_desktop_version = 1, .cursor_modes = 1});
  write_restore("\"kept\"");
  auto made = ensure();
  ASSERT_TRUE(made) << made.error();
  auto devices = fake.calls_of(kRemoteDesktopInterface, "SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].has("persist_mode"));
  EXPECT_FALSE(devices[0].has("restore_token"));
  // This portal offers cursor mode 1 alone, so the request for mode 2 is left out instead of sent.
  EXPECT_FALSE(fake.calls_of(kScreenCastInterface, "SelectSources")[0].has("cursor_mode"));
  EXPECT_EQ(testing::read_file(restore_file()), "\"kept\"");
}

// A token that the portal no longer honours shows up as a Start without streams. That session is
// closed and a second one prepared without the token, whose own new token then replaces the old
// one in the file.
TEST_F(PortalSessionTest, StaleRestoreTokenCostsOneMoreSession) {
  FakePortal fake(FakePortalConfig{.no_streams_after_restore_token = true});
  write_restore(" \"old-token\"\n");
  auto made = ensure();
  ASSERT_TRUE(made) << made.error();
  auto create = fake.calls_of(kRemoteDesktopInterface, "CreateSession");
  ASSERT_EQ(create.size(), 2u);
  auto devices = fake.calls_of(kRemoteDesktopInterface, "SelectDevices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].option("restore_token"), "'old-token'");
  EXPECT_FALSE(devices[1].has("restore_token"));
  // The first session is closed, the second is the one handed out.
  auto closes = fake.calls_of(kSessionInterface, "Close");
  ASSERT_EQ(closes.size(), 1u);
  GVariant* first = g_variant_get_child_value(devices[0].params.get(), 0);
  EXPECT_EQ(closes[0].path, g_variant_get_string(first, nullptr));
  g_variant_unref(first);
  EXPECT_NE(closes[0].path, made->session->handle());
  EXPECT_EQ(testing::read_file(restore_file()), "\"fake-restore-token\"");
}

// The session must still succeed without a saved token, and the token it receives must not
// overwrite what is there. For the symlink, both the link and its target have to stay.
TEST_F(PortalSessionTest, OddRestoreFilesAreNeitherReadNorDeletedNorReplaced) {
  for (const char* kind : {"symlink", "directory", "large"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(tmp_ / "velto");
    fs::create_directories(tmp_ / "velto");
    if (std::string_view(kind) == "symlink") {
      testing::write_file(tmp_ / "target.json", "\"linked\"");
      fs::create_symlink(tmp_ / "target.json", restore_file());
    } else if (std::string_view(kind) == "directory") {
      fs::create_directory(restore_file());
    } else {
      write_restore("\"" + std::string(4095, 'a') + "\"");  // 4097 bytes
    }
    {
      FakePortal fake;
      auto made = ensure();
      ASSERT_TRUE(made) << made.error();
      EXPECT_FALSE(fake.calls_of(kRemoteDesktopInterface, "SelectDevices")[0].has("restore_token"));
      // Gives up the session and waits for its thread to end, so that the next round prepares a
      // new session with its own fake instead of getting this one.
      made->session.reset();
      ASSERT_TRUE(eventually([] { return !portal_thread_running(); }));
    }
    if (std::string_view(kind) == "symlink") {
      EXPECT_TRUE(fs::is_symlink(restore_file()));
      EXPECT_EQ(testing::read_file(tmp_ / "target.json"), "\"linked\"");
    } else if (std::string_view(kind) == "directory") {
      EXPECT_TRUE(fs::is_directory(restore_file()));
    } else {
      EXPECT_EQ(fs::file_size(restore_file()), 4097u);
    }
  }
}

// One caller sits in Start, which never gets a response, while another asks. The second is refused
// instead of waiting its turn, and no second session is created.
TEST_F(PortalSessionTest, ConcurrentCallersDoNotQueue) {
  FakePortal fake;
  fake.script("Start", FakeMethodScript{.timing = ResponseTiming::never});
  PortalTimings t = portal_timings();
  // Long enough for the second call to arrive in time, and below the 20 s session wait, so the
  // missing response is what ends the first call.
  t.response_wait = std::chrono::seconds(4);
  set_portal_timings(t);
  auto first = std::async(std::launch::async, [&] { return ensure(); });
  // Without this wait the second call could come first and become the one that prepares.
  ASSERT_TRUE(fake.wait_for_call(kRemoteDesktopInterface, "Start"));
  auto second = ensure();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "linux_portal_preparing");
  auto timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "linux_portal_timeout");
  EXPECT_EQ(fake.calls_of(kRemoteDesktopInterface, "CreateSession").size(), 1u);
  EXPECT_EQ(fake.calls_of(kSessionInterface, "Close").size(), 1u);
}

// Start answers after 1500 ms, but the caller gives up after 300 ms. The portal thread then has a
// session that nobody takes and must close it itself, or it would stay open in the portal.
TEST_F(PortalSessionTest, APreparationThatOutlastsTheWaitIsClosedAtOnce) {
  FakePortal fake;
  fake.script("Start", FakeMethodScript{.delay = std::chrono::milliseconds(1500)});
  PortalTimings t = portal_timings();
  t.session_wait = std::chrono::milliseconds(300);
  set_portal_timings(t);
  auto late = ensure();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "linux_portal_timeout");
  // The session the portal thread still made finds nobody waiting.
  auto devices = fake.calls_of(kRemoteDesktopInterface, "SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  GVariant* handle = g_variant_get_child_value(devices[0].params.get(), 0);
  const std::string path = g_variant_get_string(handle, nullptr);
  g_variant_unref(handle);
  EXPECT_TRUE(fake.wait_for_call(kSessionInterface, "Close", path));
  EXPECT_TRUE(eventually([] { return !portal_thread_running(); }));
  // The timeout latches like a cancel does, so the next call is refused without a new attempt.
  auto latched = ensure();
  ASSERT_FALSE(latched);
  EXPECT_EQ(latched.error(), "linux_portal_permission_required");
}

// After a cancel, further calls fail without creating a session, until
// forget_closed_portal_session() clears the latch.
TEST_F(PortalSessionTest, CancelLatchesUntilForgotten) {
  FakePortal fake;
  fake.script("Start", FakeMethodScript{.response = 1});
  auto cancelled = ensure();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "linux_portal_cancelled");
  // Two rounds show that a refused call does not use up the latch.
  for (int i = 0; i < 2; ++i) {
    auto later = ensure();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "linux_portal_permission_required");
  }
  EXPECT_EQ(fake.calls_of(kRemoteDesktopInterface, "CreateSession").size(), 1u);
  forget_closed_portal_session();
  fake.script("Start", FakeMethodScript{});
  auto granted = ensure();
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_TRUE(granted->fresh);
  EXPECT_EQ(fake.calls_of(kRemoteDesktopInterface, "CreateSession").size(), 2u);
}

// Each case fails after CreateSession has succeeded, so a session already exists in the portal and
// has to be closed, exactly once per case.
TEST_F(PortalSessionTest, BrokenStartResultsCloseTheHalfMadeSession) {
  struct Case {
    const char* what;
    std::vector<FakeStream> streams;
    const char* code;
  };
  // Nodes 1 to 17 are distinct and their size is accepted elsewhere, so the count alone causes the
  // refusal.
  std::vector<FakeStream> seventeen;
  for (uint32_t i = 1; i <= 17; ++i) seventeen.push_back(stream(i, 800, 600));
  FakeStream neither{9, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  FakeStream bad_logical{9, std::pair{800, 600}, std::nullopt, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"17 streams", seventeen, "linux_portal_response_invalid"},
      {"width 0", {stream(1, 0, 600)}, "linux_portal_response_invalid"},
      {"width 8193", {stream(1, 8193, 600)}, "linux_portal_response_invalid"},
      {"node 0", {stream(0, 800, 600)}, "linux_portal_response_invalid"},
      {"node repeated", {stream(4, 800, 600), stream(4, 640, 480)}, "linux_portal_response_invalid"},
      {"no streams", {}, "linux_portal_response_invalid"},
      {"no size", {neither}, "linux_portal_geometry_unavailable"},
  };
  FakePortal fake;
  size_t closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.configure([&](FakePortalConfig& cfg) { cfg.streams = c.streams; });
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(fake.calls_of(kSessionInterface, "Close").size(), ++closes);
    // Clears what the failure left in the slot, so that the next case prepares from the start.
    forget_closed_portal_session();
  }
}

// Stream 11 has a size of 3840 by 2160 but a logical size of 1920 by 1080, which wins; stream 12
// has no logical size and falls back to its size. The first stream is the primary one, and a
// negative position such as -5 is kept.
TEST_F(PortalSessionTest, LogicalSizeBeatsSizeAndPositionIsKept) {
  FakePortal fake(FakePortalConfig{.streams = {
      FakeStream{11, std::pair{3840, 2160}, std::pair{1920, 1080}, std::pair{0, 0}, std::string(257, 'm')},
      FakeStream{12, std::pair{1280, 1024}, std::nullopt, std::pair{1920, -5}, std::nullopt}}});
  auto made = ensure();
  ASSERT_TRUE(made) << made.error();
  auto list = portal_streams(*made->session);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (DisplayInfo{"wayland:11", "Wayland 1920 \xC3\x97 1080", 0, 0, 1920, 1080, true}));
  EXPECT_EQ((*list)[1], (DisplayInfo{"wayland:12", "Wayland 1280 \xC3\x97 1024", 1920, -5, 1280, 1024, false}));
  EXPECT_FALSE(made->session->streams()[0].mapping_id);  // 257 bytes is too long
}

// A bad parent id fails even when a live session could be handed out and no dialog would need a
// parent.
TEST_F(PortalSessionTest, ParentIdsAreCheckedEvenWhileASessionLives) {
  FakePortal fake;
  ASSERT_TRUE(ensure("wayland:abc"));
  // Keeps the session alive past the 50 ms holder, so that the last call can still find it.
  auto held = ensure("");
  ASSERT_TRUE(held);
  // The prefix has 8 bytes, so 2041 more make 2049, one over the longest id accepted below. The
  // explicit length 11 keeps the NUL and the b, which a plain C string would lose.
  const std::string bad[] = {"wayland", "wayland:" + std::string(2041, 'x'), "x11:abcdefgh",
                             std::string("wayland:a\0b", 11)};
  for (const auto& p : bad) {
    auto r = ensure(p);
    ASSERT_FALSE(r) << p.size();
    EXPECT_EQ(r.error(), "linux_portal_parent_invalid");
  }
  auto longest = ensure("wayland:" + std::string(2040, 'x'));
  ASSERT_TRUE(longest);
  EXPECT_FALSE(longest->fresh);
}

// While a caller still holds a session that the portal closed, new calls report
// linux_portal_closed instead of preparing another. Forgetting the closed session clears the way,
// even though the old object is still held.
TEST_F(PortalSessionTest, ClosedByThePortalWhileHeld) {
  FakePortal fake;
  auto made = ensure();
  ASSERT_TRUE(made);
  ASSERT_NE(current_portal_session(), nullptr);
  fake.emit_session_closed(made->session->handle());
  ASSERT_TRUE(eventually([] { return current_portal_session() == nullptr; }));
  EXPECT_TRUE(made->session->closed->load());
  auto closed = ensure();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "linux_portal_closed");
  auto streams = portal_streams(*made->session);
  ASSERT_FALSE(streams);
  EXPECT_EQ(streams.error(), "linux_portal_closed");
  EXPECT_FALSE(session_has_keyboard_and_pointer(*made->session));
  forget_closed_portal_session();
  auto fresh = ensure();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->fresh);
  EXPECT_FALSE(same_portal_session(std::weak_ptr<PortalSession>(made->session), fresh->session));
}

// A portal that leaves the bus cannot be relied on to announce the end of its sessions, so losing
// the name must end them too. Taking the name again does not revive the session.
TEST_F(PortalSessionTest, ThePortalLosingItsNameEndsTheSession) {
  FakePortal fake;
  auto made = ensure();
  ASSERT_TRUE(made);
  fake.drop_name();
  ASSERT_TRUE(eventually([&] { return !made->session->live(); }));
  EXPECT_EQ(current_portal_session(), nullptr);
  fake.take_name();
  auto still_held = ensure();
  ASSERT_FALSE(still_held);
  EXPECT_EQ(still_held.error(), "linux_portal_closed");
}

// Nothing closes the session explicitly here: dropping the references must send Close and end the
// thread.
TEST_F(PortalSessionTest, LastReleaseClosesAndEndsThePortalThread) {
  FakePortal fake;
  std::string handle;
  {
    auto made = ensure();
    ASSERT_TRUE(made);
    handle = made->session->handle();
    EXPECT_TRUE(portal_thread_running());
    // Released on another thread than the portal's; the holder's reference goes too.
  }
  EXPECT_TRUE(fake.wait_for_call(kSessionInterface, "Close", handle));
  EXPECT_TRUE(eventually([] { return !portal_thread_running(); }));
  EXPECT_EQ(current_portal_session(), nullptr);
  // The slot's reference is weak: the next call prepares a new session.
  auto next = ensure();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->fresh);
}

// A claim fails on a live session and succeeds once after invalidation, so that when several
// parties notice the end, just one does the closing.
TEST_F(PortalSessionTest, ClaimOnceAfterInvalidation) {
  FakePortal fake;
  auto made = ensure();
  ASSERT_TRUE(made);
  auto& s = *made->session;
  EXPECT_FALSE(claim_portal_session(s));
  s.invalidated = true;
  s.alive->store(false);
  EXPECT_TRUE(claim_portal_session(s));
  EXPECT_FALSE(claim_portal_session(s));
  close_portal_session(s);
  EXPECT_TRUE(s.closed->load());
  EXPECT_TRUE(fake.wait_for_call(kSessionInterface, "Close", s.handle()));
}

// With the slot lock poisoned, each of these functions must still return, and no call may reach
// the portal.
TEST_F(PortalSessionTest, BrokenSlotLock) {
  FakePortal fake;
  poison_portal_slot_for_test();
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "linux_portal_unavailable");
  EXPECT_EQ(current_portal_session(), nullptr);
  forget_closed_portal_session();
  EXPECT_TRUE(fake.calls().empty());
}

// Availability needs the portal on the bus, a version above 1, and source type 1, the one that
// SelectSources asks for.
TEST(PortalAvailability, VersionSourceTypesAndPresence) {
  EXPECT_FALSE(portal_availability());
  FakePortal fake;
  EXPECT_TRUE(portal_availability());
  fake.configure([](FakePortalConfig& c) { c.remote_desktop_version = 1; });
  EXPECT_FALSE(portal_availability());
  // The version goes back to 2 here, so that the source types alone explain the refusal.
  fake.configure([](FakePortalConfig& c) {
    c.remote_desktop_version = 2;
    c.source_types = 2;
  });
  EXPECT_FALSE(portal_availability());
  fake.configure([](FakePortalConfig& c) { c.source_types.reset(); });
  EXPECT_FALSE(portal_availability());
}

// The text must be a single JSON string in valid UTF-8, with white space allowed around it; 2048
// characters pass and 2049 do not.
TEST(PortalDecoders, RestoreTokenText) {
  EXPECT_EQ(decode_restore_token(" \t\"tok\"\r\n"), "tok");
  EXPECT_EQ(decode_restore_token("\"a\\u00e9\""), "a\xC3\xA9");
  EXPECT_EQ(decode_restore_token("\"" + std::string(2048, 'x') + "\""), std::string(2048, 'x'));
  for (std::string bad : {std::string("\"\""), "\"" + std::string(2049, 'x') + "\"", std::string("tok"),
                          std::string("[\"tok\"]"), std::string("\"a\" \"b\""), std::string("\"\xff\"")}) {
    EXPECT_FALSE(decode_restore_token(bad)) << bad.substr(0, 20);
  }
}

// The display inventory and the desktop lock state on a Wayland desktop, through the
// process-wide portal session.
TEST_F(PortalSessionTest, WaylandDisplaysAndLockStateGoThroughTheSession) {
  // With WAYLAND_DISPLAY set and no DISPLAY, the display list has to come from the portal session
  // rather than from X11.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "sway");
  ScopedEnv display("DISPLAY", std::nullopt);
  FakePortal fake(FakePortalConfig{.streams = {stream(41, 1920, 1080), FakeStream{42, std::pair{1280, 1024},
                                                                                  std::nullopt, std::pair{1920, 0},
                                                                                  std::nullopt}}});
  // No GNOME screen saver on this bus, and no session yet.
  auto before = desktop_lock_state();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "input_desktop_state_unavailable");

  // This call prepares the session that the lock query above lacked.
  auto listed = get_host_displays("main");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], "wayland:41");
  EXPECT_EQ((*listed)[0]["name"], "Wayland 1920 \xC3\x97 1080");
  EXPECT_EQ((*listed)[0]["is_primary"], true);
  EXPECT_EQ((*listed)[1]["id"], "wayland:42");
  EXPECT_EQ((*listed)[1]["left"], 1920);
  EXPECT_TRUE((*listed)[2]["id"].get<std::string>().starts_with("all-displays:"));
  // The combined entry spans both streams: 1920 + 1280, as the second starts where the first ends.
  EXPECT_EQ((*listed)[2]["width"], 3200);

  // The holder keeps the new session for its first moments; meanwhile it counts.
  auto held = current_portal_session();
  ASSERT_NE(held, nullptr);
  // No screen saver answers, so the live session is what makes the desktop count as unlocked.
  auto after = desktop_lock_state();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(lock_state_text(*after), "unlocked");
}

}  // namespace
}  // namespace velto::platform
