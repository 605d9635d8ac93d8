// The test card on a private Xvfb: its quadrants, checker and square read back as drawn,
// the square follows a jump, the card comes back after the window was unmapped, and the
// animated bar moves from frame to frame.
#include "velto/test-support/x11_test_card.h"

// GoogleTest before Xlib, whose macros (Bool, None) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "velto/test-support/xvfb_server.h"

namespace velto::testing {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

class TestCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    map();
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  void map() {
    XMapRaised(display_, window_);
    for (;;) {
      XEvent e;
      XWindowEvent(display_, window_, StructureNotifyMask, &e);
      if (e.type == MapNotify) break;
    }
  }

  std::uint32_t at(int x, int y) {
    XImage* image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xdeadbeef;
    const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

  // The left edge of the bar in the top band, if it is drawn.
  std::optional<int> bar_left() {
    XImage* image = XGetImage(display_, window_, 0, 10, kWidth, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::optional<int> left;
    for (int x = 0; x < kWidth && !left; ++x) {
      if ((XGetPixel(image, x, 0) & 0xffffff) == TestCardColours::bar) left = x;
    }
    XDestroyImage(image);
    return left;
  }

  XvfbServer xvfb_{{"-screen", "0", "1280x720x24"}};
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(TestCardTest, QuadrantsCheckerAndSquareReadBackAndTheSquareFollowsAJump) {
  auto card = X11TestCard::open(window_, xvfb_.display().c_str(), false);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(at(kWidth / 4, kHeight / 4), TestCardColours::top_left);
  EXPECT_EQ(at(3 * kWidth / 4, kHeight / 4), TestCardColours::top_right);
  EXPECT_EQ(at(kWidth / 4, 3 * kHeight / 4), TestCardColours::bottom_left);
  EXPECT_EQ(at(3 * kWidth / 4, 3 * kHeight / 4), TestCardColours::bottom_right);
  const int left = kWidth / 2 - X11TestCard::checker_size / 2;
  const int top = kHeight / 2 - X11TestCard::checker_size / 2;
  const int cell = X11TestCard::checker_cell;
  EXPECT_EQ(at(left + cell / 2, top + cell / 2), TestCardColours::checker_dark);
  EXPECT_EQ(at(left + cell + cell / 2, top + cell / 2), TestCardColours::checker_light);
  EXPECT_EQ(at(left + X11TestCard::checker_size - 1, top + X11TestCard::checker_size - 1), TestCardColours::checker_dark);
  EXPECT_EQ(at(left - 1, top), TestCardColours::top_left);
  // The square starts in the middle and moves to each click it is told of.
  EXPECT_EQ(at(kWidth / 2, kHeight / 2), TestCardColours::square);
  card->jump(100, 600);
  EXPECT_EQ(at(100, 600), TestCardColours::square);
  EXPECT_EQ(at(100 + X11TestCard::square_size / 2 + 1, 600), TestCardColours::bottom_left);
  EXPECT_EQ(at(kWidth / 2, kHeight / 2), TestCardColours::checker_dark);
  EXPECT_EQ(card->frames_after(0, 0), 0u);

  // Unmapped and mapped again, the window's contents are gone until the card repaints
  // on the Expose it receives.
  XUnmapWindow(display_, window_);
  XSync(display_, False);
  map();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (at(100, 600) != TestCardColours::square && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(at(100, 600), TestCardColours::square);
  EXPECT_EQ(at(3 * kWidth / 4, kHeight / 4), TestCardColours::top_right);
}

TEST_F(TestCardTest, TheAnimatedBarMovesFromFrameToFrame) {
  auto card = X11TestCard::open(window_, xvfb_.display().c_str(), true);
  ASSERT_NE(card, nullptr);
  const std::uint64_t first = card->frames_after(0, 10000);
  ASSERT_GT(first, 0u);
  const auto before = bar_left();
  ASSERT_TRUE(before.has_value());
  // Two frames on, the bar has moved at least one step (the reads may straddle one).
  const std::uint64_t later = card->frames_after(card->frames_after(first, 10000), 10000);
  ASSERT_GT(later, first + 1);
  const auto after = bar_left();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
}

}  // namespace
}  // namespace velto::testing
