// velto_fake_file_chooser <folder>: the FileChooser portal of a test's private session
// bus. It owns "org.freedesktop.portal.Desktop" on DBUS_SESSION_BUS_ADDRESS and answers
// every OpenFile with <folder>, unless told otherwise on standard input, one word a line:
//   cancel         the next OpenFile is answered as closed by the user (code 1)
//   silent         the next OpenFile gets no answer at all (the caller times out)
//   folder <path>  from now on OpenFile is answered with <path>
// It prints "ready" once it owns the name (or "not owned" and exits 1), and "open <title>"
// for every OpenFile. It ends when standard input closes or on SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>

#include "support/fake_file_chooser.h"

namespace {

std::mutex output;

void say(const std::string& line) {
  std::lock_guard lock(output);
  std::cout << line << std::endl;
}

velto::testing::ChooserAnswer folder_answer(const std::string& folder) {
  return {0u, {velto::testing::uri_of_path(folder)}, {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velto_fake_file_chooser <folder>\n";
    return 2;
  }
  velto::testing::FakeFileChooser portal;
  if (!portal.owned()) {
    say("not owned");
    return 1;
  }
  portal.answer_by_default(folder_answer(argv[1]));
  portal.on_open([](const velto::testing::OpenCall& call) { say("open " + call.title); });
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "cancel") {
      portal.answer({1u, {}, {}});
    } else if (line == "silent") {
      portal.answer({});
    } else if (line.rfind("folder ", 0) == 0) {
      portal.answer_by_default(folder_answer(line.substr(7)));
    } else if (!line.empty()) {
      std::cerr << "velto_fake_file_chooser: unknown cue " << line << "\n";
    }
    say("cue " + line);
  }
  return 0;
}
