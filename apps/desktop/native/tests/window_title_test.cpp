// The title of windows "main" and "startup", from the embedded Turkish catalog.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "embedded_translations.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using velto::app::main_window_title;

// Calls main_window_title with whole argument lists, program name first, and compares the result
// with a fixed Turkish name followed by the build's version; the environment's language must not
// alter it.
TEST(WindowTitle, IsTheTurkishApplicationNameAndTheVersionWhateverTheLanguage) {
  const std::string expected = std::string("Velto Uzaktan Destek ") + VELTO_VERSION;
  EXPECT_EQ(main_window_title({"/usr/bin/velto-desktop"}), expected);
  EXPECT_EQ(main_window_title({"/usr/bin/velto-desktop", "--minimized", "--host-only"}), expected);
  // LANG is replaced for one round at a time, so a title that followed the environment would
  // differ in at least one round.
  for (const char* lang : {"en_US.UTF-8", "tr_TR.UTF-8", "C"}) {
    velto::testing::ScopedEnv env("LANG", lang);
    EXPECT_EQ(main_window_title({"velto"}), expected) << lang;
  }
}

TEST(WindowTitle, TheServiceSetupArgumentAnywhereGivesTheServiceSetupTitle) {
  const std::string expected = std::string("Velto Servis Kurulumu ") + VELTO_VERSION;
  EXPECT_EQ(main_window_title({"velto", "--service-setup"}), expected);
  EXPECT_EQ(main_window_title({"velto", "--minimized", "--service-setup"}), expected);
  // Only the exact argument counts.
  EXPECT_NE(main_window_title({"velto", "--service-setup=1"}), expected);
  // The comparison is case-sensitive, so this spelling leaves the setup title unused.
  EXPECT_NE(main_window_title({"velto", "--Service-Setup"}), expected);
}

}  // namespace
