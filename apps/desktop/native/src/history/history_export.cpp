#include "history/history_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "velto/common/encoding.h"
#include "velto/platform/fd.h"

namespace velto::commands {
namespace {

Failure<std::string> export_failed() { return fail(std::string(kHistoryExportFailed)); }

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

Result<std::string> write_history_export(const std::filesystem::path& folder, std::string_view name,
                                         std::string_view extension, std::span<const std::uint8_t> bytes) {
  if (extension != "csv" && extension != "pdf") return export_failed();
  const std::string suffix = "." + std::string(extension);
  if (name.size() < 6 || name.size() > 128 || !name.starts_with("Velto-") || !name.ends_with(suffix) ||
      !std::all_of(name.begin(), name.end(), name_byte)) {
    return export_failed();
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return export_failed();
  const std::string stem(name.substr(0, name.size() - suffix.size()));
  std::string chosen(name);
  int fd = -1;
  for (unsigned n = 0; n <= 999; ++n) {
    if (n > 0) chosen = stem + "-" + std::to_string(n) + suffix;
    fd = ::open((folder / chosen).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return export_failed();
  }
  if (fd < 0) return export_failed();
  const bool written = platform::write_all(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink((folder / chosen).c_str());
    return export_failed();
  }
  return chosen;
}

}  // namespace velto::commands

namespace velto::history {
namespace {

Failure<std::string> export_failed() { return fail(std::string(commands::kHistoryExportFailed)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status check_history_csv(std::string_view csv) {
  if (csv.size() > kCsvLimit || csv.size() < 3 || !csv.starts_with("\xEF\xBB\xBF")) return export_failed();
  return {};
}

bool has_pdf_end_marker(std::span<const std::uint8_t> document) {
  constexpr std::string_view marker = "%%EOF";
  const std::size_t start = document.size() > kPdfEofWindow ? document.size() - kPdfEofWindow : 0;
  const auto region = document.subspan(start);
  return std::search(region.begin(), region.end(), marker.begin(), marker.end()) != region.end();
}

Result<std::vector<std::uint8_t>> decode_history_pdf(std::string_view base64) {
  if (base64.size() > kPdfBase64Limit) return export_failed();
  auto decoded = base64_decode(base64);
  if (!decoded) return export_failed();
  const auto& doc = *decoded;
  constexpr std::string_view head = "%PDF-";
  if (doc.size() <= 4 || doc.size() > kPdfLimit || !std::equal(head.begin(), head.end(), doc.begin())) {
    return export_failed();
  }
  if (!has_pdf_end_marker(doc)) return export_failed();
  return std::move(decoded).value();
}

Result<std::string> save_history_csv(std::string_view window_label, const std::optional<std::filesystem::path>& folder,
                                     const std::string& file_name, const std::string& csv) {
  if (window_label != "main" || !folder) return export_failed();
  VELTO_TRY(check_history_csv(csv));
  return commands::write_history_export(*folder, file_name, "csv", bytes_of(csv));
}

Result<std::string> save_history_pdf(std::string_view window_label, const std::optional<std::filesystem::path>& folder,
                                     const std::string& file_name, const std::string& pdf_base64) {
  if (window_label != "main" || pdf_base64.size() > kPdfBase64Limit || !folder) return export_failed();
  VELTO_TRY_ASSIGN(std::vector<std::uint8_t> doc, decode_history_pdf(pdf_base64));
  return commands::write_history_export(*folder, file_name, "pdf", doc);
}

}  // namespace velto::history
