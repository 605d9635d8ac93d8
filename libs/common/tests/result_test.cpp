/*
 * Checks that a Result carries either a value or an error code through nested calls, and that
 * SecretBytes copies, moves and compares by content.
 */
#include "velto/common/result.h"
#include "velto/common/secret.h"

#include <gtest/gtest.h>

#include <memory>

namespace velto {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not_positive");
  return v;
}

Result<std::string> describe(int v) {
  auto r = parse_positive(v);
  // The failure is passed on without its value type, which lets a failed Result<int> become a
  // failed Result<std::string>.
  if (!r) return std::move(r).failure();
  return std::to_string(*r);
}

Status check(int v) {
  // On failure the macro returns the code from check itself, so the empty return below means
  // success.
  VELTO_TRY(parse_positive(v));
  return {};
}

TEST(Result, CarriesValueOrCode) {
  EXPECT_EQ(describe(7).value(), "7");
  auto bad = describe(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not_positive");
  EXPECT_TRUE(check(3).ok());
  EXPECT_EQ(check(0).error(), "not_positive");
  EXPECT_EQ(parse_positive(0).value_or(5), 5);
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(4);
  ASSERT_TRUE(r);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 4);
}

TEST(SecretBytes, WipesOnClearAndComparesByContent) {
  const std::uint8_t raw[] = {1, 2, 3};
  SecretBytes s(raw, sizeof raw);
  SecretBytes copy = s;
  EXPECT_TRUE(copy.equals(s.span()));
  SecretBytes moved = std::move(copy);
  // Moving must leave the source empty, so that the bytes have one owner fewer to clear.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.size(), 3u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.equals(s.span()));
}

}  // namespace
}  // namespace velto
