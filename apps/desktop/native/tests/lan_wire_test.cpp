/*
 * Checks the LAN messages as JSON text: which texts decode_wire accepts, what write_wire puts out
 * character by character, and that the two undo each other. Refused text and unwritable messages
 * both give the error "lan_message_invalid". The last two tests send messages with send_wire_now
 * over a local channel pair whose ends are split into a sending and a receiving half. There a
 * message that is too large closes the sending half, and a normal one arrives as a record that
 * decodes to the same message.
 */
#include "local_lan/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lan_channels.h"

namespace velto::local_lan {
namespace {

const std::string kSession = "3c2b1a09-8f7e-4d6c-b5a4-938271605f4e";
// Serves both as decoder input and as part of an expected text in GoldenTexts, so the order of its
// members must match what write_wire produces. The alternating values make swapped neighbours show
// up.
const std::string kPerms = R"({"input":true,"text":false,"image":true,"file":false})";

// `name` is printed when a case fails, so it should say what is special about the text.
struct DecodeCase {
  const char* name;
  std::string text;
  bool accepted;
};

// The outer object counts as one level, so the total depth is envelope_depth + 1. nested_data(126)
// has depth 127 and is accepted; nested_data(127) has depth 128 and is refused. An argument of 2
// gives the envelope [[]].
std::string nested_data(std::size_t envelope_depth) {
  std::string envelope(envelope_depth, '[');
  envelope.append(envelope_depth, ']');
  return R"({"kind":"data","session_id":")" + kSession + R"(","envelope":)" + envelope + "}";
}

TEST(LanWire, DecodeTable) {
  const std::string ready = R"({"kind":"ready","session_id":")" + kSession + R"("})";
  // Most refused texts differ in one point from an accepted one, so a failure names the broken
  // rule. Members may come in any order, but extra, missing or repeated ones are refused, also
  // inside the permissions. White space may follow the value, and nothing else may. A failure's
  // code is not checked against a list.
  const std::vector<DecodeCase> cases = {
      {"ready", ready, true},
      {"member order free", R"({"session_id":")" + kSession + R"(","kind":"ready"})", true},
      {"one extra member", R"({"kind":"ready","session_id":")" + kSession + R"(","x":1})", false},
      {"extra member named like another kind's field",
       R"({"kind":"ready","session_id":")" + kSession + R"(","code":"lan_busy"})", false},
      {"kind twice, equal values", R"({"kind":"ready","kind":"ready","session_id":")" + kSession + R"("})", false},
      {"no kind", R"({"session_id":")" + kSession + R"("})", false},
      {"kind in another case", R"({"kind":"Ready","session_id":")" + kSession + R"("})", false},
      {"kind not a string", R"({"kind":4,"session_id":")" + kSession + R"("})", false},
      {"unknown kind", R"({"kind":"goodbye","session_id":")" + kSession + R"("})", false},
      {"field missing", R"({"kind":"ready"})", false},
      {"session id a number", R"({"kind":"ready","session_id":7})", false},
      {"approved", R"({"kind":"approved","session_id":")" + kSession + R"(","permissions":)" + kPerms + "}", true},
      {"permissions without file",
       R"({"kind":"approved","session_id":")" + kSession +
           R"(","permissions":{"input":true,"text":true,"image":true}})",
       false},
      {"permissions flag 1",
       R"({"kind":"permissions","session_id":")" + kSession +
           R"(","permissions":{"input":1,"text":true,"image":true,"file":true}})",
       false},
      {"permissions with a fifth flag",
       R"({"kind":"permissions","session_id":")" + kSession +
           R"(","permissions":{"input":true,"text":true,"image":true,"file":true,"audio":true}})",
       false},
      {"permissions twice the same flag",
       R"({"kind":"permissions","session_id":")" + kSession +
           R"(","permissions":{"input":true,"input":true,"image":true,"file":true}})",
       false},
      {"hello", R"({"kind":"hello","login_id":"a","name":"Desk"})", true},
      {"hello name null", R"({"kind":"hello","login_id":"a","name":null})", false},
      {"failure with any code", R"({"kind":"failure","code":"no such code"})", true},
      {"data envelope an array", R"({"kind":"data","session_id":")" + kSession + R"(","envelope":[1,2]})", true},
      {"data envelope missing", R"({"kind":"data","session_id":")" + kSession + R"("})", false},
      {"not an object", R"(["kind","ready"])", false},
      {"depth 127", nested_data(126), true},
      {"depth 128", nested_data(127), false},
      {"trailing line feed", ready + "\n", true},
      {"trailing white space", ready + " \t\r\n", true},
      {"trailing x", ready + "x", false},
      {"two values", ready + ready, false},
      {"invalid UTF-8 in a string", "{\"kind\":\"hello\",\"login_id\":\"\xff\",\"name\":\"n\"}", false},
      {"bad escape", R"({"kind":"hello","login_id":"\q","name":"n"})", false},
      {"empty", "", false},
  };
  // EXPECT and not ASSERT, so one wrong case does not hide those after it. Every refusal must
  // carry the same error, whatever its cause.
  for (const auto& c : cases) {
    auto decoded = decode_wire(c.text);
    EXPECT_EQ(decoded.ok(), c.accepted) << c.name;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), "lan_message_invalid") << c.name;
    }
  }
}

