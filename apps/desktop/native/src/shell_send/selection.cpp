/*
 * Turns the file arguments of a send into checked absolute paths and makes them the one pending
 * request. resolve_selection_paths works on the text, validate_selection on the shape of the paths
 * and check_selection_files on the disk; queue_shell_file_request then stores the result in
 * ShellSendState and notifies the window. The first failure stops the chain with an error code.
 */
#include "shell_send/selection.h"

#include "file_transfer/file_name.h"

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

#include <sys/stat.h>

#include <string_view>

namespace velto::shell_send {
namespace {

constexpr const char* kInvalid = "shell_send_invalid_selection";
// Sizes stay below 2^53, the range in which a double, and so a JavaScript number, holds each
// integer exactly.
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;
constexpr auto kRequestLifetime = std::chrono::seconds(300);

// The last component after folding repeated separators and "." components; empty for
// the root.
std::string_view last_component(std::string_view path) {
  // Trace: "/a/b/./" loses its last slash, the "." is skipped and "b" is returned. A ".." is
  // returned as it is, for validate_selection to refuse.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != ".") return last;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  return {};
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kTwoTo53) return std::nullopt;
  return size;
}

}  // namespace

Result<std::vector<std::string>> resolve_selection_paths(const std::vector<std::string>& args,
                                                         const std::optional<std::string>& cwd) {
  std::vector<std::string> paths;
  for (const auto& arg : args) {
    if (arg.find("://") != std::string::npos) return fail(kInvalid);
    if (arg.starts_with("/")) {
      paths.push_back(arg);
    } else if (cwd && cwd->starts_with("/")) {
      // An empty argument with cwd "/home/u" becomes "/home/u/"; it passes validate_selection as
      // "u" and fails in check_selection_files if that is a directory.
      paths.push_back(cwd->ends_with("/") ? *cwd + arg : *cwd + "/" + arg);
    } else {
      return fail(kInvalid);
    }
  }
  return paths;
}

Status validate_selection(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxSelectionFiles) return fail("shell_send_too_many_files");
  if (paths.empty()) return fail(kInvalid);
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/') return fail(kInvalid);
    auto last = last_component(p);
    if (last.empty() || last == "..") return fail(kInvalid);
  }
  return {};
}

Result<std::vector<std::uint64_t>> check_selection_files(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxSelectionFiles) return fail("file_selection_unsupported");
  std::vector<std::uint64_t> sizes;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail("file_selection_unavailable");
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return fail("file_selection_unsupported");
    // stat follows links but the name does not: a link is judged by its own name and its target's
    // size.
    std::string_view name = last_component(p);
    if (!is_valid_utf8(name) || !file_transfer::validate_file_name(name)) return fail("file_selection_unsupported");
    sizes.push_back(static_cast<std::uint64_t>(st.st_size));
  }
  return sizes;
}

Status queue_shell_file_request(ShellSendState& state, const std::vector<std::string>& paths) {
  VELTO_TRY(validate_selection(paths));
  // Metadata is read before the queue is locked, so no file access happens under it.
  ShellFileRequest request;
  request.paths = paths;
  std::uint64_t total = 0;
  bool all_known = true;
  for (const auto& p : paths) {
    auto size = regular_file_size(p);
    // An unknown size is stored too, keeping file_sizes in step with paths; sizes 5, unknown, 7
    // leave total_bytes unset. Both addends below are under 2^53, so their sum cannot overflow.
    request.file_sizes.push_back(size);
    if (!size || total + *size >= kTwoTo53) {
      all_known = false;
    } else {
      total += *size;
    }
  }
  if (all_known) request.total_bytes = total;
  {
    auto queue = state.requests.lock();
    // close() sets exiting before it empties the queue, so a request is either refused here or
    // cleared there.
    if (!queue || state.exiting.load()) return fail("shell_send_unavailable");
    (*queue)->clear();
    request.request_id = Uuid::random_v4().to_string();
    request.deadline = state.now() + kRequestLifetime;
    (*queue)->push_back(std::move(request));
    state.selection_error.store(0);
  }
  state.notify();
  return {};
}

}  // namespace velto::shell_send
