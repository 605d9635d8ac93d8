#include "file_transfer/receive_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "file_transfer/destination.h"
#include "file_transfer/file_name.h"
#include "file_transfer/session.h"
#include "velto/common/encoding.h"
#include "velto/platform/user_dirs.h"

namespace velto::file_transfer {
namespace {

constexpr const char* kInvalidPlan = "Invalid receive plan";

enum class Presence { absent, present };

// Whether anything stands at the path, judged as the commit judges it: the entry
// itself, a link not followed (a dangling link is present). A name too long for the
// file system is present too, so it asks for a decision instead of failing the batch.
// A missing entry is an answer; other failures are the system's text.
Result<Presence> presence(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::present;
  if (errno == ENOENT) return Presence::absent;
  if (errno == ENAMETOOLONG) return Presence::present;
  return fail(os_error_text(errno));
}

bool same_name(const std::string& a_lower, const std::string& b) { return a_lower == lower_case(b); }

// Another approved entry (any position but `index`) has this name, lower-cased.
bool approved_elsewhere(const std::vector<ReceivePlanEntry>& entries, std::size_t index, const std::string& name) {
  const std::string lower = lower_case(name);
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (j != index && entries[j].approved && same_name(lower, entries[j].target_name)) return true;
  }
  return false;
}

std::vector<std::uint64_t> sizes_of(const std::vector<ReceivePlanEntry>& entries) {
  std::vector<std::uint64_t> sizes;
  for (const auto& e : entries) sizes.push_back(e.size);
  return sizes;
}

Result<std::string> suggestion_for(const ReceivePlan& plan, std::size_t i) {
  const ReceivePlanEntry& entry = plan.entries[i];
  VELTO_TRY_ASSIGN(std::filesystem::path suggestion, free_destination_name(plan.folder, entry.target_name));
  if (batch_name_taken(plan.entries, i, suggestion)) {
    auto split = stem_and_extension(entry.target_name);
    if (!split) return fail(kSelectionUnsupported);
    bool found = false;
    for (unsigned n = 1; n <= 9999 && !found; ++n) {
      auto alternative = numbered_name(*split, n);
      if (!alternative) break;
      const std::filesystem::path candidate = plan.folder / *alternative;
      VELTO_TRY_ASSIGN(Presence there, presence(candidate));
      if (there == Presence::absent && !batch_name_taken(plan.entries, i, candidate)) {
        suggestion = candidate;
        found = true;
      }
    }
    if (!found) return fail("No available batch name");
  }
  std::string name = suggestion.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return fail("Invalid suggested name");
  return name;
}

}  // namespace

Result<std::filesystem::path> download_directory() {
  auto folder = platform::user_download_dir();
  if (!folder) return fail(kUnknownPath);
  return std::move(*folder);
}

bool batch_name_taken(const std::vector<ReceivePlanEntry>& entries, std::size_t index,
                      const std::filesystem::path& path) {
  const std::string lower = lower_case(path.filename().native());
  for (std::size_t j = 0; j < index && j < entries.size(); ++j) {
    if (entries[j].approved && same_name(lower, entries[j].target_name)) return true;
  }
  return false;
}

Result<nlohmann::ordered_json> build_receive_plan(const ReceivePlan& plan) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  bool ready = true;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const ReceivePlanEntry& entry = plan.entries[i];
    const bool earlier_same = batch_name_taken(plan.entries, i, entry.target_name);
    VELTO_TRY_ASSIGN(std::string suggested, suggestion_for(plan, i));
    bool can_overwrite = false;
    if (!earlier_same) {
      auto snapshot = destination_snapshot(plan.folder / entry.target_name);
      can_overwrite = snapshot && snapshot->has_value();
    }
    ready = ready && entry.approved;
    nlohmann::ordered_json file;
    file["index"] = i;
    file["name"] = entry.name;
    file["targetName"] = entry.target_name;
    file["size"] = entry.size;
    file["needsDecision"] = !entry.approved;
    file["canOverwrite"] = can_overwrite;
    file["suggestedName"] = std::move(suggested);
    files.push_back(std::move(file));
  }
  nlohmann::ordered_json view;
  view["batchId"] = plan.batch_id;
  view["folder"] = display_path(plan.folder);
  view["ready"] = ready;
  view["files"] = std::move(files);
  return view;
}

