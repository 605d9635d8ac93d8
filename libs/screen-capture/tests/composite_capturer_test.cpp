// test-env: display bus
#include "velto/screen-capture/composite_capturer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velto/test-support/fake_screen_saver.h"
#include "support/scripted_member.h"
#include "velto/screen-capture/x11_capturer.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::screen_capture {
namespace {

using platform::DisplayInfo;
using velto::testing::FakeScreenSaver;
using velto::testing::MemberScript;
using velto::testing::ScopedEnv;
using velto::testing::ScriptedMember;
using velto::testing::XvfbServer;
using velto::testing::run_shell;
using velto::testing::solid_frame;

using FrameResult = CaptureResult<std::optional<CapturedFrame>>;
using Log = std::vector<std::string>;

// Checks how a composite capturer joins the pictures of several displays into one, on three
// levels. ScriptedComposite replaces the display list and the members with scripted ones that
// write into a shared log, which proves the order of calls. The ComposeFrames tests hand prepared
// members straight to compose_frames, and X11Composite compares with real captures from an X
// server that has two monitors. In the scripted tests made_ selects the next script, so it must
// return to 0 before members are created again. A display list or frame that does not fit is
// reported as the error defined here, while a member's own error comes through unchanged.
const CaptureError kChanged = CaptureError::platform("capture_display_changed");

DisplayInfo display(std::string id, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  DisplayInfo d;
  d.id = std::move(id);
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

// The value is wrapped in an optional first, because a round has three outcomes: an image, success
// without an image, and an error. nothing() builds the second.
FrameResult give(CapturedFrame f) { return FrameResult(std::optional<CapturedFrame>(std::move(f))); }
FrameResult nothing() { return FrameResult(std::optional<CapturedFrame>()); }

// Assumes rows without padding and checks no bounds. In the 3200-wide composite, pixel (1920, 0)
// starts at byte 7680.
std::array<uint8_t, 4> pixel(const CapturedFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = &f.data[(size_t{y} * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Two scripted members over a desktop of 1920x1080 at (0, 0) and 1280x1024 at (1920, 0),
// whose display list the test may change or break between calls.
class ScriptedComposite : public ::testing::Test {
 protected:
  ScriptedComposite() {
    desk_ = {display("x11:a", 0, 0, 1920, 1080), display("x11:b", 1920, 0, 1280, 1024)};
    scripts_.resize(2);
  }

  // Works from desk_ on each call, so a change made by a test is seen at the next listing. The
  // entry for all displays goes last, after the single ones.
  Result<std::vector<DisplayInfo>> listed() const {
    if (listing_fails_) return fail("linux_x11_unavailable");
    auto list = desk_;
    if (auto all = platform::all_displays_entry(list)) list.push_back(*all);
    return list;
  }
  // Computed from the current desk_, so the id changes when a test edits the desk, and it still
  // works while listing_fails_ is set. The entry is used unchecked, so desk_ must be a list that
  // yields one.
  std::string all_id() const { return platform::all_displays_entry(desk_)->id; }

  std::unique_ptr<CompositeCapturer> make() {
    CompositeSources sources;
    // Both functions keep a pointer to the fixture, so the capturer must not outlive it.
    sources.list_displays = [this] { return listed(); };
    sources.new_member = [this]() -> std::unique_ptr<ScreenCapturer> {
      // Members are numbered from 1 in the log but scripts from 0: "m1" plays scripts_[0].
      // Creating more members than there are scripts makes at() throw.
      const size_t i = made_++;
      return std::make_unique<ScriptedMember>("m" + std::to_string(i + 1), scripts_.at(i), log_);
    };
    auto c = std::make_unique<CompositeCapturer>(std::move(sources));
    c->set_pacing_fps_for_testing(0);
    return c;
  }
  std::unique_ptr<CompositeCapturer> started() {
    auto c = make();
    EXPECT_TRUE(c->start(all_id()));
    // Drops the entries of the start, so a test's log begins with its first own call.
    log_->clear();
    return c;
  }

  std::vector<DisplayInfo> desk_;
  bool listing_fails_ = false;
  std::vector<MemberScript> scripts_;
  size_t made_ = 0;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST_F(ScriptedComposite, ImageOnlyOnceEveryMemberHasDelivered) {
  scripts_[0].capture = [](int n) { return give(solid_frame("x11:a", 1920, 1080, 10, 1000 + n)); };
  // The argument counts a member's captures from 1, so this one has nothing to give in the first
  // round and delivers from the second on.
  scripts_[1].capture = [](int n) { return n == 1 ? nothing() : give(solid_frame("x11:b", 1280, 1024, 20, 900)); };
  auto c = started();

  auto first = c->capture_frame();
  ASSERT_TRUE(first) << first.error().text();
  // One member has delivered and the other has not: this is success without an image, not an
  // error.
  EXPECT_FALSE(first->has_value());

  auto second = c->capture_frame();
  ASSERT_TRUE(second && second->has_value());
  const CapturedFrame& f = **second;
  EXPECT_EQ(f.display_id, all_id());
  // The composite is the box around both displays: 1920 + 1280 wide and as high as the taller one.
  ASSERT_EQ(f.width, 3200u);
  ASSERT_EQ(f.height, 1080u);
  ASSERT_EQ(f.data.size(), size_t{3200} * 1080 * 4);
  // The newest member timestamp counts: 1000 + 2 from the first member against 900 from the
  // second.
  EXPECT_EQ(f.timestamp_ms, 1002u);
  using Px = std::array<uint8_t, 4>;
  // The sampled points lie on either side of the seam at x = 1920 and at the outer corners of both
  // displays, so a placement that is off by one column or row shows.
  EXPECT_EQ(pixel(f, 0, 0), (Px{10, 11, 12, 255}));
  EXPECT_EQ(pixel(f, 1919, 1079), (Px{10, 11, 12, 255}));
  EXPECT_EQ(pixel(f, 1920, 0), (Px{20, 21, 22, 255}));
  EXPECT_EQ(pixel(f, 3199, 1023), (Px{20, 21, 22, 255}));
  // The second display ends at row 1024, so these 56 rows belong to no display and must be opaque
  // black.
  for (uint32_t y = 1024; y < 1080; ++y) {
    for (uint32_t x = 1920; x < 3200; ++x) ASSERT_EQ(pixel(f, x, y), (Px{0, 0, 0, 255})) << x << "," << y;
  }
  // The first member's frame of the first round went back to it once replaced.
  EXPECT_EQ(*log_, (Log{"m1 capture", "m2 capture", "m1 capture", "m1 recycle 8294400", "m2 capture"}));

  // A recycled image comes back as the canvas, painted afresh: the black strip included.
  std::vector<uint8_t> used = std::move((*second)->data);
  // Overwrites the old image, so that any area not painted again would show 0x77 in the checks
  // below.
  std::memset(used.data(), 0x77, used.size());
  // Moving a vector hands over its buffer, so this address stays valid for the comparison although
  // used is empty afterwards.
  const uint8_t* canvas = used.data();
  c->recycle(std::move(used));
  auto third = c->capture_frame();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_TRUE((*third)->data.data() == canvas);
  EXPECT_EQ(pixel(**third, 3199, 1079), (Px{0, 0, 0, 255}));
  EXPECT_EQ(pixel(**third, 100, 100), (Px{10, 11, 12, 255}));
}

TEST_F(ScriptedComposite, FailedMemberStartUndoesTheMembersBeforeIt) {
  scripts_[1].start = [](int) { return CaptureResult<void>(capture_failure("linux_pipewire_unavailable")); };
  auto c = make();
  auto started = c->start(all_id());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), CaptureError::platform("linux_pipewire_unavailable"));
  // The member that failed is destroyed without a stop, as it never started. The one before it was
  // running, so it is stopped first and then destroyed.
  EXPECT_EQ(*log_, (Log{"m1 fps 15", "m1 cursor on", "m1 start x11:a", "m2 fps 15", "m2 cursor on",
                        "m2 start x11:b", "m2 destroyed", "m1 stop", "m1 destroyed"}));
  EXPECT_TRUE(c->members().empty());
  // After a failed start a capture reports success without an image, the same as before any start.
  auto frame = c->capture_frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->has_value());
}

TEST_F(ScriptedComposite, DisplayListChecked) {
  // An id from before a display was added: nothing is started.
  const std::string old_id = all_id();
  desk_.push_back(display("x11:c", 0, 1080, 640, 480));
  auto c = make();
  auto stale = c->start(old_id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kChanged);
  // Creating a member would at least have logged its frame rate, so an empty log means that none
  // was made.
  EXPECT_TRUE(log_->empty());
  desk_.pop_back();

  // The first id has the form of a composite id but matches no list; the second belongs to a
  // single display, which a composite does not accept.
  for (const std::string& id : {std::string("all-displays:0000000000000000"), std::string("x11:a")}) {
    auto refused = c->start(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kChanged);
  }
  listing_fails_ = true;
  // all_id() does not go through listed(), so the id itself is right and the refusal comes from
  // the failed listing.
  EXPECT_EQ(c->start(all_id()).error(), kChanged);
  EXPECT_EQ(c->displays().error(), kChanged);
  listing_fails_ = false;
  EXPECT_TRUE(log_->empty());

  // After a start, every round lists again before any member is asked.
  struct Change {
    const char* what;
    std::function<void(std::vector<DisplayInfo>&, bool&)> apply;
  } changes[] = {
      {"listing fails", [](auto&, bool& fails) { fails = true; }},
      {"moved", [](auto& desk, bool&) { desk[1].y = 56; }},
      {"resized", [](auto& desk, bool&) { desk[0].width = 1600; }},
      {"renamed", [](auto& desk, bool&) { desk[1].id = "x11:c"; }},
      {"added", [](auto& desk, bool&) { desk.push_back(display("x11:c", 0, 1080, 640, 480)); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Each pass builds two new members, which must take scripts 0 and 1 again; without the reset
    // the third member would run past the end of scripts_.
    made_ = 0;
    auto composite = started();
    // The capturer reads desk_ through the fixture, so the edit is undone after each pass.
    // Otherwise the next capturer would start on the changed desk and find nothing different.
    const auto before = desk_;
    change.apply(desk_, listing_fails_);
    auto frame = composite->capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), kChanged);
    EXPECT_TRUE(log_->empty());
    desk_ = before;
    listing_fails_ = false;
  }
}

TEST_F(ScriptedComposite, MalformedMemberFramesRefused) {
  struct Case {
    const char* what;
    CapturedFrame first, second;  // what the two members deliver in the second round
    bool accepted;
  };
  // The size still says 1280x1024, but the data has 5242879 bytes instead of 5242880.
  CapturedFrame short_data = solid_frame("x11:b", 1280, 1024, 5);
  short_data.data.pop_back();
  std::vector<Case> cases;
  cases.push_back({"another display's id", solid_frame("x11:a", 1920, 1080, 1), solid_frame("x11:a", 1280, 1024, 5), false});
  cases.push_back({"data one byte short", solid_frame("x11:a", 1920, 1080, 1), short_data, false});
  cases.push_back({"width 8193", solid_frame("x11:a", 1920, 1080, 1), solid_frame("x11:b", 8193, 1, 5), false});
  cases.push_back({"height 8193", solid_frame("x11:a", 1920, 1080, 1), solid_frame("x11:b", 1, 8193, 5), false});
  cases.push_back({"empty", solid_frame("x11:a", 1920, 1080, 1), solid_frame("x11:b", 0, 0, 5), false});
  cases.push_back({"sides 8192", solid_frame("x11:a", 1920, 1080, 1), solid_frame("x11:b", 8192, 1, 5), true});
  for (auto& test : cases) {
    SCOPED_TRACE(test.what);
    made_ = 0;
    // The first round stores valid frames of value 0, so the second has something to replace and
    // the checks can tell old from new.
    scripts_[0].capture = [&](int n) { return give(n == 1 ? solid_frame("x11:a", 1920, 1080, 0) : test.first); };
    scripts_[1].capture = [&](int n) { return give(n == 1 ? solid_frame("x11:b", 1280, 1024, 0) : test.second); };
    auto c = started();
    ASSERT_TRUE(c->capture_frame());
    auto frame = c->capture_frame();
    // An 8192x1 frame on a 1280x1024 display is accepted: a member's frame may differ in size from
    // its display, as long as neither side exceeds 8192.
    if (test.accepted) {
      ASSERT_TRUE(frame) << frame.error().text();
      EXPECT_TRUE(frame->has_value());
      continue;
    }
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), kChanged);
    // The refused frame is dropped, the second member's stored frame stays.
    ASSERT_TRUE(c->members()[1].frame);
    // The width 1280 and the value 0 together identify the frame of the first round; the refused
    // ones differ in at least one of them.
    EXPECT_EQ(c->members()[1].frame->width, 1280u);
    EXPECT_EQ(c->members()[1].frame->data[0], 0);
  }
}

TEST_F(ScriptedComposite, StoredFramesTogetherLimited) {
  // 0x8000000 bytes stored are allowed, also when a frame of that size replaces its
  // predecessor; four more bytes are not.
  scripts_[0].capture = [](int) { return give(solid_frame("x11:a", 8192, 4096, 1)); };
  scripts_[1].capture = [](int n) { return n == 1 ? nothing() : give(solid_frame("x11:b", 1, 1, 5)); };
  auto c = started();
  auto first = c->capture_frame();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->has_value());
  auto second = c->capture_frame();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kChanged);
  ASSERT_TRUE(c->members()[0].frame);
  // The frame that went over the limit was not stored, while the large one accepted earlier in the
  // same round stays.
  EXPECT_FALSE(c->members()[1].frame);
  EXPECT_EQ(*log_, (Log{"m1 capture", "m2 capture", "m1 capture", "m1 recycle 134217728", "m2 capture"}));
}

