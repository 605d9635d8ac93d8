// The PDF history export's content checks: the canonical base64 decoder and the
// document markers. A text that passes is the one encoding of its document, which
// begins with "%PDF-" and holds "%%EOF" within its last 1024 bytes; the marker search
// agrees with a plain search of that region. Raw input is searched directly too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "history/history_export.h"
#include "velto/common/encoding.h"

namespace {

bool plain_search(std::span<const std::uint8_t> doc) {
  const std::size_t start = doc.size() > 1024 ? doc.size() - 1024 : 0;
  for (std::size_t i = start; i + 5 <= doc.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(doc.data() + i), 5) == "%%EOF") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const std::uint8_t> raw(data, size);
  if (velto::history::has_pdf_end_marker(raw) != plain_search(raw)) std::abort();
  // Both decoders accept the same texts, each the one encoding of what it decodes to.
  auto plain = velto::base64_decode(text);
  auto detailed = velto::base64_decode_detailed(text);
  if (plain.ok() != detailed.ok()) std::abort();
  if (plain && (*plain != *detailed || velto::base64_encode(*plain) != text)) std::abort();
  auto doc = velto::history::decode_history_pdf(text);
  if (!doc) return 0;
  if (velto::base64_encode(*doc) != text) std::abort();
  if (doc->size() < 10 || std::string_view(reinterpret_cast<const char*>(doc->data()), 5) != "%PDF-") std::abort();
  if (!plain_search(*doc)) std::abort();
  return 0;
}
