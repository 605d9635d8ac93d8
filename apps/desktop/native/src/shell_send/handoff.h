#pragma once
// The single-instance hand-off: the first process to register the application id on
// the session bus is the primary; later starts forward their command line to it
// through GApplication's command-line protocol and exit. Also the requesting side of
// the idle-update exit, which asks an older primary to leave for an update.

#include "shell_send/shell_send_state.h"

#include "velto/common/oneshot.h"
#include "velto/common/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::shell_send {

inline constexpr const char* kHandoffName = "com.velto.desktop.handoff";
inline constexpr const char* kHandoffPath = "/com/velto/desktop/handoff";
inline constexpr const char* kTokenPrefix = "--velto-startup-id=";
inline constexpr std::size_t kMaxCommandLineBytes = 131072;

// 1 to 4096 bytes of UTF-8 without C0 or C1 control characters.
bool is_valid_token(std::string_view token);

// The raw arguments as text; "shell_send_invalid_selection" at the first that is not
// UTF-8.
Result<std::vector<std::string>> collect_utf8_args(const std::vector<std::string>& raw);

// What the primary does with a command line, its own first one included: stores the
// activation token, presents the main window, queues a send request or accepts an
// idle-update exit.
Status handle_forwarded_command_line(ShellSendState& state, std::vector<std::string> args,
                                     const std::optional<std::string>& cwd);

// true: this process is the primary; false: the command line went to the primary.
using HandoffAnswer = Result<bool>;

// The body of the thread "velto-desktop-handoff". Sends exactly one answer; as the
// primary it then serves forwarded command lines on its own GLib main context until
// the state's `exiting` is set. Without any session bus nothing can be running there:
// the process is the primary, serving nobody.
void handoff_thread(OneshotSender<HandoffAnswer> answer, std::vector<std::string> args,
                    std::shared_ptr<ShellSendState> state);

// Asks the running primary to exit when idle and waits for it to go. Errors:
// "update_restart_failed", "update_restart_legacy", "update_busy".
Status request_idle_update_exit();

// The process id of the owner of the hand-off name, when the bus answers.
std::optional<std::uint32_t> handoff_owner_pid();

}  // namespace velto::shell_send
