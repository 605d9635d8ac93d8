#include "updater/child_process.h"

#include "velto/platform/child_process.h"

namespace velto::updater {

pid_t start_child(const ChildSpec& spec) {
  platform::ChildStart start;
  start.program = spec.program;
  start.args = spec.args;
  start.in = spec.in;
  start.out = spec.out;
  start.err = spec.err;
  start.new_session = spec.new_session;
  start.environment = spec.environment;
  return platform::start_child(start);
}

int wait_child(pid_t pid) { return platform::wait_child(pid); }

}  // namespace velto::updater
