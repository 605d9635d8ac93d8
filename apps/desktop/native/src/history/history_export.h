#pragma once
// The connection history export: the front end renders the CSV table or the PDF report
// and hands the finished bytes over; they are written into the user's download folder
// under the proposed name or the first free numbered one, never replacing a file.
// Every failure is the one text "history_export_failed".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"

namespace velto::commands {

inline constexpr std::string_view kHistoryExportFailed = "history_export_failed";

// Checks `name` (6 to 128 bytes of ASCII letters, digits, ".", "_" and "-", beginning
// with "Velto-", ending with "." + extension, the extension "csv" or "pdf"), creates the
// folder with its parents, then creates the file exclusively with mode 0600 under the
// name or stem-1 … stem-999, writes and syncs it. The name created is the answer; a
// write or sync failure removes the file again.
Result<std::string> write_history_export(const std::filesystem::path& folder, std::string_view name,
                                         std::string_view extension, std::span<const std::uint8_t> bytes);

}  // namespace velto::commands

namespace velto::commands {
class Router;
}

namespace velto::history {

inline constexpr std::size_t kCsvLimit = 8388608;
inline constexpr std::size_t kPdfBase64Limit = 29360128;
inline constexpr std::size_t kPdfLimit = 20971520;
inline constexpr std::size_t kPdfEofWindow = 1024;

// The CSV text: 3 to 8 MiB beginning with the UTF-8 byte-order mark.
Status check_history_csv(std::string_view csv);
// The document of a canonical base64 text: 5 to 20 MiB, "%PDF-" at the start and
// "%%EOF" wholly within its last 1024 bytes.
Result<std::vector<std::uint8_t>> decode_history_pdf(std::string_view base64);
// The "%%EOF" search alone.
bool has_pdf_end_marker(std::span<const std::uint8_t> document);

// The commands' bodies after decoding, with the folder they were given (none: no
// download folder is configured).
Result<std::string> save_history_csv(std::string_view window_label, const std::optional<std::filesystem::path>& folder,
                                     const std::string& file_name, const std::string& csv);
Result<std::string> save_history_pdf(std::string_view window_label, const std::optional<std::filesystem::path>& folder,
                                     const std::string& file_name, const std::string& pdf_base64);

void register_history_commands(commands::Router& router);

}  // namespace velto::history
