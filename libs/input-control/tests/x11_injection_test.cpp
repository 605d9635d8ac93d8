/*
 * Drives the X11 input adapter against a real X server and compares what a second client, the
 * witness, receives with what was asked for. The fixture brings up the server, points the
 * environment at it, sets up two monitors and only then opens the witness and starts the adapter,
 * since both find the server through that environment. Tests inject events through the adapter and
 * then collect what was delivered up to a mark, so an empty result means that nothing was sent and
 * not that it is late. Table lookups and text checks need no server, and the start tests build
 * their own environment.
 */
#include "velto/input/x11_injection.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>

#include <chrono>
#include <string>
#include <vector>

#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/test-support/x11_witness.h"
#include "velto/test-support/xvfb_server.h"

// Each case starts its own Xvfb: a 3200x1080 screen split into the monitors of the
// worked example, 1920x1080 primary at 0,0 and 1280x1024 beside it, so the strip below
// the right monitor is a gap of the composite.

namespace velto::input {
namespace {

using testing::ScopedEnv;
using testing::WitnessEvent;
using testing::X11Witness;
using testing::XvfbServer;
using Kind = WitnessEvent::Kind;

// A delivered event cut down to what tests compare. Equality covers all four fields, so those that
// do not apply to a kind have to stay 0.
struct Seen {
  Kind kind;
  int x = 0, y = 0;
  unsigned detail = 0;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print readable lists when two vectors differ.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << static_cast<int>(s.kind) << " " << s.x << "," << s.y << " #" << s.detail << "}";
}

Seen motion(int x, int y) { return {Kind::motion, x, y, 0}; }
Seen press(unsigned b) { return {Kind::button_press, 0, 0, b}; }
Seen release(unsigned b) { return {Kind::button_release, 0, 0, b}; }

// Members are declared in the order they are set up and destroyed in reverse: adapter and witness
// go before the environment is put back, and the server goes last.
class X11Injection : public ::testing::Test {
 protected:
  // As the program's entry does: text is decoded in a UTF-8 character type.
  static void SetUpTestSuite() {
    ::unsetenv("LC_ALL");
    ::setenv("LC_CTYPE", "C.UTF-8", 1);
  }

  void SetUp() override {
    // The long screen saver timeout keeps the saver from starting by itself during a case, because
    // an active saver counts as a locked desktop.
    server_ = std::make_unique<XvfbServer>(std::vector<std::string>{"-s", "1440", "-screen", "0", "3200x1080x24"});
    ASSERT_TRUE(server_->ok());
    // These come before the xrandr call, the witness and the adapter, which all depend on them.
    // WAYLAND_DISPLAY has to be absent, or the adapter would refuse to start.
    display_env_ = std::make_unique<ScopedEnv>("DISPLAY", server_->display());
    wayland_env_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
    session_env_ = std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "x11");
    ASSERT_EQ(testing::run_shell("xrandr --setmonitor '*Left' 1920/508x1080/286+0+0 screen && "
                                 "xrandr --setmonitor Right 1280/338x1024/271+1920+0 none"),
              0);
    // The witness listens before the adapter exists, so it misses nothing the adapter sends.
    witness_ = X11Witness::open();
    ASSERT_TRUE(witness_);
    auto started = start_input_adapter();
    ASSERT_TRUE(started) << started.error();
    adapter_ = std::move(started).value();
  }

  // Relies on the list giving the left, primary monitor first and the right one second.
  platform::DisplayInfo display_named(bool right) {
    auto list = platform::randr_displays();
    EXPECT_TRUE(list && list->size() == 2);
    return (*list)[right ? 1 : 0];
  }

