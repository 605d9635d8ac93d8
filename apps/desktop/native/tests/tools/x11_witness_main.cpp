// velto_x11_witness: the witness X client as a program for the shell tests. It maps a
// window over the whole screen (role "witness") that shows a test card (four coloured
// quadrants, a 256-px checker, a square that jumps to each click; with --animate also a
// bar moving across the top, for frame tests), takes the focus and prints one JSON line
// per event the X server delivers to it:
//   {"ready": true, "window": "0x..."}                       once, when it listens
//   {"kind": "key_press", "keycode": 38, "keysym": 97, "text": "a", "x": 0, "y": 0}
//   {"kind": "motion" | "button_press" | "button_release" | "key_release", ...}
// It runs until it is killed.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "velto/test-support/x11_test_card.h"
#include "velto/test-support/x11_witness.h"

using velto::testing::WitnessEvent;
using velto::testing::X11TestCard;
using velto::testing::X11Witness;

namespace {

const char* kind_name(WitnessEvent::Kind kind) {
  switch (kind) {
    case WitnessEvent::Kind::motion:
      return "motion";
    case WitnessEvent::Kind::button_press:
      return "button_press";
    case WitnessEvent::Kind::button_release:
      return "button_release";
    case WitnessEvent::Kind::key_press:
      return "key_press";
    case WitnessEvent::Kind::key_release:
      return "key_release";
  }
  return "unknown";
}

void print(const nlohmann::json& line) {
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool animate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--animate") {
      animate = true;
    } else {
      std::fprintf(stderr, "velto_x11_witness: unknown argument %s (only --animate)\n", argv[i]);
      return 2;
    }
  }
  auto witness = X11Witness::open();
  if (!witness) {
    std::fputs("velto_x11_witness: cannot open the display\n", stderr);
    return 1;
  }
  witness->set_role("witness");
  auto card = X11TestCard::open(witness->window_id(), nullptr, animate);
  if (!card) {
    std::fputs("velto_x11_witness: cannot draw the test card\n", stderr);
    return 1;
  }
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", witness->window_id());
  print({{"ready", true}, {"window", id}});
  for (;;) {
    for (const WitnessEvent& e : witness->take(1, std::chrono::seconds(60))) {
      nlohmann::json line = {{"kind", kind_name(e.kind)}, {"x", e.root_x}, {"y", e.root_y}};
      if (e.kind == WitnessEvent::Kind::key_press || e.kind == WitnessEvent::Kind::key_release) {
        line["keycode"] = e.detail;
        line["keysym"] = e.keysym;
        if (e.kind == WitnessEvent::Kind::key_press) line["text"] = X11Witness::typed_text({e});
      } else if (e.kind != WitnessEvent::Kind::motion) {
        line["button"] = e.detail;
      }
      // The window covers the screen from its origin, so root points are its own.
      if (e.kind == WitnessEvent::Kind::button_press && e.detail >= 1 && e.detail <= 3) card->jump(e.root_x, e.root_y);
      print(line);
    }
  }
}
