// fuzz-deps: velto_platform
// The text of a user-dirs.dirs file as the download folder is read from it: the value
// found is absolute, and one that came from "$HOME/..." begins with the home folder.
// Without a home folder no "$HOME" value may come back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velto/platform/user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string home = "/home/fuzz";
  auto with_home = velto::platform::user_dirs_download(text, home);
  auto without = velto::platform::user_dirs_download(text, std::nullopt);
  if (with_home && !with_home->starts_with('/')) std::abort();
  if (without && !without->starts_with('/')) std::abort();
  // A home-relative value needs a home: then nothing, or an earlier absolute line.
  if (without && with_home && *without != *with_home && !with_home->starts_with(home)) std::abort();
  return 0;
}
