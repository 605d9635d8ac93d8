#include "file_transfer/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "file_transfer/destination.h"
#include "file_transfer/file_name.h"
#include "file_transfer/session.h"
#include "shell_send/selection.h"
#include "shell_send/shell_send_state.h"
#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::file_transfer {
namespace {

constexpr const char* kInvalidName = "Invalid file name";
constexpr const char* kCancelled = "file_stage_cancelled";

// Splits off the last component after folding repeated separators and "."
// components: (the rest, the component); the component is empty for the root.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  while (!path.empty()) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {path, {}};
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (rest.empty() && slash == 0) rest = "/";
    if (last != ".") return {rest, last};
    path = rest;
  }
  return {{}, {}};
}

// The final plain name of a path that passes the file-name rule.
Result<std::string> final_name(std::string_view path) {
  std::string_view last = split_last(path).second;
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return fail(kInvalidName);
  if (!validate_file_name(last)) return fail(kInvalidName);
  return std::string(last);
}

// At most 160 UTF-16 units of valid UTF-8 without C0 or C1 control characters.
bool short_plain_text(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
    if ((b & 0xc0) == 0x80) continue;  // a continuation byte
    units += b >= 0xf0 ? 2 : 1;
  }
  return units <= 160;
}

std::string folder_of(std::string_view path) {
  std::string_view parent = split_last(path).first;
  if (parent.empty()) return {};
  std::string_view name = split_last(parent).second;
  if (name.empty() || name == ".." || !short_plain_text(name)) return {};
  return std::string(name);
}

std::optional<std::uint64_t> modified_ms(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000) return std::nullopt;
  const auto sec = static_cast<std::uint64_t>(t.tv_sec);
  if (sec > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) return std::nullopt;
  return sec * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

nlohmann::ordered_json staged_info(const std::string& transfer_id, const std::string& name, std::uint64_t size,
                                   const OutgoingBatch& batch, std::size_t index) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& d : batch.files) files.push_back(write_file_descriptor(d));
  nlohmann::ordered_json j;
  j["transferId"] = transfer_id;
  j["name"] = name;
  j["size"] = size;
  j["batchId"] = batch.batch_id;
  j["batchIndex"] = index;
  j["batchTotal"] = batch.total;
  j["batchNames"] = batch.names;
  j["batchFiles"] = std::move(files);
  return j;
}

// Opens a queued path for reading without blocking on whatever is found there now (a
// pipe swapped in would otherwise hold both slot locks for ever), then blocking again.
Result<OwnedFd> open_queued(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

}  // namespace

Result<FileDescriptor> describe_outgoing_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  FileDescriptor d;
  VELTO_TRY_ASSIGN(d.name, final_name(path));
  d.folder = folder_of(path);
  d.size = static_cast<std::uint64_t>(st.st_size);
  d.modified_at = modified_ms(st.st_mtim);
  return d;
}

Status check_generation(FileTransferState& state, std::uint64_t generation) {
  if (state.staging_generation.load() != generation) return fail(kCancelled);
  return {};
}

