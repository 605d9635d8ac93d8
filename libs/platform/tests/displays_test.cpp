// test-env: display
#include "velto/platform/displays.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "velto/test-support/xvfb_server.h"
#include "velto/platform/portal_access.h"
#include "velto/platform/x11_connection.h"

namespace velto::platform {
namespace {

using velto::testing::ScopedEnv;
using velto::testing::XvfbServer;
using velto::testing::run_shell;

// Derives the name from the size, as the expected names further down do; the bytes C3 97 are the
// UTF-8 multiplication sign.
DisplayInfo display(std::string id, int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary = false) {
  return DisplayInfo{std::move(id), "X11 " + std::to_string(w) + " \xC3\x97 " + std::to_string(h),
                     x, y, w, h, primary};
}

// The two monitors of the worked example: 1920x1080 at 0,0 and 1280x1024 beside it.
std::vector<DisplayInfo> worked_example() {
  return {display("x11:1086:553", 0, 0, 1920, 1080, true), display("x11:1086:554", 1920, 0, 1280, 1024)};
}

// WAYLAND_DISPLAY decides by being set at all, even when empty, and outranks a session type of
// x11. Without it the session type must equal "wayland" exactly: another case or a trailing space
// does not count.
TEST(SessionType, DecidedByWaylandDisplayThenSessionType) {
  struct Case {
    std::optional<std::string> wayland_display, session_type;
    bool wayland;
  } cases[] = {
      {"", std::nullopt, true},
      {"wayland-0", "x11", true},
      {std::nullopt, "wayland", true},
      {std::nullopt, "Wayland", false},
      {std::nullopt, "wayland ", false},
      {std::nullopt, "x11", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv wd("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv st("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(is_wayland_session(), c.wayland)
        << c.wayland_display.value_or("<unset>") << " / " << c.session_type.value_or("<unset>");
  }
}

// The refusals come in two kinds, a Wayland session and a server that cannot be reached, and each
// has its own error text. The final open shows that the real DISPLAY works once the overriding
// scopes have ended.
TEST(X11Connection, RefusedUnderWaylandAndWithoutServer) {
  {
    ScopedEnv wd("WAYLAND_DISPLAY", "");
    auto c = open_x11_connection();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "linux_wayland_host_unsupported");
  }
  {
    ScopedEnv d("DISPLAY", ":4093");
    auto c = open_x11_connection();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "linux_x11_unavailable");
    // Listing and look-up must hand on the connection's error, so that a missing server is not
    // mistaken for an empty list or an unknown display.
    auto l = list_displays();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "linux_x11_unavailable");
    auto f = find_display("primary");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "linux_x11_unavailable");
  }
  auto c = open_x11_connection();
  ASSERT_TRUE(c) << c.error();
  EXPECT_NE(c->root(), 0u);
  EXPECT_FALSE(c->broken());
}

// The box spans its members: the right edges are 1920 and 1920 + 1280 = 3200, and the lower edges
// 1080 and 1024, which gives 3200 x 1080. The id is a hash over the members, so the fixed value
// here changes if the hashed text or its order does.
TEST(AllDisplays, WorkedExampleId) {
  auto list = worked_example();
  auto all = all_displays_entry(list);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->id, "all-displays:9cd333a319d1de80");
  EXPECT_EQ(all->name, "all-displays");
  EXPECT_EQ(all->x, 0);
  EXPECT_EQ(all->y, 0);
  EXPECT_EQ(all->width, 3200u);
  EXPECT_EQ(all->height, 1080u);
  EXPECT_FALSE(all->is_primary);

  // Members are hashed in id order, so the source's order does not matter; names,
  // primary flags and virtual entries already in the list play no part.
  std::vector<DisplayInfo> shuffled = {list[1], list[0], *all};
  shuffled[0].name = "other";
  shuffled[1].is_primary = false;
  auto again = all_displays_entry(shuffled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, all->id);

  auto moved = list;
  // One pixel to the right moves the right edge to 3201 and must also change the id, because a
  // member's position is part of what is hashed.
  moved[1].x += 1;
  auto other = all_displays_entry(moved);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, all->id);
  EXPECT_EQ(other->width, 3201u);
}

