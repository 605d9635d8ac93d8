#include "velto/common/json.h"
#include "velto/common/json_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velto::json {
namespace {

using nlohmann::json;

TEST(ParseStrict, AcceptsWellFormedJson) {
  const char* texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"é"}})",
      " [ 1 , -2 , 3.5e2 ] \n",
      "\"just a string\"",
      "0",
      "-0",
      "18446744073709551615",
      "-9223372036854775808",
      R"({"nested":{"a":{}},"a":{}})",  // equal keys in different objects
      R"(["\ud83d\ude00","\u0000"])",   // a surrogate pair; an escaped NUL
  };
  for (const char* t : texts) {
    auto r = parse_strict(t);
    EXPECT_TRUE(r.ok()) << t << ": " << r.error();
  }
  auto v = parse_strict(R"({"a":1,"b":{"c":[1,"x"]}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, json::parse(R"({"a":1,"b":{"c":[1,"x"]}})"));
}

TEST(ParseStrict, RefusesWithClearCodes) {
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {R"({"a":1,"a":2})", "json_duplicate_key"},
      {R"({"x":{"a":1,"b":2,"a":3}})", "json_duplicate_key"},
      {R"([{"k":1},{"k":1,"k":1}])", "json_duplicate_key"},
      {R"({"a":1} )" "x", "json_trailing_bytes"},
      {"1 2", "json_trailing_bytes"},
      {"[] []", "json_trailing_bytes"},
      {std::string("{}\0", 3), "json_trailing_bytes"},
      {std::string("{}\0{\"x\":1}", 10), "json_trailing_bytes"},
      {std::string("[1,\0 2]", 7), "json_syntax"},
      {std::string("\"a\0\"", 4), "json_syntax"},  // a raw NUL inside a string
      {"", "json_syntax"},
      {"   ", "json_syntax"},
      {"[1,]", "json_syntax"},
      {R"({"a" 1})", "json_syntax"},
      {"{'a':1}", "json_syntax"},
      {"NaN", "json_syntax"},
      {"01", "json_trailing_bytes"},  // the grammar reads 0, then a stray 1
      // A string where a colon or separator is due is read whole before it is refused,
      // so a bad surrogate inside it names the fault.
      {R"({"a" "\ud831x"})", "json_invalid_utf8"},
      {R"(["a" "\ud831x"])", "json_invalid_utf8"},
      {R"({"a" "b"})", "json_syntax"},
      {"\xEF\xBB\xBF{}", "json_syntax"},           // byte-order mark
      {"\"\xC3\x28\"", "json_invalid_utf8"},       // bad continuation
      {"\"\xC0\xAF\"", "json_invalid_utf8"},       // overlong
      {"\"\xED\xA0\x80\"", "json_invalid_utf8"},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "json_invalid_utf8"},  // above U+10FFFF
      {"\"\xE2\x82\"", "json_invalid_utf8"},       // truncated
      {R"("\ud800")", "json_invalid_utf8"},        // lone escaped surrogate
      {R"("\udc00\ud800")", "json_invalid_utf8"},
      {"1e400", "json_number_out_of_range"},
      {"[-1e999]", "json_number_out_of_range"},
      // The token quoted in the parser's message does not decide the code.
      {R"({"a":"no UTF-8 surrogate"x})", "json_syntax"},
      {R"({"a":"number overflow"x})", "json_syntax"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.code) << c.text;
  }
}

