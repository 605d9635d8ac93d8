// unity: own
#include <langinfo.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "velto/common/encoding.h"
#include "xdo_text.h"
#include "velto/input/x11_injection.h"
#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"

namespace velto::input {
namespace {

constexpr const char* kUnavailable = "input_x11_unavailable";

// Core X11 event codes as FakeInput takes them.
constexpr std::uint8_t kKeyPress = 2;
constexpr std::uint8_t kKeyRelease = 3;
constexpr std::uint8_t kButtonPress = 4;
constexpr std::uint8_t kButtonRelease = 5;
constexpr std::uint8_t kMotionNotify = 6;

constexpr unsigned kMaxWheelClicks = 20;
constexpr std::size_t kMaxTextCharacters = 512;
constexpr unsigned kTextKeystrokeDelayUs = 5000;

// Left, right, middle as X numbers them.
constexpr std::uint8_t x_button(std::uint8_t button) { return button == 0 ? 1 : button == 1 ? 3 : 2; }

std::int32_t saturate_i32(float value) {
  if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

unsigned saturate_unsigned(float value) {
  if (value >= 4294967295.0f) return std::numeric_limits<unsigned>::max();
  if (value <= 0) return 0;
  return static_cast<unsigned>(value);
}

// Offset plus the 0..1 coordinate across `extent` pixels, in 64 bits so nothing wraps.
std::int64_t desktop_coordinate(std::int32_t offset, std::uint32_t extent, float at) {
  const float span = static_cast<float>(static_cast<std::int64_t>(extent) - 1);
  return static_cast<std::int64_t>(offset) + saturate_i32(std::round(at * span));
}

bool in_unit_range(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// Scalar values of well-formed UTF-8.
template <class Visit>
void for_each_scalar(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) len = 1;
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])); };
    std::uint32_t cp = len == 1   ? b(0)
                       : len == 2 ? ((b(0) & 0x1f) << 6) | (b(1) & 0x3f)
                       : len == 3 ? ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f)
                                  : ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) |
                                        (b(3) & 0x3f);
    if (!visit(cp)) return;
    i += len;
  }
}