// An entry needs 2 to 16 members with distinct ids, each with sides of 1 to 8192. The box has
// limits of its own: 16384 x 100 passes and 17000 wide does not, while 8192 x 4096 passes and one
// more row does not. Most cases sit right at a limit, so that a comparison off by one shows up.
TEST(AllDisplays, NoneOutsideTheLimits) {
  std::vector<DisplayInfo> seventeen;
  // Seventeen tiles of 100 make a box just 1700 wide, so the count alone can be the reason for
  // refusal.
  for (int i = 0; i < 17; ++i) seventeen.push_back(display("x11:1:" + std::to_string(i), i * 100, 0, 100, 100));
  std::vector<DisplayInfo> sixteen(seventeen.begin(), seventeen.begin() + 16);
  auto negative = worked_example();
  negative[1].x = -1280;
  negative[1].y = -20;

  struct Case {
    const char* what;
    std::vector<DisplayInfo> list;
    bool some;
  } cases[] = {
      {"one display", {display("x11:1:1", 0, 0, 100, 100)}, false},
      {"sixteen displays", sixteen, true},
      {"seventeen displays", seventeen, false},
      {"same id twice", {display("x11:1:1", 0, 0, 100, 100), display("x11:1:1", 100, 0, 100, 100)}, false},
      {"a member 8193 wide", {display("x11:1:1", 0, 0, 8193, 100), display("x11:1:2", 0, 100, 100, 100)}, false},
      {"a member 0 high", {display("x11:1:1", 0, 0, 100, 0), display("x11:1:2", 0, 100, 100, 100)}, false},
      {"a member 8192 wide", {display("x11:1:1", 0, 0, 8192, 100), display("x11:1:2", 0, 100, 100, 100)}, true},
      {"box 17000 wide", {display("x11:1:1", 0, 0, 8192, 100), display("x11:1:2", 16000, 0, 1000, 100)}, false},
      {"box 16384 wide", {display("x11:1:1", 0, 0, 8192, 100), display("x11:1:2", 8192, 0, 8192, 100)}, true},
      {"box 8192 x 4097", {display("x11:1:1", 0, 0, 8192, 4096), display("x11:1:2", 0, 4096, 100, 1)}, false},
      {"box 8192 x 4096", {display("x11:1:1", 0, 0, 8192, 4095), display("x11:1:2", 0, 4095, 100, 1)}, true},
      {"right edge past 2^31-1",
       {display("x11:1:1", 2147483647 - 200, 0, 100, 100), display("x11:1:2", 2147483647 - 100, 0, 101, 100)},
       false},
      {"negative positions", negative, true},
  };
  // In the right edge case the second display ends at 2147483547 + 101 = 2147483648, one past the
  // int32_t range, although the box is only 201 wide. Edges therefore have to be added in a wider
  // type than the positions.
  for (const auto& c : cases) {
    EXPECT_EQ(all_displays_entry(c.list).has_value(), c.some) << c.what;
  }
  auto neg = all_displays_entry(negative);
  ASSERT_TRUE(neg);
  // The box starts at the smallest x and y, which may be negative. It runs from -1280 to 1920,
  // 3200 wide, and from -20 to 1080, 1100 high.
  EXPECT_EQ(neg->x, -1280);
  EXPECT_EQ(neg->y, -20);
  EXPECT_EQ(neg->width, 3200u);
  EXPECT_EQ(neg->height, 1100u);
}

