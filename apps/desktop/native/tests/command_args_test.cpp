#include "command_args.h"
#include "command_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace velto::commands {
namespace {

TEST(CommandCatalogue, HoldsEachNameOnceWithItsKind) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : catalogue()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
    if (c.kind == Kind::sync) ++sync;
  }
  EXPECT_EQ(names.size(), 157u);
  EXPECT_EQ(sync, 70u);
  EXPECT_EQ(find_command("lan_stop")->kind, Kind::async);
  EXPECT_EQ(find_command("installation_diagnostics_enabled")->kind, Kind::async);
  EXPECT_EQ(find_command("set_session_topology")->handler, Handler::router);
  EXPECT_EQ(find_command("next_screen_frame")->subsystem, 3);
}

TEST(CommandCatalogue, UnknownNamesDoNotMatch) {
  for (std::string_view name : {"Legal_Status", "legal_stat", "legal_status ", " legal_status", "",
                                "legal_statu\xc3\xa9", "plugin:event|listen", "lan_sto", "lan_stopx"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_NE(find_command("legal_status"), nullptr);
}

template <class Decode>
std::string args_error(const Payload& p, Decode&& decode) {
  Args a("set_session_topology", p);
  auto r = decode(a);
  return r ? std::string("ok") : r.error();
}

TEST(CommandArgs, ErrorTextsFollowOneShape) {
  const std::string prefix = "invalid args `leaseMs` for command `set_session_topology`: ";
  auto lease = [](const Args& a) { return a.unsigned_int<std::uint64_t>("leaseMs"); };
  struct Case {
    Payload payload;
    std::string expected;
  };
  const Case cases[] = {
      {nlohmann::json::object(), prefix + "command set_session_topology missing required key leaseMs"},
      {nlohmann::json::array(), prefix + "command set_session_topology missing required key leaseMs"},
      {std::vector<std::uint8_t>{1, 2},
       prefix + "command set_session_topology expected a value for key leaseMs but the IPC call used a bytes payload"},
      {nlohmann::json{{"leaseMs", -1}}, prefix + "invalid value: integer `-1`, expected u64"},
      {nlohmann::json{{"leaseMs", 1.5}}, prefix + "invalid type: floating point `1.5`, expected u64"},
      {nlohmann::json{{"leaseMs", 1.0}}, prefix + "invalid type: floating point `1.0`, expected u64"},
      {nlohmann::json{{"leaseMs", nullptr}}, prefix + "invalid type: null, expected u64"},
      {nlohmann::json{{"leaseMs", "5"}}, prefix + "invalid type: string \"5\", expected u64"},
      {nlohmann::json{{"leaseMs", 5000}, {"extra", true}}, "ok"},
      {nlohmann::json{{"leaseMs", 18446744073709551615ull}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(args_error(c.payload, lease), c.expected);

  auto small = [](const Args& a) { return a.unsigned_int<std::uint16_t>("leaseMs"); };
  EXPECT_EQ(args_error(nlohmann::json{{"leaseMs", 65536}}, small), prefix + "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(args_error(nlohmann::json{{"leaseMs", 65535}}, small), "ok");
}

TEST(CommandArgs, OptionalArgumentsTreatNullAsAbsent) {
  Payload p = nlohmann::json{{"a", nullptr}, {"b", "x"}, {"c", 3}};
  Args args("cmd", p);
  EXPECT_FALSE(args.optional_text("a").value().has_value());
  EXPECT_FALSE(args.optional_text("missing").value().has_value());
  EXPECT_EQ(args.optional_text("b").value().value(), "x");
  EXPECT_EQ(args.optional_text("c").error(), "invalid args `c` for command `cmd`: invalid type: integer `3`, expected a string");
  EXPECT_FALSE(args.optional_unsigned_int<std::uint32_t>("a").value().has_value());
  EXPECT_FALSE(args.optional_boolean("a").value().has_value());
  EXPECT_EQ(args.text("a").error(), "invalid args `a` for command `cmd`: invalid type: null, expected a string");
  Payload bytes = std::vector<std::uint8_t>{};
  EXPECT_FALSE(Args("cmd", bytes).optional_text("b").value().has_value());
}

TEST(CommandArgs, SignedAndBooleanArguments) {
  Payload p = nlohmann::json{{"n", -40}, {"big", 3000000000ll}, {"flag", true}, {"num", 2}};
  Args args("cmd", p);
  EXPECT_EQ(args.signed_int<std::int32_t>("n").value(), -40);
  EXPECT_EQ(args.signed_int<std::int32_t>("big").error(),
            "invalid args `big` for command `cmd`: invalid value: integer `3000000000`, expected i32");
  EXPECT_TRUE(args.boolean("flag").value());
  EXPECT_EQ(args.boolean("num").error(), "invalid args `num` for command `cmd`: invalid type: integer `2`, expected a boolean");
  EXPECT_DOUBLE_EQ(args.number("num").value(), 2.0);
}

}  // namespace
}  // namespace velto::commands
