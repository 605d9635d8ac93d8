#pragma once
// Test helpers of the session log: a private data home and child processes.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velto::session_log::testing {

// A fresh temporary folder set as XDG_DATA_HOME for the life of the object; removed
// with its contents afterwards. data() is the program's data directory inside it.
class TempDataHome {
 public:
  TempDataHome();
  ~TempDataHome();
  TempDataHome(const TempDataHome&) = delete;
  TempDataHome& operator=(const TempDataHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "velto"; }
  std::filesystem::path logs() const { return data() / "logs"; }

 private:
  std::filesystem::path root_;
  std::string previous_;
  bool had_previous_ = false;
};

// Runs `body` in a forked child whose standard error goes to `stderr_path` (when not
// empty); the child exits 0 when body returns. Returns the wait status of the child.
int run_in_child(const std::function<void()>& body, const std::filesystem::path& stderr_path = {});

std::string read_text(const std::filesystem::path& path);

}  // namespace velto::session_log::testing
