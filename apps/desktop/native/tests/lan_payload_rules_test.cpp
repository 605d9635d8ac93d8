// The gate on LAN session data: the payload rule table by type, sender, permission and
// shape, and the envelope checks with their sequence counters.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/envelope.h"
#include "support/lan_fixtures.h"
#include "velto/common/encoding.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Phase;

// The four flags are positional: input, text, image, file, as the single false entry in each kNo
// constant below shows. Reordering the fields of LocalPermissions would still compile, because
// they are all bools, but would quietly change what each constant denies.
constexpr LocalPermissions kAll{true, true, true, true};
// Empty braces take the type's own defaults instead of naming four values. Cases that pass with
// this constant show that the message needs no local permission.
constexpr LocalPermissions kNone{};
constexpr LocalPermissions kNoInput{false, true, true, true};
constexpr LocalPermissions kNoFile{true, true, true, false};
constexpr LocalPermissions kNoText{true, false, true, true};
constexpr LocalPermissions kNoImage{true, true, false, true};

// Lower-case on purpose: the printers case that repeats this id in upper case expects the two to
// count as different, so ids are compared as text.
const std::string kU = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
// A second id for payloads that carry two, such as jobId with printerId or streamGeneration with
// followRequestId. Being different from kU, it keeps one field from standing in for the other
// unnoticed.
const std::string kV = "0b7d6a2e-1f43-4c8e-a1d2-9e8f7a6b5c44";

// The sending side, which the table test turns into the by-controller flag of payload_allowed. It
// is separate from the local role, which the envelope tests set through LanRole.
enum class From { host, controller };

struct Case {
  // Printed when an expectation fails. The table runs in one loop, so this text is what identifies
  // the failing row.
  const char* name;
  // Kept as text and parsed in the tests, so a row can hold exact spellings that matter to the
  // rules, such as 1 against 1.0 or the integer 18446744073709551615.
  std::string payload;  // JSON text
  From from;
  LocalPermissions permissions;
  // The expected answer for exactly this sender and these permissions. The second table test
  // ignores it and tries other combinations.
  bool allowed;
};

// Parentheses matter here: with braces, std::string would prefer its initializer-list constructor
// and treat the count as a character.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Builds a valid 1920 by 1080 frame with both display fields set. The display argument goes in as
// raw JSON, so it must bring its own quotes, and extra must start with a comma because it follows
// the last field. Some rows search for the first "1920" and replace those four characters with
// "10000"; this works because width comes before any other text holding those digits.
std::string frame(const std::string& extra, const std::string& display = "\"d1\"") {
  return R"({"type":"frame","jpegBase64":"QUJD","width":1920,"height":1080,"displayId":)" + display +
         R"(,"streamGeneration":")" + kU + "\"" + extra + "}";
}

