// The IPP reader's bounds and the writers' exact bytes.
#include "printer_ipp.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "velto/common/encoding.h"

namespace velto::printer_ipp {
namespace {

std::string be16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::string attr(std::uint8_t t, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(t)) + be16(name.size()) + name + be16(value.size()) + value;
}
std::string head(std::uint16_t version = 0x0101, std::uint16_t op = 2, std::uint32_t id = 7) {
  return be16(version) + be16(op) + be32(id);
}
// A Print-Job head with the operation group's charset and language.
std::string operation_group() {
  return "\x01" + attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "en");
}
std::string bytes_of(std::string_view hex) {
  auto decoded = hex_decode(hex);
  EXPECT_TRUE(decoded);
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

TEST(PrinterIppParse, AcceptsAWellFormedRequestAndKeepsItsDocument) {
  const std::string body = head(0x0200, 0x0002, 0x01020304) + operation_group() +
                           "\x02" + attr(0x21, "copies", be32(1)) + "\x03" + "%PDF-1.7 body";
  auto r = parse_request(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation_id, 0x0002);
  EXPECT_EQ(r->request_id, 0x01020304u);
  EXPECT_EQ(r->document, "%PDF-1.7 body");
  EXPECT_EQ(r->attributes.size(), 3u);
  EXPECT_EQ(attribute_text(*r, "attributes-charset"), "utf-8");
  EXPECT_EQ(r->attributes.at("copies"), be32(1));

  auto empty_document = parse_request(head() + operation_group() + "\x03");
  ASSERT_TRUE(empty_document);
  EXPECT_TRUE(empty_document->document.empty());
}

TEST(PrinterIppParse, RefusesEveryBodyOutsideTheBounds) {
  std::string many;
  for (int i = 0; i < 256; ++i) many += attr(0x44, "a" + std::to_string(i), "v");
  const std::string late_pad = attr(0x41, "pad", std::string(4096, 'x'));
  std::string late;
  for (int i = 0; i < 8; ++i) late += attr(0x41, "pad" + std::to_string(i), std::string(4096, 'x'));
  // Eight pads of 4105 bytes end at offset 9 + 32840, past 0x7FFF: the next value starts late.
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"eight bytes", head(), false},
      {"version 1.0", head(0x0100) + "\x03", false},
      {"version 2.1", head(0x0201) + "\x03", false},
      {"version 2.0", head(0x0200) + "\x03", true},
      {"request id 0", head(0x0101, 2, 0) + "\x03", false},
      {"capital letter", head() + "\x01" + attr(0x44, "Job-name", "x") + "\x03", false},
      {"underscore", head() + "\x01" + attr(0x44, "job_name", "x") + "\x03", false},
      {"group 0x00", head() + std::string(1, '\0') + "\x03", false},
      {"group 0x06", head() + "\x06\x03", false},
      {"group 0x0f", head() + "\x0f\x03", false},
      {"group 0x05", head() + "\x05\x03", true},
      {"group tag last", head() + "\x01", false},
      {"256 values", head() + "\x01" + many + "\x03", true},
      {"257 values", head() + "\x01" + many + attr(0x44, "b", "v") + "\x03", false},
      {"value of 4096", head() + "\x01" + attr(0x41, "v", std::string(4096, 'x')) + "\x03", true},
      {"value of 4097", head() + "\x01" + attr(0x41, "v", std::string(4097, 'x')) + "\x03", false},
      {"name of 128", head() + "\x01" + attr(0x44, std::string(128, 'n'), "x") + "\x03", true},
      {"name of 129", head() + "\x01" + attr(0x44, std::string(129, 'n'), "x") + "\x03", false},
      {"value tag at 0x7fff", head() + "\x01" + std::string(0x7FFF - 9, '\x02') + attr(0x44, "a", "b") + "\x03", true},
      {"value tag at 0x8000", head() + "\x01" + std::string(0x8000 - 9, '\x02') + attr(0x44, "a", "b") + "\x03", false},
      {"ninth value late", head() + "\x01" + late + attr(0x44, "a", "b") + "\x03", false},
      {"only pads within 32 KiB", head() + "\x01" + late_pad + "\x03", true},
      {"no end tag", head() + "\x01" + attr(0x44, "a", "b"), false},
      {"end after value without tag", head() + attr(0x44, "a", "b"), false},
      {"empty first name", head() + "\x01" + attr(0x44, "", "b") + "\x03", false},
      {"name cut short", head() + "\x01\x44" + be16(10) + "abc", false},
      {"value cut short", head() + "\x01\x44" + be16(1) + "a" + be16(10) + "abc", false},
      {"length cut short", head() + "\x01\x44\x00", false},
  };
  for (const auto& [what, body, accepted] : cases) {
    EXPECT_EQ(parse_request(body).has_value(), accepted) << what;
  }
}

