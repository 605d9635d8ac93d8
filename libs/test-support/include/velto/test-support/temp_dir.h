#pragma once
// A fresh folder under /tmp for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view contents);
std::string read_file(const std::filesystem::path& path);
unsigned mode_of(const std::filesystem::path& path);  // permission bits, lstat

}  // namespace velto::testing
