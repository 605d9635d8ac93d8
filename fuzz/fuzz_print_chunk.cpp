// The host's checks of a print chunk and of an offer's digest text. The first byte picks
// the offset the chunk claims; the rest is the chunk's base64 text and, for the offer,
// the first 64 bytes (or fewer) are its sha256 text. A chunk that is taken is the one
// canonical text of 1..49152 bytes and at most 65540 characters; a refused one changes
// nothing in the job; an accepted digest text is 64 hexadecimal digits.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "printers/print_jobs.h"
#include "printers/state.h"
#include "velto/common/encoding.h"

namespace {

using namespace velto;
using namespace velto::printers;

const std::string kHost = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kJob = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::size_t received(PrinterState& state) {
  auto sessions = state.sessions.lock();
  const auto& jobs = (*sessions)->at(kHost).incoming_jobs;
  auto it = jobs.find(kJob);
  return it == jobs.end() ? SIZE_MAX : it->second.document.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t offset = data[0] & 1 ? 0 : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The digest text.
  const std::string_view digest = text.substr(0, 64);
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (is_digest_text(digest) != hex) std::abort();

  // The chunk on its own.
  auto chunk = decode_print_chunk(text);
  if (chunk) {
    if (text.size() > kMaxChunkText || chunk->empty() || chunk->size() > kMaxChunkBytes) std::abort();
    if (base64_encode(*chunk) != text) std::abort();
  } else if (chunk.error() != kPermissionDenied) {
    std::abort();
  }

  // The chunk against an offered job of 60000 bytes.
  static std::shared_ptr<PrinterState> state = [] {
    PrinterOptions options;
    options.list_queues = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"Sink"}; };
    return std::make_shared<PrinterState>(std::move(options));
  }();
  auto printers = update_local_printers(*state, {"Sink"});
  if (!printers || !set_printer_session(*state, SessionRequest{kHost, "host", true, 35000, {printers->front().id}})) {
    std::abort();
  }
  (void)complete_print_job(*state, kHost, kJob, "failed");
  if (!receive_print_offer(*state, {kHost, kJob, printers->front().id, 60000, std::string(64, 'a')})) std::abort();
  Status wrote = write_print_chunk(*state, kHost, kJob, offset, text);
  const std::size_t now = received(*state);
  const bool fits = chunk && offset == 0 && chunk->size() <= 60000;
  if (bool(wrote) != fits) std::abort();
  if (now != (wrote ? chunk->size() : 0)) std::abort();
  return 0;
}
