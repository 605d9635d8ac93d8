#include "host_input_bridge/bridge_request.h"

#include <gtest/gtest.h>

namespace velto::host_input_bridge {
namespace {

// What the endpoint makes of a body: refused by the reader, refused by event
// validation, or a request of one kind.
std::string verdict(std::string_view body) {
  auto request = parse_bridge_request(body);
  if (!request) return "refused";
  if (auto* inject = std::get_if<InjectRequest>(&*request)) {
    auto event = input::validate_input_event(to_input_event_dto(std::move(inject->event)));
    return event ? "inject" : "invalid";
  }
  return std::holds_alternative<ReleaseRequest>(*request) ? "release" : "status";
}

std::string nested(std::size_t depth) {
  // `depth` levels counting the request object itself: arrays inside followRequestId.
  std::string inner;
  for (std::size_t i = 1; i < depth; ++i) inner += "[";
  for (std::size_t i = 1; i < depth; ++i) inner += "]";
  return R"({"action":"status","x":)" + inner + "}";
}

TEST(BridgeRequest, VerdictsOfTheBodyForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // status and release
      {R"({"action":"status"})", "status"},
      {R"({"action":"status","event":{"type":"key_down","key_code":65}})", "refused"},
      {R"({"action":"status","extra":null})", "refused"},
      // a status asked for during an input recovery names the recovery
      {R"({"action":"status","recoveryRequestId":"6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"})", "status"},
      {R"({"action":"status","recoveryRequestId":null})", "status"},
      {R"({"action":"status","recoveryRequestId":5})", "refused"},
      {R"({"action":"release"})", "release"},
      {R"({"action":"release","recoveryRequestId":null})", "release"},
      {R"({"action":"release","recoveryRequestId":"anything"})", "release"},
      {R"({"action":"release","recoveryRequestId":5})", "refused"},
      {R"({"action":"release","diagnosticSequence":1})", "refused"},
      // inject and its members
      {R"({"action":"inject"})", "refused"},
      {R"({"action":"inject","event":null})", "refused"},
      {R"({"action":"inject","event":{"type":"key_down","key_code":65}})", "inject"},
      {R"({"action":"inject","event":{"type":"key_down","key_code":65},"clientTime":1})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":null,"displayId":null,)"
       R"("streamGeneration":null,"followRequestId":null})", "inject"},
      {R"({"action":"inject","event":["key_down",65],"displayId":"DP-1","streamGeneration":"g",)"
       R"("followRequestId":"f"})", "inject"},
      {R"({"action":"inject","event":["key_down",65],"displayId":1})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"streamGeneration":true})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"followRequestId":[]})", "refused"},
      {R"({"action":"inject","event":"key_down"})", "refused"},
      // the sequence: any unsigned 64-bit integer written as one (the endpoint checks the range)
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":0})", "inject"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":9007199254740992})", "inject"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":18446744073709551615})", "inject"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":18446744073709551616})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":-1})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":1.5})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":1.0})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":1e2})", "refused"},
      {R"({"action":"inject","event":["key_down",65],"diagnosticSequence":"1"})", "refused"},
      // action
      {R"({"action":"STATUS"})", "refused"},
      {R"({"action":2})", "refused"},
      {R"({"action":"status","action":"status"})", "refused"},
      {R"({"recoveryRequestId":null,"action":"release"})", "release"},
      {R"({"event":{"type":"key_down","key_code":65},"action":"inject"})", "inject"},
      {R"({})", "refused"},
      // array forms: every member present (a status may leave out its one member)
      {R"(["status"])", "status"},
      {R"(["status",null])", "status"},
      {R"(["status","6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"])", "status"},
      {R"(["status",null,null])", "refused"},
      {R"(["release",null])", "release"},
      {R"(["release"])", "refused"},
      {R"(["inject",["key_down",65]])", "refused"},
      {R"(["inject",["key_down",65],null,null,null,null])", "inject"},
      {R"(["inject",["key_down",65],null,null,null,null,null])", "refused"},
      {R"([])", "refused"},
      {R"([1])", "refused"},
      // other values and trailing bytes
      {R"("status")", "refused"},
      {R"(null)", "refused"},
      {R"(7)", "refused"},
      {"", "refused"},
      {" \t\r\n{\"action\":\"status\"} \n", "status"},
      {R"({"action":"status"}{"action":"status"})", "refused"},
      {R"({"action":"status"} x)", "refused"},
      {"{\"action\":\"status\"}\x0b", "refused"},
      {"\xef\xbb\xbf{\"action\":\"status\"}", "refused"},
      {"{\"action\":\"rel\xff\"}", "refused"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(verdict(body), expected) << body;
}