TEST_F(ScriptedComposite, MemberErrorPassesThroughAndKeepsStoredFrames) {
  scripts_[0].capture = [](int n) {
    // Failing in the second round means both members already have a stored frame when the error
    // occurs.
    if (n == 2) return FrameResult(capture_failure("linux_capture_unavailable"));
    return give(solid_frame("x11:a", 1920, 1080, uint8_t(n)));
  };
  scripts_[1].capture = [](int n) { return give(solid_frame("x11:b", 1280, 1024, uint8_t(40 + n))); };
  auto c = started();
  ASSERT_TRUE(c->capture_frame());
  auto failed = c->capture_frame();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CaptureError::platform("linux_capture_unavailable"));
  ASSERT_TRUE(c->members()[0].frame && c->members()[1].frame);
  // The value 1 comes from round one, so the failed round neither cleared nor replaced it.
  EXPECT_EQ(c->members()[0].frame->data[0], 1);

  // The not-started form passes through as well.
  scripts_.assign(2, {});
  scripts_[0].capture = [](int) { return FrameResult(velto::Failure<CaptureError>{CaptureError::not_started()}); };
  made_ = 0;
  // started() clears the log that both capturers share, so the check at the end sees the calls of
  // this one alone.
  auto other = started();
  auto not_started = other->capture_frame();
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().is_not_started());

  // The members not yet asked in the failed round were not asked.
  EXPECT_EQ(*log_, (Log{"m1 capture"}));
}

