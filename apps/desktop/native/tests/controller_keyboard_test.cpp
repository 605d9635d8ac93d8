/*
 * Pins down the exact refusal texts that two guards over a window label and session id, and one
 * guard over a label alone, give back. The tables pair inputs with expected strings. A well-formed
 * call is refused too, with the Windows only text, so a row that passes the label and id checks is
 * told apart by its text alone.
 */
#include "controller_keyboard.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::controller_keyboard {
namespace {

constexpr std::string_view kStatusOnly = "Native Controller keyboard diagnostics are Windows only";
constexpr std::string_view kStatusMain = "Controller keyboard diagnostics require the main window";
constexpr std::string_view kRoutingOnly = "Native Controller keyboard routing is Windows only";
constexpr std::string_view kSessionMain = "Controller keyboard authorization requires the main window";
constexpr std::string_view kViewer = "Controller viewer required";

// A malformed session id gets the same text as a wrong label: 128 bytes passes, while 129 bytes,
// an empty id, a dot or a blank does not.
TEST(ControllerKeyboard, StatusAndSessionRefusalsFollowWindowAndSessionId) {
  struct Case {
    std::string window, session;
    std::string_view status, session_refusal;
  } cases[] = {
      {"main", "abc_DEF-09", kStatusOnly, kRoutingOnly},
      {"main", std::string(128, 'a'), kStatusOnly, kRoutingOnly},
      {"main", std::string(129, 'a'), kStatusMain, kSessionMain},
      {"main", "", kStatusMain, kSessionMain},
      {"main", "a.b", kStatusMain, kSessionMain},
      {"main", "a b", kStatusMain, kSessionMain},
      {"remote-abc", "abc", kStatusMain, kSessionMain},
      {"Main", "abc", kStatusMain, kSessionMain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_refusal(c.window, c.session), c.status) << c.window << " " << c.session;
    EXPECT_EQ(session_refusal(c.window, c.session), c.session_refusal) << c.window << " " << c.session;
  }
}

// The prefix takes 7 bytes, so the longest label that passes here has 7 + 128 = 135.
TEST(ControllerKeyboard, OnlyViewerWindowsGetTheRoutingRefusal) {
  struct Case {
    std::string window;
    std::string_view refusal;
  } cases[] = {
      {"remote-7", kRoutingOnly},
      {"remote-" + std::string(128, 'x'), kRoutingOnly},
      {"remote-" + std::string(129, 'x'), kViewer},  // 136 bytes
      {"remote-", kViewer},
      {"remote-a.b", kViewer},
      {"Remote-7", kViewer},
      {"main", kViewer},
  };
  for (const auto& c : cases) EXPECT_EQ(enabled_refusal(c.window), c.refusal) << c.window;
}

}  // namespace
}  // namespace velto::controller_keyboard
