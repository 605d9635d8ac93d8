#pragma once
// Showing where a received file lies: the folder of a file this run saved, opened in
// the desktop's file manager through xdg-open.

#include <string>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr const char* kInvalidReceivedPath = "Invalid received file path";
inline constexpr const char* kInvalidReceivedFolder = "Invalid received folder";

// Starts `xdg-open` (found through PATH) on the parent folder of `path` when its
// canonical form is a regular file in the received-path set. The child is not waited
// for here; a thread of its own reaps it once it ends.
Status open_received_folder(FileTransferState& state, const std::string& path);

}  // namespace velto::file_transfer