class X11Adapter final : public InputAdapter {
 public:
  X11Adapter(platform::X11Connection connection, platform::DisplayInfo primary)
      : connection_(std::move(connection)), bound_(std::move(primary)) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_.get(), &xcb_test_id);
    xtest_present_ = ext != nullptr && ext->present;
  }

  ~X11Adapter() override { (void)release_all(); }

  bool is_wayland() const override { return false; }

  Status check_ready() override {
    auto lock = platform::desktop_lock_state();
    if (!lock) return fail(kUnavailable);
    if (*lock != platform::LockState::unlocked) return fail("input_desktop_locked");
    // The adapter's own connection answers: one per event would cost a connection
    // set-up and the server's extension replies every time.
    auto found = platform::find_display(connection_, bound_.id);
    if (!found) return fail(kUnavailable);
    if (!platform::same_display(*found, bound_)) return fail("input_display_changed");
    return {};
  }

  Status bind_display(platform::DisplayInfo target) override {
    VELTO_TRY(release_all());
    pointer_in_gap_ = platform::is_virtual_display(target.id);
    bound_ = std::move(target);
    return check_ready();
  }

  Status release_all() override {
    bool failed = false;
    auto keys = std::exchange(pressed_keys_, {});
    for (std::uint8_t key : keys) failed |= !fake_input(kKeyRelease, key, 0, 0);
    auto buttons = std::exchange(pressed_buttons_, {});
    for (std::uint8_t button : buttons) failed |= !fake_input(kButtonRelease, button, 0, 0);
    if (failed) return fail(kUnavailable);
    return {};
  }

  Status inject_event(const InputEvent& event) override {
    VELTO_TRY(check_ready());
    if (platform::is_virtual_display(bound_.id)) {
      if (auto* move = std::get_if<MouseMove>(&event)) {
        auto monitors = platform::randr_displays(connection_);
        if (!monitors) return fail(kUnavailable);
        if (!platform::locate_point(bound_, *monitors, move->x, move->y)) {
          pointer_in_gap_ = true;
          return {};
        }
        pointer_in_gap_ = false;
      } else if (pointer_in_gap_ &&
                 (std::holds_alternative<ButtonDown>(event) || std::holds_alternative<Wheel>(event))) {
        return {};
      }
    }
    return std::visit([this](const auto& e) { return apply(e); }, event);
  }

 private:
  Status apply(const MouseMove& e) {
    if (!in_unit_range(e.x) || !in_unit_range(e.y)) return fail(kUnavailable);
    const std::int64_t x = desktop_coordinate(bound_.x, bound_.width, e.x);
    const std::int64_t y = desktop_coordinate(bound_.y, bound_.height, e.y);
    auto fits = [](std::int64_t v) { return v >= -32768 && v <= 32767; };
    if (!fits(x) || !fits(y)) return fail(kUnavailable);
    return fake_input(kMotionNotify, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  }

  Status apply(const ButtonDown& e) {
    const std::uint8_t b = x_button(e.button);
    VELTO_TRY(fake_input(kButtonPress, b, 0, 0));
    pressed_buttons_.insert(b);
    return {};
  }

  Status apply(const ButtonUp& e) {
    const std::uint8_t b = x_button(e.button);
    if (pressed_buttons_.erase(b) == 0) return {};
    return fake_input(kButtonRelease, b, 0, 0);
  }

  Status apply(const Wheel& e) {
    if (!std::isfinite(e.dy)) return fail(kUnavailable);
    VELTO_TRY(wheel_clicks(e.dy, 4, 5));
    if (!std::isfinite(e.dx)) return fail(kUnavailable);
    return wheel_clicks(e.dx, 7, 6);
  }

  Status apply(const KeyDown& e) {
    auto key = key_code_of(e.code);
    if (!key) return key.failure();
    VELTO_TRY(fake_input(kKeyPress, *key, 0, 0));
    pressed_keys_.insert(*key);
    return {};
  }

  Status apply(const KeyUp& e) {
    auto key = key_code_of(e.code);
    if (!key) return key.failure();
    if (pressed_keys_.erase(*key) == 0) return {};
    return fake_input(kKeyRelease, *key, 0, 0);
  }

  Status apply(const Text& e) {
    VELTO_TRY(check_text_entry(e.text));
    const std::string text = e.text;  // NUL-terminated copy for the C interface
    switch (type_text_into_focus(text.c_str(), kTextKeystrokeDelayUs)) {
      case XdoTextOutcome::typed: return {};
      case XdoTextOutcome::no_context: return fail(kUnavailable);
      case XdoTextOutcome::failed: break;
    }
    return fail("input_text_unavailable");
  }

  // Whole clicks of the rounded magnitude, at most 20; `positive` for 0 and up. The
  // checked requests go out together and every one is checked before the answer.
  Status wheel_clicks(float delta, std::uint8_t positive, std::uint8_t negative) {
    const unsigned n = std::min(saturate_unsigned(std::round(std::fabs(delta))), kMaxWheelClicks);
    if (n == 0) return {};
    if (!xtest_present_ || connection_.broken()) return fail(kUnavailable);
    const std::uint8_t button = delta >= 0 ? positive : negative;
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
      for (std::uint8_t type : {kButtonPress, kButtonRelease}) {
        cookies.push_back(
            xcb_test_fake_input_checked(c, type, button, XCB_CURRENT_TIME, connection_.root(), 0, 0, 0));
      }
    }
    bool failed = false;
    for (const auto& cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        std::free(error);
        failed = true;
      }
    }
    if (failed || connection_.broken()) return fail(kUnavailable);
    return {};
  }

  Result<std::uint8_t> key_code_of(std::uint8_t code) {
    auto keysym = vk_to_keysym(code);
    if (!keysym) return fail(kUnavailable);
    return keysym_to_keycode(*keysym);
  }

  // The lowest key code carrying the keysym in any column of the current mapping. The
  // mapping is kept until the server announces a change (MappingNotify reaches every
  // client): layouts change under a running session.
  Result<std::uint8_t> keysym_to_keycode(std::uint32_t keysym) {
    drain_events();
    if (!mapping_) {
      auto fetched = fetch_mapping();
      if (!fetched) return fetched.failure();
    }
    const Mapping& m = *mapping_;
    if (m.per_code == 0) return fail("input_key_unmapped");
    const std::size_t rows = m.syms.size() / m.per_code;
    for (std::size_t row = 0; row < rows; ++row) {
      for (unsigned col = 0; col < m.per_code; ++col) {
        if (m.syms[row * m.per_code + col] == keysym) return static_cast<std::uint8_t>(m.first + row);
      }
    }
    return fail("input_key_unmapped");
  }

  struct Mapping {
    std::uint8_t first = 0;
    unsigned per_code = 0;
    std::vector<xcb_keysym_t> syms;
  };

  Status fetch_mapping() {
    xcb_connection_t* c = connection_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (!setup || setup->max_keycode < setup->min_keycode) return fail(kUnavailable);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto cookie = xcb_get_keyboard_mapping(c, first, count);
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(c, cookie, &error), &std::free);
    if (error) {
      std::free(error);
      return fail(kUnavailable);
    }
    if (!reply) return fail(kUnavailable);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    Mapping m;
    m.first = first;
    m.per_code = reply->keysyms_per_keycode;
    if (length > 0) m.syms.assign(syms, syms + length);
    mapping_ = std::move(m);
    return {};
  }

  // Reads what the server sent unasked; a keyboard MappingNotify drops the kept mapping.
  // Nothing else is selected on this connection.
  void drain_events() {
    xcb_connection_t* c = connection_.get();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
        if (notify->request == XCB_MAPPING_KEYBOARD) mapping_.reset();
      }
      std::free(event);
    }
  }

  // One checked FakeInput: it counts as done only once the server processed it
  // without an error.
  Status fake_input(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    if (!xtest_present_ || connection_.broken()) return fail(kUnavailable);
    xcb_connection_t* c = connection_.get();
    auto cookie = xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, connection_.root(), x, y, 0);
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error) {
      std::free(error);
      return fail(kUnavailable);
    }
    // A connection that broke on the way answers no error either.
    if (connection_.broken()) return fail(kUnavailable);
    return {};
  }

  platform::X11Connection connection_;
  bool xtest_present_ = false;
  platform::DisplayInfo bound_;
  std::set<std::uint8_t> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
  bool pointer_in_gap_ = false;
  std::optional<Mapping> mapping_;
};

}  // namespace

