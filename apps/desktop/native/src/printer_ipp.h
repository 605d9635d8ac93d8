#pragma once
// The IPP binary encoding the loopback printer endpoint speaks with the local CUPS
// server: a strict, bounded reader of requests and writers of the few responses it
// sends. No state; every function is pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto::printer_ipp {

// Value tags this module writes.
namespace tag {
inline constexpr std::uint8_t integer = 0x21;
inline constexpr std::uint8_t boolean = 0x22;
inline constexpr std::uint8_t enumeration = 0x23;
inline constexpr std::uint8_t resolution = 0x32;
inline constexpr std::uint8_t range_of_integer = 0x33;
inline constexpr std::uint8_t beg_collection = 0x34;
inline constexpr std::uint8_t end_collection = 0x37;
inline constexpr std::uint8_t text_without_language = 0x41;
inline constexpr std::uint8_t name_without_language = 0x42;
inline constexpr std::uint8_t keyword = 0x44;
inline constexpr std::uint8_t uri = 0x45;
inline constexpr std::uint8_t charset = 0x47;
inline constexpr std::uint8_t natural_language = 0x48;
inline constexpr std::uint8_t mime_media_type = 0x49;
inline constexpr std::uint8_t member_attr_name = 0x4A;
}  // namespace tag

// Reader bounds: every attribute lies in the first 32 KiB of the body.
inline constexpr std::size_t kMaxValues = 256;
inline constexpr std::size_t kMaxValueTagOffset = 0x7FFF;
inline constexpr std::size_t kMaxNameLength = 128;
inline constexpr std::size_t kMaxValueLength = 4096;

struct Request {
  std::uint16_t operation_id = 0;
  std::uint32_t request_id = 0;  // never 0
  // Every group's attributes in one map: the raw bytes of the first value of each name.
  std::map<std::string, std::string, std::less<>> attributes;
  // The bytes after the end-of-attributes tag: a view into the parsed body, valid for
  // as long as the body is.
  std::string_view document;
};

// Nothing when the body is not an acceptable request (there is no partial result).
std::optional<Request> parse_request(std::string_view body);
// The value as text; nothing when absent or not valid UTF-8.
std::optional<std::string> attribute_text(const Request& request, std::string_view name);
// "job-id" when its value is exactly 4 bytes.
std::optional<std::int32_t> job_id_attribute(const Request& request);

using Buffer = std::string;

// Version 1.1 whatever the request's, then the operation group with charset and
// natural language.
Buffer write_response_header(std::uint32_t request_id, std::uint16_t status);
// An empty name writes an additional value of the attribute before it.
void write_attribute(Buffer& buffer, std::uint8_t value_tag, std::string_view name, std::string_view value);
void write_job_attributes(Buffer& buffer, std::string_view printer_uri, std::int32_t job_id, std::uint32_t state);
// The fixed description of a PDF-only A4 printer.
void write_printer_attributes(Buffer& buffer, std::string_view printer_uri, std::string_view printer_name,
                              std::string_view printer_id, std::int32_t queued_job_count);
Buffer finish_response(Buffer buffer);

}  // namespace velto::printer_ipp
