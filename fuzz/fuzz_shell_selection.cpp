// A forwarded command line as the primary applies it: the input holds the sender's
// working directory and the arguments, NUL-separated, in a temporary folder with a few
// files, a folder and a link. Whatever was queued must name absolute paths that pass
// the selection checks, and the request listing must be valid JSON.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_send/handoff.h"
#include "shell_send/selection.h"
#include "shell_send/shell_send_commands.h"
#include "shell_send/shell_send_state.h"
#include "velto/common/json.h"

namespace {

const std::string& folder() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/velto-fuzz-selection-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/sub/deeper");
    std::ofstream(dir + "/a.txt") << "a";
    std::ofstream(dir + "/sub/b.txt") << "bb";
    std::ofstream(dir + "/empty.txt");
    std::ofstream(dir + "/con.txt") << "c";
    std::filesystem::create_symlink(dir + "/a.txt", dir + "/link.txt");
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = folder();
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  // The first field is the working directory: "-" for none, otherwise taken inside
  // the folder when relative, as given when absolute.
  std::optional<std::string> cwd;
  if (fields[0] != "-") cwd = fields[0].empty() || fields[0][0] == '/' ? fields[0] : root + "/" + fields[0];
  std::vector<std::string> args{"velto"};
  args.insert(args.end(), fields.begin() + 1, fields.end());
  // The arguments as forwarded must be text; the hand-off refuses others itself.
  auto text = velto::shell_send::collect_utf8_args(args);
  if (!text) return 0;

  velto::shell_send::ShellSendState state;
  (void)velto::shell_send::handle_forwarded_command_line(state, *text, cwd);
  {
    auto queue = state.requests.lock();
    if (!queue) std::abort();
    for (const auto& r : **queue) {
      if (r.paths.empty() || r.paths.size() != r.file_sizes.size()) std::abort();
      for (const auto& p : r.paths) {
        if (p.empty() || p[0] != '/') std::abort();
      }
      if (!velto::shell_send::validate_selection(r.paths)) std::abort();
      if (!velto::shell_send::check_selection_files(r.paths)) std::abort();
    }
  }
  auto answer = velto::shell_send::list_shell_file_requests(state);
  if (!answer) std::abort();
  const std::string written = velto::json::write_ordered(*answer);
  auto parsed = nlohmann::json::parse(written, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) std::abort();
  return 0;
}