// A fraction addresses pixels 0 to size - 1, so 1.0 is the last pixel and not the edge after it.
// In the 3200 x 1080 box, 0.5 gives 1599.5 and 539.5, rounded to pixel 1600, 540; within the first
// display that is 1600/1919 and 540/1079. Point 1,1 is pixel 3199,1079, below the second display's
// 1024 rows, so no display holds it. Fractions outside 0 to 1, NaN and infinity find nothing
// either.
TEST(LocatePoint, WorkedExampleTable) {
  auto list = worked_example();
  auto all = *all_displays_entry(list);
  // The virtual entry is in the searched list too, as it is in a real listing, yet the answers
  // must name real members and not the box itself.
  list.push_back(all);
  struct Case {
    float px, py;
    std::optional<std::string> id;
    float x, y;
  } cases[] = {
      {0.0f, 0.0f, "x11:1086:553", 0.0f, 0.0f},
      {1.0f, 0.0f, "x11:1086:554", 1.0f, 0.0f},
      {0.5f, 0.5f, "x11:1086:553", 1600.0f / 1919.0f, 540.0f / 1079.0f},
      {1.0f, 1.0f, std::nullopt, 0, 0},
      {1919.0f / 3199.0f, 0.0f, "x11:1086:553", 1.0f, 0.0f},
      {1920.0f / 3199.0f, 1023.0f / 1079.0f, "x11:1086:554", 0.0f, 1.0f},
      {-0.0001f, 0.5f, std::nullopt, 0, 0},
      {0.5f, 1.0001f, std::nullopt, 0, 0},
      {NAN, 0.5f, std::nullopt, 0, 0},
      {INFINITY, 0.5f, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = locate_point(all, list, c.px, c.py);
    ASSERT_EQ(p.has_value(), c.id.has_value()) << c.px << "," << c.py;
    // Both sides are empty here, which the assertion above has confirmed, so there is nothing more
    // to compare.
    if (!p) continue;
    EXPECT_EQ(p->display.id, *c.id) << c.px << "," << c.py;
    EXPECT_FLOAT_EQ(p->x, c.x) << c.px << "," << c.py;
    EXPECT_FLOAT_EQ(p->y, c.y) << c.px << "," << c.py;
  }
  DisplayInfo empty = all;
  // A box without width has no pixels, so even a point in its middle finds no display.
  empty.width = 0;
  EXPECT_FALSE(locate_point(empty, list, 0.5f, 0.5f));

  // A one-pixel display maps every point to its single pixel without dividing by zero.
  std::vector<DisplayInfo> tiny = {display("x11:1:1", 0, 0, 1, 1), display("x11:1:2", 1, 0, 1, 1)};
  auto box = *all_displays_entry(tiny);
  // The box is 2 x 1, so 1.0 lands on column 1, which belongs to the second display. That
  // display's own span is 1 - 1 = 0, and the answer must be 0 instead of 0/0.
  auto p = locate_point(box, tiny, 1.0f, 0.0f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display.id, "x11:1:2");
  EXPECT_EQ(p->x, 0.0f);
}

TEST(SameDisplay, IgnoresNameAndPrimary) {
  auto a = display("x11:1:1", 10, 20, 300, 400, true);
  auto b = a;
  b.name = "other";
  b.is_primary = false;
  EXPECT_TRUE(same_display(a, b));
  // Each round changes one field of a fresh copy, so a wrong answer points to the field whose
  // number is printed.
  for (int field = 0; field < 5; ++field) {
    auto c = a;
    switch (field) {
      case 0: c.id += "0"; break;
      case 1: c.x += 1; break;
      case 2: c.y -= 1; break;
      case 3: c.width += 1; break;
      case 4: c.height += 1; break;
    }
    EXPECT_FALSE(same_display(a, c)) << field;
  }
}

// Looks a name up without creating it: the 1 asks for existing atoms only, so an unknown name
// gives 0. Call it after xrandr has defined the monitor. Atoms belong to the server and not to a
// connection, so the number matches the one in the listed id. The reply is allocated by xcb and
// has to be released with free.
uint32_t atom(const char* name) {
  auto conn = open_x11_connection();
  EXPECT_TRUE(conn);
  xcb_connection_t* c = conn->get();
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, strlen(name), name), nullptr), free);
  return r ? r->atom : 0;
}

// Root window of the server that DISPLAY names at the time of the call, in decimal as it appears
// in display ids, or an empty string if no connection opens.
std::string root_id() {
  auto conn = open_x11_connection();
  return conn ? std::to_string(conn->root()) : "";
}