Result<std::optional<nlohmann::ordered_json>> stage_from_batch(FileTransferState& state,
                                                               const std::optional<std::string>& session_id,
                                                               const std::optional<std::string>& expected_batch,
                                                               bool check_gen, std::uint64_t generation) {
  using Answer = std::optional<nlohmann::ordered_json>;
  if (check_gen) {
    VELTO_TRY(check_generation(state, generation));
  } else {
    generation = state.staging_generation.load();
  }
  if (session_id) VELTO_TRY(check_file_session(state, *session_id));
  auto staged_slot = state.staged_file.lock();
  if (!staged_slot) return fail(kPoisoned);
  if ((*staged_slot)->has_value()) return Answer{};
  auto batch_slot = state.outgoing_batch.lock();
  if (!batch_slot) return fail(kPoisoned);
  if (!(*batch_slot)->has_value()) return Answer{};
  OutgoingBatch& batch = ***batch_slot;
  if (expected_batch && *expected_batch != batch.batch_id) return Answer{};
  if (batch.generation != generation) return fail(kCancelled);
  if (session_id && batch.session_id != session_id) return fail(kSessionUnavailable);
  if (batch.pending.empty()) {
    (*batch_slot)->reset();
    return Answer{};
  }
  const std::string path = batch.pending.front();
  std::vector<std::uint64_t> sizes;
  for (const auto& d : batch.files) sizes.push_back(d.size);
  VELTO_TRY_ASSIGN(auto total, batch_total(sizes));
  if (batch.session_id) VELTO_TRY(check_session_file_size(state, *batch.session_id, total));
  VELTO_TRY_ASSIGN(OwnedFd fd, open_queued(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (batch.session_id) VELTO_TRY(check_session_file_size(state, *batch.session_id, size));
  if (!S_ISREG(st.st_mode) || size == 0 || size > kMaxBatchBytes) return fail("Invalid queued file");
  // A regular file: reads may block again.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  VELTO_TRY_ASSIGN(std::string name, final_name(path));
  if (batch.next_index >= batch.files.size()) return fail("Invalid queued manifest");
  const FileDescriptor& entry = batch.files[batch.next_index];
  if (entry.name != name || entry.size != size) return fail("Queued file manifest changed");
  if (batch.session_id) VELTO_TRY(check_file_session(state, *batch.session_id));
  VELTO_TRY(check_generation(state, generation));

  const std::size_t index = batch.next_index;
  batch.pending.pop_front();
  ++batch.next_index;
  StagedFile staged;
  staged.transfer_id = Uuid::random_v4().to_string();
  staged.session_id = batch.session_id;
  staged.size = size;
  staged.file = std::make_shared<OwnedFd>(std::move(fd));
  auto info = staged_info(staged.transfer_id, name, size, batch, index);
  **staged_slot = std::move(staged);
  return Answer{std::move(info)};
}

Result<std::optional<nlohmann::ordered_json>> stage_shell_file(FileTransferState& state,
                                                               shell_send::ShellSendState& shell,
                                                               const std::string& session_id,
                                                               const std::string& request_id,
                                                               const std::string& reservation_id,
                                                               std::uint64_t g0) {
  using Answer = std::optional<nlohmann::ordered_json>;
  bool idle = false;
  if (!state.staging.compare_exchange_strong(idle, true)) return fail("file_stage_busy");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{state.staging};

  VELTO_TRY(check_claim(state, session_id, reservation_id));
  VELTO_TRY(check_generation(state, g0));
  std::vector<std::string> paths;
  {
    auto queue = shell.requests.lock();
    if (!queue) return fail("shell_send_unavailable");
    auto& q = **queue;
    const auto now = shell.now();
    q.erase(std::remove_if(q.begin(), q.end(), [&](const shell_send::ShellFileRequest& r) { return r.deadline <= now; }),
            q.end());
    auto it = std::find_if(q.begin(), q.end(), [&](const shell_send::ShellFileRequest& r) { return r.request_id == request_id; });
    if (it == q.end()) return fail("shell_send_request_unavailable");
    paths = std::move(it->paths);
    q.erase(it);
  }
  if (paths.empty() || paths.size() > kMaxBatchFiles) return fail("file_selection_unsupported");
  const std::uint64_t g1 = state.staging_generation.load();
  VELTO_TRY(check_file_session(state, session_id));
  VELTO_TRY_ASSIGN(auto checked, shell_send::check_selection_files(paths));
  VELTO_TRY(batch_total(checked));
  std::vector<std::uint64_t> sizes;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
    sizes.push_back(static_cast<std::uint64_t>(st.st_size));
  }
  VELTO_TRY_ASSIGN(auto total, batch_total(sizes));
  VELTO_TRY(check_session_file_size(state, session_id, total));
  {
    auto staged_slot = state.staged_file.lock();
    if (!staged_slot) return fail(kPoisoned);
    if ((*staged_slot)->has_value()) return Answer{};
    auto batch_slot = state.outgoing_batch.lock();
    if (!batch_slot) return fail(kPoisoned);
    if ((*batch_slot)->has_value() && (**batch_slot)->session_id != session_id) return fail(kTransferBusy);
    OutgoingBatch batch;
    for (const auto& p : paths) {
      VELTO_TRY_ASSIGN(auto d, describe_outgoing_file(p));
      batch.names.push_back(d.name);
      batch.files.push_back(std::move(d));
    }
    std::vector<std::uint64_t> manifest_sizes;
    for (const auto& d : batch.files) manifest_sizes.push_back(d.size);
    VELTO_TRY_ASSIGN(auto manifest_total, batch_total(manifest_sizes));
    VELTO_TRY(check_session_file_size(state, session_id, manifest_total));
    VELTO_TRY(check_file_session(state, session_id));
    VELTO_TRY(check_generation(state, g0));
    VELTO_TRY(check_generation(state, g1));
    batch.batch_id = Uuid::random_v4().to_string();
    batch.total = paths.size();
    batch.pending.assign(paths.begin(), paths.end());
    batch.session_id = session_id;
    batch.generation = g1;
    **batch_slot = std::move(batch);
  }
  return stage_from_batch(state, std::nullopt, std::nullopt, false, 0);
}

Status clear_clipboard_file_queue(FileTransferState& state, const std::string& session_id) {
  auto slot = state.outgoing_batch.lock();
  if (!slot) return fail(kPoisoned);
  if ((*slot)->has_value() && (**slot)->session_id && *(**slot)->session_id == session_id) {
    state.staging_generation.fetch_add(1);
    (*slot)->reset();
  }
  return {};
}

}  // namespace velto::file_transfer
