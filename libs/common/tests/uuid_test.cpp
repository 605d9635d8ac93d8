/*
 * Checks that parsing takes a fixed set of spellings and refuses near misses, and that printing
 * gives one canonical form whatever the input looked like. Random values are then sent through
 * both directions, so to_string and parse are tested against each other. The last test covers the
 * nil value and ordering.
 */
#include "velto/common/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace velto {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourForms) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10b1-426F-9247-bb680e5fe0C8",
      "67E5504410B1426F9247BB680E5FE0C8",
  };
  // Accepted lengths are 32, 36, 38 with braces and 45 with the urn prefix. Hex digits may be in
  // either case, even mixed, but come out in lower case.
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.ok()) << f;
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
}

TEST(Uuid, RefusesEverythingElse) {
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35
      "67e55044-10b1-426f-9247-bb680e5fe0c88",   // 37
      "67e5504410b1426f9247bb680e5fe0cg",        // not hex
      "67e55044_10b1_426f_9247_bb680e5fe0c8",    // wrong separators
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen moved
      "67e55044-10b1-426f-9247bb680e5fe0c8-",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // 37, one brace
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces need hyphens
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c867e5504410b1426f9247bb680e5fe0c8",  // 64
  };
  // Several entries have an accepted length, so a length check alone would let them through: the
  // moved hyphens still give 36 characters, the round brackets 38 and "urn:uid::" 45. The leading
  // plus guards against number parsing that tolerates a sign.
  for (const char* b : bad) {
    auto u = Uuid::parse(b);
    ASSERT_FALSE(u.ok()) << b;
    EXPECT_EQ(u.error(), "invalid_uuid") << b;
  }
}

TEST(Uuid, RandomV4) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string s = u.to_string();
    EXPECT_EQ(s.size(), 36u);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is the first digit of the
    // third group, where the version is printed.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(Uuid::parse(s).value(), u);
    // insert gives false for a value already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(Uuid, NilAndOrdering) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  auto a = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
  auto b = Uuid::parse("00000000-0000-0000-0000-000000000002").value();
  // The two differ only in their last byte, so the comparison has to reach the end of the value.
  EXPECT_LT(a, b);
  EXPECT_FALSE(a.is_nil());
}

}  // namespace
}  // namespace velto
