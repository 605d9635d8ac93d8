#include "velto/screen-capture/capture_worker.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velto::screen_capture {
namespace {

constexpr int kPipeWireFd = 3;
constexpr GstClockTime kPullTimeout = 250 * GST_MSECOND;

Failure<std::string> protocol_failure() { return fail("capture_worker_protocol"); }

bool read_exact(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_byte(uint8_t b) { return write_all(1, &b, 1); }

void put_le(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The first end-of-stream or error message on the bus decides; other messages go.
std::optional<uint8_t> poll_pipeline_bus(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return std::nullopt;
  std::optional<uint8_t> answer;
  while (GstMessage* msg = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
      answer = kWorkerEnded;
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      answer = kWorkerPipelineError;
      if (GST_MESSAGE_SRC(msg)) {
        gchar* name = gst_object_get_name(GST_MESSAGE_SRC(msg));
        if (name && g_str_has_prefix(name, "pipewiresrc")) answer = kWorkerEnded;
        g_free(name);
      }
    }
    gst_message_unref(msg);
    if (answer) break;
  }
  gst_object_unref(bus);
  return answer;
}

struct PulledFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The newest sample within 250 ms, its rows packed; none when nothing came.
Result<std::optional<PulledFrame>> pull_worker_frame(GstAppSink* sink, std::vector<uint8_t>& reuse) {
  GstSample* sample = gst_app_sink_try_pull_sample(sink, kPullTimeout);
  if (!sample) return std::optional<PulledFrame>();
  struct SampleGuard {
    GstSample* s;
    ~SampleGuard() { gst_sample_unref(s); }
  } guard{sample};

  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps)) return protocol_failure();
  const int w = GST_VIDEO_INFO_WIDTH(&info);
  const int h = GST_VIDEO_INFO_HEIGHT(&info);
  if (w < 1 || h < 1 || w > static_cast<int>(kWorkerMaxSide) || h > static_cast<int>(kWorkerMaxSide) ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kWorkerMaxPixels)
    return protocol_failure();
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return protocol_failure();
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return protocol_failure();

  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  // The plane's extent: the mapped memory from the plane's start to the buffer's end.
  const std::size_t offset = GST_VIDEO_FRAME_PLANE_OFFSET(&frame, 0);
  const std::size_t mapped = frame.map[0].size;
  const std::size_t have = mapped > offset ? mapped - offset : 0;
  if (stride < 0 || static_cast<std::size_t>(stride) < row || !plane ||
      have < static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1) + row) {
    gst_video_frame_unmap(&frame);
    return protocol_failure();
  }
  PulledFrame out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels = std::move(reuse);
  out.pixels.resize(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    std::memcpy(out.pixels.data() + row * static_cast<std::size_t>(y),
                plane + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
  gst_video_frame_unmap(&frame);
  return std::optional<PulledFrame>(std::move(out));
}

bool write_frame(const PulledFrame& f) {
  uint8_t head[1 + kWorkerHeaderSize];
  head[0] = kWorkerFrame;
  put_le(head + 1, f.width, 4);
  put_le(head + 5, f.height, 4);
  put_le(head + 9, wall_clock_ms(), 8);
  put_le(head + 17, f.pixels.size(), 4);
  return write_all(1, head, sizeof head) && write_all(1, f.pixels.data(), f.pixels.size());
}

// The pipeline and its three elements, torn down in one place.
struct Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* convert = nullptr;
  GstElement* sink = nullptr;
  bool added = false;  // the pipeline owns the elements

  ~Pipeline() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (!added) {
      for (GstElement* e : {source, convert, sink})
        if (e) gst_object_unref(e);
    }
    ::close(kPipeWireFd);
  }
};

Status serve(Pipeline& p) {
  std::vector<uint8_t> spare;
  for (;;) {
    uint8_t request = 0;
    if (!read_exact(0, &request, 1)) return protocol_failure();
    if (request != kWorkerRequest) return {};
    if (auto answer = poll_pipeline_bus(p.pipeline)) {
      (void)write_byte(*answer);
      return {};
    }
    auto pulled = pull_worker_frame(GST_APP_SINK(p.sink), spare);
    if (!pulled) return pulled.failure();
    if (!*pulled) {
      uint8_t answer = kWorkerNoFrame;
      if (auto bus = poll_pipeline_bus(p.pipeline))
        answer = *bus;
      else if (gst_app_sink_is_eos(GST_APP_SINK(p.sink)))
        answer = kWorkerEnded;
      if (!write_byte(answer)) return protocol_failure();
      continue;
    }
    if (!write_frame(**pulled)) return protocol_failure();
    spare = std::move((*pulled)->pixels);
  }
}

}  // namespace

Status run_wayland_capture_worker() {
  if (::geteuid() == 0) return protocol_failure();
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(std::string(std::strerror(errno)));
  // An answer to a parent that has gone must end the worker through the write's error,
  // not through the signal.
  ::signal(SIGPIPE, SIG_IGN);

  uint8_t node_bytes[4];
  if (!read_exact(0, node_bytes, sizeof node_bytes)) return protocol_failure();
  const uint32_t node = static_cast<uint32_t>(node_bytes[0]) | static_cast<uint32_t>(node_bytes[1]) << 8 |
                        static_cast<uint32_t>(node_bytes[2]) << 16 | static_cast<uint32_t>(node_bytes[3]) << 24;

  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(kPipeWireFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return protocol_failure();

  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    if (error) g_error_free(error);
    return protocol_failure();
  }

  Pipeline p;
  p.source = gst_element_factory_make("pipewiresrc", nullptr);
  if (!p.source) return protocol_failure();
  gst_object_ref_sink(p.source);
  const std::string path = std::to_string(node);
  g_object_set(p.source, "fd", kPipeWireFd, "path", path.c_str(), "do-timestamp", TRUE, nullptr);
  // Where the element knows it, a vanished stream becomes a source error; an element
  // without the property (PipeWire before 0.3.66) still reports it as an error or end of
  // stream, and the portal session's Closed covers the rest.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(p.source), "on-disconnect"))
    gst_util_set_object_arg(G_OBJECT(p.source), "on-disconnect", "error");

  p.convert = gst_element_factory_make("videoconvert", nullptr);
  if (!p.convert) return protocol_failure();
  gst_object_ref_sink(p.convert);
  p.sink = GST_ELEMENT(g_object_new(GST_TYPE_APP_SINK, nullptr));
  if (!p.sink) return protocol_failure();
  gst_object_ref_sink(p.sink);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
  g_object_set(p.sink, "caps", caps, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, nullptr);
  gst_caps_unref(caps);

  p.pipeline = gst_pipeline_new(nullptr);
  if (!p.pipeline) return protocol_failure();
  gst_object_ref_sink(p.pipeline);
  // gst_bin_add takes the floating reference away; ours stay counted until the bin has
  // them, then the bin's are the only ones.
  if (!gst_bin_add(GST_BIN(p.pipeline), p.source) || !gst_bin_add(GST_BIN(p.pipeline), p.convert) ||
      !gst_bin_add(GST_BIN(p.pipeline), p.sink))
    return protocol_failure();
  gst_object_unref(p.source);
  gst_object_unref(p.convert);
  gst_object_unref(p.sink);
  p.added = true;
  if (!gst_element_link(p.source, p.convert) || !gst_element_link(p.convert, p.sink)) return protocol_failure();

  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    (void)write_byte(kWorkerEnded);
    return protocol_failure();
  }
  if (!write_byte(kWorkerReady)) return protocol_failure();
  return serve(p);
}

}  // namespace velto::screen_capture
