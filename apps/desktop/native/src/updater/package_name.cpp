#include "updater/package_name.h"

#include "updater/release_version.h"

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::updater {
namespace {

constexpr std::string_view kPrefix = "Velto_";
constexpr std::string_view kSuffix = "_amd64.deb";

}  // namespace

std::string update_package_name(std::string_view version) {
  std::string name(kPrefix);
  name += version;
  name += kSuffix;
  return name;
}

Status check_update_package_path(const std::filesystem::path& updates, const std::filesystem::path& package) {
  constexpr const char* kInvalid = "update_invalid";
  if (!updates.is_absolute() || !package.has_filename()) return fail(kInvalid);
  const std::filesystem::path folder = package.parent_path();
  if (folder == package || !folder.has_filename()) return fail(kInvalid);
  const std::filesystem::path area = folder.parent_path();
  if (area == folder) return fail(kInvalid);
  // Component by component: "updates/" or "updates/." is not the same path.
  if (std::distance(area.begin(), area.end()) != std::distance(updates.begin(), updates.end()) ||
      !std::equal(area.begin(), area.end(), updates.begin())) {
    return fail(kInvalid);
  }

  const std::string folder_name = folder.filename().string();
  if (!is_valid_utf8(folder_name) || !Uuid::parse(folder_name)) return fail(kInvalid);

  const std::string name = package.filename().string();
  if (!is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return fail(kInvalid);
  }
  const std::string_view version =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!parse_release_version(version)) return fail(kInvalid);
  return {};
}

}  // namespace velto::updater