std::optional<std::uint32_t> vk_to_keysym(std::uint8_t code) {
  switch (code) {
    case 8: return 0xFF08;
    case 9: return 0xFF09;
    case 13: return 0xFF0D;
    case 16:
    case 160: return 0xFFE1;
    case 161: return 0xFFE2;
    case 17:
    case 162: return 0xFFE3;
    case 163: return 0xFFE4;
    case 18:
    case 164: return 0xFFE9;
    case 165: return 0xFFEA;
    case 19: return 0xFF13;
    case 20: return 0xFFE5;
    case 27: return 0xFF1B;
    case 32: return 0x0020;
    case 33: return 0xFF55;
    case 34: return 0xFF56;
    case 35: return 0xFF57;
    case 36: return 0xFF50;
    case 37: return 0xFF51;
    case 38: return 0xFF52;
    case 39: return 0xFF53;
    case 40: return 0xFF54;
    case 45: return 0xFF63;
    case 46: return 0xFFFF;
    case 91: return 0xFFEB;
    case 92: return 0xFFEC;
    case 144: return 0xFF7F;
    case 145: return 0xFF14;
    case 186: return 0x003B;
    case 187: return 0x003D;
    case 188: return 0x002C;
    case 189: return 0x002D;
    case 190: return 0x002E;
    case 191: return 0x002F;
    case 192: return 0x0060;
    case 219: return 0x005B;
    case 220: return 0x005C;
    case 221: return 0x005D;
    case 222: return 0x0027;
    default: break;
  }
  if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90)) return code;
  if (code >= 112 && code <= 135) return code + 0xFF4Eu;
  return std::nullopt;
}

Status check_text_entry(std::string_view text) {
  std::size_t count = 0;
  bool valid = true;
  for_each_scalar(text, [&](std::uint32_t cp) {
    if (++count > kMaxTextCharacters || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) valid = false;
    return valid;
  });
  if (!valid) return fail("input_text_invalid");
  return {};
}

AdapterResult start_x11_adapter() {
  auto connection = platform::open_x11_connection();
  if (!connection) return fail(kUnavailable);
  xcb_connection_t* c = connection->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) return fail(kUnavailable);
  xcb_generic_error_t* error = nullptr;
  // The server's version is not compared with anything: answering is what counts.
  std::unique_ptr<xcb_test_get_version_reply_t, decltype(&std::free)> version(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &error), &std::free);
  if (error) {
    std::free(error);
    return fail(kUnavailable);
  }
  if (!version) return fail(kUnavailable);
  auto primary = platform::find_display("primary");
  if (!primary) return fail(kUnavailable);
  return std::unique_ptr<InputAdapter>(
      std::make_unique<X11Adapter>(std::move(connection).value(), std::move(primary).value()));
}

}  // namespace velto::input