TEST(PrinterIppParse, TheFirstValueOfEachNameWins) {
  const std::string body = head() + "\x01" + attr(0x44, "document-format", "application/pdf") +
                           attr(0x44, "", "application/postscript") + "\x02" +
                           attr(0x44, "document-format", "text/plain") + attr(0x21, "job-id", be16(5)) + "\x03";
  auto r = parse_request(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(attribute_text(*r, "document-format"), "application/pdf");
  // A two-byte job-id is no job id.
  EXPECT_EQ(job_id_attribute(*r), std::nullopt);
  EXPECT_EQ(attribute_text(*r, "missing"), std::nullopt);

  auto with_id = parse_request(head() + "\x01" + attr(0x21, "job-id", be32(0xFFFFFFFE)) +
                               attr(0x41, "job-name", "\xC3\x28") + "\x03");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(job_id_attribute(*with_id), -2);
  EXPECT_EQ(attribute_text(*with_id, "job-name"), std::nullopt);  // not UTF-8
}

TEST(PrinterIppWrite, HeaderIsVersionOneOneWithCharsetAndLanguage) {
  // A version 2.0 request still gets 1.1.
  auto request = parse_request(head(0x0200, 0x000B, 0x2A) + "\x03");
  ASSERT_TRUE(request);
  const Buffer bytes = finish_response(write_response_header(request->request_id, 0x040A));
  EXPECT_EQ(hex_encode(bytes),
            "0101040a0000002a01"
            "470012" + hex_encode(std::string("attributes-charset")) + "0005" + hex_encode(std::string("utf-8")) +
            "48001b" + hex_encode(std::string("attributes-natural-language")) + "0002" + hex_encode(std::string("en")) +
            "03");
}

TEST(PrinterIppWrite, JobGroupForEveryState) {
  const std::string uri = "ipp://127.0.0.1:631/velto/s/p/t";
  const std::vector<std::pair<std::uint32_t, std::string>> reasons = {
      {3, "job-incoming"}, {5, "job-incoming"}, {7, "job-canceled-by-user"},
      {8, "aborted-by-system"}, {9, "job-completed-successfully"}};
  for (const auto& [state, reason] : reasons) {
    Buffer b;
    write_job_attributes(b, uri, 12, state);
    const std::string job_uri = uri + "/jobs/12";
    const std::string golden = std::string("\x02", 1) +
                               bytes_of("210006") + "job-id" + bytes_of("00040000000c") +
                               bytes_of("450007") + "job-uri" + be16(job_uri.size()) + job_uri +
                               bytes_of("230009") + "job-state" + bytes_of("0004") + be32(state) +
                               bytes_of("440011") + "job-state-reasons" + be16(reason.size()) + reason;
    EXPECT_EQ(hex_encode(b), hex_encode(golden)) << state;
  }
}

// The printer group walked back into (tag, name, value) triples by a reader of its own.
std::vector<std::tuple<int, std::string, std::string>> triples(std::string_view group) {
  std::vector<std::tuple<int, std::string, std::string>> out;
  std::size_t p = 1;
  auto u16 = [&](std::size_t i) {
    return (static_cast<std::uint8_t>(group[i]) << 8) | static_cast<std::uint8_t>(group[i + 1]);
  };
  while (p < group.size()) {
    int t = static_cast<std::uint8_t>(group[p]);
    std::size_t nl = u16(p + 1);
    std::string name(group.substr(p + 3, nl));
    std::size_t vl = u16(p + 3 + nl);
    std::string value(group.substr(p + 5 + nl, vl));
    out.emplace_back(t, name, value);
    p += 5 + nl + vl;
  }
  return out;
}

TEST(PrinterIppWrite, PrinterGroupHoldsTheFiftySixAttributesInOrder) {
  const std::string uri = "ipp://127.0.0.1:4242/velto/s/p/tok";
  Buffer b;
  write_printer_attributes(b, uri, "Ace Laser", "0f8fad5b-d9cb-469f-a165-70867728950e", 2);
  ASSERT_EQ(b[0], '\x04');

  const std::string i0 = be32(0), i1 = be32(1);
  const std::string t = std::string(1, '\x01'), f = std::string(1, '\0');
  using Row = std::tuple<int, std::string, std::vector<std::string>>;
  const std::string kA4 = "iso_a4_210x297mm";
  const std::vector<Row> rows = {
      {0x45, "printer-uri-supported", {uri}},
      {0x44, "uri-authentication-supported", {"none"}},
      {0x44, "uri-security-supported", {"none"}},
      {0x42, "printer-name", {"Ace Laser"}},
      {0x41, "printer-info", {"Ace Laser"}},
      {0x41, "printer-make-and-model", {"Velto IPP PDF"}},
      {0x45, "printer-uuid", {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}},
      {0x23, "printer-state", {be32(3)}},
      {0x44, "printer-state-reasons", {"none"}},
      {0x22, "printer-is-accepting-jobs", {t}},
      {0x21, "queued-job-count", {be32(2)}},
      {0x44, "ipp-versions-supported", {"1.1", "2.0"}},
      {0x23, "operations-supported", {be32(2), be32(4), be32(5), be32(6), be32(8), be32(9), be32(10), be32(11)}},
      {0x49, "document-format-default", {"application/pdf"}},
      {0x49, "document-format-supported", {"application/pdf"}},
      {0x44, "pdf-versions-supported", {"iso-32000-1_2008"}},
      {0x33, "pdf-k-octets-supported", {i0 + be32(51200)}},
      {0x44, "pdl-override-supported", {"not-attempted"}},
      {0x22, "job-ids-supported", {t}},
      {0x21, "multiple-operation-time-out", {be32(60)}},
      {0x44, "multiple-operation-time-out-action", {"abort-job"}},
      {0x44, "job-creation-attributes-supported",
       {"copies", "document-format", "ipp-attribute-fidelity", "job-name", "media", "media-col", "print-color-mode",
        "print-quality", "printer-resolution", "sides"}},
      {0x47, "charset-configured", {"utf-8"}},
      {0x47, "charset-supported", {"utf-8"}},
      {0x48, "generated-natural-language-supported", {"en"}},
      {0x48, "natural-language-configured", {"en"}},
      {0x44, "compression-supported", {"none"}},
      {0x22, "multiple-document-jobs-supported", {f}},
      {0x21, "copies-default", {i1}},
      {0x33, "copies-supported", {i1 + i1}},
      {0x44, "sides-default", {"one-sided"}},
      {0x44, "sides-supported", {"one-sided"}},
      {0x44, "media-default", {kA4}},
      {0x44, "media-supported", {kA4}},
      {0x44, "media-ready", {kA4}},
      {0x44, "media-col-supported",
       {"media-size", "media-size-name", "media-bottom-margin", "media-left-margin", "media-right-margin",
        "media-top-margin"}},
      {0x34, "media-col-default", {}},
      {0x34, "media-col-ready", {}},
      {0x34, "media-col-database", {}},
      {0x21, "media-bottom-margin-supported", {i0}},
      {0x21, "media-left-margin-supported", {i0}},
      {0x21, "media-right-margin-supported", {i0}},
      {0x21, "media-top-margin-supported", {i0}},
      {0x22, "color-supported", {t}},
      {0x44, "print-color-mode-default", {"color"}},
      {0x44, "print-color-mode-supported", {"color", "monochrome"}},
      {0x32, "printer-resolution-default", {be32(300) + be32(300) + "\x03"}},
      {0x32, "printer-resolution-supported", {be32(300) + be32(300) + "\x03"}},
      {0x23, "print-quality-default", {be32(4)}},
      {0x23, "print-quality-supported", {be32(4)}},
      {0x21, "printer-up-time", {i1}},
      {0x44, "job-sheets-default", {"none"}},
      {0x44, "job-sheets-supported", {"none"}},
      {0x23, "finishings-default", {be32(3)}},
      {0x23, "finishings-supported", {be32(3)}},
      {0x33, "job-k-octets-supported", {i0 + be32(51200)}},
  };
  ASSERT_EQ(rows.size(), 56u);
  // The collection's body after its opening value, as RFC 8010 lays it out.
  const std::vector<std::tuple<int, std::string, std::string>> a4 = {
      {0x4A, "", "media-size"}, {0x34, "", ""},
      {0x4A, "", "x-dimension"}, {0x21, "", be32(21000)},
      {0x4A, "", "y-dimension"}, {0x21, "", be32(29700)},
      {0x37, "", ""},
      {0x4A, "", "media-size-name"}, {0x44, "", kA4},
      {0x4A, "", "media-bottom-margin"}, {0x21, "", i0},
      {0x4A, "", "media-left-margin"}, {0x21, "", i0},
      {0x4A, "", "media-right-margin"}, {0x21, "", i0},
      {0x4A, "", "media-top-margin"}, {0x21, "", i0},
      {0x37, "", ""},
  };
  std::vector<std::tuple<int, std::string, std::string>> expected;
  for (const auto& [tg, name, values] : rows) {
    if (tg == 0x34) {
      expected.emplace_back(tg, name, "");
      expected.insert(expected.end(), a4.begin(), a4.end());
      continue;
    }
    for (std::size_t i = 0; i < values.size(); ++i) expected.emplace_back(tg, i == 0 ? name : "", values[i]);
  }
  EXPECT_EQ(triples(b), expected);

  // The whole response reads back as a request would: every name once.
  Buffer whole = write_response_header(1, 0);
  whole += b;
  auto back = parse_request(finish_response(whole));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attributes.size(), 56u + 2u);
}

}  // namespace
}  // namespace velto::printer_ipp