TEST(ParseStrict, WithholdingTakesOnlyThePlainTextOfTheTopLevelMember) {
  struct Case {
    std::string text;
    std::string withheld;  // empty: nothing withheld
  } cases[] = {
      {R"({"v":1,"k":"abc123","p":[{"k":"no"}]})", "abc123"},
      {R"({"p":{"k":"nested"},"k" : "top"})", "top"},
      {R"({"k":"esc\u0041ped"})", ""},
      {"{\"k\":\"caf\xC3\xA9\"}", ""},
      {R"({"k":7,"z":"other"})", ""},
      {R"({"x":"k","y":"v"})", ""},
      {R"(["k","v"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SecretBytes secret;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    auto parsed = parse_strict_withholding(bytes, "k", secret);
    auto plain = parse_strict(c.text);
    ASSERT_TRUE(parsed && plain);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), secret.size()), c.withheld);
    if (c.withheld.empty()) {
      EXPECT_EQ(*parsed, *plain);
    } else {
      EXPECT_EQ((*parsed)["k"], std::string(c.withheld.size(), '0'));
      EXPECT_EQ((*plain)["k"], c.withheld);
    }
  }
  SecretBytes secret;
  const std::string broken = R"({"k":"abc")";
  auto refused = parse_strict_withholding(std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()),
                                          "k", secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "json_syntax");
  EXPECT_TRUE(secret.empty());
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseStrict, DepthLimit) {
  Limits limits;
  limits.max_depth = 4;
  EXPECT_TRUE(parse_strict(nested(4), limits).ok());
  EXPECT_EQ(parse_strict(nested(5), limits).error(), "json_too_deep");
  EXPECT_EQ(parse_strict(R"({"a":{"b":{"c":{"d":{}}}}})", limits).error(), "json_too_deep");
  EXPECT_TRUE(parse_strict("7", Limits{.max_depth = 0}).ok());
  EXPECT_EQ(parse_strict("[]", Limits{.max_depth = 0}).error(), "json_too_deep");
  // The default limit stops a hostile nesting long before the stack would.
  EXPECT_TRUE(parse_strict(nested(64)).ok());
  EXPECT_EQ(parse_strict(nested(100000)).error(), "json_too_deep");
  EXPECT_EQ(parse_strict(std::string(100000, '[')).error(), "json_too_deep");
}

TEST(ParseStrict, SizeLimit) {
  EXPECT_TRUE(parse_strict("[1,2]", Limits{.max_bytes = 5}).ok());
  EXPECT_EQ(parse_strict("[1,2] ", Limits{.max_bytes = 5}).error(), "json_too_large");
}

TEST(ParseStrict, NumberKinds) {
  auto v = parse_strict("[1,-1,1.0,18446744073709551616,-9223372036854775809]").value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());  // 2^64 no longer fits an integer
  EXPECT_TRUE(v[4].is_number_float());
}

Result<std::uint64_t> u64(const std::string& text, IntegerRules rules = {}) {
  return read_as<std::uint64_t>(parse_strict(text).value(), rules);
}
Result<std::int64_t> i64(const std::string& text, IntegerRules rules = {}) {
  return read_as<std::int64_t>(parse_strict(text).value(), rules);
}

