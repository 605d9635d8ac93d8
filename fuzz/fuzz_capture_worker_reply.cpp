// fuzz-deps: velto_screen-capture
// The capture worker's answers as the adapter's reader takes them off the socket: any
// bytes, read one answer after another until the reader refuses or the input runs out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velto/screen-capture/capture_worker.h"
#include "velto/screen-capture/wayland_capturer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::screen_capture;
  std::size_t at = 0;
  const ReadExact read = [&](uint8_t* out, std::size_t n) -> velto::Status {
    if (size - at < n) return velto::fail("capture_worker_protocol");
    std::memcpy(out, data + at, n);
    at += n;
    return {};
  };
  std::vector<uint8_t> reuse;
  for (int i = 0; i < 16; ++i) {
    auto reply = read_worker_reply(read, std::move(reuse));
    if (!reply) break;
    if (*reply) {
      const WorkerFrame& f = **reply;
      if (f.width < 1 || f.width > kWorkerMaxSide || f.height < 1 || f.height > kWorkerMaxSide ||
          static_cast<uint64_t>(f.width) * f.height > kWorkerMaxPixels ||
          f.pixels.size() != static_cast<std::size_t>(f.width) * f.height * 4)
        std::abort();
      reuse = std::move((*reply)->pixels);
    }
  }
  return 0;
}
