#pragma once
// The start-at-login entry: an XDG autostart desktop file
// ($XDG_CONFIG_HOME/autostart/<app id>.desktop, else ~/.config/autostart) that starts
// this program with fixed arguments.

#include <filesystem>
#include <string>
#include <vector>

#include <velto/common/result.h>

namespace velto::shell {

struct AutostartConfig {
  std::vector<std::string> args;  // e.g. {"--minimized"}
};

class Autostart {
 public:
  // `program` empty means this process's own executable (/proc/self/exe).
  Autostart(std::string app_id, std::string name, AutostartConfig config, std::string program = {});

  // Writes the entry atomically; fails with "autostart_unavailable".
  Status enable() const;
  // Removes the entry; a missing entry is success.
  Status disable() const;
  bool is_enabled() const;

  Result<std::filesystem::path> entry_path() const;
  // The desktop file's text for the given program path.
  std::string entry_text(const std::string& program) const;

 private:
  std::string app_id_;
  std::string name_;
  AutostartConfig config_;
  std::string program_;
};

// Quotes one argument for a desktop file's Exec key (quoting and the string escape).
std::string desktop_exec_quote(const std::string& arg);

}  // namespace velto::shell
