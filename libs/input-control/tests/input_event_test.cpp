/*
 * Checks the two steps that turn a JSON value from the wire into an input event. The reader
 * decides on shape and JSON types and explains a refusal in words; the validator then looks at the
 * values and answers each refusal with one fixed code. A table of texts goes through both steps by
 * way of judge(), which keeps the two kinds of failure apart. The other tests call the steps
 * directly, to look at the resulting event, at the rounding of numbers to float and at the wording
 * of read errors.
 */
#include "velto/input/input_event.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto::input {
namespace {

using json = nlohmann::json;

// What the reader and then the validator make of one JSON text.
enum class Verdict { read_fails, invalid, valid };

struct Case {
  const char* text;
  Verdict verdict;
};

// The text has to be well-formed JSON, since json::parse throws on anything else; the cases are
// about wrong content, not wrong syntax. The validator runs only on what the reader accepted, and
// its error code is checked here for every invalid case.
Verdict judge(const std::string& text) {
  auto dto = read_input_event_dto(json::parse(text));
  if (!dto) return Verdict::read_fails;
  auto ev = validate_input_event(std::move(*dto));
  if (!ev) {
    EXPECT_EQ(ev.error(), "input_event_invalid") << text;
    return Verdict::invalid;
  }
  return Verdict::valid;
}

TEST(InputEventReader, VerdictsOfTheWireForms) {
  // The two lengths stand on either side of the limit of 4096 bytes. The third text has only 2000
  // characters but 6000 bytes, so it would pass if characters were counted.
  const std::string text4096(4096, 'a');
  const std::string text4097(4097, 'a');
  std::string three_byte_chars;
  for (int i = 0; i < 2000; ++i) three_byte_chars += "\xe2\x82\xac";  // 6000 bytes
  // Objects may carry extra keys, but the array form needs its tag and exactly the variant's
  // fields: for a move three elements pass, two or four do not. Numbers can fail at either step.
  // 4294967295 fits 32 unsigned bits, so it is read and then found invalid, while 4294967296
  // cannot be read at all. 65.0 is refused because JSON holds it as a float. 1e39 is read as
  // infinity and refused by the validator. A move to 2 is still valid here; the injection side
  // refuses it.
  const std::vector<std::pair<std::string, Verdict>> cases = {
      // shape
      {R"({"type":"mouse_move","x":0.5,"y":0.25,"pressure":1})", Verdict::valid},
      {R"({"type":"key_down","key_code":65,"x":"other variants' keys are ignored"})", Verdict::valid},
      {R"({"x":0.5,"y":0.5})", Verdict::read_fails},
      {R"({"key_code":65})", Verdict::read_fails},
      {R"({"type":"MOUSE_MOVE","x":0,"y":0})", Verdict::read_fails},
      {R"({"type":4,"key_code":65})", Verdict::read_fails},
      {R"({"type":"text_input"})", Verdict::read_fails},
      {R"({"type":"mouse_move","x":0.5})", Verdict::read_fails},
      {R"(["key_down",65])", Verdict::valid},
      {R"(["mouse_move",0.5])", Verdict::read_fails},
      {R"(["mouse_move",0.5,0.5,0.5])", Verdict::read_fails},
      {R"(["mouse_move",0.5,0.5])", Verdict::valid},
      {R"([])", Verdict::read_fails},
      {R"([4,65])", Verdict::read_fails},
      {R"(null)", Verdict::read_fails},
      {R"(true)", Verdict::read_fails},
      {R"(4)", Verdict::read_fails},
      {R"("mouse_move")", Verdict::read_fails},
      // coordinates: any number, no range check; strings refused; overflow is infinite
      {R"({"type":"mouse_move","x":"0.5","y":0})", Verdict::read_fails},
      {R"({"type":"mouse_move","x":2,"y":-3.5})", Verdict::valid},
      {R"({"type":"mouse_move","x":1e39,"y":0})", Verdict::invalid},
      {R"({"type":"mouse_move","x":0,"y":-1e39})", Verdict::invalid},
      {R"({"type":"mouse_move","x":null,"y":0})", Verdict::read_fails},
      {R"({"type":"mouse_wheel","delta_x":-500,"delta_y":1e30})", Verdict::valid},
      {R"({"type":"mouse_wheel","delta_x":1e300,"delta_y":0})", Verdict::invalid},
      {R"({"type":"mouse_wheel","delta_x":true,"delta_y":0})", Verdict::read_fails},
      // key codes: integers only, 1..254 valid
      {R"({"type":"key_down","key_code":0})", Verdict::invalid},
      {R"({"type":"key_down","key_code":1})", Verdict::valid},
      {R"({"type":"key_up","key_code":254})", Verdict::valid},
      {R"({"type":"key_up","key_code":255})", Verdict::invalid},
      {R"({"type":"key_up","key_code":4294967295})", Verdict::invalid},
      {R"({"type":"key_down","key_code":4294967296})", Verdict::read_fails},
      {R"({"type":"key_down","key_code":-1})", Verdict::read_fails},
      {R"({"type":"key_down","key_code":65.0})", Verdict::read_fails},
      {R"({"type":"key_down","key_code":6.5e1})", Verdict::read_fails},
      {R"({"type":"key_down","key_code":"65"})", Verdict::read_fails},
      // buttons: exact names
      {R"({"type":"mouse_button_down","button":"left"})", Verdict::valid},
      {R"({"type":"mouse_button_up","button":"middle"})", Verdict::valid},
      {R"({"type":"mouse_button_down","button":"Left"})", Verdict::invalid},
      {R"({"type":"mouse_button_down","button":" left"})", Verdict::invalid},
      {R"({"type":"mouse_button_down","button":""})", Verdict::invalid},
      {R"({"type":"mouse_button_down","button":0})", Verdict::read_fails},
      // text: bytes, not characters
      {R"({"type":"text_input","text":""})", Verdict::valid},
      {json{{"type", "text_input"}, {"text", text4096}}.dump(), Verdict::valid},
      {json{{"type", "text_input"}, {"text", text4097}}.dump(), Verdict::invalid},
      {json{{"type", "text_input"}, {"text", three_byte_chars}}.dump(), Verdict::invalid},
      {R"({"type":"text_input","text":"\u0001 control characters pass here"})", Verdict::valid},
      {R"({"type":"text_input","text":7})", Verdict::read_fails},
  };
  for (const auto& [text, verdict] : cases) {
    // The text is printed on a mismatch, because the loop gives every case the same source line.
    EXPECT_EQ(judge(text), verdict) << text;
  }
}

TEST(InputEventReader, ValidatedContent) {
  auto ev = validate_input_event(
      *read_input_event_dto(json::parse(R"({"type":"mouse_move","x":0.5,"y":0.25,"pressure":1})")));
  ASSERT_TRUE(ev);
  auto* move = std::get_if<MouseMove>(&*ev);
  ASSERT_NE(move, nullptr);
  // Halves and quarters are exact in a float, so comparing with == is sound here.
  EXPECT_EQ(move->x, 0.5f);
  EXPECT_EQ(move->y, 0.25f);

  // Right is 1 and middle is 2, not the order on the mouse. The adapters receive these indices, so
  // a change here would swap buttons there. The dto is built directly to leave the reader out.
  for (auto [name, index] : {std::pair{"left", 0}, {"right", 1}, {"middle", 2}}) {
    auto b = validate_input_event(dto::MouseButtonUp{name});
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<ButtonUp>(*b).button, index);
  }

  // The array form leads to the same event as an object would, here with the highest code that is
  // valid.
  auto key = validate_input_event(*read_input_event_dto(json::parse(R"(["key_up",254])")));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<KeyUp>(*key).code, 254);
  EXPECT_EQ(kind_of(*key), InputEventKind::key_up);