TEST(ReadAs, IntegerBoundaries) {
  EXPECT_EQ(u64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(u64("18446744073709551616").error(), "json_wrong_type");  // read as a float
  EXPECT_EQ(u64("18446744073709551616", {.allow_whole_float = true}).error(), "json_out_of_range");
  EXPECT_EQ(u64("-1").error(), "json_out_of_range");
  EXPECT_EQ(u64("0").value(), 0u);
  EXPECT_EQ(i64("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i64("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(i64("9223372036854775808").error(), "json_out_of_range");
  EXPECT_EQ(i64("-9223372036854775809", {.allow_whole_float = true}).error(), "json_out_of_range");
  // Whole floats only where a double still names one integer: -9223372036854775809 and
  // -2^63 are the same double.
  EXPECT_EQ(i64("-9223372036854775808.0", {.allow_whole_float = true}).error(), "json_out_of_range");
  EXPECT_EQ(u64("18446744073709549568.0", {.allow_whole_float = true}).error(), "json_out_of_range");
  EXPECT_EQ(i64("9007199254740991.0", {.allow_whole_float = true}).value(), 9007199254740991);
  EXPECT_EQ(i64("-9007199254740991.0", {.allow_whole_float = true}).value(), -9007199254740991);
  EXPECT_EQ(i64("9007199254740992.0", {.allow_whole_float = true}).error(), "json_out_of_range");
  EXPECT_EQ(i64("-1.0", {.allow_whole_float = true}).value(), -1);
  EXPECT_EQ(u64("-1.0", {.allow_whole_float = true}).error(), "json_out_of_range");
  EXPECT_EQ(read_as<std::uint8_t>(parse_strict("256.0").value(), {.allow_whole_float = true}).error(),
            "json_out_of_range");
  EXPECT_EQ(read_as<std::uint8_t>(parse_strict("255.0").value(), {.allow_whole_float = true}).value(), 255);

  const json v = parse_strict("[255,256,-1,127,-128,-129,4294967295,4294967296]").value();
  EXPECT_EQ(read_as<std::uint8_t>(v[0]).value(), 255);
  EXPECT_EQ(read_as<std::uint8_t>(v[1]).error(), "json_out_of_range");
  EXPECT_EQ(read_as<std::uint8_t>(v[2]).error(), "json_out_of_range");
  EXPECT_EQ(read_as<std::int8_t>(v[3]).value(), 127);
  EXPECT_EQ(read_as<std::int8_t>(v[4]).value(), -128);
  EXPECT_EQ(read_as<std::int8_t>(v[5]).error(), "json_out_of_range");
  EXPECT_EQ(read_as<std::uint32_t>(v[6]).value(), 4294967295u);
  EXPECT_EQ(read_as<std::uint32_t>(v[7]).error(), "json_out_of_range");
  EXPECT_EQ(read_as<std::int32_t>(v[6]).error(), "json_out_of_range");
}

TEST(ReadAs, FloatsWhereIntegersAreRequired) {
  struct Case {
    const char* text;
    bool allow;
    const char* error;  // nullptr: accepted as 1000
  } cases[] = {
      {"1000", false, nullptr},  {"1000.0", false, "json_wrong_type"},
      {"1e3", false, "json_wrong_type"}, {"1000.0", true, nullptr},
      {"1e3", true, nullptr},    {"1000.5", true, "json_wrong_type"},
      {"\"1000\"", true, "json_wrong_type"}, {"true", true, "json_wrong_type"},
      {"null", true, "json_wrong_type"},
  };
  for (const auto& c : cases) {
    auto r = read_as<std::uint32_t>(parse_strict(c.text).value(), {.allow_whole_float = c.allow});
    if (c.error == nullptr) {
      EXPECT_EQ(r.value(), 1000u) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ReadAs, OtherTypes) {
  const json v = parse_strict(R"(["s",true,2,2.5,null])").value();
  EXPECT_EQ(read_as<std::string>(v[0]).value(), "s");
  EXPECT_EQ(read_as<std::string>(v[2]).error(), "json_wrong_type");
  EXPECT_TRUE(read_as<bool>(v[1]).value());
  EXPECT_EQ(read_as<bool>(v[2]).error(), "json_wrong_type");
  EXPECT_EQ(read_as<double>(v[2]).value(), 2.0);  // integers are numbers too
  EXPECT_EQ(read_as<double>(v[3]).value(), 2.5);
  EXPECT_EQ(read_as<double>(v[0]).error(), "json_wrong_type");
  EXPECT_EQ(read_as<double>(v[4]).error(), "json_wrong_type");
}

Result<std::string> read_request(const std::string& text) {
  VELTO_TRY_ASSIGN(auto doc, parse_strict(text));
  VELTO_TRY_ASSIGN(auto r, ObjectReader::open(doc));
  VELTO_TRY_ASSIGN(auto session, r.required<std::string>("sessionId"));
  VELTO_TRY_ASSIGN(auto lease, r.required<std::uint32_t>("leaseMs"));
  VELTO_TRY_ASSIGN(auto note, r.optional<std::string>("note"));
  VELTO_TRY_ASSIGN(auto area, r.optional_object("area"));
  std::string where = "-";
  if (area) {
    VELTO_TRY_ASSIGN(auto x, area->required<std::int32_t>("x"));
    VELTO_TRY(area->finish());
    where = std::to_string(x);
  }
  VELTO_TRY_ASSIGN(auto ids, r.optional_array("ids"));
  VELTO_TRY(r.finish());
  return session + "/" + std::to_string(lease) + "/" + note.value_or("-") + "/" + where + "/" +
         (ids ? std::to_string(ids->size()) : "-");
}

TEST(ObjectReader, ReadsAndRefusesFields) {
  struct Case {
    const char* text;
    const char* out;  // value, or the error code
  } cases[] = {
      {R"({"sessionId":"s","leaseMs":100})", "s/100/-/-/-"},
      {R"({"sessionId":"s","leaseMs":100,"note":null,"area":null,"ids":null})", "s/100/-/-/-"},
      {R"({"sessionId":"s","leaseMs":1,"note":"n","area":{"x":-3},"ids":[1,2]})", "s/1/n/-3/2"},
      {R"({"leaseMs":100})", "json_missing_field"},
      {R"({"sessionId":null,"leaseMs":100})", "json_wrong_type"},
      {R"({"sessionId":"s","leaseMs":"100"})", "json_wrong_type"},
      {R"({"sessionId":"s","leaseMs":100.0})", "json_wrong_type"},
      {R"({"sessionId":"s","leaseMs":-1})", "json_out_of_range"},
      {R"({"sessionId":"s","leaseMs":4294967296})", "json_out_of_range"},
      {R"({"sessionId":"s","leaseMs":1,"extra":true})", "json_unknown_field"},
      {R"({"sessionId":"s","leaseMs":1,"area":{"x":1,"y":2}})", "json_unknown_field"},
      {R"({"sessionId":"s","leaseMs":1,"area":[]})", "json_wrong_type"},
      {R"({"sessionId":"s","leaseMs":1,"ids":{}})", "json_wrong_type"},
      {R"({"sessionId":"s","leaseMs":1,"note":5})", "json_wrong_type"},
      {R"(["sessionId"])", "json_not_object"},
      {R"({"sessionId":"s","sessionId":"t","leaseMs":1})", "json_duplicate_key"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.out) << c.text;
  }
}

TEST(ObjectReader, UnknownKeysAllowedWhenAsked) {
  const json doc = parse_strict(R"({"a":1,"future":{"x":1}})").value();
  auto r = ObjectReader::open(doc, UnknownKeys::allow).value();
  EXPECT_EQ(r.required<int>("a").value(), 1);
  EXPECT_TRUE(r.finish().ok());
  auto strict = ObjectReader::open(doc).value();
  EXPECT_EQ(strict.required<int>("a").value(), 1);
  EXPECT_EQ(strict.finish().error(), "json_unknown_field");
  EXPECT_EQ(strict.failed_key(), "future");
  EXPECT_EQ(strict.required<int>("b").error(), "json_missing_field");
  EXPECT_EQ(strict.failed_key(), "b");
}

TEST(Write, SortedAndOrdered) {
  json v = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}, {"\xC3\xA9", 1}, {"y", json::array({1, "x"})}}}};
  EXPECT_EQ(write_sorted(v), "{\"a\":{\"Z\":null,\"y\":[1,\"x\"],\"z\":true,\"\xC3\xA9\":1},\"b\":1}");
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = {{"k2", 2}, {"k1", 1}};
  o["mid"] = "m";
  EXPECT_EQ(write_ordered(o), R"({"zeta":1,"alpha":{"k2":2,"k1":1},"mid":"m"})");
}

TEST(Write, Doubles) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789.0"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_sorted(json(c.d)), c.text) << c.d;
    EXPECT_EQ(written_size(c.d), std::string_view(c.text).size()) << c.d;
    // What we write reads back as the same double.
    if (std::isfinite(c.d)) {
      auto back = parse_strict(write_sorted(json(c.d))).value();
      EXPECT_TRUE(back.is_number_float());
      EXPECT_EQ(back.get<double>(), c.d);
    }
  }
  EXPECT_EQ(write_sorted(json::array({1, -1, 18446744073709551615ull})), "[1,-1,18446744073709551615]");
}

