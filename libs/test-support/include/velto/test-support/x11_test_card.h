#pragma once
// A test card drawn into an existing X window (the witness's): four coloured
// quadrants, a checker board of 256 by 256 pixels in the middle, a square that jumps
// to each click it is told of, and, when animated, a bar that moves across the top.
// Capture and frame tests read known pixels back; the square shows where input landed.
//
// It draws through a connection of its own and repaints on Expose; it never selects
// button or key events, which the witness alone receives.

#include <cstdint>
#include <memory>

namespace velto::testing {

struct TestCardColours {
  static constexpr std::uint32_t top_left = 0xd03030;      // red
  static constexpr std::uint32_t top_right = 0x30a040;     // green
  static constexpr std::uint32_t bottom_left = 0x3050d0;   // blue
  static constexpr std::uint32_t bottom_right = 0xe0c020;  // yellow
  static constexpr std::uint32_t checker_dark = 0x000000;
  static constexpr std::uint32_t checker_light = 0xffffff;
  static constexpr std::uint32_t square = 0xe020e0;        // magenta
  static constexpr std::uint32_t bar = 0xffffff;
};

class X11TestCard {
 public:
  static constexpr int checker_size = 256;
  static constexpr int checker_cell = 32;
  static constexpr int square_size = 40;
  static constexpr int bar_width = 64;
  static constexpr int bar_height = 48;

  // Draws on `window` of `display` (DISPLAY when null); null when the display cannot
  // be opened. With `animate` a thread moves the bar by 8 pixels about 60 times a second.
  static std::unique_ptr<X11TestCard> open(unsigned long window, const char* display, bool animate);
  ~X11TestCard();
  X11TestCard(const X11TestCard&) = delete;
  X11TestCard& operator=(const X11TestCard&) = delete;

  // Moves the square's centre to (x, y) of the window and repaints; returns once the
  // server has drawn it.
  void jump(int x, int y);
  // Bar positions drawn so far (0 without animation); waits until it passes `after` or
  // the limit ends, and answers the count then.
  std::uint64_t frames_after(std::uint64_t after, int limit_ms) const;

  struct Impl;

 private:
  explicit X11TestCard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::testing
