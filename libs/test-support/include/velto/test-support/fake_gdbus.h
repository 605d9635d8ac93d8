#pragma once
// A stand-in for the gdbus tool, first on PATH for the life of the object, so the
// desktop lock state answers what a test wants ("unlocked" or "locked").

#include <filesystem>
#include <memory>
#include <string>

#include "velto/test-support/xvfb_server.h"

namespace velto::testing {

class FakeGdbus {
 public:
  explicit FakeGdbus(const std::string& answer = "unlocked");
  ~FakeGdbus();
  // Takes effect once the lock state's 250 ms reuse of the previous answer is over.
  void answer(const std::string& state);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace velto::testing