TEST(Write, StringsStayValidJson) {
  EXPECT_EQ(write_sorted(json("q\"b\\\n\t\x01\x1f\x7f")), R"("q\"b\\\n\t\u0001\u001f)" "\x7f\"");
  EXPECT_EQ(write_sorted(json("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
  // Bytes that are not UTF-8 never reach the output as they are.
  EXPECT_EQ(write_sorted(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_TRUE(parse_strict(write_sorted(json("\xC3"))).ok());
  EXPECT_EQ(write_sorted(json(std::string("\0", 1))), R"("\u0000")");
  for (const std::string text : {"q\"b\\\n\t\x01\x1f\x7f", "caf\xC3\xA9", "a\xFF" "b", "\xC3"}) {
    EXPECT_EQ(written_size(std::string_view(text)), write_sorted(json(text)).size()) << text;
  }
}

TEST(Write, RoundTripsThroughTheStrictParser) {
  const char* text = R"({"a":[1,2.5,-3,1.0,"x",{"b":null}],"c":{"d":true,"e":18446744073709551615}})";
  auto v = parse_strict(text).value();
  EXPECT_EQ(write_sorted(v), text);
  EXPECT_EQ(parse_strict(write_sorted(v)).value(), v);
}

TEST(ParseBody, GivesWhatTheStrictParserGives) {
  const char* texts[] = {
      R"({"a":"\u00e9\ud83d\ude00","b":[{"c":"d"},[]],"e":{}})",
      " {\"x\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"} \n",
      R"(["plain", "caf\u00E9", "é"])",
      R"({"deep":[[[[[[["x"]]]]]]]})",  // as deep as the default allows
      "\"\"",
  };
  for (const char* t : texts) {
    auto ours = parse_body(t);
    auto strict = parse_strict(t);
    ASSERT_TRUE(ours.ok() && strict.ok()) << t;
    EXPECT_EQ(*ours, *strict) << t;
  }
  // A long string comes through whole.
  const std::string big = "{\"data\":\"" + std::string(1 << 20, 'A') + "\"}";
  auto read = parse_body(big);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["data"].get<std::string>().size(), std::size_t{1} << 20);
}

// Escapes, quotes, control characters and bytes past ASCII at every place of a long
// run: the answer is the strict parser's wherever the run is cut.
TEST(ParseBody, EveryPlaceInALongRunIsSeen) {
  const std::pair<const char*, bool> marks[] = {
      {"\\\"", true}, {"\\n", true}, {"\\u00e9", true}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true},
      {"\x01", false},  {"\x1f", false}, {"\xC3", false},    {"\"", false}};
  for (const auto& [mark, ok] : marks) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = "[\"" + std::string(at, 'a') + mark + std::string(37, 'b') + "\"]";
      auto ours = parse_body(text);
      auto strict = parse_strict(text);
      ASSERT_EQ(ours.ok(), ok) << at << " " << text;
      ASSERT_EQ(strict.ok(), ok) << at << " " << text;
      if (ok) {
        EXPECT_EQ(*ours, *strict) << at;
      }
    }
  }
}

