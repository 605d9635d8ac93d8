/*
 * Checks the layer that turns JSON action bodies into operations on a peer channel, without any
 * HTTP. Two Side objects, controller and host, hold real channels; attach binds a bridge handle to
 * one of them, and parse_action followed by run_action carries a body to a status and a reply. The
 * fixture's `run` joins those steps and drains replies made in parts. Two states shape the
 * results: whether a handle is live, which a newer attach, a close or expiry ends, and whether it
 * is ready, which needs both confirmations. The remaining tests cover the strict body reader, the
 * reply parts and UTF-16 counting.
 */
#include "peer_record_bridge.h"

#include <gtest/gtest.h>

#include "support/peer_sides.h"
#include "velto/test-support/temp_dir.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"

namespace velto::peer_record_bridge {
namespace {

using namespace peer_security::testing_support;
using peer_security::Json;

// `n` counts decoded bytes, not characters. The bytes follow a fixed pattern, 3, 10, 17 and so on,
// wrapping at 256 (i = 37 gives 262, stored as 6), so a lost or swapped stretch shows up in a
// comparison.
std::string base64_of_size(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return base64_encode(bytes);
}

// `n` euro signs: three bytes and one UTF-16 unit each.
std::string euros(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xE2\x82\xAC";
  return s;
}

// Puts sealed records into the text form open_direct takes, with the counter as it is and the data
// in base64.
std::vector<WireRecordText> texts_of(const std::vector<crypto::WireRecord>& records) {
  std::vector<WireRecordText> out;
  for (const auto& r : records) out.push_back({r.counter, base64_encode(r.data)});
  return out;
}

// All the text of a body made part by part, through rooms of `room` bytes.
std::string drain(loopback_http::BodyParts& parts, std::size_t room = 4096) {
  std::string text;
  // `next` fills at most `room` bytes and returns how many it wrote, so just that much of the
  // buffer is appended. Zero marks the end of the body and stops the loop.
  std::vector<char> buffer(room);
  while (std::size_t n = parts.next(buffer)) text.append(buffer.data(), n);
  return text;
}

// A clipboard the tests fill and watch.
struct FakeClipboard {
  // The next_ fields decide what the coming calls answer, and a default Status is a success.
  // `reads` and `written` record what reached the clipboard, which lets a test prove that a
  // refused action never touched it.
  Result<std::string> next_read = std::string("copied");
  Status next_write;
  std::vector<std::string> written;
  int reads = 0;

  // The lambdas hold a pointer to this object, and a coroutine lambda reaches its captures through
  // the closure. Both the FakeClipboard and the returned ClipboardAccess must therefore live until
  // the awaitable has finished.
  ClipboardAccess access() {
    ClipboardAccess a;
    a.read = [this]() -> boost::asio::awaitable<Result<std::string>> {
      ++reads;
      co_return next_read;
    };
    a.write = [this](std::string text) -> boost::asio::awaitable<Status> {
      written.push_back(std::move(text));
      co_return next_write;
    };
    return a;
  }
};

// A reply made part by part is the whole text byte for byte, whatever the rooms cut
// through: the punctuation, the counters and the base64 groups with their padding.
TEST(WireRecordsParts, PartsAddUpToTheWholeText) {
  auto record = [](std::string counter, std::size_t n) {
    crypto::WireRecord r{std::move(counter), std::vector<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) r.data[i] = static_cast<std::uint8_t>(i * 31 + n);
    return r;
  };
  // Sizes 1, 2 and 3 give base64 endings of two, one and no padding signs. The 20-digit counter is
  // the largest 64-bit value. Its 100000 bytes become 33334 groups, or 133336 characters, more
  // than the largest room, so that record is cut at each room size.
  const std::vector<std::vector<crypto::WireRecord>> sets = {
      {},
      {record("0", 0)},
      {record("1", 1), record("2", 2), record("3", 3)},
      {record("18446744073709551615", 100000), record("7", 5), record("8", 0), record("9", 65536)},
  };
  // The four neighbouring sizes leave remainders 0, 1, 2 and 3 when divided by 4, so cuts fall at
  // different places within a base64 group.
  for (std::size_t room : {4096u, 4097u, 4098u, 4099u, 131075u}) {
    for (const auto& records : sets) {
      SCOPED_TRACE(::testing::Message() << "room " << room << ", records " << records.size());
      const std::string whole = wire_records_body(records);
      auto parts = wire_records_parts(records);
      // The size has to be right before any part is made.
      EXPECT_EQ(parts->size(), whole.size());
      EXPECT_EQ(drain(*parts, room), whole);
      // Asking again after the end must keep answering zero rather than start over.
      std::vector<char> after(room);
      EXPECT_EQ(parts->next(after), 0u);
    }
  }
}

class PeerRecordBridgeTest : public ::testing::Test {
 protected:

