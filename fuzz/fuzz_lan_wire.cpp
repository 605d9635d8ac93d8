// A received record's plaintext through the control-message reader. Properties: it
// never crashes; every accepted message writes to a text that reads back to the same
// message and that the strict JSON reader accepts at the message depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_lan/wire.h"
#include "velto/common/json.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = local_lan::decode_wire(text);
  if (!decoded) {
    require(decoded.error() == "lan_message_invalid");
    return 0;
  }
  auto written = local_lan::write_wire(*decoded);
  require(written.ok());
  require(json::parse_strict(*written, {.max_depth = local_lan::kWireMaxDepth}).ok());
  auto again = local_lan::decode_wire(*written);
  require(again.ok());
  require(*again == *decoded);
  require(again->kind() == decoded->kind());
  return 0;
}
