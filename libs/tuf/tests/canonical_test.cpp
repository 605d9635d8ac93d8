// Canonical JSON against the reference encoder the repository tools sign with, and the
// small rules below the client: target names, times, signatures counted per key.

#include "support/tuf_world.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/test-support/temp_dir.h"
#include "velto/tuf/client.h"
#include "velto/tuf/metadata.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

namespace velto::tuf {
namespace {

// The cases cover key order, escapes, raw control characters, the ends of the 64-bit ranges,
// spacing and empty containers. The third must come out with its keys as B, _, a, a0, aa, b, which
// is plain byte order.
const char* const kCanonicalCases[] = {
    R"({})",
    R"([])",
    R"({"b": 1, "a": 2, "B": 3, "_": 4, "aa": 5, "a0": 6})",
    R"({"z": 1, "\u00e9": 2, "\u2603": 3, "~": 4, "\ud83d\ude00": 5})",
    R"({"a": {"c": [3, 2, 1], "b": {"y": null, "x": true}}, "0": false})",
    R"("quote \" backslash \\ slash \/ newline \n tab \t cr \r bell \u0007 nul \u0000")",
    R"("unicode \u00e9 \u2603 \ud83d\ude00 raw é ☃")",
    R"([0, -1, 1, 18446744073709551615, -9223372036854775808, 9223372036854775807])",
    R"(  { "spaced" :   [ 1 ,  2 ] ,
       "lines" : "x"  }  )",
    R"({"signed": {"_type": "timestamp", "meta": {"snapshot.json": {"version": 7}}, "spec_version": "1.0.0"}})",
    R"([[[[]]], {"": ""}, "", [{}]])",
};

// Gives the same texts to Python's securesystemslib and to encode_canonical and compares the
// results one by one. Where that Python package cannot be imported, the exit code makes the test
// fail; it is not skipped.
TEST(TufCanonical, MatchesTheReferenceEncoder) {
  velto::testing::TempDir dir;
  nlohmann::json texts = nlohmann::json::array();
  // Stored as strings, so the script parses each text itself and the spacing and escapes in it
  // survive the trip.
  for (const char* c : kCanonicalCases) texts.push_back(c);
  velto::testing::write_file(dir / "cases.json", texts.dump());
  // The script prints hex because canonical strings can hold raw newlines, which would break the
  // one result per line read back below.
  const std::string script =
      "import json, sys\n"
      "from securesystemslib.formats import encode_canonical\n"
      "for t in json.load(open(sys.argv[1])):\n"
      "    print(encode_canonical(json.loads(t)).encode('utf-8').hex())\n";
  const auto r = testing::run_process({testing::python(), "-c", script, (dir / "cases.json").string()});
  ASSERT_EQ(r.exit_code, 0);
  std::istringstream lines(r.out);
  for (const char* c : kCanonicalCases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << c;
    auto parsed = json::parse_strict(c);
    ASSERT_TRUE(parsed) << c;
    EXPECT_EQ(hex_encode(encode_canonical(*parsed)), expected) << c;
  }
}