Status apply_plan_decision(ReceivePlan& plan, std::uint64_t index, const std::string& choice,
                           const std::optional<std::string>& name) {
  if (index >= plan.entries.size()) return fail("Invalid plan index");
  ReceivePlanEntry& entry = plan.entries[static_cast<std::size_t>(index)];
  std::string candidate = entry.target_name;
  if (choice == "rename") {
    if (!name) return fail("Missing new name");
    VELTO_TRY_ASSIGN(candidate, validate_file_name(*name));
  }
  if (approved_elsewhere(plan.entries, static_cast<std::size_t>(index), candidate)) {
    return fail("Name already selected in this batch");
  }
  VELTO_TRY_ASSIGN(std::optional<DestinationSnapshot> snapshot, destination_snapshot(plan.folder / candidate));
  if (choice == "rename") {
    if (snapshot) return fail("Destination already exists");
    entry.target_name = std::move(candidate);
    entry.snapshot.reset();
    entry.approved = true;
    return {};
  }
  if (choice == "overwrite") {
    if (!snapshot) return fail("Destination changed; choose again");
    entry.snapshot = snapshot;
    entry.approved = true;
    return {};
  }
  return fail("Invalid receive decision");
}

Result<nlohmann::ordered_json> prepare_file_receive_plan(FileTransferState& state, const PrepareRequest& r) {
  VELTO_TRY(check_claim(state, r.session_id, r.reservation_id));
  std::vector<std::uint64_t> sizes;
  for (const auto& file : r.files) sizes.push_back(file.size);
  VELTO_TRY_ASSIGN(std::uint64_t total, batch_total(sizes));
  VELTO_TRY(check_session_file_size(state, r.session_id, total));

  std::optional<std::filesystem::path> folder;
  {
    auto choice = state.folder_choice.lock();
    if (!choice) return fail(kPoisoned);
    if (**choice && (**choice)->session_id == r.session_id) folder = (**choice)->folder;
  }
  if (!folder) {
    VELTO_TRY_ASSIGN(folder, download_directory());
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(os_error_text(ec.value()));

  if (!is_uuid_text(r.session_id) || !is_uuid_text(r.batch_id) || r.files.empty() ||
      r.files.size() > kMaxBatchFiles) {
    return fail(kInvalidPlan);
  }
  char resolved[PATH_MAX];
  if (::realpath(folder->c_str(), resolved) == nullptr) return fail(os_error_text(errno));
  ReceivePlan plan{r.session_id, r.batch_id, std::filesystem::path(resolved), {}};
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Invalid receive folder");

  std::set<std::string> seen;
  for (const FileDescriptor& file : r.files) {
    VELTO_TRY(validate_file_name(file.name));
    if (file.size < 1 || file.size > kMaxBatchBytes) return fail("Invalid receive plan size");
    const bool duplicate = !seen.insert(lower_case(file.name)).second;
    VELTO_TRY_ASSIGN(Presence there, presence(plan.folder / file.name));
    plan.entries.push_back(
        ReceivePlanEntry{file.name, file.name, std::nullopt, file.size, !duplicate && there == Presence::absent});
  }
  VELTO_TRY_ASSIGN(nlohmann::ordered_json view, build_receive_plan(plan));
  VELTO_TRY(check_plan_batch_size(state, r.session_id, sizes_of(plan.entries)));

  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  VELTO_TRY(check_claim(state, r.session_id, r.reservation_id));
  std::optional<ReceivePlan> replaced;
  {
    auto slot = state.receive_plan.lock();
    if (!slot) return fail(kPoisoned);
    if (**slot && (**slot)->session_id != r.session_id) return fail(kTransferBusy);
    replaced = std::exchange(**slot, std::move(plan));
  }
  return view;
}

Result<nlohmann::ordered_json> resolve_file_receive_plan(FileTransferState& state, const ResolveRequest& r) {
  VELTO_TRY(check_file_session(state, r.session_id));
  auto slot = state.receive_plan.lock();
  if (!slot) return fail(kPoisoned);
  if (!**slot) return fail("No receive plan");
  ReceivePlan& plan = ***slot;
  if (plan.session_id != r.session_id || plan.batch_id != r.batch_id) return fail("Invalid receive plan session");
  VELTO_TRY_ASSIGN(std::uint64_t total, batch_total(sizes_of(plan.entries)));
  VELTO_TRY(check_session_file_size(state, r.session_id, total));
  VELTO_TRY(apply_plan_decision(plan, r.index, r.choice, r.name));
  VELTO_TRY(check_file_session(state, r.session_id));
  return build_receive_plan(plan);
}

Status clear_file_receive_plan(FileTransferState& state, const std::string& session_id) {
  std::optional<ReceivePlan> dropped;
  {
    auto slot = state.receive_plan.lock();
    if (!slot) return fail(kPoisoned);
    if (**slot && (**slot)->session_id == session_id) dropped = std::exchange(**slot, std::nullopt);
  }
  auto choice = state.folder_choice.lock();
  if (!choice) return fail(kPoisoned);
  if (**choice && (**choice)->session_id == session_id) **choice = std::nullopt;
  return {};
}

}  // namespace velto::file_transfer
