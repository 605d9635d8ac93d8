#include "velto/input/ei_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>

#include <gtest/gtest.h>

namespace velto::input::ei {
namespace {

// The text of a keymap compiled from a layout name, as a compositor would send it.
std::string layout_text(const char* layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", layout, "", ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  EXPECT_NE(km, nullptr) << layout;
  char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string text(s);
  std::free(s);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  return text;
}

// A memfd holding `bytes`, its offset left at the end as the writer leaves it.
int memfd_with(const std::string& bytes) {
  int fd = ::memfd_create("keymap", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

Result<std::string> read_text(const std::string& bytes, std::uint32_t size) {
  int fd = memfd_with(bytes);
  auto r = read_keymap_text(fd, size);
  ::close(fd);
  return r;
}

TEST(EiKeymap, SizesNulsAndSharedOffset) {
  std::string us = layout_text("us");
  // The server's descriptor sits at the end of what it wrote: the text is read anyway.
  auto r = read_text(us, static_cast<std::uint32_t>(us.size()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, us);

  std::string padded = us + std::string(kMaxKeymapSize - us.size(), '\0');
  auto full = read_text(padded, kMaxKeymapSize);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, us);  // trailing NULs dropped
  EXPECT_TRUE(compile_keymap(*full));

  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t size;
  };
  const Case refused[] = {
      {"size 0", us, 0},
      {"one byte over 1 MiB", padded + std::string(1, '\0'), kMaxKeymapSize + 1},
      {"inner NUL", std::string("xkb_keymap {\0};", 15), 15},
      {"invalid UTF-8", "xkb_keymap { \xff };", 16},
  };
  for (const auto& c : refused) {
    auto x = read_text(c.bytes, c.size);
    ASSERT_FALSE(x.ok()) << c.what;
    EXPECT_EQ(x.error(), "input_wayland_unavailable") << c.what;
  }
  // A pipe cannot be mapped.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(read_keymap_text(p[0], 10).ok());
  ::close(p[0]);
  ::close(p[1]);
  // Text that does not compile is no error of the reader; it compiles to nothing.
  EXPECT_FALSE(compile_keymap("not a keymap"));
}

// The server cuts its keymap file and writes it again while it is being read: every
// read answers the text or the code, and none kills the process.
TEST(EiKeymap, AFileShrinkingWhileReadIsNeverFatal) {
  const std::string text = layout_text("us");
  const std::string bytes = text + std::string(kMaxKeymapSize - text.size(), '\0');
  const int fd = memfd_with(bytes);
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done.load()) {
      (void)::ftruncate(fd, 0);
      (void)::pwrite(fd, bytes.data(), bytes.size(), 0);
    }
  });
  int whole = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    auto r = read_keymap_text(fd, kMaxKeymapSize);
    if (r.ok()) {
      ++whole;
    } else {
      EXPECT_EQ(r.error(), "input_wayland_unavailable");
      ++refused;
    }
  }
  done = true;
  server.join();
  ::close(fd);
  EXPECT_EQ(whole + refused, 400);
  // Shorter than announced: refused, not read as far as it goes.
  auto short_file = read_text(text, static_cast<std::uint32_t>(text.size() + 1));
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error(), "input_wayland_unavailable");
}

struct Expect {
  std::uint32_t keysym;
  KeysymEntry entry;
};

void check(const KeysymCodes& codes, const std::vector<Expect>& expect, const char* what) {
  for (const auto& e : expect) {
    auto it = codes.table.find(e.keysym);
    ASSERT_NE(it, codes.table.end()) << what << " keysym " << std::hex << e.keysym;
    EXPECT_EQ(it->second, e.entry) << what << " keysym " << std::hex << e.keysym << " key "
                                   << std::dec << it->second.key << " shift " << it->second.shift
                                   << " altgr " << it->second.altgr;
  }
}

TEST(EiKeymap, TablesForUsAndDe) {
  auto us = compile_keymap(layout_text("us"));
  ASSERT_TRUE(us);
  auto t = build_keysym_table(us.get(), 0, 0, 0);
  EXPECT_EQ(t.left_shift, 42u);
  EXPECT_EQ(t.right_alt, 100u);
  check(t,
        {{XKB_KEY_a, {30, false, false}},
         {XKB_KEY_A, {30, true, false}},
         {XKB_KEY_1, {2, false, false}},
         {XKB_KEY_exclam, {2, true, false}},
         {XKB_KEY_at, {3, true, false}},
         {XKB_KEY_space, {57, false, false}},
         {XKB_KEY_Return, {28, false, false}}},
        "us");

  // Caps Lock locked: letters the other way round with respect to Shift.
  xkb_mod_index_t lock = xkb_keymap_mod_get_index(us.get(), XKB_MOD_NAME_CAPS);
  auto caps = build_keysym_table(us.get(), 0, 0, 1u << lock);
  check(caps, {{XKB_KEY_A, {30, false, false}}, {XKB_KEY_a, {30, true, false}}, {XKB_KEY_1, {2, false, false}}},
        "us caps");

  auto de = compile_keymap(layout_text("de"));
  ASSERT_TRUE(de);
  auto d = build_keysym_table(de.get(), 0, 0, 0);
  EXPECT_EQ(d.right_alt, 100u);
  check(d,
        {{XKB_KEY_z, {21, false, false}},  // the German layout swaps Y and Z
         {XKB_KEY_y, {44, false, false}},
         {XKB_KEY_at, {16, false, true}},  // AltGr+Q
         {XKB_KEY_braceleft, {8, false, true}},  // AltGr+7
         {XKB_KEY_backslash, {12, false, true}},
         {XKB_KEY_quotedbl, {3, true, false}},
         {XKB_KEY_adiaeresis, {40, false, false}}},
        "de");
}

TEST(EiKeymap, KeymapWithoutRightAlt) {
  const char* text =
      "xkb_keymap {\n"
      "  xkb_keycodes { minimum = 8; maximum = 255; <AE01> = 10; <LFSH> = 50; };\n"
      "  xkb_types { include \"complete\" };\n"
      "  xkb_compat { include \"complete\" };\n"
      "  xkb_symbols { key <AE01> { [ 1, exclam ] }; key <LFSH> { [ Shift_L ] };\n"
      "                modifier_map Shift { <LFSH> }; };\n"
      "};\n";
  auto km = compile_keymap(text);
  ASSERT_TRUE(km);
  auto t = build_keysym_table(km.get(), 0, 0, 0);
  EXPECT_EQ(t.left_shift, 42u);
  EXPECT_EQ(t.right_alt, 0u);
  check(t, {{XKB_KEY_1, {2, false, false}}, {XKB_KEY_exclam, {2, true, false}}}, "minimal");
  EXPECT_TRUE(build_keysym_table(nullptr, 0, 0, 0).table.empty());
}

}  // namespace
}  // namespace velto::input::ei