// Builds the whole table anew on each call and returns it by value, so the two tests that loop
// over it share no state. Limits are mostly pinned from both sides, for example a file size of
// 262144000 accepted and 262144001 refused; when a limit moves, both rows have to move with it.
std::vector<Case> cases() {
  // The lambda is called at once, so the list can be built in a loop and still end up const.
  const std::string printers16 = [] {
    std::string list = "[";
    for (int i = 0; i < 16; ++i) {
      // Room for 8 hex digits, the 28 characters of the fixed tail and the terminating zero: 37 in
      // total. A longer tail would be cut off by snprintf and give malformed ids.
      char id[37];
      // The loop index fills the first group, so 10 gives 0000000a. The ids must differ, since a
      // repeated id is itself a reason for refusal and would hide the count being tested.
      std::snprintf(id, sizeof id, "%08x-3b7d-4c11-9a8e-0d5e4f3a2b1c", i);
      // The comma goes before each entry except the first, which keeps the array valid JSON
      // without trimming at the end.
      list += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":"P"})";
    }
    return list + "]";
  }();
  // Drops the closing bracket and appends one more entry. The ffffffff prefix cannot collide with
  // the indexes 0 to 15, so the count of 17 is the one thing left to refuse.
  const std::string printers17 = printers16.substr(0, printers16.size() - 1) +
                                 R"(,{"id":"ffffffff-3b7d-4c11-9a8e-0d5e4f3a2b1c","name":"P"}])";
  // 49152 is divisible by 3, so it encodes to 16384 groups of four, 65536 characters, with no
  // padding.
  const std::string chunk_ok = base64_encode(std::string(49152, 'x'));
  // One byte more starts a new group, giving 65540 characters. The row expects the limit to hold
  // at the exact decoded byte.
  const std::string chunk_big = base64_encode(std::string(49153, 'x'));
  // Several rows fix the unit or arithmetic of a limit. Clipboard text of 4096 two-byte characters
  // passes at 8192 bytes, so characters count. Chat text of 3999 letters plus one emoji is 4000
  // code points but 4001 UTF-16 units, and is refused. A patch at x 1820 with width 100 ends at
  // 1920 and fits, while 1821 ends at 1921. With x at 2^64-1, adding 100 in 64 bits would wrap to
  // 99 and look valid, so the bounds check must not rely on a wrapping sum.
  return {
      // Sender and permission rules.
      {"input by controller", R"({"type":"input","event":{"type":"key_down","key_code":65}})", From::controller, kAll, true},
      {"input by host", R"({"type":"input","event":{"type":"key_down","key_code":65}})", From::host, kAll, false},
      {"input without permission", R"({"type":"input","event":{"type":"key_down","key_code":65}})", From::controller, kNoInput, false},
      {"frame by host", frame(""), From::host, kNone, true},
      {"frame by controller", frame(""), From::controller, kAll, false},
      {"ping upper-case nonce", R"({"type":"ping","nonce":"0123456789ABCDEF"})", From::controller, kNone, true},
      {"ping by host", R"({"type":"ping","nonce":"0123456789abcdef"})", From::host, kNone, false},
      {"pong by host", R"({"type":"pong","nonce":"0123456789abcdef"})", From::host, kNone, true},
      {"ping short nonce", R"({"type":"ping","nonce":"0123456789abcde"})", From::controller, kNone, false},
      {"clipboard needs text", R"({"type":"clipboard","text":"hi"})", From::host, kNoText, false},
      {"clipboard either side", R"({"type":"clipboard","text":""})", From::host, kNoImage, true},
      {"clipboard 4097 characters", R"({"type":"clipboard","text":")" + repeat('a', 4097) + "\"}", From::host, kAll, false},
      {"clipboard 4096 two-byte characters", "{\"type\":\"clipboard\",\"text\":\"" + [] { std::string s; for (int i = 0; i < 4096; ++i) s += "\xc3\xa9"; return s; }() + "\"}", From::host, kAll, true},
      {"clipboard_image needs image", R"({"type":"clipboard_image","format":"png","data":""})", From::controller, kNoImage, false},
      {"clipboard_image gif", R"({"type":"clipboard_image","format":"gif","data":""})", From::controller, kAll, false},
      {"file_cancel without file", R"({"type":"file_cancel","batchId":")" + kU + "\"}", From::host, kNoFile, true},
      {"file_accept without file", R"({"type":"file_accept","transferId":")" + kU + "\"}", From::host, kNoFile, false},
      {"file_accept bad transfer, good batch", R"({"type":"file_accept","transferId":"x","batchId":")" + kU + "\"}", From::host, kAll, true},
      {"file_offer slash", R"({"type":"file_offer","transferId":")" + kU + R"(","size":5,"name":"a/b"})", From::host, kAll, false},
      {"file_offer backslash", R"({"type":"file_offer","transferId":")" + kU + R"(","size":5,"name":"a\\b"})", From::host, kAll, false},
      {"file_offer too big", R"({"type":"file_offer","transferId":")" + kU + R"(","size":262144001,"name":"a"})", From::host, kAll, false},
      {"file_offer", R"({"type":"file_offer","transferId":")" + kU + R"(","size":262144000,"name":"a.txt"})", From::controller, kAll, true},
      {"file_chunk any offset", R"({"type":"file_chunk","transferId":")" + kU + R"(","offset":18446744073709551615,"data":"x"})", From::host, kAll, true},
      {"file_chunk empty data", R"({"type":"file_chunk","transferId":")" + kU + R"(","offset":0,"data":""})", From::host, kAll, false},
      {"audio_mode without enabled", R"({"type":"audio_mode"})", From::controller, kAll, false},
      {"secure_attention needs input", R"({"type":"secure_attention"})", From::controller, kNoInput, false},
      {"secure_attention extra key", R"({"type":"secure_attention","x":1})", From::controller, kAll, false},
      {"secure_attention_status", R"({"type":"secure_attention_status","status":"policy_required"})", From::host, kNone, true},
      {"input_recovery needs input", R"({"type":"input_recovery","requestId":")" + kU + "\"}", From::controller, kNoInput, false},
      {"input_recovery_status by host", R"({"type":"input_recovery_status","requestId":")" + kU + "\"}", From::host, kNone, true},
      {"desktop_state", R"({"type":"desktop_state","state":"locked"})", From::host, kNone, true},
      {"desktop_state odd", R"({"type":"desktop_state","state":"asleep"})", From::host, kNone, false},
      {"wallpaper_mode", R"({"type":"wallpaper_mode","visible":false})", From::controller, kNone, true},
      {"clipboard_modes", R"({"type":"clipboard_modes","textEnabled":true,"image":false,"file":true})", From::controller, kNone, true},
      {"frame_ack zero", R"({"type":"frame_ack","frameSequence":0})", From::controller, kNone, false},
      {"audio_status by host", R"({"type":"audio_status","anything":[1,2]})", From::host, kNone, true},
      // Unknown or unreadable types.
      {"unknown type", R"({"type":"launch_missiles"})", From::controller, kAll, false},
      {"type not a string", R"({"type":5})", From::controller, kAll, false},
      {"not an object", R"([1,2])", From::controller, kAll, false},
      {"null", "null", From::controller, kAll, false},
      // Display fields.
      {"stream without display", R"({"type":"chat_hello","streamGeneration":")" + kU + "\"}", From::controller, kAll, false},
      {"profile display and request", R"({"type":"profile","value":"speed","displayId":"d1","requestId":")" + kU + "\"}", From::controller, kNone, true},
      {"profile display without request", R"({"type":"profile","value":"speed","displayId":"d1"})", From::controller, kNone, false},
      {"ping display alone", R"({"type":"ping","nonce":"0123456789abcdef","displayId":"d1"})", From::controller, kNone, false},
      {"display with control character", R"({"type":"ping","nonce":"0123456789abcdef","displayId":"d\u0085","streamGeneration":")" + kU + "\"}", From::controller, kNone, false},
      {"display 129 bytes", R"({"type":"ping","nonce":"0123456789abcdef","displayId":")" + repeat('d', 129) + R"(","streamGeneration":")" + kU + "\"}", From::controller, kNone, false},
      // Frames.
      {"all-displays 10000 wide", frame("", "\"all-displays:1\"").replace(frame("", "\"all-displays:1\"").find("1920"), 4, "10000"), From::host, kNone, true},
      {"10000 wide on one display", frame("").replace(frame("").find("1920"), 4, "10000"), From::host, kNone, false},
      {"all-displays product too big", R"({"type":"frame","jpegBase64":"QQ","width":16384,"height":4096,"displayId":"all-displays:1","streamGeneration":")" + kU + "\"}", From::host, kNone, false},
      {"frame format bmp", frame(R"(,"format":"bmp")"), From::host, kNone, false},
      {"frame empty jpeg", R"({"type":"frame","jpegBase64":"","width":1,"height":1})", From::host, kNone, false},
      {"keyframe x 1", frame(R"(,"screenWidth":1920,"screenHeight":1080,"x":1,"y":0,"patchWidth":1919,"patchHeight":1080,"keyframe":true)"), From::host, kNone, false},
      {"keyframe whole screen", frame(R"(,"screenWidth":1920,"screenHeight":1080,"x":0,"y":0,"patchWidth":1920,"patchHeight":1080,"keyframe":true)"), From::host, kNone, true},
      {"patch at right edge", frame(R"(,"screenWidth":1920,"screenHeight":1080,"x":1820,"y":0,"patchWidth":100,"patchHeight":10,"keyframe":false)"), From::host, kNone, true},
      {"patch one beyond", frame(R"(,"screenWidth":1920,"screenHeight":1080,"x":1821,"y":0,"patchWidth":100,"patchHeight":10,"keyframe":false)"), From::host, kNone, false},
      {"patch x near 2^64", frame(R"(,"screenWidth":1920,"screenHeight":1080,"x":18446744073709551615,"y":0,"patchWidth":100,"patchHeight":10,"keyframe":false)"), From::host, kNone, false},
      {"patch fields partly", frame(R"(,"screenWidth":1920)"), From::host, kNone, false},
      // Chat.
      {"chat only spaces", R"({"type":"chat_message","id":")" + kU + R"(","text":"   \u3000"})", From::host, kNone, false},
      {"chat with tab", R"({"type":"chat_message","id":")" + kU + R"(","text":"a\tb"})", From::host, kNone, true},
      {"chat with bell", R"({"type":"chat_message","id":")" + kU + R"(","text":"a\u0007b"})", From::host, kNone, false},
      {"chat 4000 units", R"({"type":"chat_message","id":")" + kU + R"(","text":")" + repeat('a', 4000) + "\"}", From::host, kNone, true},
      {"chat 4001 units", R"({"type":"chat_message","id":")" + kU + R"(","text":")" + repeat('a', 3999) + "\xf0\x9f\x98\x80\"}", From::host, kNone, false},
      {"chat extra key", R"({"type":"chat_message","id":")" + kU + R"(","text":"a","x":1})", From::host, kNone, false},
      {"chat_hello", R"({"type":"chat_hello"})", From::host, kNone, true},
      // Printers.
      {"printers 16", R"({"type":"printers","printers":)" + printers16 + "}", From::host, kNone, true},
      {"printers 17", R"({"type":"printers","printers":)" + printers17 + "}", From::host, kNone, false},
      {"printers same id", R"({"type":"printers","printers":[{"id":")" + kU + R"(","name":"A"},{"id":")" + kU + R"(","name":"B"}]})", From::host, kNone, false},
      {"printers ids differ in case", R"({"type":"printers","printers":[{"id":")" + kU + R"(","name":"A"},{"id":"6F1C2A9E-3B7D-4C11-9A8E-0D5E4F3A2B1C","name":"B"}]})", From::host, kNone, true},
      {"printers empty", R"({"type":"printers","printers":[]})", From::host, kNone, true},
      {"printers extra key", R"({"type":"printers","printers":[],"x":1})", From::host, kNone, false},
      {"print_offer upper-case sha", R"({"type":"print_offer","jobId":")" + kU + R"(","printerId":")" + kV + R"(","size":1,"sha256":")" + repeat('A', 64) + "\"}", From::host, kNone, false},
      {"print_offer", R"({"type":"print_offer","jobId":")" + kU + R"(","printerId":")" + kV + R"(","size":52428800,"sha256":")" + repeat('a', 64) + "\"}", From::host, kNone, true},
      {"print_chunk 49152 bytes", R"({"type":"print_chunk","jobId":")" + kU + R"(","offset":0,"data":")" + chunk_ok + "\"}", From::host, kNone, true},
      {"print_chunk 49153 bytes", R"({"type":"print_chunk","jobId":")" + kU + R"(","offset":0,"data":")" + chunk_big + "\"}", From::host, kNone, false},
      {"print_chunk stray bits", R"({"type":"print_chunk","jobId":")" + kU + R"(","offset":0,"data":"QR=="})", From::host, kNone, false},
      {"print_result", R"({"type":"print_result","jobId":")" + kU + R"(","status":"cancelled"})", From::controller, kNone, true},
      // Secure messages.
      {"secure_record lone 0", R"({"type":"secure_record","counter":"0","data":")" + repeat('A', 24) + "\"}", From::host, kNone, true},
      {"secure_record leading zero", R"({"type":"secure_record","counter":"01","data":")" + repeat('A', 24) + "\"}", From::host, kNone, false},
      {"secure_record 2^64-1", R"({"type":"secure_record","counter":"18446744073709551615","data":")" + repeat('A', 24) + "\"}", From::host, kNone, false},
      {"secure_record 2^64-2", R"({"type":"secure_record","counter":"18446744073709551614","data":")" + repeat('A', 24) + "\"}", From::host, kNone, true},
      {"secure_record short data", R"({"type":"secure_record","counter":"1","data":")" + repeat('A', 20) + "\"}", From::host, kNone, false},
      {"secure_handshake step 2 by host", R"({"type":"secure_handshake","step":2,"data":"AAAA"})", From::host, kNone, true},
      {"secure_handshake step 2 by controller", R"({"type":"secure_handshake","step":2,"data":"AAAA"})", From::controller, kNone, false},
      {"secure_handshake step 3 by controller", R"({"type":"secure_handshake","step":3,"data":"AAAA"})", From::controller, kNone, true},
      {"secure_handshake bad alphabet", R"({"type":"secure_handshake","step":1,"data":"AA-A"})", From::controller, kNone, false},
      // Input events.
      {"mouse_move x 1", R"({"type":"input","event":{"type":"mouse_move","x":1,"y":0.5}})", From::controller, kAll, true},
      {"mouse_move x 1.0", R"({"type":"input","event":{"type":"mouse_move","x":1.0,"y":0}})", From::controller, kAll, true},
      {"mouse_move x 1.0000001", R"({"type":"input","event":{"type":"mouse_move","x":1.0000001,"y":0}})", From::controller, kAll, false},
      {"mouse_move extra button", R"({"type":"input","event":{"type":"mouse_move","x":0,"y":0,"button":"left"}})", From::controller, kAll, false},
      {"follow on left press", R"({"type":"input","displayId":"d1","streamGeneration":")" + kU + R"(","followRequestId":")" + kV + R"(","event":{"type":"mouse_button_down","button":"left"}})", From::controller, kAll, true},
      {"follow on right press", R"({"type":"input","displayId":"d1","streamGeneration":")" + kU + R"(","followRequestId":")" + kV + R"(","event":{"type":"mouse_button_down","button":"right"}})", From::controller, kAll, false},
      {"key code out of range", R"({"type":"input","event":{"type":"key_down","key_code":999}})", From::controller, kAll, false},
      // Monitor follow.
      {"monitor follow", R"({"type":"desktop_status","captureAvailable":true,"inputAvailable":true,"monitorFollowSupported":true,"displayId":"d1","streamGeneration":")" + kU + R"(","monitorFollow":{"requestId":")" + kV + R"(","targetDisplayId":"d2"}})", From::host, kNone, true},
      {"monitor follow unsupported", R"({"type":"desktop_status","captureAvailable":true,"inputAvailable":true,"monitorFollowSupported":false,"displayId":"d1","streamGeneration":")" + kU + R"(","monitorFollow":{"requestId":")" + kV + R"(","targetDisplayId":"d2"}})", From::host, kNone, false},
      {"monitor follow to all displays", R"({"type":"desktop_status","captureAvailable":true,"inputAvailable":true,"monitorFollowSupported":true,"displayId":"d1","streamGeneration":")" + kU + R"(","monitorFollow":{"requestId":")" + kV + R"(","targetDisplayId":"all-displays:x"}})", From::host, kNone, false},
      {"monitor follow extra field", R"({"type":"desktop_status","captureAvailable":true,"inputAvailable":true,"monitorFollowSupported":true,"displayId":"d1","streamGeneration":")" + kU + R"(","monitorFollow":{"requestId":")" + kV + R"(","targetDisplayId":"d2","x":1}})", From::host, kNone, false},
      {"desktop_status null support flag", R"({"type":"desktop_status","captureAvailable":true,"inputAvailable":true,"monitorFollowSupported":null})", From::host, kNone, false},
  };
}

