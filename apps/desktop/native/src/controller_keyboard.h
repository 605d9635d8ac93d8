#pragma once
// The controller keyboard: routing the local keyboard into a remote session does not
// exist on this platform. Its commands still check who calls with what, so that the
// front end gets a definite answer, and then always refuse with a fixed sentence.

#include <string_view>

namespace velto::controller_keyboard {

// The managed state; it has no fields on this platform.
struct ControllerKeyboardState {};

// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_session_id(std::string_view id);
// "remote-" and a valid session id (case-sensitive prefix).
bool viewer_window(std::string_view label);

std::string_view status_refusal(std::string_view window_label, std::string_view session_id);
std::string_view session_refusal(std::string_view window_label, std::string_view session_id);
std::string_view enabled_refusal(std::string_view window_label);

inline constexpr std::string_view kWorkerUnavailable = "Controller keyboard worker unavailable";

}  // namespace velto::controller_keyboard

namespace velto::commands {
class Router;
void register_controller_keyboard_commands(Router& router);
}  // namespace velto::commands
