#pragma once
// The file-manager send road on the primary: the paths after "--shell-send" are
// resolved against the sender's working directory, checked, and become the one pending
// send request that window "main" is told about.

#include "shell_send/shell_send_state.h"

#include "velto/common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::shell_send {

inline constexpr std::size_t kMaxSelectionFiles = 16;

// Absolute paths unchanged, relative ones joined to an absolute `cwd`; URLs and
// relative paths without one are "shell_send_invalid_selection". No normalisation.
Result<std::vector<std::string>> resolve_selection_paths(const std::vector<std::string>& args,
                                                         const std::optional<std::string>& cwd);

// 1 to 16 absolute paths that each end in a name: "shell_send_too_many_files" or
// "shell_send_invalid_selection".
Status validate_selection(const std::vector<std::string>& paths);

// The sizes of 1 to 16 non-empty regular files (links followed) with acceptable names:
// "file_selection_unavailable" or "file_selection_unsupported".
Result<std::vector<std::uint64_t>> check_selection_files(const std::vector<std::string>& paths);

// Replaces the pending request with a new one for `paths`, clears a pending selection
// error and announces it. "shell_send_unavailable" while exiting or with a poisoned
// queue.
Status queue_shell_file_request(ShellSendState& state, const std::vector<std::string>& paths);

}  // namespace velto::shell_send
