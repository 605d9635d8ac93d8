#include "updater/release_document.h"

#include "updater/release_check.h"
#include "updater/release_version.h"
#include "velto/common/json.h"

#include <algorithm>

namespace velto::updater {
namespace {

constexpr const char* kInvalid = "update_invalid";

bool is_hex(std::string_view text, std::size_t length, bool upper_allowed) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [upper_allowed](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
  });
}

Result<ReleaseFile> read_file_entry(const nlohmann::json& value) {
  auto reader = json::ObjectReader::open(value, json::UnknownKeys::allow);
  if (!reader) return fail(kInvalid);
  ReleaseFile file;
  auto name = reader->required<std::string>("name");
  auto size = reader->required<std::uint64_t>("size");
  auto sha256 = reader->required<std::string>("sha256");
  if (!name || !size || !sha256) return fail(kInvalid);
  file.name = std::move(*name);
  file.size = *size;
  file.sha256 = std::move(*sha256);
  return file;
}

}  // namespace

Result<ReleaseDocument> read_release_document(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes, json::Limits{.max_depth = 8, .max_bytes = kMaxReleaseDocumentBytes});
  if (!parsed) return fail(kInvalid);
  auto reader = json::ObjectReader::open(*parsed, json::UnknownKeys::allow);
  if (!reader) return fail(kInvalid);

  ReleaseDocument doc;
  auto files = reader->array("files");
  if (!files) return fail(kInvalid);
  for (const auto& entry : **files) {
    auto file = read_file_entry(entry);
    if (!file) return fail(kInvalid);
    doc.files.push_back(std::move(*file));
  }

  auto schema = reader->required<std::uint8_t>("schemaVersion");
  auto platform = reader->required<std::string>("platform");
  auto version = reader->required<std::string>("version");
  auto commit = reader->required<std::string>("sourceCommit");
  auto name = reader->required<std::string>("name");
  auto size = reader->required<std::uint64_t>("size");
  auto sha256 = reader->required<std::string>("sha256");
  if (!schema || !platform || !version || !commit || !name || !size || !sha256) return fail(kInvalid);
  doc.descriptor = Descriptor{*schema,           std::move(*platform), std::move(*version), std::move(*commit),
                              std::move(*name),  *size,                std::move(*sha256)};
  return doc;
}

std::array<std::string, 3> release_file_names(std::string_view version) {
  const std::string stem = "Velto_" + std::string(version) + "_amd64";
  return {stem + ".deb", stem + "_setup.run", stem + "_setup.tar.gz"};
}

Status check_release_files(const ReleaseDocument& document, const TargetLookup& targets) {
  const Descriptor& d = document.descriptor;
  if (document.files.size() != 3) return fail(kInvalid);
  for (const std::string& expected : release_file_names(d.version)) {
    const auto same_name = [&expected](const ReleaseFile& f) { return f.name == expected; };
    if (std::count_if(document.files.begin(), document.files.end(), same_name) != 1) return fail(kInvalid);
    const ReleaseFile& file = *std::find_if(document.files.begin(), document.files.end(), same_name);
    if (file.size < 1 || file.size > kMaxReleaseFileBytes) return fail(kInvalid);
    auto target = targets ? targets(d.version + "/" + expected) : std::nullopt;
    if (!target || target->length != file.size || target->sha256_hex != file.sha256) return fail(kInvalid);
  }
  const bool package_listed = std::any_of(document.files.begin(), document.files.end(), [&d](const ReleaseFile& f) {
    return f.name == d.name && f.size == d.size && f.sha256 == d.sha256;
  });
  if (!package_listed) return fail(kInvalid);
  return {};
}

// Declared with the release check, which ends with it; kept here with the other rules of
// the document so that they build (and fuzz) without the network.
Result<std::optional<Descriptor>> evaluate_release_descriptor(const Descriptor& descriptor,
                                                              std::string_view running_version,
                                                              std::string_view platform) {
  auto offered = parse_release_version(descriptor.version);
  if (!offered) return fail(kInvalid);
  if (platform != kReleasePlatform) return fail(kInvalid);
  const std::string package = release_file_names(descriptor.version)[0];
  if (descriptor.schema_version != 1 || descriptor.platform != platform || descriptor.name != package ||
      descriptor.size < 1 || descriptor.size > kMaxReleaseFileBytes || !is_hex(descriptor.source_commit, 40, true) ||
      !is_hex(descriptor.sha256, 64, false)) {
    return fail(kInvalid);
  }
  auto running = parse_release_version(running_version);
  if (!running) return fail(kInvalid);
  if (*offered > *running) return std::optional<Descriptor>(descriptor);
  return std::optional<Descriptor>();
}

}  // namespace velto::updater