TEST(TufTargetName, Rules) {
  struct Row {
    const char* name;
    bool valid;
  };
  const Row rows[] = {
      {"release.json", true},
      {"1.2.3/Velto_1.2.3_amd64.deb", true},
      {"a/b/c d.txt", true},
      {"caf\xc3\xa9", true},
      {"..a/b..", true},
      {"", false},
      {"/release.json", false},
      {"1.2.3/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {".", false},
      {"..", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\tb", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_target_name(row.name), row.valid) << row.name;
  // The length is given because the NUL would otherwise end the string and leave the valid name
  // "a".
  EXPECT_FALSE(is_valid_target_name(std::string_view("a\0b", 3)));
}

TEST(TufTime, OnlyTheOneFormIsRead) {
  using detail::parse_time;
  const auto t = parse_time("2030-02-28T23:59:59Z");
  ASSERT_TRUE(t);
  // 2030-03-01 is 21974 days after 1970-01-01, and 21974 * 86400 less one second is this number.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1898553599);
  EXPECT_EQ(detail::format_time(*t), "2030-02-28T23:59:59Z");
  EXPECT_TRUE(parse_time("2028-02-29T00:00:00Z"));
  // Beyond the system clock's nanosecond range, still after it.
  const auto far = parse_time("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(detail::format_time(*far), "9999-12-31T23:59:59Z");
  // The current time is floored so that both sides compare in seconds; converting the year 9999 to
  // nanoseconds would overflow 64 bits.
  EXPECT_GT(*far, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // The first three have the right shape but impossible values. The one starting with +030 has the
  // right length too and fails because a sign is not a digit.
  for (const char* bad : {"2030-02-29T00:00:00Z", "2030-13-01T00:00:00Z", "2030-01-01T24:00:00Z",
                          "2030-01-01T00:00:00", "2030-01-01T00:00:00+00:00", "2030-01-01 00:00:00Z",
                          "2030-01-01T00:00:00.5Z", "2030-1-01T00:00:00Z", "+030-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(parse_time(bad)) << bad;
  }
}

// A key counts once by its public bytes: signing twice, or under a second key id,
// adds nothing.
TEST(TufSignatures, AKeyCountsOnce) {
  // The result is 1 when the library was already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char pk2[crypto_sign_PUBLICKEYBYTES], sk2[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_keypair(pk2, sk2);
  const auto hex = [](const unsigned char* p, std::size_t n) { return hex_encode(std::span<const std::uint8_t>(p, n)); };
  const auto key = [&](const unsigned char* p) {
    return nlohmann::json{{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", hex(p, 32)}}}};
  };
  // id1 and id2 hold the same key, and the root role needs two signers. The other three roles are
  // there because read_root refuses a root without them.
  nlohmann::json signed_root = {
      {"_type", "root"}, {"spec_version", "1.0.0"}, {"version", 1}, {"expires", "2040-01-01T00:00:00Z"},
      {"consistent_snapshot", true},
      {"keys", {{"id1", key(pk)}, {"id2", key(pk)}, {"id3", key(pk2)}}},
      {"roles",
       {{"root", {{"keyids", {"id1", "id2", "id3"}}, {"threshold", 2}}},
        {"timestamp", {{"keyids", {"id1"}}, {"threshold", 1}}},
        {"snapshot", {{"keyids", {"id1"}}, {"threshold", 1}}},
        {"targets", {{"keyids", {"id1"}}, {"threshold", 1}}}}}};
  // parse_metadata has to rebuild exactly these bytes from the dumped document for the signatures
  // to verify.
  const auto bytes = encode_canonical(signed_root);
  const auto sign = [&](const unsigned char* secret) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret);
    return hex(sig, sizeof sig);
  };
  const auto verify = [&](nlohmann::json signatures) {
    const nlohmann::json doc = {{"signatures", signatures}, {"signed", signed_root}};
    // Going through text turns the int literals into unsigned numbers, which read_root requires
    // for a threshold.
    auto meta = detail::parse_metadata(doc.dump(), "root");
    EXPECT_TRUE(meta);
    auto root = detail::read_root(*meta);
    EXPECT_TRUE(root);
    return detail::verify_role(*root, "root", root->metadata).ok();
  };
  const auto s1 = sign(sk), s2 = sign(sk2);
  EXPECT_FALSE(verify({{{"keyid", "id1"}, {"sig", s1}}}));
  EXPECT_FALSE(verify({{{"keyid", "id1"}, {"sig", s1}}, {{"keyid", "id1"}, {"sig", s1}}}));
  EXPECT_FALSE(verify({{{"keyid", "id1"}, {"sig", s1}}, {{"keyid", "id2"}, {"sig", s1}}}));
  // The second signature was made with sk2 but is listed under id1, whose key is pk, so it does
  // not verify and one signer remains.
  EXPECT_FALSE(verify({{{"keyid", "id1"}, {"sig", s1}}, {{"keyid", "id1"}, {"sig", s2}}}));
  // pk through id2 and pk2 through id3 are two different keys, which meets the threshold of 2.
  EXPECT_TRUE(verify({{{"keyid", "id2"}, {"sig", s1}}, {{"keyid", "id3"}, {"sig", s2}}}));
}

}  // namespace
}  // namespace velto::tuf