TEST_F(ScriptedComposite, SettingsReachEveryMember) {
  auto c = started();
  c->set_fps(50);
  // The rate is limited to the range 10 to 30: 50 becomes 30 and 0 becomes 10. The members receive
  // the limited value, as the log below shows.
  EXPECT_EQ(c->fps(), 30u);
  c->set_fps(0);
  EXPECT_EQ(c->fps(), 10u);
  c->set_show_cursor(false);
  EXPECT_EQ(*log_, (Log{"m1 fps 30", "m2 fps 30", "m1 fps 10", "m2 fps 10", "m1 cursor off", "m2 cursor off"}));

  // A later start hands the stored settings to the new members; destroying stops them.
  c->set_fps(50);
  log_->clear();
  // Starting again creates new members, which must take their scripts from the beginning.
  made_ = 0;
  // The old members are all stopped and destroyed before the first new one is set up, so two sets
  // never capture at once. Settings reach a new member before its start.
  ASSERT_TRUE(c->start(all_id()));
  EXPECT_EQ(*log_, (Log{"m1 stop", "m2 stop", "m1 destroyed", "m2 destroyed", "m1 fps 30", "m1 cursor off",
                        "m1 start x11:a", "m2 fps 30", "m2 cursor off", "m2 start x11:b"}));
  log_->clear();
  // The destructor stops every member before it destroys the first.
  c.reset();
  EXPECT_EQ(*log_, (Log{"m1 stop", "m2 stop", "m1 destroyed", "m2 destroyed"}));
}