  auto text = validate_input_event(dto::TextInput{"h\xc3\xa9llo"});
  ASSERT_TRUE(text);
  // The two-byte character comes through byte for byte; validation does not rewrite the text.
  EXPECT_EQ(std::get<Text>(*text).text, "h\xc3\xa9llo");
}

TEST(InputEventReader, NumbersBecomeTheNearestFloat) {
  EXPECT_EQ(nearest_f32(0.1), 0.1f);
  EXPECT_EQ(nearest_f32(-0.0), 0.0f);
  // -0.0 == 0.0 holds, so the line above cannot tell the two apart; the sign needs its own check.
  EXPECT_TRUE(std::signbit(nearest_f32(-0.0)));
  EXPECT_EQ(nearest_f32(3.4028235e38), std::numeric_limits<float>::max());
  // The largest float is about 3.40282347e38, and the midpoint to the next step is about
  // 3.40282357e38. This value lies below the midpoint and comes back to the maximum; the next one
  // lies above it and becomes infinite. C++ leaves a plain cast beyond the float range undefined,
  // so these results must not be left to one.
  EXPECT_EQ(nearest_f32(3.40282356e38), std::numeric_limits<float>::max());  // rounds down
  EXPECT_TRUE(std::isinf(nearest_f32(3.4028236e38)));
  EXPECT_EQ(nearest_f32(-1e39), -std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1, halfway between two neighbouring floats, and the tie goes to the even
  // one, 16777216.
  EXPECT_EQ(*json_number_as_f32(json::parse("16777217")), 16777216.0f);
}

TEST(InputEventReader, ReadFailuresNameWhatIsWrong) {
  auto missing = read_input_event_dto(json::parse(R"({"type":"text_input"})"));
  ASSERT_FALSE(missing);
  // Only fragments are looked for, so the messages can be reworded as long as they still name the
  // missing field, the unknown tag or the bad key.
  EXPECT_NE(missing.error().find("text"), std::string::npos);
  auto unknown = read_input_event_dto(json::parse(R"({"type":"Mouse_move"})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("Mouse_move"), std::string::npos);
  // An unknown tag is answered with the accepted names, in backticks and in a fixed order.
  EXPECT_NE(unknown.error().find("`mouse_move`, `mouse_button_down`"), std::string::npos);
  auto key = read_input_event_dto(json::parse(R"({"type":"key_down","key_code":65.0})"));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("key_code"), std::string::npos);
}

}  // namespace
}  // namespace velto::input
