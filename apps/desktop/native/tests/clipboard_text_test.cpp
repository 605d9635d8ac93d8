// test-env: display
// Clipboard text against a private X server: what the application writes stays
// readable after the write returned, foreign owners are read in their own targets,
// and only one read is in flight at a time.

#include "clipboard_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "support/foreign_clipboard_owner.h"

#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"

namespace velto::commands {
namespace {

namespace x11_clipboard = platform::x11_clipboard;
using namespace std::chrono_literals;
using testing_support::ForeignClipboardOwner;

class ClipboardTextTest : public ::testing::Test {
 protected:
  Result<std::string> read_text() {
    auto r = runtime_.block_on(read_clipboard_text(runtime_));
    return r;
  }
  Status write_text(std::string text) { return runtime_.block_on(write_clipboard_text(runtime_, std::move(text))); }

  Runtime runtime_;
};

// Each case runs in a process of its own, so the kept owner starts out empty here.
TEST_F(ClipboardTextTest, WithoutADisplayWritesFailUntilOneIsReachable) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ASSERT_FALSE(display.empty());
  ::setenv("DISPLAY", ":4099", 1);  // no server there
  EXPECT_EQ(write_text("lost").error(), kClipboardUnavailable);
  EXPECT_EQ(read_text().error(), x11_clipboard::kNotSupported);
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(write_text("found"));
  auto got = read_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "found");
}

TEST_F(ClipboardTextTest, WrittenTextStaysReadableWhole) {
  std::string long_text;
  for (int i = 0; long_text.size() < 1500000; ++i) long_text += "line " + std::to_string(i) + " \xE2\x82\xAC\n";
  for (const std::string& text : {std::string("h\xC3\xA9llo"), std::string(), long_text}) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(write_text(text));
    auto back = read_text();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(ClipboardTextTest, ForeignOwnersAreReadInTheirOwnTargets) {
  struct Case {
    const char* name;
    std::map<std::string, ForeignClipboardOwner::Answer> answers;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"UTF-8 first", {{"UTF8_STRING", {"UTF8_STRING", "\xE2\x9C\x93 ok"}}, {"STRING", {"STRING", "latin"}}},
       std::string("\xE2\x9C\x93 ok")},
      {"Latin-1 widened", {{"STRING", {"STRING", "caf\xE9 \xFF"}}}, std::string("caf\xC3\xA9 \xC3\xBF")},
      {"invalid UTF-8", {{"UTF8_STRING", {"UTF8_STRING", "bad \xC3("}}},
       fail(std::string(x11_clipboard::kConversionFailure))},
      {"no text target", {{"image/png", {"image/png", "\x89PNG"}}},
       fail(std::string(x11_clipboard::kContentNotAvailable))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignClipboardOwner owner(c.answers);
    auto got = read_text();
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(c.expected)) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.expected ? *c.expected : c.expected.error());
  }
}

TEST_F(ClipboardTextTest, OneReadAtATimeAndTheBlockedReadClearsThePendingFlag) {
  ForeignClipboardOwner owner({{"UTF8_STRING", {"UTF8_STRING", "slow"}}}, /*hold=*/true);
  std::promise<Result<std::string>> first;
  auto first_done = first.get_future();
  runtime_.spawn(read_clipboard_text(runtime_), [&first](Result<std::string> r) { first.set_value(std::move(r)); });
  owner.wait_for_request();

  auto second = read_text();
  EXPECT_EQ(second.error(), kClipboardReadPending);
  owner.release();
  ASSERT_EQ(first_done.wait_for(20s), std::future_status::ready);
  auto got = first_done.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "slow");
  auto third = read_text();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, "slow");
}

TEST_F(ClipboardTextTest, AnotherOwnerReplacesWhatWeWroteUntilWeWriteAgain) {
  ASSERT_TRUE(write_text("ours"));
  {
    ForeignClipboardOwner owner({{"UTF8_STRING", {"UTF8_STRING", "theirs"}}});
    auto got = read_text();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "theirs");
  }
  // The foreign owner is gone; nobody owns the selection now.
  EXPECT_EQ(read_text().error(), x11_clipboard::kContentNotAvailable);
  ASSERT_TRUE(write_text("ours again"));
  auto got = read_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "ours again");
}

}  // namespace
}  // namespace velto::commands