TEST(BridgeRequest, VerdictsOfTheEventForms) {
  auto with = [](std::string event) { return R"({"action":"inject","event":)" + event + "}"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"key_down","key_code":65})", "inject"},
      {R"({"type":"key_down","key_code":65,"repeat":true})", "refused"},
      {R"({"type":"key_down","key_code":65,"x":0.5})", "refused"},
      {R"({"type":"key_down","key_code":65,"key_code":66})", "refused"},
      {R"({"type":"key_down","type":"key_down","key_code":65})", "refused"},
      {R"({"key_code":65})", "refused"},
      {R"({"type":"key_down"})", "refused"},
      // the type by name or by index 0..6
      {R"({"type":0,"x":0.5,"y":0.5})", "inject"},
      {R"({"type":6,"text":"hi"})", "inject"},
      {R"({"type":7,"text":"hi"})", "refused"},
      {R"({"type":-1,"x":0,"y":0})", "refused"},
      {R"({"type":4.0,"key_code":65})", "refused"},
      {R"({"type":"4","key_code":65})", "refused"},
      {R"({"type":"Key_down","key_code":65})", "refused"},
      {R"([4,65])", "inject"},
      {R"([0,0.5])", "refused"},
      {R"([0,0.5,0.5])", "inject"},
      {R"([])", "refused"},
      {R"(true)", "refused"},
      // value rules of the input event
      {R"({"type":"mouse_move","x":"0.5","y":0})", "refused"},
      {R"({"type":"mouse_move","x":2,"y":-3.5})", "inject"},
      {R"({"type":"mouse_move","x":1e39,"y":0})", "invalid"},
      {R"({"type":"mouse_move","x":1e400,"y":0})", "refused"},
      {R"({"type":"mouse_wheel","delta_x":-500,"delta_y":300})", "inject"},
      {R"({"type":"key_up","key_code":0})", "invalid"},
      {R"({"type":"key_up","key_code":254})", "inject"},
      {R"({"type":"key_up","key_code":255})", "invalid"},
      {R"({"type":"key_up","key_code":4294967296})", "refused"},
      {R"({"type":"key_up","key_code":65.0})", "refused"},
      {R"({"type":"key_up","key_code":-1})", "refused"},
      {R"({"type":"mouse_button_down","button":"middle"})", "inject"},
      {R"({"type":"mouse_button_down","button":"Middle"})", "invalid"},
      {R"({"type":"mouse_button_up","button":1})", "refused"},
      {R"({"type":"text_input","text":""})", "inject"},
      {R"({"type":"text_input","text":null})", "refused"},
      {"{\"type\":\"text_input\",\"text\":\"" + std::string(4097, 'a') + "\"}", "invalid"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(verdict(with(event)), expected) << event;
}

TEST(BridgeRequest, NestingBeyond127LevelsIsRefused) {
  EXPECT_EQ(verdict(nested(1)), "refused");  // an unknown member in any case
  auto at = [](std::size_t depth) { return parse_bridge_request(nested(depth)); };
  EXPECT_NE(at(127).error(), at(128).error());
  EXPECT_EQ(at(128).error(), "json_too_deep");
  EXPECT_EQ(at(100000).error(), "json_too_deep");
  // A deep but allowed event still reads as far as the request rules go.
  std::string deep_text = std::string(125, '[') + std::string(125, ']');
  EXPECT_EQ(verdict(R"({"action":"inject","event":["text_input",)" + deep_text + "]}"), "refused");
}

TEST(BridgeRequest, ReadsEveryMember) {
  auto request = parse_bridge_request(
      R"({"followRequestId":"f","action":"inject","streamGeneration":"g","displayId":"DP-1",)"
      R"("diagnosticSequence":42,"event":{"type":"text_input","text":"h\u00e9"}})");
  ASSERT_TRUE(request);
  auto& inject = std::get<InjectRequest>(*request);
  EXPECT_EQ(inject.diagnostic_sequence, 42u);
  EXPECT_EQ(inject.display_id, "DP-1");
  EXPECT_EQ(inject.stream_generation, "g");
  EXPECT_EQ(inject.follow_request_id, "f");
  auto dto = to_input_event_dto(std::move(inject.event));
  EXPECT_EQ(std::get<input::dto::TextInput>(dto).text, "h\xc3\xa9");

  auto release = parse_bridge_request(R"(["release","0b4a3f5e-8a4b-4a4b-9f3e-3a2b1c0d9e8f"])");
  ASSERT_TRUE(release);
  EXPECT_EQ(std::get<ReleaseRequest>(*release).recovery_request_id, "0b4a3f5e-8a4b-4a4b-9f3e-3a2b1c0d9e8f");

  auto wheel = parse_bridge_request(R"({"action":"inject","event":[3,-1.5,2]})");
  ASSERT_TRUE(wheel);
  auto w = std::get<input::dto::MouseWheel>(to_input_event_dto(std::move(std::get<InjectRequest>(*wheel).event)));
  EXPECT_EQ(w.delta_x, -1.5f);
  EXPECT_EQ(w.delta_y, 2.0f);
}

}  // namespace
}  // namespace velto::host_input_bridge