  // Attaching retires an earlier bridge to the same handle. On failure the test goes on with a
  // handle whose live flag is null, and the recorded error tells why.
  PeerBridgeHandle bridge_of(Side& side, const std::string& handle) {
    auto bridge = attach(side.security, handle);
    EXPECT_TRUE(bridge) << bridge.error();
    return bridge ? *bridge : PeerBridgeHandle{handle, side.security, nullptr};
  }

  // Takes a body through parsing and execution, blocking until the coroutine is done. It expects
  // the body to parse; bodies meant to be rejected belong in a direct parse_action test.
  ActionReply run(const PeerBridgeHandle& bridge, std::string_view body) {
    auto action = parse_action(body);
    EXPECT_TRUE(action) << body;
    if (!action) return {};
    auto reply = runtime_.block_on(run_action(bridge, std::move(*action), clipboard_.access()));
    EXPECT_TRUE(reply);
    if (!reply) return ActionReply{};
    // A reply may come as parts instead of a finished body. Draining them here lets the tests
    // compare `body` in both cases.
    if (reply->parts) reply->body = drain(*reply->parts);
    return *reply;
  }

  Runtime runtime_;
  FakeClipboard clipboard_;
  velto::testing::TempDir root_;
  // Members are destroyed in reverse order, so the sides go before `root_` removes the directories
  // they were given.
  std::unique_ptr<Side> controller_ = std::make_unique<Side>(root_ / "controller");
  std::unique_ptr<Side> host_ = std::make_unique<Side>(root_ / "host");
};

TEST_F(PeerRecordBridgeTest, DirectFilesKeepTheirSizeBoundsAndCrossTheChannelWhole) {
  Pair p = ready_pair(*controller_, *host_);
  PeerBridgeHandle sender = bridge_of(*controller_, p.controller_handle);
  PeerBridgeHandle receiver = bridge_of(*host_, p.host_handle);

  // The accepted range is 33 to 131104 decoded bytes, and these sizes lie one step outside it. The
  // 176001 characters are no multiple of 4, yet the answer is the limit error, so the text's
  // length is checked before its form.
  EXPECT_EQ(seal_direct(sender, base64_of_size(32)).error(), "peer_limit_exceeded");
  EXPECT_EQ(seal_direct(sender, base64_of_size(131105)).error(), "peer_limit_exceeded");
  EXPECT_EQ(seal_direct(sender, std::string(176001, 'A')).error(), "peer_limit_exceeded");
  EXPECT_EQ(seal_direct(sender, "QUJD").error(), "peer_limit_exceeded");  // canonical, 3 bytes
  EXPECT_EQ(seal_direct(sender, "QUJ").error(), "peer_record_invalid");   // no padding
  // Here 48 characters form whole groups, but the padding sits in the first one, where base64 does
  // not allow it.
  EXPECT_EQ(seal_direct(sender, "QUI=" + std::string(44, 'A')).error(), "peer_record_invalid");

  for (std::size_t size : {std::size_t{33}, std::size_t{131104}}) {
    SCOPED_TRACE(size);
    const std::string data = base64_of_size(size);
    auto records = seal_direct(sender, data);
    ASSERT_TRUE(records) << records.error();
    // The smallest file fits one record and the largest takes three, which is also the most
    // open_direct accepts: the four junk records below are refused for their count.
    EXPECT_EQ(records->size(), size == 33 ? 1u : 3u);
    auto texts = texts_of(*records);
    auto opened = open_direct(receiver, texts);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, data);
    // The same records again are replays.
    EXPECT_EQ(open_direct(receiver, texts).error(), "peer_record_replayed");
  }

