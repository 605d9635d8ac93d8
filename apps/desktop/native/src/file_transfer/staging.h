#pragma once
// The sender's staging: a file-manager send request becomes the outgoing batch of a
// session, with a fixed manifest, and the batch's files are staged one at a time as
// open read-only files with a fresh transfer id.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "file_transfer/descriptor.h"
#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::shell_send {
class ShellSendState;
}

namespace velto::file_transfer {

// The descriptor of a file on this disk, links followed: its name (the file-name rule),
// its folder's name when that is a short plain name, its size and its time.
Result<FileDescriptor> describe_outgoing_file(const std::string& path);

// "file_stage_cancelled" when the staging generation moved on from `generation`.
Status check_generation(FileTransferState& state, std::uint64_t generation);

// Stages the front file of the outgoing batch. Null when a file is staged already,
// when there is no batch (or not the expected one) and when the batch is used up.
Result<std::optional<nlohmann::ordered_json>> stage_from_batch(FileTransferState& state,
                                                               const std::optional<std::string>& session_id,
                                                               const std::optional<std::string>& expected_batch,
                                                               bool check_generation, std::uint64_t generation);

// The send request `request_id` becomes the session's batch; its first file is staged.
// `generation` is the staging generation noted before the job.
Result<std::optional<nlohmann::ordered_json>> stage_shell_file(FileTransferState& state,
                                                               shell_send::ShellSendState& shell,
                                                               const std::string& session_id,
                                                               const std::string& request_id,
                                                               const std::string& reservation_id,
                                                               std::uint64_t generation);

// Drops the session's batch and advances the staging generation; nothing for another.
Status clear_clipboard_file_queue(FileTransferState& state, const std::string& session_id);

}  // namespace velto::file_transfer
