#include "velto/loopback-http/checks.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace velto::bridge_http {
namespace {

Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.insert(name, value);
  return h;
}

const std::string kToken(64, 'a');

TEST(BearerMatches, OnlyTheExactSingleHeader) {
  const std::string right = "Bearer " + kToken;
  std::string last_differs = right;
  last_differs.back() = 'b';
  struct Case {
    const char* what;
    Headers h;
    bool expected;
  } cases[] = {
      {"exact", headers({{"Authorization", right}}), true},
      {"name in any case", headers({{"aUthorization", right}}), true},
      {"absent", headers({}), false},
      {"lower-case scheme", headers({{"authorization", "bearer " + kToken}}), false},
      {"two spaces", headers({{"authorization", "Bearer  " + kToken}}), false},
      {"upper-case token", headers({{"authorization", "Bearer " + std::string(64, 'A')}}), false},
      {"last byte differs", headers({{"authorization", last_differs}}), false},
      {"shorter", headers({{"authorization", right.substr(0, right.size() - 1)}}), false},
      {"repeated, both right", headers({{"authorization", right}, {"Authorization", right}}), false},
      {"token alone", headers({{"authorization", kToken}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.h, kToken), c.expected) << c.what;
}

TEST(HeaderEquals, ExactlyOnceAndByteForByte) {
  EXPECT_TRUE(header_equals(headers({{"Content-Type", "application/json"}}), "content-type", "application/json"));
  EXPECT_FALSE(header_equals(headers({{"content-type", "application/json; charset=utf-8"}}), "content-type",
                             "application/json"));
  EXPECT_FALSE(header_equals(headers({{"content-type", "Application/JSON"}}), "content-type", "application/json"));
  EXPECT_FALSE(header_equals(headers({}), "content-type", "application/json"));
  EXPECT_FALSE(header_equals(headers({{"origin", "velto://localhost"}, {"origin", "velto://localhost"}}), "origin",
                             "velto://localhost"));
  EXPECT_FALSE(header_equals(headers({{"access-control-request-method", "post"}}), "access-control-request-method",
                             "POST"));
}

TEST(VisibleAscii, TabAndPrintableOnly) {
  EXPECT_EQ(visible_ascii(std::nullopt), std::nullopt);
  EXPECT_EQ(visible_ascii(std::string_view("")), std::optional<std::string>(""));
  EXPECT_EQ(visible_ascii(std::string_view("a\tb ~")), std::optional<std::string>("a\tb ~"));
  EXPECT_EQ(visible_ascii(std::string_view("a\x7f")), std::nullopt);
  EXPECT_EQ(visible_ascii(std::string_view("caf\xc3\xa9")), std::nullopt);
  EXPECT_EQ(visible_ascii(std::string_view("a\x01")), std::nullopt);
}

TEST(RequestHeadersAllowed, BothNamesInAnyCaseAndNothingElse) {
  struct Case {
    std::optional<std::string> list;
    bool expected;
  } cases[] = {
      {"authorization,content-type", true},
      {"Content-Type, Authorization", true},
      {"  authorization  ", true},
      {"content-type,content-type", true},
      {"authorization, content-type, x-extra", false},
      {std::nullopt, false},
      {"", false},
      {"authorization,,content-type", false},
      {"authorization,", false},
      {",authorization", false},
      {"authorisation", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_headers_allowed(c.list), c.expected) << c.list.value_or("<none>");
}

TEST(HeaderBlockSize, CountsEveryValueOfARepeatedHeader) {
  EXPECT_EQ(header_block_size(headers({})), 0u);
  EXPECT_EQ(header_block_size(headers({{"a", "bc"}})), 1u + 2u + 4u);
  EXPECT_EQ(header_block_size(headers({{"a", "bc"}, {"A", "d"}})), 7u + 6u);
}

}  // namespace
}  // namespace velto::bridge_http
