#pragma once
// A private Xvfb a test starts itself (for screen sizes, depths or extension sets other
// than the test environment's), and an environment variable set for one scope.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::testing {

class XvfbServer {
 public:
  // Starts `Xvfb -displayfd ... -noreset -nolisten tcp <extra>`; check ok() afterwards.
  explicit XvfbServer(std::vector<std::string> extra_args);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a shell command line; returns its exit status (-1 when it could not run).
int run_shell(const std::string& command);

}  // namespace velto::testing