// Compares each row with payload_allowed directly, with no session or sequence number involved.
// EXPECT is used instead of ASSERT, so one wrong row does not hide the rows after it.
TEST(PayloadAllowed, FollowsTheRuleTable) {
  for (const Case& c : cases()) {
    // Throws on text that is not valid JSON, so even the refused rows have to be well-formed;
    // malformed text would fail the test instead of counting as a refusal.
    auto payload = json::parse(c.payload);
    EXPECT_EQ(payload_allowed(payload, c.from == From::controller, c.permissions), c.allowed) << c.name;
  }
}

// Checks a property instead of fixed answers: whatever passes with some set of flags must also
// pass with kAll. It would catch a rule that tests a flag the wrong way round and lets a message
// through because a permission is missing.
TEST(PayloadAllowed, FewerPermissionsNeverAllowMore) {
  for (const Case& c : cases()) {
    auto payload = json::parse(c.payload);
    // Tries both senders whatever the row says, so payloads also meet the rules from the side they
    // were not written for.
    for (bool by_controller : {false, true}) {
      // The 16 masks cover every combination of the four flags for each sender.
      for (int mask = 0; mask < 16; ++mask) {
        // Bits 0 to 3 map to input, text, image and file in field order. Mask 14, for example, is
        // binary 1110: bit 0 is clear and the rest are set, which equals kNoInput.
        const LocalPermissions p{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
        // A refusal says nothing about the property, so it is skipped; the table test is what
        // checks refusals.
        if (payload_allowed(payload, by_controller, p)) {
          EXPECT_TRUE(payload_allowed(payload, by_controller, kAll)) << c.name;
        }
      }
    }
  }
}

// Calls the helper checks directly, which reaches inputs that are awkward or impossible to pass
// through a parsed payload.
TEST(PayloadSubChecks, Texts) {
  EXPECT_TRUE(is_sha256_hex(repeat('f', 64)));
  // Upper-case hex is refused for a hash but accepted for a nonce below. The two helpers therefore
  // cannot share one hex test.
  EXPECT_FALSE(is_sha256_hex(repeat('F', 64)));
  EXPECT_FALSE(is_sha256_hex(repeat('f', 63)));
  EXPECT_TRUE(is_nonce("00aaBBcc00aaBBcc"));
  // Has the right length of 16, so the final g, which is not a hex digit, is what makes it fail.
  EXPECT_FALSE(is_nonce("00aaBBcc00aaBBcg"));
  EXPECT_TRUE(check_chat_text("line\r\nnext"));
  EXPECT_FALSE(check_chat_text(""));
  // A lone 0xff byte is not valid UTF-8. The JSON parser rejects such text itself, so this branch
  // can be tested only by calling the helper.
  EXPECT_FALSE(check_chat_text("\xff"));
  // Passes although "type" is not in the list and "b" is absent: the list names the extra keys
  // that may appear, not ones that must, and "type" is accepted without being listed.
  EXPECT_TRUE(keys_allowed(json::parse(R"({"type":"x","a":1})"), std::array<std::string_view, 2>{"a", "b"}));
  EXPECT_FALSE(keys_allowed(json::parse(R"({"type":"x","c":1})"), std::array<std::string_view, 2>{"a", "b"}));
}

// ---- envelopes -----------------------------------------------------------------------

struct EnvelopeFixture : ::testing::Test {
  // Lives as long as one test, since gtest creates a new fixture for each. Within a test its
  // counters carry over, so the order of the calls is part of what is tested.
  LanConnection record;
  // Filled by open and read by envelope. A test must therefore call open before it builds an
  // envelope meant to match the session.
  testing::SessionIds ids;

  // The defaults give a host with every permission. On a host, incoming messages come from the
  // controller and outgoing ones from the host; passing the Controller role swaps this.
  void open(Phase phase, LocalPermissions permissions = kAll, LanRole role = LanRole::Host) {
    ids = testing::open_session(record, phase, permissions, role);
  }
  // Both arguments are pasted in as raw JSON, so a test can supply a number, a fraction or a
  // quoted string as the sequence. The session id is the one from the latest open.
  json envelope(const std::string& sequence, const std::string& payload) {
    return json::parse(R"({"sessionId":")" + ids.session_id + R"(","sequence":)" + sequence +
                       R"(,"payload":)" + payload + "}");
  }
  // The result has three outcomes: true to go on, false for a message that is dropped while its
  // number is used up, and an error text. The default argument may name kInput before its
  // declaration because default arguments are resolved once the class is complete.
  Result<bool> in(const std::string& sequence, const std::string& payload = kInput) {
    return check_envelope(record, envelope(sequence, payload), Direction::incoming);
  }
  Result<bool> out(const std::string& sequence, const std::string& payload) {
    return check_envelope(record, envelope(sequence, payload), Direction::outgoing);
  }
  // Needs the input permission and the controller as sender, so this one payload can give true,
  // false or an error, depending on how the session was opened.
  static inline const std::string kInput = R"({"type":"input","event":{"type":"key_down","key_code":65}})";
  // Accepted from a host without any permission, which makes it the simple valid message for that
  // direction.
  static inline const std::string kPong = R"({"type":"pong","nonce":"0123456789abcdef"})";
};

// Folds the three outcomes into one string so that they can be compared in one expectation.
// Success has to be tested first: a result holding false is still a success, and error() applies
// just to the other case.
std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error(); }