  // The count is checked before anything is read of the records.
  const std::vector<WireRecordText> junk(4, WireRecordText{"x", "!"});
  EXPECT_EQ(open_direct(receiver, std::span(junk).first(0)).error(), "peer_limit_exceeded");
  EXPECT_EQ(open_direct(receiver, junk).error(), "peer_limit_exceeded");
  // One junk record passes the count check, so this time its contents are read and found invalid.
  EXPECT_EQ(open_direct(receiver, std::span(junk).first(1)).error(), "peer_record_invalid");
}

TEST_F(PeerRecordBridgeTest, DirectFilesWaitForBothConfirmations) {
  // `handshake` stops before the confirmations are opened, unlike `ready_pair`. The handle is thus
  // live but not ready.
  Pair p = handshake(*controller_, *host_);
  PeerBridgeHandle sender = bridge_of(*controller_, p.controller_handle);
  EXPECT_TRUE(is_live(sender));
  EXPECT_FALSE(is_ready(sender));
  EXPECT_EQ(seal_direct(sender, base64_of_size(64)).error(), "peer_verification_required");
}

TEST_F(PeerRecordBridgeTest, ANewerEndpointRetiresTheOlderOne) {
  Pair p = ready_pair(*controller_, *host_);
  PeerBridgeHandle first = bridge_of(*controller_, p.controller_handle);
  PeerBridgeHandle second = bridge_of(*controller_, p.controller_handle);
  EXPECT_FALSE(is_live(first));
  EXPECT_FALSE(is_ready(first));
  EXPECT_EQ(seal(first, "relay", "hello").error(), "peer_session_unavailable");
  EXPECT_EQ(seal_direct(first, base64_of_size(40)).error(), "peer_session_unavailable");
  // A retired bridge may not close the session either. If it could, the newer bridge's seal just
  // below would fail.
  EXPECT_EQ(close(first).error(), "peer_session_unavailable");
  auto sealed = seal(second, "relay", "hello");
  ASSERT_TRUE(sealed) << sealed.error();
  auto opened = host_->open(p.host_handle, peer_security::to_wire_record(sealed->front()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["data"], "hello");
}

TEST_F(PeerRecordBridgeTest, LivenessOutlastsTheLifetimeOnlyForReadyHandles) {
  Pair ready = ready_pair(*controller_, *host_);
  Pair unready = handshake(*controller_, *host_);
  PeerBridgeHandle ready_bridge = bridge_of(*controller_, ready.controller_handle);
  PeerBridgeHandle unready_bridge = bridge_of(*controller_, unready.controller_handle);
  // The sides run on a clock the test moves by hand. After 121 seconds the unready handle has
  // expired, and the error is the one for a missing session, not the one for a missing
  // confirmation.
  controller_->now += 121s;
  EXPECT_FALSE(is_live(unready_bridge));  // before any purge removed it
  EXPECT_EQ(seal(unready_bridge, "relay", "x").error(), "peer_session_unavailable");
  controller_->now += 10min;
  EXPECT_TRUE(is_live(ready_bridge));
  EXPECT_TRUE(is_ready(ready_bridge));
  // Attaching purges: the expired unready handle is gone for good.
  EXPECT_EQ(attach(controller_->security, unready.controller_handle).error(), "peer_session_unavailable");
}

TEST_F(PeerRecordBridgeTest, CloseEndsTheHandleForTheCommandsToo) {
  Pair p = ready_pair(*controller_, *host_);
  PeerBridgeHandle bridge = bridge_of(*controller_, p.controller_handle);
  ASSERT_TRUE(close(bridge));
  EXPECT_FALSE(is_live(bridge));
  auto sealed = controller_->run(peer_security::peer_seal,
                                 nlohmann::json{{"handle", p.controller_handle}, {"purposeName", "relay"}, {"data", "x"}});
  EXPECT_EQ(sealed.error(), "peer_session_unavailable");
  // A handle closed elsewhere is no failure for a live flag.
  PeerBridgeHandle gone{p.controller_handle, controller_->security, std::make_shared<std::atomic<bool>>(true)};
  // A retired bridge, whose flag is off, gets an error from close. Here the flag is on, so finding
  // the session already gone counts as success.
  EXPECT_TRUE(close(gone));
}

TEST_F(PeerRecordBridgeTest, ActionsAnswerWithTheCommandsBodiesAndKeptCodes) {
  Pair p = ready_pair(*controller_, *host_);
  PeerBridgeHandle sender = bridge_of(*controller_, p.controller_handle);
  PeerBridgeHandle receiver = bridge_of(*host_, p.host_handle);

  ActionReply sealed = run(sender, R"({"action":"seal","purposeName":"files","data":"h\u00e9llo \"x\""})");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  // The sealed reply is an array of records. Its first element is put into the open body as text,
  // just as a client would pass it along.
  auto records = json::parse_strict(sealed.body);
  ASSERT_TRUE(records && records->is_array() && records->size() == 1) << sealed.body;
  EXPECT_EQ(sealed.body, json::write_ordered(Json::parse(sealed.body)));

  const std::string record = (*records)[0].dump();
  const std::string open_body = R"({"action":"open","purposeName":"files","record":)" + record + "}";
  ActionReply opened = run(receiver, open_body);
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, R"({"data":"héllo \"x\"","ready":true})");

  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string reply;
  };
  // The cases share one receiver and depend on what came before: `open_body` was opened once
  // above, which makes it a replay here. The forged record fails authentication without ending the
  // handle, since the next case still gets 409 and not 410.
  const Case cases[] = {
      {"replayed record", open_body, 409, R"({"error":"peer_record_replayed"})"},
      {"wrong purpose", R"({"action":"seal","purposeName":"mail","data":"x"})", 409,
       R"({"error":"peer_record_invalid"})"},
      {"channel failure is generalised",
       R"({"action":"open","purposeName":"files","record":{"counter":"5","data":")" + base64_of_size(64) + "\"}}",
       409, R"({"error":"peer_authentication_failed"})"},
      {"too many direct records",
       R"({"action":"open_direct_file","records":[{"counter":"1","data":""},{"counter":"2","data":""},)"
       R"({"counter":"3","data":""},{"counter":"4","data":""}]})",
       409, R"({"error":"peer_limit_exceeded"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionReply reply = run(receiver, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }

  ActionReply closed = run(sender, R"({"action":"close"})");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, "{}");
  ActionReply after = run(sender, R"({"action":"seal","purposeName":"relay","data":"x"})");
  // A session that is gone has its own status, 410, apart from the 409 of a refused operation.
  EXPECT_EQ(after.status, 410);
  EXPECT_EQ(after.body, R"({"error":"peer_session_unavailable"})");
  // "close" is not checked for liveness afterwards, and a handle already gone is no
  // failure for it (the endpoint's gate answers 410 before it gets there).
  ActionReply closed_again = run(sender, R"({"action":"close"})");
  EXPECT_EQ(closed_again.status, 200);
  EXPECT_EQ(closed_again.body, "{}");
}