TEST(LanWire, DecodedFields) {
  auto approved =
      decode_wire(R"({"permissions":)" + kPerms + R"(,"session_id":")" + kSession + R"(","kind":"approved"})");
  ASSERT_TRUE(approved);
  // as<>() gives a pointer to the message of the named kind, and the null check below stops the
  // test before it is read.
  const auto* m = approved->as<WireApproved>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->session_id, kSession);
  EXPECT_EQ(m->permissions, (lan_session::LocalPermissions{true, false, true, false}));

  auto data = decode_wire(R"({"kind":"data","session_id":"s","envelope":{"b":1,"a":[true]}})");
  ASSERT_TRUE(data);
  // queued_bytes is not part of the text, so a decoded message has it at zero. The short session
  // id "s" passes too: decoding does not ask for the form of a UUID.
  EXPECT_EQ(data->as<WireData>()->queued_bytes, 0u);
  // json compares objects without regard to member order, so "b" before "a" in the input makes no
  // difference.
  EXPECT_EQ(data->as<WireData>()->envelope, nlohmann::json::parse(R"({"a":[true],"b":1})"));
}

TEST(LanWire, GoldenTexts) {
  // These compare whole texts, so member order and spacing count: "kind" comes first, then the
  // fields in a fixed order, without spaces. A change to any of them fails here even if the
  // decoder would still accept the result.
  EXPECT_EQ(*write_wire(WireHeartbeat{kSession}), R"({"kind":"heartbeat","session_id":")" + kSession + R"("})");
  EXPECT_EQ(*write_wire(WirePending{"c", "s", "h", "k", "Host \"A\"", "Ctl"}),
            R"({"kind":"pending","connection_id":"c","session_id":"s","host_login_id":"h",)"
            R"("controller_login_id":"k","host_name":"Host \"A\"","controller_name":"Ctl"})");
  EXPECT_EQ(*write_wire(WireApproved{"s", {true, false, true, false}}),
            R"({"kind":"approved","session_id":"s","permissions":)" + kPerms + "}");
  EXPECT_EQ(*write_wire(WireFailure{"lan_busy"}), R"({"kind":"failure","code":"lan_busy"})");
  EXPECT_EQ(*write_wire(WireHello{"l", "n"}), R"({"kind":"hello","login_id":"l","name":"n"})");
  // The envelope's own order is not kept, because the json type sorts object keys. The input has
  // sessionId, payload, sequence; the output has payload, sequence, sessionId, and inside the
  // payload "type" comes before "z".
  WireData data{"s", nlohmann::json::parse(R"({"sessionId":"s","payload":{"z":1,"type":"t"},"sequence":3})")};
  EXPECT_EQ(*write_wire(data),
            R"({"kind":"data","session_id":"s","envelope":{"payload":{"type":"t","z":1},"sequence":3,"sessionId":"s"}})");
  EXPECT_EQ(*write_wire(WireEnd{"s"}), R"({"kind":"end","session_id":"s"})");

  // "\xc3" starts a two-byte UTF-8 character that never ends. The writer must return an error for
  // it and let no exception out.
  EXPECT_EQ(write_wire(WireHello{"\xc3", "n"}).error(), "lan_message_invalid");
}

TEST(LanWire, WrittenMessagesDecodeToThemselves) {
  const std::vector<Wire> messages = {
      WireFailure{"lan_busy"}, WireHello{"l", "Ä name"}, WirePending{"a", "b", "c", "d", "e", "f"},
      WireApproved{"s", {true, true, false, true}}, WireReady{"s"}, WireHeartbeat{"s"},
      WirePermissions{"s", {false, false, false, true}},
      WireData{"s", nlohmann::json::parse(R"({"a":[1,2.5,"x",null,{"k":false}]})")}, WireEnd{"s"}};
  // Compares the complete message, so a field that is written but not read back, or the reverse,
  // fails here. A new kind of message should be added to the list above.
  for (const Wire& m : messages) {
    auto text = write_wire(m);
    ASSERT_TRUE(text) << m.kind();
    auto back = decode_wire(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, m) << *text;
  }
}

TEST(LanWire, OversizedMessageClosesTheSendingSide) {
  auto pair = testing::local_channel_pair();
  auto halves = std::move(pair.host).split();
  ASSERT_TRUE(halves);
  auto& [send, receive] = *halves;

  const std::string prefix = R"({"kind":"data","session_id":"s","envelope":")";
  const std::string suffix = "\"}";
  // One byte more than 2 MiB (2 * 1024 * 1024 = 2097152).
  const std::size_t total = 2097153;
  // The filler letter needs no escaping, so each one adds exactly one byte. Prefix and suffix take
  // 44 + 2 bytes, which leaves 2097107 letters. The ASSERT below confirms the sum, as a change in
  // the written form would shift the size.
  WireData big{"s", std::string(total - prefix.size() - suffix.size(), 'a')};
  ASSERT_EQ(write_wire(big)->size(), total);

  auto sent = send_wire_now(send, big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "lan_connection_closed");
  // The refusal is final for this half and not just for the one message, so a caller cannot go on
  // sending after it.
  EXPECT_TRUE(send.closed);
  // Once closed, even a small message is refused the same way.
  EXPECT_EQ(send_wire_now(send, WireHeartbeat{"s"}).error(), "lan_connection_closed");
}

TEST(LanWire, SentMessageArrivesAsOneRecord) {
  auto pair = testing::local_channel_pair();
  auto host = std::move(pair.host).split();
  auto controller = std::move(pair.controller).split();
  ASSERT_TRUE(host && controller);
  ASSERT_TRUE(send_wire_now(host->first, WireReady{kSession}));
  auto record = transport::lan_transport::recv_record(controller->second);
  ASSERT_TRUE(record);
  // The whole record is given to the decoder, which refuses two values in one text. Success
  // therefore also shows that the record holds a single, complete message.
  auto decoded = decode_wire(record->span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Wire(WireReady{kSession}));
}

}  // namespace
}  // namespace velto::local_lan