// A number is accepted when it is an integer above the last accepted one and at most 2^53-1. Gaps
// are fine: after 1, the number 1001 passes and 1000 is then too late.
TEST_F(EnvelopeFixture, SequenceNumbersRiseWithGapsAndNoRepeats) {
  open(Phase::active);
  const struct {
    // JSON text, not a number. That is how 7.0 and the quoted 8 can be tried: both are above the
    // last accepted 1, so it is their JSON type that gets them refused.
    const char* sequence;
    const char* expected;
  } steps[] = {
      {"0", "lan_message_invalid"},
      {"1", "true"},
      {"1", "lan_message_invalid"},
      {"7.0", "lan_message_invalid"},
      {"-3", "lan_message_invalid"},
      {"\"8\"", "lan_message_invalid"},
      {"1001", "true"},
      {"1000", "lan_message_invalid"},
      {"9007199254740991", "true"},
      {"9007199254740992", "lan_message_invalid"},
  };
  // The steps share one record, so each answer depends on the counter left by the earlier ones.
  // Reordering them changes the expected results.
  for (const auto& s : steps) EXPECT_EQ(answer(in(s.sequence)), s.expected) << s.sequence;
  // The last step, 2^53, was refused and left the counter at the highest valid value, 2^53-1.
  EXPECT_EQ(record.link->last_received_sequence, 9007199254740991u);
  // Each direction counts on its own.
  EXPECT_EQ(record.link->last_sent_sequence, 0u);
  // Starting at 1 works although the incoming counter already stands at its maximum.
  EXPECT_EQ(answer(out("1", kPong)), "true");
  // The upper limit holds for sending too. The number is above the last sent 1, so order alone
  // would not refuse it.
  EXPECT_EQ(answer(check_envelope(record, envelope("9007199254740992", kPong), Direction::outgoing)),
            "lan_message_invalid");
}

