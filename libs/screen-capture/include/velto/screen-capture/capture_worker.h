#pragma once
// The Wayland capture worker: the same executable in the role --wayland-capture-worker.
// It gets a PipeWire remote on descriptor 3 and the node id on standard input, runs
// "pipewiresrc" -> "videoconvert" -> a BGRA application sink, and answers one frame per
// request byte on standard output. The byte protocol is the adapter's
// (wayland_capturer.h).

#include <cstdint>

#include "velto/common/result.h"

namespace velto::screen_capture {

// Protocol bytes shared by both ends.
inline constexpr uint8_t kWorkerStop = 0;
inline constexpr uint8_t kWorkerReady = 1;     // worker -> parent after the node id
inline constexpr uint8_t kWorkerRequest = 1;   // parent -> worker, one frame
inline constexpr uint8_t kWorkerFrame = 2;
inline constexpr uint8_t kWorkerNoFrame = 3;
inline constexpr uint8_t kWorkerEnded = 4;     // end of stream, a source error, or no start
inline constexpr uint8_t kWorkerPipelineError = 5;

inline constexpr uint32_t kWorkerMaxSide = 8192;
inline constexpr uint64_t kWorkerMaxPixels = 0x2000000;
inline constexpr std::size_t kWorkerHeaderSize = 20;

// Runs the worker on descriptors 0, 1 and 3 until an orderly end (success) or a failure
// ("capture_worker_protocol", or a system error's text). Writes nothing on failure
// except where the protocol says so; logs nothing.
Status run_wayland_capture_worker();

}  // namespace velto::screen_capture