TEST_F(PeerRecordBridgeTest, ClipboardActionsNeedAReadyChannelAndKeepTheirLimits) {
  Pair p = handshake(*controller_, *host_);
  PeerBridgeHandle unready = bridge_of(*controller_, p.controller_handle);
  for (const char* body : {R"({"action":"clipboard_read"})", R"({"action":"clipboard_write","text":"x"})"}) {
    ActionReply reply = run(unready, body);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"peer_verification_required"})");
  }
  // The refusal must come before the clipboard is touched, so the check is on the fake's counters
  // and not just on the reply.
  EXPECT_EQ(clipboard_.reads, 0);
  EXPECT_TRUE(clipboard_.written.empty());

  Pair ready = ready_pair(*controller_, *host_);
  PeerBridgeHandle bridge = bridge_of(*controller_, ready.controller_handle);
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  auto write_body = [](const std::string& text) {
    peer_security::Json body = peer_security::Json::object();
    body["action"] = "clipboard_write";
    body["text"] = text;
    return body.dump();
  };
  struct WriteCase {
    const char* name;
    std::string text;
    std::uint16_t status;
  };
  // Two limits apply, 4096 UTF-16 units and 8192 bytes, and each is crossed alone. 4095 letters
  // plus one astral character make 4097 units in just 4099 bytes. 2731 euro signs make 8193 bytes
  // in just 2731 units, while 2 + 2730 * 3 is exactly 8192.
  const WriteCase writes[] = {
      {"4096 units", std::string(4094, 'a') + astral, 200},
      {"4097 units", std::string(4095, 'a') + astral, 409},
      {"8192 bytes", "aa" + euros(2730), 200},
      {"8193 bytes in 2731 units", euros(2731), 409},
      {"empty", "", 200},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.name);
    // Without this, a text written by an earlier case would still be there and spoil the
    // comparison.
    clipboard_.written.clear();
    ActionReply reply = run(bridge, write_body(c.text));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "{}");
      EXPECT_EQ(clipboard_.written, std::vector<std::string>{c.text});
    } else {
      EXPECT_EQ(reply.body, R"({"error":"peer_limit_exceeded"})");
      EXPECT_TRUE(clipboard_.written.empty());
    }
  }
  // The clipboard's own message is replaced by a peer code before it reaches the reply.
  clipboard_.next_write = fail("clipboard_unavailable");
  EXPECT_EQ(run(bridge, write_body("x")).body, R"({"error":"peer_clipboard_unavailable"})");

  struct ReadCase {
    const char* name;
    Result<std::string> text;
    std::uint16_t status;
    std::string body;
  };
  // Text over the limit and a clipboard with no text both read as null with status 200; writing
  // too much, by contrast, is an error. Other read failures answer 409.
  const ReadCase reads[] = {
      {"text", std::string("a \"quoted\" line\n"), 200, R"({"text":"a \"quoted\" line\n"})"},
      {"too many units", std::string(4097, 'b'), 200, R"({"text":null})"},
      {"no text offered", fail(std::string(platform::x11_clipboard::kContentNotAvailable)), 200, R"({"text":null})"},
      {"read busy", fail("Clipboard read already pending"), 409, R"({"error":"peer_clipboard_unavailable"})"},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    clipboard_.next_read = c.text;
    ActionReply reply = run(bridge, R"({"action":"clipboard_read"})");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(PeerBridgeActionTest, BodiesAreReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Parsing judges the shape alone: an empty record list and a three-byte direct file pass here,
  // though sealing or opening them would hit a limit. Missing, extra, repeated or mistyped members
  // fail. The NUL case gives its length, 18 characters plus the NUL, because a plain C string
  // would end before it.
  const Case cases[] = {
      {R"({"action":"seal","purposeName":"relay","data":""})", true},
      {" \n{\"action\":\"close\"}\t\r\n", true},
      {R"({"action":"open","purposeName":"rtc","record":{"counter":"0","data":"AA=="}})", true},
      {R"({"action":"open_direct_file","records":[]})", true},
      {R"({"action":"clipboard_write","text":""})", true},
      {R"({"action":"clipboard_read"})", true},
      {R"({"action":"seal_direct_file","data":"QUJD"})", true},
      {R"({"action":"launch"})", false},
      {R"({"action":"seal","purposeName":"relay"})", false},
      {R"({"action":"close","handle":"x"})", false},
      {R"({"action":"clipboard_read","text":null})", false},
      {R"({"action":"close"} x)", false},
      {R"({"action":"close"}{})", false},
      {R"({"action":"seal","purposeName":"relay","data":"a","data":"b"})", false},
      {R"({"action":"seal","purposeName":"relay","data":1})", false},
      {R"({"action":"open","purposeName":"rtc","record":{"counter":"0","data":"AA==","x":1}})", false},
      {R"({"action":"open","purposeName":"rtc","record":{"counter":0,"data":"AA=="}})", false},
      {R"({"action":"open_direct_file","records":{}})", false},
      {R"({"action":"open_direct_file","records":["x"]})", false},
      {R"(["close"])", false},
      {R"({"action":null})", false},
      {"", false},
      {R"({"action":"clipboard_write","text":"\ud83d\ude00 \u00e9\n\"\\\/\b\f\r\t"})", true},
      {R"({"action":"clipboard_write","text":"\ud83d"})", false},        // lone high surrogate
      {R"({"action":"clipboard_write","text":"\ude00\ud83d"})", false},  // pair in the wrong order
      {R"({"action":"clipboard_write","text":"\u12G4"})", false},
      {R"({"action":"clipboard_write","text":"\x"})", false},
      {"{\"action\":\"clipboard_write\",\"text\":\"tab\there\"}", false},  // raw control character
      {"{\"action\":\"clipboard_write\",\"text\":\"bad \xC3(\"}", false},  // not UTF-8
      {"\xEF\xBB\xBF{\"action\":\"close\"}", false},                      // byte-order mark
      {std::string("{\"action\":\"close\"}\0", 19), false},  // a NUL after the value
      {R"({"action":"close",})", false},
      {R"({"action":"open_direct_file","records":[{"counter":"1","data":""},]})", false},
  };
  for (const Case& c : cases) {
    auto action = parse_action(c.body);
    EXPECT_EQ(static_cast<bool>(action), c.ok) << c.body;
    if (!action) {
      // Whatever is wrong with a body, the caller sees one and the same code.
      EXPECT_EQ(action.error(), "peer_record_invalid");
    }
  }
}