// Separates two kinds of refusal. A valid message the local user has not permitted gives false and
// moves the counter; a payload that breaks the rules gives an error and leaves the counter alone.
TEST_F(EnvelopeFixture, ADroppedMessageStillConsumesItsNumber) {
  open(Phase::active, kNoInput);
  // Input from the controller is well-formed here and lacks just the permission, hence false and
  // not an error. A peer cannot be blamed for a setting on this side.
  EXPECT_EQ(answer(in("5")), "false");
  EXPECT_EQ(record.link->last_received_sequence, 5u);
  // Number 5 was spent by the dropped message, so using it again is a repeat even with another
  // payload.
  EXPECT_EQ(answer(in("5", kPong)), "lan_message_invalid");
  EXPECT_EQ(answer(in("6", R"({"type":"chat_hello"})")), "true");
  // A malformed payload does not consume it.
  EXPECT_EQ(answer(in("9", R"({"type":"nope"})")), "lan_message_invalid");
  // Still 6 after the refused 9, so a later message could use 7, 8 or 9.
  EXPECT_EQ(record.link->last_received_sequence, 6u);
}

// Two error codes are kept apart: an envelope with a wrong set of fields is lan_message_invalid,
// while one whose session id is missing or different is lan_session_expired.
TEST_F(EnvelopeFixture, ShapeDirectionAndSessionChecks) {
  open(Phase::active);
  // The session id, number and payload are all good, so the extra top-level key x is what gets
  // this refused. The envelope takes exactly its three fields.
  EXPECT_EQ(answer(check_envelope(record, json::parse(R"({"sessionId":")" + ids.session_id +
                                                      R"(","sequence":1,"payload":{"type":"chat_hello"},"x":1})"),
                                  Direction::incoming)),
            "lan_message_invalid");
  EXPECT_EQ(answer(check_envelope(record, json::parse(R"({"sessionId":")" + ids.session_id + R"(","sequence":1})"),
                                  Direction::incoming)),
            "lan_message_invalid");
  // Well-formed in every field, but the id belongs to no session opened here.
  EXPECT_EQ(answer(check_envelope(record, json::parse(R"({"sessionId":"7e57ab1e-0000-4000-8000-000000000000","sequence":1,"payload":{"type":"chat_hello"}})"),
                                  Direction::incoming)),
            "lan_session_expired");
  // Lacks a field just like the envelope without a payload, yet the answer differs: the session id
  // is judged before the set of fields.
  EXPECT_EQ(answer(check_envelope(record, json::parse(R"({"sequence":1,"payload":{"type":"chat_hello"}})"),
                                  Direction::incoming)),
            "lan_session_expired");
  // An array has no session id to read, so it gets the same answer as a missing one and must not
  // throw.
  EXPECT_EQ(answer(check_envelope(record, json::parse("[]"), Direction::incoming)), "lan_session_expired");
  // The host sending input, and a controller's type arriving at the controller.
  EXPECT_EQ(answer(out("1", kInput)), "lan_message_invalid");
  // Number 1 is still free: the failed incoming checks above used it without consuming it, and the
  // outgoing failure belongs to the other counter.
  EXPECT_EQ(answer(in("1", kInput)), "true");
  EXPECT_EQ(answer(in("2", R"({"type":"nope"})")), "lan_message_invalid");
  // A type that is not a string is handled like an unknown one, so reading it must not throw.
  EXPECT_EQ(answer(in("3", R"({"type":7})")), "lan_message_invalid");
}

