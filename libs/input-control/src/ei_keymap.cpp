#include "velto/input/ei_keymap.h"

#include "velto/common/encoding.h"

#include <fcntl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>

namespace velto::input::ei {

void XkbKeymapFree::operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }

namespace {
constexpr const char* kUnavailable = "input_wayland_unavailable";

struct Dup {
  int fd;
  ~Dup() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<std::string> read_keymap_text(int fd, std::uint32_t size) {
  if (size == 0 || size > kMaxKeymapSize) return fail(kUnavailable);
  Dup dup{::fcntl(fd, F_DUPFD_CLOEXEC, 3)};
  if (dup.fd < 0) return fail(kUnavailable);
  // Read, never mapped: the server may shrink the file at any time, and touching a
  // mapping past the file's new end would kill the whole process with SIGBUS. A file
  // that ends before the size it was announced with is refused.
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(dup.fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kUnavailable);
    }
    if (n == 0) return fail(kUnavailable);
    got += static_cast<std::size_t>(n);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return fail(kUnavailable);
  return text;
}

CompiledKeymap compile_keymap(const std::string& text) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (ctx == nullptr) return nullptr;
  // A server's broken keymap is answered by the caller; XKB's own diagnostics would
  // only fill the log.
  xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
  xkb_keymap* km = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(ctx);
  return CompiledKeymap(km);
}

KeysymCodes build_keysym_table(xkb_keymap* keymap, std::uint32_t group, std::uint32_t latched,
                               std::uint32_t locked) {
  KeysymCodes out;
  if (keymap == nullptr) return out;
  auto mask_of = [&](const char* name) -> std::uint32_t {
    xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
    return i < 32 ? (1u << i) : 0u;
  };
  std::uint32_t shift = mask_of(XKB_MOD_NAME_SHIFT);
  std::uint32_t altgr = mask_of("Mod5");
  auto code_of = [&](const char* name) -> std::uint32_t {
    xkb_keycode_t k = xkb_keymap_key_by_name(keymap, name);
    return (k == XKB_KEYCODE_INVALID || k < 8) ? 0u : k - 8;
  };
  out.left_shift = code_of("LFSH");
  out.right_alt = code_of("RALT");
  struct Pass {
    bool shift, altgr;
  };
  const Pass passes[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  xkb_keycode_t lo = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8);
  xkb_keycode_t hi = xkb_keymap_max_keycode(keymap);
  for (const auto& pass : passes) {
    xkb_state* st = xkb_state_new(keymap);
    if (st == nullptr) continue;
    std::uint32_t depressed = (pass.shift ? shift : 0) | (pass.altgr ? altgr : 0);
    xkb_state_update_mask(st, depressed, latched, locked, 0, 0, group);
    for (xkb_keycode_t k = lo; k >= lo && k <= hi; ++k) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_state_key_get_syms(st, k, &syms);
      for (int i = 0; i < n; ++i) out.table.try_emplace(syms[i], KeysymEntry{k - 8, pass.shift, pass.altgr});
      if (k == XKB_KEYCODE_MAX) break;
    }
    xkb_state_unref(st);
  }
  return out;
}

}  // namespace velto::input::ei
