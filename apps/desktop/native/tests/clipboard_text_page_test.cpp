// test-env: display bus
// The clipboard text commands as the page calls them, behind a real shell on a private
// X server: an empty clipboard and one that holds no text answer null, text answers
// itself, and a text that cannot be read is still a failure.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "clipboard_text.h"
#include "commands.h"
#include "support/foreign_clipboard_owner.h"
#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"
#include "velto/webview-shell/testing.h"

namespace velto::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::Driver;
using testing_support::ForeignClipboardOwner;

Json ok(const Json& v) { return Json{{"ok", v}}; }
Json err(std::string_view code) { return Json{{"err", std::string(code)}}; }

TEST(ClipboardTextCommands, NothingToPasteIsNullNotAnError) {
  Runtime rt;
  Router router{rt};
  register_clipboard_text_commands(router);
  shell::Builder b;
  b.context(shell::testing::fixture_context("com.velto.clipboardtextpagetest"));
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    auto get = [&] { return d.invoke("main", "__VELTO__.invoke('get_clipboard_text', {})"); };
    EXPECT_EQ(get(), ok(nullptr));  // nobody owns the selection
    {
      ForeignClipboardOwner owner({{"image/png", {"image/png", "\x89PNG"}}});
      EXPECT_EQ(get(), ok(nullptr));  // an owner without any text target
    }
    {
      ForeignClipboardOwner owner({{"UTF8_STRING", {"UTF8_STRING", "bad \xC3("}}});
      EXPECT_EQ(get(), err(platform::x11_clipboard::kConversionFailure));
    }
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('set_clipboard_text', {text: 'pasted'})"), ok(nullptr));
    EXPECT_EQ(get(), ok("pasted"));
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::commands
