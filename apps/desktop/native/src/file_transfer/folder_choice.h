#pragma once
// The receive folder chooser: the desktop's folder dialog through the portal's
// FileChooser, and the choice stored for the file session that asked for it.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr const char* kInvalidFolderChoice = "Invalid folder choice";
inline constexpr const char* kFolderUnavailable = "file_folder_unavailable";
inline constexpr const char* kFolderTimeout = "file_folder_timeout";
inline constexpr const char* kReceiveCancelled = "file_receive_cancelled";

inline constexpr std::size_t kMaxFolderTitle = 160;  // characters
inline constexpr std::size_t kMaxFolderUri = 32768;  // bytes

// How long the dialog waits for the user's answer; tests shorten it.
std::chrono::milliseconds folder_answer_wait();
void set_folder_answer_wait(std::chrono::milliseconds wait);

// A Response's parameters, (ua{sv}): the canonical folder of code 0's single local
// URI, none for code 1 (cancelled), else file_folder_unavailable.
Result<std::optional<std::filesystem::path>> read_folder_response(GVariant* parameters);

// The dialog, on the calling (blocking-pool) thread with a main context of its own:
// the chosen folder's canonical path, or none when the user cancelled.
Result<std::optional<std::filesystem::path>> pick_receive_folder(const std::string& title,
                                                                 const std::filesystem::path& initial);

struct FolderChoiceRequest {
  std::string session_id;
  std::string reservation_id;
  std::string title;
};

// The checks before the dialog: the title, the session id and the claim. The answer is
// the folder the dialog starts in.
Result<std::filesystem::path> check_folder_choice(FileTransferState& state, const FolderChoiceRequest& request);
// After the dialog: stores the folder while the claim is still held.
Status store_folder_choice(FileTransferState& state, const FolderChoiceRequest& request,
                           const std::filesystem::path& folder);

}  // namespace velto::file_transfer