TEST(RandrDisplays, TwoMonitorsSetWithXrandr) {
  // "Left" takes over the output, so its automatic monitor is no longer listed.
  ASSERT_EQ(run_shell("xrandr --setmonitor Left 1280/338x1080/286+0+0 screen && "
                      "xrandr --setmonitor Right 640/169x540/143+1280+0 none"), 0);
  auto list = list_displays();
  ASSERT_TRUE(list) << list.error();
  const std::string root = root_id();
  // A monitor's id is built from the root window and the atom of the monitor's name, so it stays
  // the same when the monitor is moved or resized.
  const std::string left_id = "x11:" + root + ":" + std::to_string(atom("Left"));
  const std::string right_id = "x11:" + root + ":" + std::to_string(atom("Right"));
  ASSERT_EQ(list->size(), 3u);
  // Neither is marked primary by the server, so the first listed becomes primary.
  EXPECT_EQ((*list)[0], (DisplayInfo{left_id, "X11 1280 \xC3\x97 1080", 0, 0, 1280, 1080, true}));
  EXPECT_EQ((*list)[1], (DisplayInfo{right_id, "X11 640 \xC3\x97 540", 1280, 0, 640, 540, false}));
  // The real displays come first and the virtual one last. Computing the entry again from the
  // first two must reproduce the third in every compared field.
  std::vector<DisplayInfo> real(list->begin(), list->begin() + 2);
  EXPECT_EQ((*list)[2], *all_displays_entry(real));
  EXPECT_EQ((*list)[2].width, 1920u);
  EXPECT_EQ((*list)[2].height, 1080u);

  // "primary" works as an id that stands for whichever display carries the flag.
  auto primary = find_display("primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->id, left_id);
  auto virt = find_display((*list)[2].id);
  ASSERT_TRUE(virt);
  EXPECT_EQ(*virt, (*list)[2]);
  // The root is right but the last part names no listed monitor, so the look-up must fail and not
  // fall back to another display.
  auto missing = find_display("x11:" + root + ":1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "display_not_found");

  // Moving a member gives the virtual display a new id.
  ASSERT_EQ(run_shell("xrandr --delmonitor Right && xrandr --setmonitor Right 640/169x540/143+1280+1 none"), 0);
  auto moved = list_displays();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 3u);
  // Right now starts at y = 1 and ends at 541, still inside the 1080 rows of Left. The box is
  // unchanged at 1920 x 1080, so the new id can come only from the member's position.
  EXPECT_NE((*moved)[2].id, (*list)[2].id);
  EXPECT_FALSE(same_display((*moved)[1], (*list)[1]));
}

// A look-up answers as of its question, whatever the caller asked and read in between
// and however the desktop changed since; one dropped unread disturbs nothing after it.
TEST(RandrDisplays, PendingLookupAnswersAsOfItsQuestion) {
  ASSERT_EQ(run_shell("xrandr --setmonitor Left 1280/338x1080/286+0+0 screen && "
                      "xrandr --setmonitor Right 640/169x540/143+1280+0 none"), 0);
  auto conn = open_x11_connection();
  ASSERT_TRUE(conn);
  const std::string right_id = "x11:" + root_id() + ":" + std::to_string(atom("Right"));
  // Records the answer before the change, with Right at y = 0, to compare with the delayed one.
  auto before = find_display(*conn, right_id);
  ASSERT_TRUE(before);
  { PendingDisplayLookup dropped(*conn); }
  // Constructing the object sends the question and find() reads the answer, so the state is fixed
  // here and not at find().
  PendingDisplayLookup lookup(*conn);
  // A later request answered and read first: the question has been dealt with by then.
  std::free(xcb_get_input_focus_reply(conn->get(), xcb_get_input_focus(conn->get()), nullptr));
  // The server handles one client's requests in order, so the focus reply read above proves that
  // the earlier question was processed. Without that wait this change, made by another client,
  // could overtake it and the test would depend on timing.
  ASSERT_EQ(run_shell("xrandr --delmonitor Right && xrandr --setmonitor Right 640/169x540/143+1280+1 none"), 0);
  auto answered = lookup.find(right_id);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, *before);
  // A fresh question on the same connection sees y = 1, which shows that the change did take
  // effect and that the older answer was not simply current.
  auto now = find_display(*conn, right_id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->y, 1);
  PendingDisplayLookup missing(*conn);
  auto none = missing.find("x11:" + root_id() + ":1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "display_not_found");
}

TEST(RandrDisplays, ServerOrderAndPrimaryFlagKept) {
  // The output's monitor goes to "Left", so only the two user monitors are listed.
  ASSERT_EQ(run_shell("xrandr --setmonitor Left 1280/338x1080/286+0+0 screen && "
                      "xrandr --setmonitor '*Right' 640/169x540/143+1280+0 none"), 0);
  // Unlike list_displays(), this gives the real displays without the virtual one, hence two
  // entries and not three. The star in the xrandr name marks Right as primary, and Right comes
  // first although it was defined second.
  auto list = randr_displays();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const std::string root = root_id();
  EXPECT_EQ((*list)[0].id, "x11:" + root + ":" + std::to_string(atom("Right")));
  EXPECT_TRUE((*list)[0].is_primary);
  EXPECT_FALSE((*list)[1].is_primary);

  // Right is removed and defined again without the star, so that no monitor carries the server's
  // primary mark any more.
  ASSERT_EQ(run_shell("xrandr --delmonitor Right"), 0);
  ASSERT_EQ(run_shell("xrandr --setmonitor Right 640/169x540/143+1280+0 none"), 0);
  list = randr_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // None marked by the server: the first becomes primary.
  EXPECT_TRUE((*list)[0].is_primary);
  EXPECT_FALSE((*list)[1].is_primary);
}

// Wide exceeds the 8192 limit on a display's side and is dropped, while Ok remains and becomes
// primary as the first one left. The counts hold only on a server without user monitors from
// elsewhere.
TEST(RandrDisplays, OversizedMonitorsLeftOutThenWholeScreen) {
  ASSERT_EQ(run_shell("xrandr --setmonitor Wide 9000/2380x100/26+0+0 screen && "
                      "xrandr --setmonitor Ok 800/211x600/158+0+100 none"), 0);
  auto list = randr_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 800u);
  EXPECT_TRUE((*list)[0].is_primary);

  // With Ok gone, the oversized monitor is the only one left. Dropping it would leave an empty
  // list, so the whole root window is given instead, with "root" in place of the atom.
  ASSERT_EQ(run_shell("xrandr --delmonitor Ok"), 0);
  list = randr_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "x11:" + root_id() + ":root");
  EXPECT_EQ((*list)[0].name, "X11 1920 \xC3\x97 1080");
}

