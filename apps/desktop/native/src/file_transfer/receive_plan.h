#pragma once
// Receive plans: where each file of an incoming batch will be saved, and the user's
// decisions for the files that cannot simply be saved under their own name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/descriptor.h"
#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr const char* kUnknownPath = "unknown path";

// The XDG user directory "DOWNLOAD" from user-dirs.dirs in $XDG_CONFIG_HOME (an
// absolute value) or ~/.config, read afresh on every call; "unknown path" when none
// is defined there. Lines of the form XDG_DOWNLOAD_DIR="$HOME/…" or "/…" count, the
// last one wins; a relative value defines nothing.
Result<std::filesystem::path> download_directory();

// The plan's view, ReceivePlanInfo; changes nothing.
Result<nlohmann::ordered_json> build_receive_plan(const ReceivePlan& plan);
// Applies one decision to entry `index`.
Status apply_plan_decision(ReceivePlan& plan, std::uint64_t index, const std::string& choice,
                           const std::optional<std::string>& name);
// True when the final component of `path` equals, lower-cased, the target name of an
// approved entry before `index`.
bool batch_name_taken(const std::vector<ReceivePlanEntry>& entries, std::size_t index,
                      const std::filesystem::path& path);

struct PrepareRequest {
  std::string session_id;
  std::string reservation_id;
  std::string batch_id;
  std::vector<FileDescriptor> files;
};
struct ResolveRequest {
  std::string session_id;
  std::string batch_id;
  std::uint64_t index = 0;
  std::string choice;
  std::optional<std::string> name;
};

// The command bodies, run on the blocking pool.
Result<nlohmann::ordered_json> prepare_file_receive_plan(FileTransferState& state, const PrepareRequest& request);
Result<nlohmann::ordered_json> resolve_file_receive_plan(FileTransferState& state, const ResolveRequest& request);
Status clear_file_receive_plan(FileTransferState& state, const std::string& session_id);

}  // namespace velto::file_transfer
