#include "velto/platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velto::platform {
namespace {

// The value of one XDG_DOWNLOAD_DIR line, or none when the line is not one or its
// value is relative.
std::optional<std::string> download_line(std::string_view line, const std::optional<std::string>& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  while (!line.empty()) {
    char c = line.front();
    line.remove_prefix(1);
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && !line.empty()) {
      c = line.front();
      line.remove_prefix(1);
    }
    value.push_back(c);
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_prefix = "$HOME";
  if (value.starts_with(home_prefix) && (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
    if (!home) return std::nullopt;
    return *home + value.substr(home_prefix.size());
  }
  if (value.starts_with('/')) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> user_dirs_download(std::string_view text, const std::optional<std::string>& home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (auto value = download_line(text.substr(0, lf), home)) found = std::move(value);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return found;
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_download_dir() {
  const auto home = home_directory();
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (home) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto found = user_dirs_download(text, home);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

}  // namespace velto::platform