// With the Controller role the sender is reversed: outgoing messages are judged as the
// controller's and incoming ones as the host's. The same kInput is therefore valid going out and
// an error coming in.
TEST_F(EnvelopeFixture, ControllerSideAudioModeIsNeverSentAndInputArrivingEndsTheConnection) {
  open(Phase::active, kAll, LanRole::Controller);
  // The message is valid for a controller and all permissions are granted, yet the answer is
  // false. As with a dropped incoming message, the number is consumed, so the next one sent must
  // be above 1.
  EXPECT_EQ(answer(out("1", R"({"type":"audio_mode","enabled":true})")), "false");
  EXPECT_EQ(record.link->last_sent_sequence, 1u);
  // Without the enabled field the payload is malformed, and this is noticed before the rule that
  // holds audio_mode back; otherwise the answer would be false.
  EXPECT_EQ(answer(out("2", R"({"type":"audio_mode"})")), "lan_message_invalid");
  EXPECT_EQ(answer(out("3", kInput)), "true");
  EXPECT_EQ(answer(in("1", kInput)), "lan_message_invalid");
  // The refused input did not take number 1 out of use or block the counter, and the host's pong
  // is accepted as 2.
  EXPECT_EQ(answer(in("2", kPong)), "true");
}

// Covers the checks around the envelope itself: the phase, the deadline and the link that holds
// the counters.
TEST_F(EnvelopeFixture, SessionPhaseTimeAndLink) {
  open(Phase::approved);
  // The envelope is good in every respect except that the session is approved and not yet active.
  EXPECT_EQ(answer(in("1")), "lan_permission_denied");
  LanConnection none;
  // An empty object would fail the session id check if it were reached. The answer
  // lan_permission_denied shows that having no session is decided first.
  EXPECT_EQ(answer(check_envelope(none, json::object(), Direction::incoming)), "lan_permission_denied");

  // Clears the approved session so that the second open starts from an empty host state. That open
  // also replaces ids, which later envelopes depend on.
  record.host_state = LanHostState{};
  open(Phase::active);
  // Passes the deadline itself as the current time. Expiry at that exact moment means the deadline
  // is exclusive: the session is valid strictly before it.
  EXPECT_EQ(answer(check_envelope(record, envelope("1", kInput), Direction::incoming,
                                  record.host_state.session->deadline)),
            "lan_session_expired");
  // Removes the counters while the session stays active, so the next answer comes from the missing
  // link and not from the phase or the deadline.
  record.link.reset();
  EXPECT_EQ(answer(in("1")), "lan_session_expired");
  // Still a malformed sequence before the missing link is noticed.
  EXPECT_EQ(answer(in("0")), "lan_message_invalid");
}

}  // namespace
}  // namespace velto::local_lan
