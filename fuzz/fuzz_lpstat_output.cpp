// fuzz-deps: velto_platform
// The readers of `lpstat -a` and `lpstat -v` output: the queue names, the host's
// shareable queues, the presence check and the device URI check of queue removal.
// An input is the output itself; its last line also serves as the URI looked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velto/platform/printing.h"

namespace printing = velto::platform::printing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Each presence check reads the whole output again: only the first few are checked.
  constexpr std::size_t kChecked = 4;
  const auto names = printing::lpstat_queue_names(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Every name is a view into the output and never starts or holds a line break.
    if (name.empty() || name.data() < text.data() || name.data() + name.size() > text.data() + text.size()) {
      __builtin_trap();
    }
    if (name.find('\n') != std::string_view::npos || name[0] == ' ' || name[0] == '\t') __builtin_trap();
    if (i < kChecked && !printing::lpstat_lists_queue(text, name)) __builtin_trap();
  }

  const auto queues = printing::shareable_queues(text);
  if (queues.size() > printing::kMaxListedQueues || queues.size() > names.size()) __builtin_trap();
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const std::string& q = queues[i];
    if (q.empty() || q.size() > printing::kMaxQueueNameBytes) __builtin_trap();
    if (q.rfind(printing::kQueuePrefix, 0) == 0) __builtin_trap();
    for (std::size_t i = 0; i < q.size(); ++i) {
      const auto c = static_cast<unsigned char>(q[i]);
      const bool c1 = c == 0xC2 && i + 1 < q.size() && static_cast<unsigned char>(q[i + 1]) <= 0x9F;
      if (c < 0x20 || c == 0x7F || c1) __builtin_trap();
    }
    if (i < kChecked && !printing::lpstat_lists_queue(text, q)) __builtin_trap();
  }

  const std::size_t nl = text.rfind('\n');
  const std::string_view uri = nl == std::string_view::npos ? text : text.substr(nl + 1);
  const bool device = printing::lpstat_device_is(text, uri);
  if (uri.empty() && device) __builtin_trap();
  const std::string framed = "device for Velto-X: " + std::string(uri) + "\n";
  // A URI without trailing white space is always found after its ": ".
  const auto last = uri.empty() ? 0 : static_cast<unsigned char>(uri.back());
  const bool ends_in_space = last == ' ' || (last >= '\t' && last <= '\r') || last >= 0x80;
  if (!uri.empty() && !ends_in_space && !printing::lpstat_device_is(framed, uri)) {
    __builtin_trap();
  }
  return 0;
}