// A long plain value of a named top-level key stays in the text; every other value,
// and every answer, is the one parse_body gives without views.
TEST(ParseBody, LongPlainValuesOfNamedKeysStayInTheText) {
  const std::string big(5000, 'A');
  const std::string escaped = std::string(4999, 'B') + "\\n";
  const std::string text = "{\"data\": \"" + big + "\" ,\"other\":\"" + big + "\",\"nested\":{\"data\":\"" + big +
                           "\"},\"esc\":\"" + escaped + "\"}";
  BodyViews views;
  views.keys = {"data", "esc", "short"};
  auto read = parse_body(text, 8, &views);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(views.taken.size(), 1u);
  EXPECT_EQ(views.taken[0].first, "data");
  EXPECT_EQ(views.taken[0].second, big);
  EXPECT_EQ(views.taken[0].second.data(), text.data() + 10);  // a view, not a copy
  auto plain = parse_body(text);
  ASSERT_TRUE(plain.ok());
  (*plain)["data"] = "";
  EXPECT_EQ(*read, *plain);
  // Short values are read as ever.
  BodyViews none;
  none.keys = {"data"};
  auto small = parse_body(R"({"data":"abc"})", 8, &none);
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(none.taken.empty());
  EXPECT_EQ((*small)["data"], "abc");

  const std::pair<std::string, const char*> faults[] = {
      {"{\"data\":\"" + big + "\",\"data\":\"x\"}", "json_duplicate_key"},
      {"{\"data\":\"x\",\"data\":\"" + big + "\"}", "json_duplicate_key"},
      {"{\"data\":\"" + big + "\",}", "json_syntax"},
      {"{\"data\":\"" + big + "\"", "json_syntax"},
      {"{\"data\":\"" + big, "json_syntax"},
      {"{\"data\":\"" + big + "\x01\"}", "json_syntax"},
      {"{\"data\":\"" + big + "\"} {}", "json_trailing_bytes"},
      // Checked as UTF-8 though never copied, also where the run is past ASCII.
      {"{\"data\":\"" + big + "\xC3\x28" + big + "\"}", "json_invalid_utf8"},
      {"{\"data\":\"" + big + "\xE2\x82\"}", "json_invalid_utf8"},
  };
  for (const auto& [fault, code] : faults) {
    BodyViews v;
    v.keys = {"data"};
    auto r = parse_body(fault, 8, &v);
    ASSERT_FALSE(r.ok()) << fault.substr(0, 20);
    EXPECT_EQ(r.error(), code) << fault.substr(fault.size() - 10);
    EXPECT_EQ(parse_body(fault).error(), code);
  }
}