TEST(PeerBridgeActionTest, TheBodyReaderAgreesWithTheStrictParser) {
  // The third text is the deepest accepted: one object around seven arrays, eight levels. The
  // first check after the loop adds one more array and is refused.
  for (const char* text : {R"({"a":"\u00e9\ud83d\ude00","b":[{"c":"d"},[]],"e":{}})", R"( {"x":"\"\\"} )",
                           R"({"deep":[[[[[[["x"]]]]]]]})"}) {
    auto ours = read_body_json(text);
    auto strict = json::parse_strict(text);
    ASSERT_TRUE(ours && strict) << text;
    EXPECT_EQ(*ours, *strict) << text;
  }
  EXPECT_FALSE(read_body_json(R"({"deep":[[[[[[[["x"]]]]]]]]})"));  // nine levels
  // Valid JSON, but the body reader takes no numbers.
  EXPECT_FALSE(read_body_json(R"({"n":1})"));
}

TEST(PeerBridgeActionTest, Utf16UnitsCountAstralCharactersTwice) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\xC3\xA9\xE2\x82\xAC"), 2u);  // é €
  // The four-byte character needs a surrogate pair, so it counts 2 and the letter after it 1.
  EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80x"), 3u);
}

}  // namespace
}  // namespace velto::peer_record_bridge