// Pixel (x, y) of a test frame: blue x, green y, red the high bits of both.
CapturedFrame coordinate_frame(const std::string& id, uint32_t w, uint32_t h) {
  CapturedFrame f;
  f.display_id = id;
  f.width = w;
  f.height = h;
  f.data.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &f.data[(size_t{y} * w + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      // The low four bits hold x / 256 and the high four y / 256, so positions up to 4095 stay
      // distinct although blue and green wrap at 256. For (3838, 2158) this gives 14 | 8 << 4 =
      // 142.
      p[2] = uint8_t((x >> 8) | ((y >> 8) << 4));
      p[3] = 0;  // what a member sends as alpha never shows
    }
  }
  return f;
}

// Fills in just the display and the frame; the composing tests need no capturer behind a member.
CompositeMember member(DisplayInfo d, std::optional<CapturedFrame> f) {
  CompositeMember m;
  m.display = std::move(d);
  m.frame = std::move(f);
  return m;
}

TEST(ComposeFrames, ScalesEachFrameByNearestNeighbour) {
  struct Case {
    // Halving, enlarging, equal size and shrinking by an uneven factor, so the rounding is
    // exercised in both directions.
    uint32_t fw, fh, w, h;
  } cases[] = {{3840, 2160, 1920, 1080}, {3, 2, 4, 3}, {1920, 1080, 1920, 1080}, {5, 7, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh) + " onto " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    const DisplayInfo d = display("x11:a", 10, 20, c.w, c.h);
    std::vector<CompositeMember> members;
    members.push_back(member(d, coordinate_frame("x11:a", c.fw, c.fh)));
    // The composite starts at the same point (10, 20) as its display, so the image must begin at
    // canvas pixel (0, 0).
    auto out = compose_frames(display("all-displays:x", 10, 20, c.w, c.h), members);
    ASSERT_TRUE(out && out->has_value());
    const CapturedFrame& f = **out;
    const CapturedFrame& src = *members[0].frame;
    // Stops after five wrong pixels, since a wrong scale would otherwise report millions.
    int bad = 0;
    for (uint32_t r = 0; r < c.h && bad < 5; ++r) {
      for (uint32_t col = 0; col < c.w && bad < 5; ++col) {
        // Integer division rounds down. Enlarging 3 columns to 4 takes source columns 0, 0, 1, 2,
        // and 2 rows to 3 takes rows 0, 0, 1.
        const uint32_t sr = c.fh * r / c.h, sc = c.fw * col / c.w;
        auto want = pixel(src, sc, sr);
        // The source has alpha 0, but the composite is opaque everywhere.
        want[3] = 255;
        if (pixel(f, col, r) != want) {
          ++bad;
          ADD_FAILURE() << "target " << col << "," << r << " is not source " << sc << "," << sr;
        }
      }
    }
    if (c.fw == 2 * c.w) {
      // Halving takes rows 2r and columns 2c.
      EXPECT_EQ(pixel(f, 1919, 1079), (std::array<uint8_t, 4>{uint8_t(3838), uint8_t(2158), uint8_t((3838 >> 8) | ((2158 >> 8) << 4)), 255}));
    }
  }
}

