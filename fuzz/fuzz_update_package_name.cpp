// fuzz-deps: velto_update_package_name
// The finisher's rule for where a package may lie, by its path alone: the input is the
// package path below a fixed data directory (or, when it starts with "/", the whole
// path). An accepted path is exactly download area / UUID / "Velto_" + version +
// "_amd64.deb" with a version that parses.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/package_name.h"
#include "updater/release_version.h"

#include "velto/common/uuid.h"

namespace updater = velto::updater;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') != std::string_view::npos) return 0;  // no such path reaches the rule
  const fs::path updates = "/home/user/.local/share/velto/updates";
  const fs::path package = input.starts_with("/") ? fs::path(std::string(input)) : updates / std::string(input);
  if (!updater::check_update_package_path(updates, package)) return 0;

  // Accepted: the parts are what the rule says, and they make the same path again.
  const std::string folder = package.parent_path().filename().string();
  const std::string name = package.filename().string();
  if (package.parent_path().parent_path() != updates || !velto::Uuid::parse(folder)) __builtin_trap();
  if (name.size() < 16 || !name.starts_with("Velto_") || !name.ends_with("_amd64.deb")) __builtin_trap();
  const std::string version = name.substr(6, name.size() - 16);
  if (!updater::parse_release_version(version) || updater::update_package_name(version) != name) __builtin_trap();
  if (!updater::check_update_package_path(updates, updates / folder / name)) __builtin_trap();
  return 0;
}