TEST(ParseBody, RefusesWithTheCodeOfTheFault) {
  struct Case {
    std::string text;
    const char* code;
  };
  const Case cases[] = {
      {R"({"n":1})", "json_syntax"},  // numbers, true, false and null are never read
      {"true", "json_syntax"},
      {"", "json_syntax"},
      {R"({"a":"x")", "json_syntax"},
      {R"({"a":"x",})", "json_syntax"},
      {R"(["x",])", "json_syntax"},
      {"{\"a\":\"\x01\"}", "json_syntax"},          // a raw control character
      {R"({"a":"\ude00"})", "json_syntax"},        // a lone low surrogate
      {R"({"a":"\ud83dx"})", "json_syntax"},       // a high surrogate without its pair
      {R"({"a":"\ud83d\u0041"})", "json_syntax"},  // a pair whose second half is not low
      {R"({"a":"\x"})", "json_syntax"},
      {R"({"a":"\u12G4"})", "json_syntax"},
      {R"({"a":"x","a":"y"})", "json_duplicate_key"},
      {R"({"deep":[[[[[[[["x"]]]]]]]]})", "json_too_deep"},  // nine levels
      {R"({} {})", "json_trailing_bytes"},
      {"{\"a\":\"\xC0\xAF\"}", "json_invalid_utf8"},  // an overlong slash
      {"{\"a\":\"\xED\xA0\x80\"}", "json_invalid_utf8"},  // a surrogate written out
      {"{\"\xC3\x28\":\"x\"}", "json_invalid_utf8"},        // in a key
      {"{\"a\":\"x\"}\xC3", "json_invalid_utf8"},             // outside any string
      {"{\"n\":1,\"a\":\"\xC0\xAF\"}", "json_invalid_utf8"},  // behind another fault: named first
  };
  for (const Case& c : cases) {
    auto r = parse_body(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.code) << c.text;
  }
  EXPECT_TRUE(parse_body(R"(["x"])", 1).ok());
  EXPECT_EQ(parse_body(R"([["x"]])", 1).error(), "json_too_deep");
}

}  // namespace
}  // namespace velto::json