TEST(ComposeFrames, PlacementOverlapAndLimits) {
  // The composite begins at x = -100, and canvas columns count from there: desktop column -100 is
  // canvas column 0 and column 199 is canvas column 299.
  const DisplayInfo all = display("all-displays:x", -100, 0, 300, 100);
  std::vector<CompositeMember> members;
  members.push_back(member(display("x11:a", -100, 0, 200, 100), solid_frame("x11:a", 200, 100, 10, 7)));
  // Starts at desktop column 50, which is canvas column 50 + 100 = 150. It overlaps the first
  // member in columns 150 to 199 of rows 0 to 49.
  members.push_back(member(display("x11:b", 50, 0, 150, 50), solid_frame("x11:b", 150, 50, 20, 9)));
  auto out = compose_frames(all, members);
  ASSERT_TRUE(out && out->has_value());
  const CapturedFrame& f = **out;
  using Px = std::array<uint8_t, 4>;
  EXPECT_EQ(pixel(f, 149, 10), (Px{10, 11, 12, 255}));
  EXPECT_EQ(pixel(f, 150, 10), (Px{20, 21, 22, 255}));  // the later member on top
  EXPECT_EQ(pixel(f, 199, 49), (Px{20, 21, 22, 255}));
  EXPECT_EQ(pixel(f, 199, 50), (Px{10, 11, 12, 255}));
  // One column right of the first member and one row below the second, so nothing covers it and it
  // stays black.
  EXPECT_EQ(pixel(f, 200, 50), (Px{0, 0, 0, 255}));
  EXPECT_EQ(f.timestamp_ms, 9u);

  // A reuse buffer of the wrong size is still a whole, black canvas.
  auto again = compose_frames(all, members, std::vector<uint8_t>(7, 0x55));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->data, f.data);

  // The changes go just past a limit where there is one. A width of 151 from column 50 ends at 201
  // instead of 200, a height of 50 from row 51 ends at 101 instead of 100, and 8193 * 4096 is 4096
  // pixels over 0x2000000. The widened member gets a frame of matching length, so its position is
  // the only thing wrong.
  struct Bad {
    const char* what;
    std::function<void(DisplayInfo&, std::vector<CompositeMember>&)> apply;
  } bad[] = {
      {"left of the composite", [](DisplayInfo&, auto& m) { m[0].display.x = -101; }},
      {"above the composite", [](DisplayInfo&, auto& m) { m[1].display.y = -1; }},
      {"past the right edge", [](DisplayInfo&, auto& m) { m[1].display.width = 151; m[1].frame->width = 151;
                                                           m[1].frame->data.resize(151 * 50 * 4); }},
      {"past the bottom", [](DisplayInfo&, auto& m) { m[1].display.y = 51; }},
      {"frame of another display", [](DisplayInfo&, auto& m) { m[0].frame->display_id = "x11:b"; }},
      {"frame length", [](DisplayInfo&, auto& m) { m[0].frame->data.push_back(0); }},
      {"composite wider than 16384", [](DisplayInfo& a, auto&) { a.width = 16385; a.height = 1; }},
      {"composite over 0x2000000 pixels", [](DisplayInfo& a, auto&) { a.width = 8193; a.height = 4096; }},
      {"empty composite", [](DisplayInfo& a, auto&) { a.height = 0; }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    DisplayInfo a = all;
    std::vector<CompositeMember> m;
    // Each pass works on fresh copies, because apply edits the members and the originals are
    // needed again.
    for (const auto& x : members) m.push_back(member(x.display, x.frame));
    b.apply(a, m);
    auto refused = compose_frames(a, m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kChanged);
  }

  // Without members, or while one has no frame yet: no image.
  EXPECT_FALSE(compose_frames(all, {})->has_value());
  // One missing frame holds back the whole image, even though the other member has one.
  members[1].frame.reset();
  auto waiting = compose_frames(all, members);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_value());
}

