#include "velto/test-support/fake_gdbus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velto::testing {

FakeGdbus::FakeGdbus(const std::string& state) {
  char tmpl[] = "/tmp/velto-fake-gdbus.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir_ = tmpl;
  {
    std::ofstream f(dir_ / "gdbus");
    f << "#!/bin/sh\n"
         "if [ \"$(cat \"$(dirname \"$0\")/state\")\" = locked ]; then printf '(true,)\\n'; "
         "else printf '(false,)\\n'; fi\n";
  }
  chmod((dir_ / "gdbus").c_str(), 0755);
  answer(state);
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.string() + ":" + std::getenv("PATH"));
}

FakeGdbus::~FakeGdbus() {
  path_.reset();
  std::filesystem::remove_all(dir_);
}

void FakeGdbus::answer(const std::string& state) { std::ofstream(dir_ / "state") << state; }

}  // namespace velto::testing