TEST(RandrDisplays, WholeScreenWithoutRandr) {
  XvfbServer server({"-screen", "0", "1024x768x24", "-extension", "RANDR"});
  ASSERT_TRUE(server.ok());
  // The server has to be running before its display name is known. Being declared first, it also
  // outlives the changed DISPLAY.
  ScopedEnv d("DISPLAY", server.display());
  auto list = list_displays();
  ASSERT_TRUE(list) << list.error();
  // A single display gets no virtual entry, as that needs at least two members.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (DisplayInfo{"x11:" + root_id() + ":root", "X11 1024 \xC3\x97 768", 0, 0, 1024, 768, true}));
}

// Gives the same fixed answer to each question and reports a live session exactly when that answer
// is a list and not an error.
class FakePortal final : public PortalAccess {
 public:
  explicit FakePortal(Result<std::vector<DisplayInfo>> streams) : streams_(std::move(streams)) {}
  Result<std::vector<DisplayInfo>> stream_displays() override { return streams_; }
  bool live_session() override { return streams_.ok(); }

 private:
  Result<std::vector<DisplayInfo>> streams_;
};

TEST(WaylandDisplays, PortalStreamsOrPortalErrors) {
  ScopedEnv wd("WAYLAND_DISPLAY", "wayland-0");
  install_portal_access(std::make_shared<FakePortal>(fail("linux_portal_preparing")));
  // Under Wayland the portal is asked instead of an X server, and its error must reach the caller
  // of a look-up unchanged.
  auto preparing = find_display("primary");
  ASSERT_FALSE(preparing);
  EXPECT_EQ(preparing.error(), "linux_portal_preparing");

  std::vector<DisplayInfo> streams = {{"wayland:41", "Wayland 1920 \xC3\x97 1080", 0, 0, 1920, 1080, true},
                                      {"wayland:42", "Wayland 1280 \xC3\x97 1024", 1920, 0, 1280, 1024, false},
                                      {"all-displays:0000000000000000", "all-displays", 0, 0, 1, 1, false}};
  install_portal_access(std::make_shared<FakePortal>(streams));
  auto list = list_displays();
  ASSERT_TRUE(list);
  // The portal's list already held a virtual entry, 1 x 1 with a zero id. The count stays at three
  // because that entry is replaced by one computed from the two streams, 1920 + 1280 = 3200 wide.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "wayland:41");
  EXPECT_EQ((*list)[1].id, "wayland:42");
  EXPECT_EQ((*list)[2].width, 3200u);
  EXPECT_NE((*list)[2].id, "all-displays:0000000000000000");
  // Takes the fake out again, so that later tests in the same process do not find it.
  install_portal_access(nullptr);
}

// The argument names the asking window: "settings" is refused before any list is given, while
// "main" gets the displays.
TEST(HostDisplays, MainWindowOnlyAndKeyOrder) {
  auto refused = get_host_displays("settings");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input_main_window_required");

  const std::string first =
      "[{\"id\":\"x11:1086:553\",\"left\":0,\"top\":0,\"width\":1920,\"height\":1080,\"is_primary\":true,"
      "\"name\":\"X11 1920 \xC3\x97 1080\"},";
  // Compares the serialized text and not parsed values, because key order is lost in a comparison
  // by key. The prefix covers the whole first object, in which x and y appear as left and top.
  EXPECT_EQ(host_displays_json(worked_example()).dump().substr(0, first.size()), first);
  auto answer = get_host_displays("main");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  // The size depends on the monitors of the running server, but the whole-screen fallback leaves
  // at least one.
  EXPECT_GE(answer->size(), 1u);
}

}  // namespace
}  // namespace velto::platform