// --- A real X server: a 3200x1080 screen split into two RandR monitors. ---

constexpr uint32_t kScreenW = 3200, kScreenH = 1080;

// Setting the lowest bit of blue keeps every pixel from being black, also at (0, 0), and the mask
// to eight bits does not remove it.
uint32_t root_pixel(uint32_t x, uint32_t y) {
  const uint32_t r = (x * 7 + y * 3) & 0xFF, g = (x ^ y) & 0xFF, b = ((x >> 3) + (y >> 2)) | 1;
  return (r << 16) | (g << 8) | (b & 0xFF);
}

// Paints the whole root window, including the strip no monitor covers, with a pattern
// that differs from pixel to pixel and is nowhere black.
void paint_root() {
  // Without a display name xcb takes the one in DISPLAY, which the fixture has pointed at its own
  // server.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ASSERT_EQ(screen->root_depth, 24);
  const uint32_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  // Eight rows make 3200 * 8 * 4 = 102400 bytes, which fits into one core X request, while the
  // whole image would not. The height of 1080 is exactly 135 strips, so no strip runs past the
  // bottom.
  constexpr uint32_t kStrip = 8;
  std::vector<uint32_t> data(size_t{kScreenW} * kStrip);
  for (uint32_t y0 = 0; y0 < kScreenH; y0 += kStrip) {
    for (uint32_t y = 0; y < kStrip; ++y) {
      for (uint32_t x = 0; x < kScreenW; ++x) data[size_t{y} * kScreenW + x] = root_pixel(x, y0 + y);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kScreenW, kStrip, 0, int16_t(y0), 0, 24,
                  uint32_t(data.size() * 4), reinterpret_cast<const uint8_t*>(data.data()));
  }
  xcb_free_gc(c, gc);
  // The server handles a connection's requests in order, so this reply arrives only once all
  // strips are painted. Without the round trip a capture on another connection could come too
  // early.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Deleting first lets the same call create a monitor or move an existing one. A failed deletion is
// ignored, as the semicolon makes the result that of --setmonitor alone. The geometry gives each
// side as pixels/millimetres, followed by the position.
bool set_monitor(const std::string& name, const std::string& geometry, const std::string& output = "none") {
  return run_shell("xrandr --delmonitor " + name + " >/dev/null 2>&1; xrandr --setmonitor " + name + " " + geometry +
                   " " + output + " >/dev/null") == 0;
}

class X11Composite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // Monitor A takes over the screen's own output, so exactly A and B are listed.
    ASSERT_TRUE(set_monitor("A", "1920/508x1080/286+0+0", "screen"));
    ASSERT_TRUE(set_monitor("B", "1280/339x1024/271+1920+0"));
    paint_root();
    auto list = platform::list_displays();
    ASSERT_TRUE(list);
    // Two monitors and, last, the entry for all displays. The checks below confirm that order
    // before a test relies on a_, b_ and all_.
    ASSERT_EQ(list->size(), 3u);
    a_ = (*list)[0];
    b_ = (*list)[1];
    all_ = (*list)[2];
    ASSERT_EQ(a_.width, 1920u);
    ASSERT_EQ(b_.x, 1920);
    ASSERT_EQ(all_.width, kScreenW);
    ASSERT_EQ(all_.height, kScreenH);
  }

  CapturedFrame single(const DisplayInfo& d) {
    X11Capturer capturer;
    // A mouse pointer drawn into the picture would differ from the composite, which is captured
    // without one.
    capturer.set_show_cursor(false);
    EXPECT_TRUE(capturer.start(d.id));
    auto frame = capturer.capture_frame();
    EXPECT_TRUE(frame && frame->has_value());
    // The expectations do not leave the function, so a failed capture returns an empty frame of
    // width 0, which the caller's size checks then catch.
    return frame && frame->has_value() ? std::move(**frame) : CapturedFrame{};
  }

  // Members made by the session's factory, counted.
  CompositeSources counted_sources() {
    CompositeSources s;
    s.list_displays = [] { return platform::list_displays(); };
    s.new_member = [this] {
      ++members_made_;
      return capturer_for_session(true);
    };
    return s;
  }

  // The order of these members matters: display_ needs the running server's name, and since
  // members are destroyed in reverse, the environment is released before the server goes away.
  XvfbServer server_{{"-screen", "0", "3200x1080x24"}};
  ScopedEnv display_{"DISPLAY", server_.display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  FakeScreenSaver screen_saver_{"unlocked"};
  DisplayInfo a_, b_, all_;
  int members_made_ = 0;
};

