#pragma once
// A witness X client: one window over the whole screen that holds the input focus and
// records every pointer motion, button and key event the server delivers to it, with
// the moment it arrived. Tests and benchmarks inject input and read what the desktop
// really saw.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

struct WitnessEvent {
  enum class Kind { motion, button_press, button_release, key_press, key_release };
  Kind kind = Kind::motion;
  int root_x = 0;
  int root_y = 0;
  // The X button number, or the key code.
  unsigned detail = 0;
  // Keys: the keysym the key carried at that moment, in the column of the Shift state.
  std::uint32_t keysym = 0;
  std::chrono::steady_clock::time_point seen;
};

class X11Witness {
 public:
  // Connects to `display` (DISPLAY when null), maps its window, takes the focus and
  // starts recording; null when any of that fails.
  static std::unique_ptr<X11Witness> open(const char* display = nullptr);
  ~X11Witness();
  X11Witness(const X11Witness&) = delete;
  X11Witness& operator=(const X11Witness&) = delete;

  // Waits until at least `count` events are recorded or `limit` passes, then hands
  // over everything recorded so far and forgets it.
  std::vector<WitnessEvent> take(std::size_t count, std::chrono::milliseconds limit);
  // Moves the pointer to a marker point (x 3 or 4 in turn, y 2: callers leave those
  // points alone) through a connection of its own and hands over every event recorded
  // before the marker arrived, the marker left out. Because the server delivers in
  // order, this is exactly what earlier, already processed requests produced. Sets
  // `arrived` false when the marker did not show within `limit`.
  std::vector<WitnessEvent> until_mark(bool& arrived, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Gives each character a spare key code of its own in the keyboard mapping. Text
  // entry types a character missing from the layout on a key code it maps back right
  // after the keystroke, sooner than a loaded witness can read it; a character with a
  // key of its own reads stably. False when there are too few spare key codes.
  bool give_keys(std::u32string_view characters);

  // Names the window's role (WM_WINDOW_ROLE), so a test that finds windows by role finds
  // it; its X id is `window_id()`.
  void set_role(std::string_view role);
  unsigned long window_id() const;

  // The characters of the key presses among `events`, as UTF-8.
  static std::string typed_text(const std::vector<WitnessEvent>& events);

  struct Impl;

 private:
  explicit X11Witness(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::testing
