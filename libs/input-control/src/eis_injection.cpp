// unity: own
#include "velto/input/eis_injection.h"

#include "velto/common/encoding.h"
#include "velto/input/input_adapter.h"
#include "velto/platform/desktop_lock.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>

namespace velto::input::ei {

namespace {
constexpr const char* kUnavailable = "input_wayland_unavailable";
constexpr const char* kTextUnavailable = "input_text_unavailable";

// The first resumed device, in list order, that offers `iface`. Device-state lock held.
DevicePtr first_offering(const EisDeviceState& st, const char* iface) {
  for (const auto& d : st.devices)
    if (std::find(st.resumed.begin(), st.resumed.end(), d) != st.resumed.end() && d->offers(iface)) return d;
  return nullptr;
}

// Decodes UTF-8 that is already known valid.
std::vector<char32_t> code_points(std::string_view s) {
  // Takes the payload bits of the lead byte, then shifts in six bits per continuation byte: C3 A9
  // gives n = 2, 0x03 << 6 | 0x29 = 0xE9.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

// Splits text into consecutive views of at most kMaxUtf8Piece bytes that together cover it without
// gaps; empty text gives no pieces. The views point into the caller's buffer, which must outlive
// them. The text must be valid UTF-8, or backing off could reach start and stop making progress.
std::vector<std::string_view> utf8_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kMaxUtf8Piece);
    // Back off continuation bytes so that no character is cut.
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Ranges that map by offset or table come first, single codes in the switch; a code without a
// mapping gives nullopt. For instance 65 reads letters[0] = 30, 49 gives 2, and 112 gives 59.
std::optional<std::uint32_t> vk_to_evdev(std::uint32_t vk) {
  static const std::uint32_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                            49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  static const std::uint32_t keypad[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
  if (vk >= 65 && vk <= 90) return letters[vk - 65];
  // 48 is apart from 49 to 57 because its target follows theirs: those give 2 to 10, this one 11.
  if (vk == 48) return 11;
  if (vk >= 49 && vk <= 57) return vk - 47;
  if (vk >= 96 && vk <= 105) return keypad[vk - 96];
  if (vk >= 112 && vk <= 121) return vk - 53;
  switch (vk) {
    case 8: return 14;
    case 9: return 15;
    case 13: return 28;
    // Codes sharing a case become the same key, so a generic modifier code acts as one particular
    // side, while the other side has a case of its own.
    case 16: case 160: return 42;
    case 161: return 54;
    case 17: case 162: return 29;
    case 163: return 97;
    case 18: case 164: return 56;
    case 165: return 100;
    case 19: return 119;
    case 20: return 58;
    case 27: return 1;
    case 32: return 57;
    case 33: return 104;
    case 34: return 109;
    case 35: return 107;
    case 36: return 102;
    case 37: return 105;
    case 38: return 103;
    case 39: return 106;
    case 40: return 108;
    case 45: return 110;
    case 46: return 111;
    case 91: return 125;
    case 92: return 126;
    case 93: return 127;
    case 106: return 55;
    case 107: return 78;
    case 109: return 74;
    case 110: return 83;
    case 111: return 98;
    case 122: return 87;
    case 123: return 88;
    case 144: return 69;
    case 145: return 70;
    case 186: return 39;
    case 187: return 13;
    case 188: return 51;
    case 189: return 12;
    case 190: return 52;
    case 191: return 53;
    case 192: return 41;
    case 219: return 26;
    case 220: return 43;
    case 221: return 27;
    case 222: return 40;
    default: return std::nullopt;
  }
}

// Checks the session and the desktop lock before taking any mutex, then the connection and its
// devices. Success describes this moment alone: devices can pause later, so the senders look them
// up again.
Status check_wayland_ready(const platform::PortalSession& session, EisConnection& conn) {
  if (!session.live() || !platform::session_has_keyboard_and_pointer(session))
    return fail("input_wayland_permission_required");
  auto lock = platform::desktop_lock_state();
  if (!lock) return fail(map_portal_error(lock.error()));
  if (platform::lock_state_text(*lock) != "unlocked") return fail("input_desktop_locked");
  // Connection lock first, device-state lock second; the other functions here that need both use
  // the same order, which keeps them from deadlocking.
  std::lock_guard cl(conn.mu);
  auto& st = *conn.parts().state;
  std::lock_guard sl(st.mu);
  if (st.error) return fail(map_portal_error(*st.error));
  if (conn.stopped() || st.resumed.empty()) return fail(kUnavailable);
  // Keyboard and absolute pointer may come from two different devices; each needs just one resumed
  // device.
  if (!first_offering(st, kKeyboard) || !first_offering(st, kPointerAbsolute)) return fail(kUnavailable);
  return {};
}

// Maps x and y, given as fractions from 0 to 1, onto the region that stands for the captured
// display, and sends the result to the first resumed device that has such a region.
Status eis_move_absolute(EisConnection& conn, const platform::PortalStream& stream, float x, float y) {
  std::lock_guard cl(conn.mu);
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return fail("input_event_invalid");
  DevicePtr target;
  Region region;
  {
    auto& st = *conn.parts().state;
    std::lock_guard sl(st.mu);
    for (const auto& d : st.devices) {
      if (std::find(st.resumed.begin(), st.resumed.end(), d) == st.resumed.end() || !d->offers(kPointerAbsolute))
        continue;
      // With a mapping id the region is matched by that id, and a device without it is passed
      // over.
      if (stream.mapping_id) {
        auto it = std::find_if(d->regions.begin(), d->regions.end(),
                               [&](const Region& r) { return r.mapping_id == stream.mapping_id; });
        if (it == d->regions.end()) continue;
        region = *it;
      } else {
        // Without an id the match rests on size, so a device counts just when it has a single
        // region of exactly the display's dimensions; several regions would be ambiguous.
        if (d->regions.size() != 1 || d->regions[0].width != stream.display.width ||
            d->regions[0].height != stream.display.height)
          continue;
        region = d->regions[0];
      }
      target = d;
      break;
    }
  }
  if (!target) return fail("input_display_changed");
  // Scales by size minus one so that 1.0 lands on the last pixel, not one past it. With region.x =
  // 1920 and width 1920, x = 1 gives 1919 + 1920 = 3839 and x = 0.5 gives 2879.5.
  float w = region.width == 0 ? 0.0f : static_cast<float>(region.width - 1);
  float h = region.height == 0 ? 0.0f : static_cast<float>(region.height - 1);
  float X = x * w + static_cast<float>(region.x);
  float Y = y * h + static_cast<float>(region.y);
  auto obj = target->object_of(kPointerAbsolute);
  if (!obj) return fail("input_display_changed");
  return send_framed(conn, *target, requests::pointer_motion_absolute(*obj, X, Y));
}

namespace {
// Sends one press or release without counting holds; the caller holds conn.mu. A press picks the
// first resumed device offering the interface, while a release goes back to the device recorded
// for the code, even if another one would be picked by now.
Status send_code(EisConnection& conn, std::uint32_t code, bool pressed, bool key) {
  const char* iface = key ? kKeyboard : kButton;
  auto& devices = key ? conn.key_devices : conn.button_devices;
  auto request = [&](std::uint64_t obj, std::uint32_t state) {
    return key ? requests::keyboard_key(obj, code, state) : requests::button_button(obj, code, state);
  };
  if (pressed) {
    DevicePtr dev;
    {
      // The device-state lock covers just the lookup; the shared pointer keeps the device usable
      // for the send after the lock is dropped.
      auto& st = *conn.parts().state;
      std::lock_guard sl(st.mu);
      if (conn.stopped()) return fail(kUnavailable);
      dev = first_offering(st, iface);
    }
    if (!dev) return fail(kUnavailable);
    auto obj = dev->object_of(iface);
    if (!obj) return fail(kUnavailable);
    devices[code] = dev;
    auto sent = send_framed(conn, *dev, request(*obj, 1));
    // A failed press leaves nothing recorded.
    if (!sent) devices.erase(code);
    return sent;
  }
  auto it = devices.find(code);
  // No recorded device means nothing is down for this code, for example after
  // release_connection_held, so the release succeeds without sending.
  if (it == devices.end()) return {};
  DevicePtr dev = it->second;
  // Forgotten before the send, so a failed release is not sent again by a later call.
  devices.erase(it);
  auto obj = dev->object_of(iface);
  if (!obj) return {};
  return send_framed(conn, *dev, request(*obj, 0));
}

// Counts holds across the handles sharing a connection; conn.mu is held. If two handles press code
// 30, the first sends the press and sets the count to 1, the second raises it to 2. The first
// release lowers it to 1, and the second sends the actual release.
Status update_held(EisConnection& conn, std::set<std::uint32_t>& mine, std::map<std::uint32_t, unsigned>& holds,
                   std::uint32_t code, bool pressed, bool key) {
  if (pressed) {
    // A repeated press from the same handle is a no-op, so one handle adds at most one to the
    // count.
    if (mine.count(code)) return {};
    auto it = holds.find(code);
    if (it == holds.end() || it->second == 0) {
      // Sent before anything is counted: a failure returns here and leaves both the count and the
      // handle's set as they were.
      VELTO_TRY((key ? send_eis_key : send_eis_button)(conn, code, true));
      holds[code] = 1;
    } else {
      ++it->second;
    }
    mine.insert(code);
    return {};
  }
  if (!mine.count(code)) return {};
  auto it = holds.find(code);
  if (it != holds.end() && it->second > 1) {
    --it->second;
  } else {
    // On failure the hold stays counted and the code stays in the handle's set. The device entry
    // is already gone by then, so a second release sends nothing, succeeds and clears both.
    VELTO_TRY((key ? send_eis_key : send_eis_button)(conn, code, false));
    holds.erase(code);
  }
  mine.erase(code);
  return {};
}
}  // namespace

Status send_eis_key(EisConnection& conn, std::uint32_t code, bool pressed) { return send_code(conn, code, pressed, true); }

Status send_eis_button(EisConnection& conn, std::uint32_t code, bool pressed) {
  // A refused code returns before update_held counts it, so it never enters a handle's set.
  if (code < 0x110 || code > 0x112) return fail("input_event_invalid");
  return send_code(conn, code, pressed, false);
}

Status eis_button(EisHandle& handle, std::uint32_t code, bool pressed) {
  auto& conn = *handle.connection;
  std::lock_guard cl(conn.mu);
  return update_held(conn, handle.pressed_buttons, conn.button_holds, code, pressed, false);
}

Status eis_key(EisHandle& handle, std::uint32_t code, bool pressed) {
  auto& conn = *handle.connection;
  std::lock_guard cl(conn.mu);
  return update_held(conn, handle.pressed_keys, conn.key_holds, code, pressed, true);
}

// Limits each axis to 120 either way and flips the vertical sign: dy = 200 is sent as -120.
Status eis_scroll(EisConnection& conn, float dx, float dy) {
  std::lock_guard cl(conn.mu);
  if (!std::isfinite(dx) || !std::isfinite(dy)) return fail("input_event_invalid");
  DevicePtr dev;
  {
    auto& st = *conn.parts().state;
    std::lock_guard sl(st.mu);
    if (conn.stopped()) return fail(kUnavailable);
    dev = first_offering(st, kScroll);
  }
  auto obj = dev ? dev->object_of(kScroll) : std::nullopt;
  if (!obj) return fail(kUnavailable);
  float sx = std::clamp(dx, -120.0f, 120.0f);
  float sy = -std::clamp(dy, -120.0f, 120.0f);
  return send_framed(conn, *dev, requests::scroll_scroll(*obj, sx, sy));
}

// Validates the whole text first, then sends it as UTF-8 through a text device, or, without one,
// plays it as key presses from the keysym table.
Status eis_type_text(EisConnection& conn, std::string_view text) {
  std::lock_guard cl(conn.mu);
  if (!is_valid_utf8(text)) return fail("input_text_invalid");
  auto cps = code_points(text);
  if (cps.size() > kMaxTextChars) return fail("input_text_invalid");
  for (char32_t c : cps)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fail("input_text_invalid");
  if (text.empty()) return {};  // the protocol has no empty text; nothing to type
  DevicePtr text_dev;
  std::vector<KeysymEntry> entries;
  std::uint32_t left_shift = 0, right_alt = 0;
  {
    auto& st = *conn.parts().state;
    std::lock_guard sl(st.mu);
    if (!conn.stopped()) {
      for (const auto& d : st.devices)
        if (d->offers(kText)) {
          text_dev = d;
          break;
        }
    }
    if (!text_dev) {
      if (st.keysyms.empty()) return fail(kTextUnavailable);
      // Every character is resolved before the first key goes down, so one that is missing from
      // the table fails the call with nothing typed.
      for (char32_t c : cps) {
        xkb_keysym_t sym = xkb_utf32_to_keysym(c);
        auto it = sym == XKB_KEY_NoSymbol ? st.keysyms.end() : st.keysyms.find(sym);
        if (it == st.keysyms.end()) return fail(kTextUnavailable);
        entries.push_back(it->second);
      }
      left_shift = st.left_shift;
      right_alt = st.right_alt;
    }
  }
  if (text_dev) {
    auto obj = text_dev->object_of(kText);
    if (!obj) return fail(kUnavailable);
    for (auto piece : utf8_pieces(text)) VELTO_TRY(send_framed(conn, *text_dev, requests::text_utf8(*obj, piece)));
    return {};
  }
  // A key already held, such as a modifier, would change the characters produced, so the
  // key-by-key path needs an empty map.
  if (!conn.key_devices.empty()) return fail(kTextUnavailable);
  for (const auto& e : entries) {
    if (e.shift) {
      if (left_shift == 0) return fail(kTextUnavailable);
      // Uses send_eis_key because conn.mu is already held here and eis_key would lock it again;
      // these short presses are not counted as holds either.
      VELTO_TRY(send_eis_key(conn, left_shift, true));
    }
    if (e.altgr) {
      if (right_alt == 0) {
        // Nothing may stay held: a Shift pressed for this character goes up again.
        if (e.shift) (void)send_eis_key(conn, left_shift, false);
        return fail(kTextUnavailable);
      }
      if (auto r = send_eis_key(conn, right_alt, true); !r) {
        if (e.shift) (void)send_eis_key(conn, left_shift, false);
        return r;
      }
    }
    Status key = send_eis_key(conn, e.key, true);
    if (key) key = send_eis_key(conn, e.key, false);
    // The modifiers are released even when the key itself failed, in the reverse order of their
    // presses.
    Status alt = e.altgr ? send_eis_key(conn, right_alt, false) : Status{};
    Status shift = e.shift ? send_eis_key(conn, left_shift, false) : Status{};
    if (!key || !alt || !shift) {
      release_connection_held(conn);
      if (!key) return key;
      if (!alt) return alt;
      return shift;
    }
  }
  return {};
}

// Takes conn.mu anew for each release through eis_key and eis_button, so the caller must not hold
// it. A failure does not stop the loops; it is reported once all releases have been tried.
Status release_all_eis(EisHandle& handle) {
  bool failed = false;
  // Iterates over a copy because eis_key erases from the handle's own set, which would invalidate
  // the loop's iterator.
  auto keys = handle.pressed_keys;
  for (auto k : keys) failed |= !eis_key(handle, k, false).ok();
  auto buttons = handle.pressed_buttons;
  for (auto b : buttons) failed |= !eis_button(handle, b, false).ok();
  if (failed) return fail(kUnavailable);
  return {};
}

}  // namespace velto::input::ei