TEST_F(X11Composite, ImageEqualsTheSingleCaptures) {
  CompositeCapturer composite;
  composite.set_show_cursor(false);
  ASSERT_TRUE(composite.start(all_.id));
  auto frame = composite.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_TRUE(frame->has_value());
  const CapturedFrame& f = **frame;
  ASSERT_EQ(f.width, kScreenW);
  ASSERT_EQ(f.height, kScreenH);
  EXPECT_EQ(f.display_id, all_.id);

  // Taken after the composite; the root window is not painted again in between, so both show the
  // same content.
  const CapturedFrame left = single(a_), right = single(b_);
  ASSERT_EQ(left.width, 1920u);
  ASSERT_EQ(right.height, 1024u);
  int bad = 0;
  for (uint32_t y = 0; y < kScreenH && bad < 5; ++y) {
    for (uint32_t x = 0; x < kScreenW && bad < 5; ++x) {
      // Black is expected where neither monitor reaches. The root is painted there as well and
      // never black, so copying the whole root window would fail this comparison.
      std::array<uint8_t, 4> want{0, 0, 0, 255};
      if (x < 1920) want = pixel(left, x, y);
      else if (y < 1024) want = pixel(right, x - 1920, y);
      if (pixel(f, x, y) != want) {
        ++bad;
        ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
  }
  // The single captures show the painted root, so the comparison means something.
  const uint32_t p = root_pixel(2500, 500);
  EXPECT_EQ(pixel(right, 580, 500), (std::array<uint8_t, 4>{uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 255}));
}

TEST_F(X11Composite, StaleIdStartsNoMember) {
  const std::string before = all_.id;
  // The new monitor lies inside A, so the size of the whole desktop stays 3200x1080, and the old
  // id is refused because the list itself has changed.
  ASSERT_TRUE(set_monitor("C", "640/170x480/127+0+0"));
  CompositeCapturer composite(counted_sources());
  auto started = composite.start(before);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kChanged);
  EXPECT_EQ(members_made_, 0);

  // The id of the new list is accepted, with one member per monitor.
  auto now = platform::list_displays();
  ASSERT_TRUE(now);
  auto all = platform::all_displays_entry(*now);
  ASSERT_TRUE(all);
  ASSERT_TRUE(composite.start(all->id));
  // Monitor C gets a member of its own although A already covers its area. The refused start
  // before it has not made the capturer unusable.
  EXPECT_EQ(members_made_, 3);
}

TEST_F(X11Composite, MonitorMovedBetweenRounds) {
  CompositeCapturer composite(counted_sources());
  ASSERT_TRUE(composite.start(all_.id));
  auto first = composite.capture_frame();
  ASSERT_TRUE(first && first->has_value());
  // Moved down by 56 rows, B ends at 56 + 1024 = 1080, so the desktop keeps its size and only a
  // position differs.
  ASSERT_TRUE(set_monitor("B", "1280/339x1024/271+1920+56"));
  // A second round shows that the changed list is not adopted after the first refusal; it takes a
  // new start with the new id.
  for (int i = 0; i < 2; ++i) {
    auto moved = composite.capture_frame();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kChanged);
  }
  // The refusal leaves the members in place; they are not torn down by a failed round.
  EXPECT_EQ(composite.members().size(), 2u);
}

}  // namespace
}  // namespace velto::screen_capture