  // Everything the desktop delivered for the requests made so far, pointer, button and
  // key events alike; positions only for motions.
  std::vector<Seen> delivered() {
    // The events are taken out as they are read, so each call covers only what came after the
    // previous one. Tests also call it just to discard earlier events.
    bool arrived = false;
    auto events = witness_->until_mark(arrived);
    EXPECT_TRUE(arrived);
    std::vector<Seen> out;
    for (const auto& e : events) {
      Seen s{e.kind, 0, 0, e.detail};
      // Motions get their position and a detail of 0; other kinds keep the detail and leave the
      // position at 0, matching motion(), press() and release().
      if (e.kind == Kind::motion) s = motion(e.root_x, e.root_y);
      out.push_back(s);
    }
    return out;
  }

  // Keeps the whole event for tests that need the keysym, which Seen leaves out. It draws on the
  // same stream as delivered(), so one request's events show up in only one of the two.
  std::vector<WitnessEvent> delivered_raw() {
    bool arrived = false;
    auto events = witness_->until_mark(arrived);
    EXPECT_TRUE(arrived);
    return events;
  }

  // ASSERT_FALSE leaves only this helper, not the calling test; it keeps error() from being read
  // on a success.
  void expect_fails(const InputEvent& e, const std::string& code) {
    auto r = adapter_->inject_event(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<ScopedEnv> display_env_, wayland_env_, session_env_;
  std::unique_ptr<X11Witness> witness_;
  std::unique_ptr<InputAdapter> adapter_;
};

// The generic and the left-hand modifier codes share a keysym: 16 and 160 both give 0xFFE1. Digits
// and letters keep their number, as 65 gives 0x41, and the function keys run in step: 135 is 23
// above 112, and 0xFFD5 is 23 above 0xFFBE. An empty entry means that the code has no key here.
TEST(VirtualKeys, TableLookups) {
  struct Case {
    int code;
    std::optional<std::uint32_t> keysym;
  } cases[] = {
      {8, 0xFF08},  {16, 0xFFE1}, {160, 0xFFE1}, {161, 0xFFE2}, {17, 0xFFE3}, {163, 0xFFE4},
      {18, 0xFFE9}, {165, 0xFFEA}, {46, 0xFFFF}, {48, 0x30},    {57, 0x39},   {65, 0x41},
      {90, 0x5A},   {112, 0xFFBE}, {135, 0xFFD5}, {186, 0x3B},  {192, 0x60},  {222, 0x27},
      {0, {}},      {47, {}},      {58, {}},      {64, {}},     {91, 0xFFEB}, {93, {}},
      {96, {}},     {105, {}},     {111, {}},     {136, {}},    {223, {}},    {254, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vk_to_keysym(static_cast<std::uint8_t>(c.code)), c.keysym) << c.code;
}

TEST(TextEntry, LengthAndControlCharacters) {
  // 512 characters but 1024 bytes, so a limit counted in bytes would refuse it.
  std::string e_acute_512;
  for (int i = 0; i < 512; ++i) e_acute_512 += "\xC3\xA9";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {e_acute_512, true},  // characters, not bytes, are counted
      {e_acute_512 + "a", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xC2\x85", false},   // U+0085
      {"a\xC2\x9F", false},   // U+009F
      {"a\xC2\xA0", true},    // U+00A0
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true},
  };
  // The upper control range ends at U+009F, so U+00A0, one step further, passes. Tab and line feed
  // are refused like other control characters.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_text_entry(c.text)), c.ok) << c.text;
}

TEST_F(X11Injection, MovesReachTheCornersOfEachMonitor) {
  // Bound to the primary display after start.
  ASSERT_TRUE(adapter_->inject_event(MouseMove{0, 0}));
  // 1 stands for the last pixel, not for the one after it: on the left monitor that is 1919, 1079.
  ASSERT_TRUE(adapter_->inject_event(MouseMove{1, 1}));
  ASSERT_TRUE(adapter_->bind_display(display_named(true)));
  ASSERT_TRUE(adapter_->inject_event(MouseMove{0, 0}));
  ASSERT_TRUE(adapter_->inject_event(MouseMove{1, 1}));
  // On the right monitor 0.5 * 1279 = 639.5 becomes 640, and 1920 + 640 = 2560. Truncation would
  // give 2559, 511.
  ASSERT_TRUE(adapter_->inject_event(MouseMove{0.5f, 0.5f}));  // 639.5 and 511.5 round up
  EXPECT_EQ(delivered(), (std::vector<Seen>{motion(0, 0), motion(1919, 1079), motion(1920, 0),
                                            motion(3199, 1023), motion(2560, 512)}));

  // Coordinates outside 0 to 1 are refused, not clamped to the edge, and the pointer does not
  // move.
  for (auto bad : {MouseMove{1.0001f, 0.5f}, MouseMove{-0.1f, 0.5f}, MouseMove{0.5f, 2.0f}}) {
    expect_fails(bad, "input_x11_unavailable");
  }
  EXPECT_TRUE(delivered().empty());
}

TEST_F(X11Injection, CompositeDropsPressesWhileThePointerIsInAGap) {
  auto list = platform::randr_displays();
  ASSERT_TRUE(list);
  auto composite = platform::all_displays_entry(*list);
  ASSERT_TRUE(composite);
  // The composite is the rectangle around both monitors, 3200x1080, so some of its points lie on
  // no monitor.
  ASSERT_TRUE(adapter_->bind_display(*composite));

  // No move since the binding: presses and wheels are dropped, a release passes.
  ASSERT_TRUE(adapter_->inject_event(ButtonDown{0}));
  ASSERT_TRUE(adapter_->inject_event(Wheel{0, 3}));
  ASSERT_TRUE(adapter_->inject_event(ButtonUp{0}));
  EXPECT_TRUE(delivered().empty());

  // The strip under the right monitor: x 0.9 of 3199 is 2879, y 0.99 of 1079 is 1068.
  ASSERT_TRUE(adapter_->inject_event(MouseMove{0.9f, 0.99f}));
  // Row 1068 is below the right monitor, whose last row is 1023. The move reports success but is
  // not delivered either, so a press let through would hit wherever the pointer was before.
  ASSERT_TRUE(adapter_->inject_event(ButtonDown{1}));
  EXPECT_TRUE(delivered().empty());

  // Onto the right monitor, mapped over the composite's whole rectangle.
  ASSERT_TRUE(adapter_->inject_event(MouseMove{0.9f, 0.5f}));
  ASSERT_TRUE(adapter_->inject_event(ButtonDown{1}));
  ASSERT_TRUE(adapter_->inject_event(ButtonUp{1}));
  // 0.9 * 3199 = 2879.1 gives 2879, and 0.5 * 1079 = 539.5 rounds to 540, which is on the monitor.
  // There is just one motion and one press; nothing dropped earlier is sent late.
  EXPECT_EQ(delivered(), (std::vector<Seen>{motion(2879, 540), press(3), release(3)}));
}

TEST_F(X11Injection, ButtonsAndWheelClicks) {
  ASSERT_TRUE(adapter_->inject_event(ButtonUp{1}));  // never pressed: nothing sent
  // X numbers the buttons left 1, middle 2, right 3, while events use 0 left, 1 right, 2 middle.
  // Hence the expected order 1, 3, 2.
  for (std::uint8_t b : {0, 1, 2}) {
    ASSERT_TRUE(adapter_->inject_event(ButtonDown{b}));
    ASSERT_TRUE(adapter_->inject_event(ButtonUp{b}));
  }
  EXPECT_EQ(delivered(), (std::vector<Seen>{press(1), release(1), press(3), release(3), press(2), release(2)}));

  struct Case {
    float dx, dy;
    std::vector<std::pair<unsigned, int>> clicks;  // button, count
  } cases[] = {
      {0, 2.5f, {{4, 3}}},   {0, -0.4f, {}},       {0, 1000, {{4, 20}}}, {0, -1000, {{5, 20}}},
      {-1, 0, {{6, 1}}},     {1.6f, -1, {{5, 1}, {7, 2}}},               {0.4f, 0.49f, {}},
  };
  // Each axis is rounded to whole clicks and capped at 20: 2.5 gives 3, 0.49 gives none and 1000
  // gives 20. Up is button 4, down 5, left 6 and right 7. With both axes set the vertical clicks
  // come first, and each click is a full press and release.
  for (const auto& c : cases) {
    ASSERT_TRUE(adapter_->inject_event(Wheel{c.dx, c.dy}));
    std::vector<Seen> want;
    for (auto [button, n] : c.clicks) {
      for (int i = 0; i < n; ++i) {
        want.push_back(press(button));
        want.push_back(release(button));
      }
    }
    EXPECT_EQ(delivered(), want) << c.dx << " " << c.dy;
  }
}

TEST_F(X11Injection, KeysGoThroughTheKeysymOfTheCurrentMapping) {
  ASSERT_TRUE(adapter_->inject_event(KeyUp{65}));  // never pressed: nothing sent
  ASSERT_TRUE(adapter_->inject_event(KeyDown{65}));
  ASSERT_TRUE(adapter_->inject_event(KeyUp{65}));
  ASSERT_TRUE(adapter_->inject_event(KeyDown{13}));
  ASSERT_TRUE(adapter_->inject_event(KeyUp{13}));
  auto events = delivered_raw();
  // Four events for five requests: the release at the top had no press to match and was left out.
  ASSERT_EQ(events.size(), 4u);
  // The plain letter key (its first column is the lower-case keysym).
  EXPECT_EQ(events[0].kind, Kind::key_press);
  // Virtual key 65 stands for the key, not for a capital letter, so without shift the witness sees
  // the lower-case keysym 0x61.
  EXPECT_EQ(events[0].keysym, 0x61u);
  EXPECT_EQ(events[1].kind, Kind::key_release);
  // The release has to name the same keycode as the press, or the key would stay down.
  EXPECT_EQ(events[1].detail, events[0].detail);
  EXPECT_EQ(events[2].keysym, 0xFF0Du);

  expect_fails(KeyDown{96}, "input_x11_unavailable");  // keypad: not in the table
  // A layout without the grave keysym.
  ASSERT_EQ(testing::run_shell("for k in $(xmodmap -pke | awk '/ grave/{print $2}'); do "
                               "xmodmap -e \"keycode $k = F20\"; done"),
            0);
  // The layout changed after the adapter had started, so the keysym has to be looked up in the
  // mapping of the moment. The code is in the table, which is why the error differs from the
  // keypad's.
  expect_fails(KeyDown{192}, "input_key_unmapped");
  // A release of an unmapped key is an error even though it was never pressed; the mapping is
  // checked before the held keys.
  expect_fails(KeyUp{192}, "input_key_unmapped");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(X11Injection, TextIsTypedThroughTheFocusIncludingNonAscii) {
  // Puts the two non-ASCII characters on keys before the text is sent, so the witness can turn
  // them back into text.
  ASSERT_TRUE(witness_->give_keys(U"\u00f6\u20ac"));
  const std::string text = "Hi, w\xC3\xB6rld \xE2\x82\xAC!";  // "Hi, wörld €!"
  ASSERT_TRUE(adapter_->inject_event(Text{text}));
  // Compares the text rebuilt from the key events, not the keycodes, so the test does not depend
  // on the layout.
  EXPECT_EQ(X11Witness::typed_text(delivered_raw()), text);

  // Empty text succeeds without sending anything, whereas the two refused texts must not be typed
  // in part.
  ASSERT_TRUE(adapter_->inject_event(Text{""}));
  expect_fails(Text{std::string(513, 'a')}, "input_text_invalid");
  expect_fails(Text{"a\nb"}, "input_text_invalid");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(X11Injection, ReleaseAllLetsGoOfWhatWasPressedOnce) {
  ASSERT_TRUE(adapter_->inject_event(KeyDown{16}));
  ASSERT_TRUE(adapter_->inject_event(ButtonDown{0}));
  (void)delivered();
  ASSERT_TRUE(adapter_->release_all());
  auto events = delivered_raw();
  // Only the two releases remain, since the presses were drained above. Keys are let go before
  // buttons.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::key_release);
  EXPECT_EQ(events[0].keysym, 0xFFE1u);  // Shift_L
  EXPECT_EQ(events[1].kind, Kind::button_release);
  EXPECT_EQ(events[1].detail, 1u);
  // A second call finds nothing held: what was released has also been forgotten, so no release is
  // sent twice.
  ASSERT_TRUE(adapter_->release_all());
  EXPECT_TRUE(delivered().empty());
}

TEST_F(X11Injection, BindingReleasesHeldInputAndChecksTheDisplay) {
  ASSERT_TRUE(adapter_->inject_event(ButtonDown{2}));
  (void)delivered();
  // Even a binding to the display already in use lets go of held input first, so no button stays
  // down across a binding.
  ASSERT_TRUE(adapter_->bind_display(display_named(false)));
  EXPECT_EQ(delivered(), std::vector<Seen>{release(2)});

  // A display that vanished: the binding is kept and readiness says why it is unusable.
  auto gone = display_named(true);
  gone.id = "x11:no-such-monitor";
  auto bound = adapter_->bind_display(gone);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "input_x11_unavailable");
  // The failed binding stays in force, so moves keep failing and do not fall back to the display
  // bound before.
  expect_fails(MouseMove{0, 0}, "input_x11_unavailable");

  // The right monitor moved under the binding.
  ASSERT_TRUE(adapter_->bind_display(display_named(true)));
  ASSERT_EQ(testing::run_shell("xrandr --delmonitor Right && xrandr --setmonitor Right 1280/338x1024/271+1920+8 none"),
            0);
  // The monitor kept its name and size and moved by only 8 rows. Its position is therefore
  // compared as well, since the old offsets would now miss.
  expect_fails(MouseMove{0, 0}, "input_display_changed");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(X11Injection, LockedDesktopRefusesEveryEvent) {
  // The lock state is cached for a time; a clock one hour ahead makes the cached answer stale, so
  // the next check asks again. The unary plus below turns the lambda into the plain function
  // pointer the setter takes.
  auto lock_clock = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  ASSERT_EQ(testing::run_shell("xset s activate"), 0);
  platform::set_desktop_lock_clock(+lock_clock);  // past the cached unlocked answer
  // One event of each sort, so that no path gets round the lock check.
  for (const InputEvent& e : {InputEvent{MouseMove{0.5f, 0.5f}}, InputEvent{ButtonDown{0}},
                              InputEvent{KeyDown{65}}, InputEvent{Wheel{0, 1}}, InputEvent{Text{"a"}}}) {
    expect_fails(e, "input_desktop_locked");
  }
  EXPECT_EQ(adapter_->check_ready().error(), "input_desktop_locked");
  // The replaced clock would otherwise stay in force for later tests in the same process.
  platform::set_desktop_lock_clock(nullptr);
  ASSERT_EQ(testing::run_shell("xset s reset"), 0);
}

TEST(X11Start, RefusedWithoutXtestAndUnderWayland) {
  {
    // The server works but lacks the XTEST extension, and that alone has to stop the start.
    XvfbServer server({"-extension", "XTEST"});
    ASSERT_TRUE(server.ok());
    ScopedEnv display("DISPLAY", server.display());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv type("XDG_SESSION_TYPE", "x11");
    auto started = start_input_adapter();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "input_x11_unavailable");
  }
  {
    // A display number on which no server is expected, so the connection itself fails, with the
    // same code as above.
    ScopedEnv display("DISPLAY", ":9999");
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    auto started = start_input_adapter();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "input_x11_unavailable");
  }
  {
    // A usable X server does not matter once the session is a Wayland one.
    XvfbServer server({});
    ASSERT_TRUE(server.ok());
    ScopedEnv display("DISPLAY", server.display());
    // WAYLAND_DISPLAY outweighs both the reachable X server and the session type "x11", and the
    // error code names Wayland as the cause.
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv type("XDG_SESSION_TYPE", "x11");
    auto started = start_input_adapter();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "input_wayland_unavailable");
  }
}

}  // namespace
}  // namespace velto::input
