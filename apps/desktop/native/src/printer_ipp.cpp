#include "printer_ipp.h"

#include <array>
#include <initializer_list>

#include "velto/common/encoding.h"

namespace velto::printer_ipp {
namespace {

constexpr std::uint8_t kEndOfAttributes = 0x03;
constexpr std::uint8_t kOperationGroup = 0x01;
constexpr std::uint8_t kJobGroup = 0x02;
constexpr std::uint8_t kPrinterGroup = 0x04;
constexpr std::uint8_t kUnsupportedGroup = 0x05;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint16_t be16(std::string_view s, std::size_t i) {
  return static_cast<std::uint16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1));
}

std::uint32_t be32(std::string_view s, std::size_t i) {
  return (std::uint32_t{byte_at(s, i)} << 24) | (std::uint32_t{byte_at(s, i + 1)} << 16) |
         (std::uint32_t{byte_at(s, i + 2)} << 8) | std::uint32_t{byte_at(s, i + 3)};
}

void put16(Buffer& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}

void put32(Buffer& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string int_bytes(std::int32_t v) {
  Buffer b;
  put32(b, static_cast<std::uint32_t>(v));
  return b;
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool valid_name(std::string_view name) {
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

const char* state_reason(std::uint32_t state) {
  switch (state) {
    case 7: return "job-canceled-by-user";
    case 8: return "aborted-by-system";
    case 9: return "job-completed-successfully";
    default: return "job-incoming";
  }
}

// One attribute with one value, or a set: the name on the first value only.
void put_values(Buffer& b, std::uint8_t value_tag, std::string_view name, std::initializer_list<std::string_view> values) {
  bool first = true;
  for (std::string_view v : values) {
    write_attribute(b, value_tag, first ? name : std::string_view{}, v);
    first = false;
  }
}

void put_keywords(Buffer& b, std::string_view name, std::initializer_list<std::string_view> values) {
  put_values(b, tag::keyword, name, values);
}

void put_integer(Buffer& b, std::uint8_t value_tag, std::string_view name, std::int32_t v) {
  write_attribute(b, value_tag, name, int_bytes(v));
}

void put_enums(Buffer& b, std::string_view name, std::initializer_list<std::int32_t> values) {
  bool first = true;
  for (std::int32_t v : values) {
    put_integer(b, tag::enumeration, first ? name : std::string_view{}, v);
    first = false;
  }
}

void put_boolean(Buffer& b, std::string_view name, bool v) {
  write_attribute(b, tag::boolean, name, std::string_view(v ? "\x01" : "\x00", 1));
}

void put_range(Buffer& b, std::string_view name, std::int32_t lower, std::int32_t upper) {
  write_attribute(b, tag::range_of_integer, name, int_bytes(lower) + int_bytes(upper));
}

void put_resolution(Buffer& b, std::string_view name) {
  write_attribute(b, tag::resolution, name, int_bytes(300) + int_bytes(300) + std::string(1, '\x03'));
}

// The A4 media collection, members named through memberAttrName values.
void put_a4_collection(Buffer& b, std::string_view name) {
  auto member = [&](std::string_view member_name) { write_attribute(b, tag::member_attr_name, {}, member_name); };
  write_attribute(b, tag::beg_collection, name, {});
  member("media-size");
  write_attribute(b, tag::beg_collection, {}, {});
  member("x-dimension");
  put_integer(b, tag::integer, {}, 21000);
  member("y-dimension");
  put_integer(b, tag::integer, {}, 29700);
  write_attribute(b, tag::end_collection, {}, {});
  member("media-size-name");
  write_attribute(b, tag::keyword, {}, "iso_a4_210x297mm");
  for (std::string_view margin : {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"}) {
    member(margin);
    put_integer(b, tag::integer, {}, 0);
  }
  write_attribute(b, tag::end_collection, {}, {});
}

}  // namespace

std::optional<Request> parse_request(std::string_view body) {
  if (body.size() <= 8) return std::nullopt;
  const std::uint16_t version = be16(body, 0);
  if (version != 0x0101 && version != 0x0200) return std::nullopt;
  Request request;
  request.operation_id = be16(body, 2);
  request.request_id = be32(body, 4);
  if (request.request_id == 0) return std::nullopt;

  std::size_t pos = 8;
  std::size_t values = 0;
  std::optional<std::string_view> previous_name;
  while (pos < body.size()) {
    const std::uint8_t t = byte_at(body, pos);
    if (t == kEndOfAttributes) {
      request.document = body.substr(pos + 1);
      return request;
    }
    if (t < 0x10) {
      if (t != kOperationGroup && t != kJobGroup && t != kPrinterGroup && t != kUnsupportedGroup) return std::nullopt;
      ++pos;
      if (pos >= body.size()) return std::nullopt;
      continue;
    }
    if (++values > kMaxValues || pos > kMaxValueTagOffset) return std::nullopt;
    std::size_t p = pos + 1;
    if (body.size() - p < 2) return std::nullopt;
    const std::size_t name_length = be16(body, p);
    p += 2;
    if (name_length > kMaxNameLength || body.size() - p < name_length) return std::nullopt;
    std::string_view name = body.substr(p, name_length);
    p += name_length;
    if (name.empty()) {
      if (!previous_name) return std::nullopt;
      name = *previous_name;
    } else {
      // The allowed characters are ASCII, so a name that passes is also valid UTF-8.
      if (!valid_name(name)) return std::nullopt;
      previous_name = name;
    }
    if (body.size() - p < 2) return std::nullopt;
    const std::size_t value_length = be16(body, p);
    p += 2;
    if (value_length > kMaxValueLength || body.size() - p < value_length) return std::nullopt;
    std::string_view value = body.substr(p, value_length);
    p += value_length;
    if (p >= body.size()) return std::nullopt;
    if (request.attributes.find(name) == request.attributes.end()) {
      request.attributes.emplace(std::string(name), std::string(value));
    }
    pos = p;
  }
  return std::nullopt;
}

std::optional<std::string> attribute_text(const Request& request, std::string_view name) {
  auto it = request.attributes.find(name);
  if (it == request.attributes.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> job_id_attribute(const Request& request) {
  auto it = request.attributes.find(std::string_view("job-id"));
  if (it == request.attributes.end() || it->second.size() != 4) return std::nullopt;
  return static_cast<std::int32_t>(be32(it->second, 0));
}

Buffer write_response_header(std::uint32_t request_id, std::uint16_t status) {
  Buffer b;
  b.push_back('\x01');
  b.push_back('\x01');
  put16(b, status);
  put32(b, request_id);
  b.push_back(static_cast<char>(kOperationGroup));
  write_attribute(b, tag::charset, "attributes-charset", "utf-8");
  write_attribute(b, tag::natural_language, "attributes-natural-language", "en");
  return b;
}

void write_attribute(Buffer& buffer, std::uint8_t value_tag, std::string_view name, std::string_view value) {
  buffer.push_back(static_cast<char>(value_tag));
  put16(buffer, static_cast<std::uint16_t>(name.size()));
  buffer.append(name);
  put16(buffer, static_cast<std::uint16_t>(value.size()));
  buffer.append(value);
}

void write_job_attributes(Buffer& buffer, std::string_view printer_uri, std::int32_t job_id, std::uint32_t state) {
  buffer.push_back(static_cast<char>(kJobGroup));
  put_integer(buffer, tag::integer, "job-id", job_id);
  write_attribute(buffer, tag::uri, "job-uri", std::string(printer_uri) + "/jobs/" + std::to_string(job_id));
  put_integer(buffer, tag::enumeration, "job-state", static_cast<std::int32_t>(state));
  write_attribute(buffer, tag::keyword, "job-state-reasons", state_reason(state));
}

void write_printer_attributes(Buffer& b, std::string_view printer_uri, std::string_view printer_name,
                              std::string_view printer_id, std::int32_t queued_job_count) {
  constexpr std::string_view kA4 = "iso_a4_210x297mm";
  b.push_back(static_cast<char>(kPrinterGroup));
  write_attribute(b, tag::uri, "printer-uri-supported", printer_uri);
  put_keywords(b, "uri-authentication-supported", {"none"});
  put_keywords(b, "uri-security-supported", {"none"});
  write_attribute(b, tag::name_without_language, "printer-name", printer_name);
  write_attribute(b, tag::text_without_language, "printer-info", printer_name);
  write_attribute(b, tag::text_without_language, "printer-make-and-model", "Velto IPP PDF");
  write_attribute(b, tag::uri, "printer-uuid", "urn:uuid:" + std::string(printer_id));
  put_enums(b, "printer-state", {3});
  put_keywords(b, "printer-state-reasons", {"none"});
  put_boolean(b, "printer-is-accepting-jobs", true);
  put_integer(b, tag::integer, "queued-job-count", queued_job_count);
  put_keywords(b, "ipp-versions-supported", {"1.1", "2.0"});
  put_enums(b, "operations-supported", {2, 4, 5, 6, 8, 9, 10, 11});
  put_values(b, tag::mime_media_type, "document-format-default", {"application/pdf"});
  put_values(b, tag::mime_media_type, "document-format-supported", {"application/pdf"});
  put_keywords(b, "pdf-versions-supported", {"iso-32000-1_2008"});
  put_range(b, "pdf-k-octets-supported", 0, 51200);
  put_keywords(b, "pdl-override-supported", {"not-attempted"});
  put_boolean(b, "job-ids-supported", true);
  put_integer(b, tag::integer, "multiple-operation-time-out", 60);
  put_keywords(b, "multiple-operation-time-out-action", {"abort-job"});
  put_keywords(b, "job-creation-attributes-supported",
               {"copies", "document-format", "ipp-attribute-fidelity", "job-name", "media", "media-col",
                "print-color-mode", "print-quality", "printer-resolution", "sides"});
  put_values(b, tag::charset, "charset-configured", {"utf-8"});
  put_values(b, tag::charset, "charset-supported", {"utf-8"});
  put_values(b, tag::natural_language, "generated-natural-language-supported", {"en"});
  put_values(b, tag::natural_language, "natural-language-configured", {"en"});
  put_keywords(b, "compression-supported", {"none"});
  put_boolean(b, "multiple-document-jobs-supported", false);
  put_integer(b, tag::integer, "copies-default", 1);
  put_range(b, "copies-supported", 1, 1);
  put_keywords(b, "sides-default", {"one-sided"});
  put_keywords(b, "sides-supported", {"one-sided"});
  put_keywords(b, "media-default", {kA4});
  put_keywords(b, "media-supported", {kA4});
  put_keywords(b, "media-ready", {kA4});
  put_keywords(b, "media-col-supported",
               {"media-size", "media-size-name", "media-bottom-margin", "media-left-margin", "media-right-margin",
                "media-top-margin"});
  put_a4_collection(b, "media-col-default");
  put_a4_collection(b, "media-col-ready");
  put_a4_collection(b, "media-col-database");
  put_integer(b, tag::integer, "media-bottom-margin-supported", 0);
  put_integer(b, tag::integer, "media-left-margin-supported", 0);
  put_integer(b, tag::integer, "media-right-margin-supported", 0);
  put_integer(b, tag::integer, "media-top-margin-supported", 0);
  put_boolean(b, "color-supported", true);
  put_keywords(b, "print-color-mode-default", {"color"});
  put_keywords(b, "print-color-mode-supported", {"color", "monochrome"});
  put_resolution(b, "printer-resolution-default");
  put_resolution(b, "printer-resolution-supported");
  put_enums(b, "print-quality-default", {4});
  put_enums(b, "print-quality-supported", {4});
  put_integer(b, tag::integer, "printer-up-time", 1);
  put_keywords(b, "job-sheets-default", {"none"});
  put_keywords(b, "job-sheets-supported", {"none"});
  put_enums(b, "finishings-default", {3});
  put_enums(b, "finishings-supported", {3});
  put_range(b, "job-k-octets-supported", 0, 51200);
}

Buffer finish_response(Buffer buffer) {
  buffer.push_back(static_cast<char>(kEndOfAttributes));
  return buffer;
}

}  // namespace velto::printer_ipp
