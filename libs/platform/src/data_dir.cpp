#include "velto/platform/data_dir.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "velto/common/encoding.h"

namespace velto::platform {
namespace {

// A variable whose value is not UTF-8 counts as unset.
std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path data_dir() {
  // The base-directory rules say an empty or relative XDG_DATA_HOME is invalid and
  // must be ignored; taking it would put the data under the working directory.
  if (auto xdg = utf8_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "velto";
  }
  if (auto home = utf8_env("HOME")) {
    return std::filesystem::path(*home) / ".local/share" / "velto";
  }
  return std::filesystem::path(".") / "velto";
}

}  // namespace velto::platform
