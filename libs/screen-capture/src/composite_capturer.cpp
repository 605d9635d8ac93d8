#include "velto/screen-capture/composite_capturer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace velto::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChanged = "capture_display_changed";
constexpr uint32_t kMaxMemberSide = 8192;
constexpr uint64_t kMaxPixels = 0x2000000;
constexpr uint64_t kMaxStoredBytes = 0x8000000;
constexpr uint32_t kMaxCanvasSide = 16384;

// One BGRA pixel as a 32-bit word in memory order, and the bits of its alpha byte.
constexpr uint32_t kAlphaBits = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
typedef uint32_t Pixels4 __attribute__((vector_size(16)));

bool frame_fits(const platform::DisplayInfo& display, const CapturedFrame& frame) {
  return frame.display_id == display.id && frame.width >= 1 && frame.width <= kMaxMemberSide &&
         frame.height >= 1 && frame.height <= kMaxMemberSide &&
         uint64_t{frame.width} * frame.height <= kMaxPixels &&
         frame.data.size() == uint64_t{frame.width} * frame.height * 4;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Copies `count` pixels of a row of the same width, four at a time, keeping the target
// opaque.
void copy_row(uint8_t* to, const uint8_t* from, uint32_t count) {
  const Pixels4 alpha = {kAlphaBits, kAlphaBits, kAlphaBits, kAlphaBits};
  uint32_t c = 0;
  for (; c + 4 <= count; c += 4) {
    Pixels4 v;
    std::memcpy(&v, from + size_t{c} * 4, 16);
    v |= alpha;
    std::memcpy(to + size_t{c} * 4, &v, 16);
  }
  for (uint32_t px; c < count; ++c) {
    std::memcpy(&px, from + size_t{c} * 4, 4);
    px |= kAlphaBits;
    std::memcpy(to + size_t{c} * 4, &px, 4);
  }
}

// Target pixel c takes source pixel columns[c].
void scale_row(uint8_t* to, const uint8_t* from, const std::vector<uint32_t>& columns) {
  uint32_t px;
  for (size_t c = 0; c < columns.size(); ++c) {
    std::memcpy(&px, from + size_t{columns[c]} * 4, 4);
    px |= kAlphaBits;
    std::memcpy(to + c * 4, &px, 4);
  }
}

// Where a member lands on the canvas, and which source column each target column takes
// when the frame's width differs from the display's.
struct Placement {
  const CompositeMember* member;
  size_t dx, dy;
  std::vector<uint32_t> columns;
};

}  // namespace

CaptureResult<std::optional<CapturedFrame>> compose_frames(const platform::DisplayInfo& composite,
                                                           const std::vector<CompositeMember>& members,
                                                           std::vector<uint8_t> reuse) {
  if (members.empty()) return std::optional<CapturedFrame>();
  for (const auto& m : members) {
    if (!m.frame) return std::optional<CapturedFrame>();
  }
  const uint64_t pixels = uint64_t{composite.width} * composite.height;
  if (composite.width > kMaxCanvasSide || composite.height > kMaxCanvasSide || pixels < 1 || pixels > kMaxPixels) {
    return capture_failure(kChanged);
  }
  // Every placement is checked before any painting, so a failure costs no pixel work.
  for (const auto& m : members) {
    const int64_t dx = int64_t{m.display.x} - composite.x, dy = int64_t{m.display.y} - composite.y;
    if (!frame_fits(m.display, *m.frame) || dx < 0 || dy < 0 || dx + m.display.width > composite.width ||
        dy + m.display.height > composite.height) {
      return capture_failure(kChanged);
    }
  }

  std::vector<Placement> placements;
  uint64_t timestamp = 0;
  for (const auto& m : members) {
    Placement p{&m, static_cast<size_t>(int64_t{m.display.x} - composite.x),
                static_cast<size_t>(int64_t{m.display.y} - composite.y), {}};
    const uint32_t fw = m.frame->width, w = m.display.width;
    if (fw != w) {
      p.columns.resize(w);
      for (uint32_t c = 0; c < w; ++c) p.columns[c] = static_cast<uint32_t>(uint64_t{fw} * c / w);
    }
    placements.push_back(std::move(p));
    timestamp = std::max(timestamp, m.frame->timestamp_ms);
  }

  // Row by row, so that each canvas row is cleared and painted while it is in the cache.
  const size_t stride = size_t{composite.width} * 4;
  std::vector<uint8_t> black_row(stride);
  for (size_t i = 0; i < stride; i += 4) std::memcpy(&black_row[i], &kAlphaBits, 4);
  std::vector<uint8_t> canvas = std::move(reuse);
  canvas.resize(pixels * 4);
  for (size_t y = 0; y < composite.height; ++y) {
    uint8_t* row = canvas.data() + y * stride;
    std::memcpy(row, black_row.data(), stride);
    for (const auto& p : placements) {
      const platform::DisplayInfo& d = p.member->display;
      if (y < p.dy || y - p.dy >= d.height) continue;
      const CapturedFrame& f = *p.member->frame;
      const uint64_t source_row = uint64_t{f.height} * (y - p.dy) / d.height;
      const uint8_t* from = f.data.data() + source_row * f.width * 4;
      if (p.columns.empty()) copy_row(row + p.dx * 4, from, d.width);
      else scale_row(row + p.dx * 4, from, p.columns);
    }
  }

  CapturedFrame out;
  out.display_id = composite.id;
  out.data = std::move(canvas);
  out.timestamp_ms = timestamp;
  out.width = composite.width;
  out.height = composite.height;
  return std::optional<CapturedFrame>(std::move(out));
}

CompositeCapturer::CompositeCapturer()
    : CompositeCapturer(CompositeSources{[] { return platform::list_displays(); }, [] { return capturer_for_session(true); }}) {}

CompositeCapturer::CompositeCapturer(CompositeSources sources)
    : sources_(std::move(sources)), last_capture_(Clock::now() - std::chrono::seconds(1)) {}

CompositeCapturer::~CompositeCapturer() { (void)stop(); }

CaptureResult<std::vector<CaptureDisplayInfo>> CompositeCapturer::displays() {
  auto list = sources_.list_displays();
  if (!list) return capture_failure(kChanged);
  std::vector<CaptureDisplayInfo> out;
  for (const auto& d : *list) out.push_back({d.id, d.name, d.width, d.height, d.is_primary});
  return out;
}

CaptureResult<void> CompositeCapturer::start(const std::string& display_id) {
  (void)stop();
  auto list = sources_.list_displays();
  if (!list) return capture_failure(kChanged);
  auto all = platform::all_displays_entry(*list);
  if (!all || all->id != display_id) return capture_failure(kChanged);
  for (const auto& d : *list) {
    if (platform::is_virtual_display(d.id)) continue;
    CompositeMember member;
    member.display = d;
    member.capturer = sources_.new_member();
    member.capturer->set_fps(fps_);
    member.capturer->set_show_cursor(show_cursor_);
    auto started = member.capturer->start(d.id);
    if (!started) {
      // The member that failed goes with the ones started before it.
      member.capturer.reset();
      (void)stop();
      return started;
    }
    members_.push_back(std::move(member));
  }
  display_ = std::move(*all);
  return {};
}

CaptureResult<void> CompositeCapturer::stop() {
  display_.reset();
  for (auto& m : members_) (void)m.capturer->stop();
  members_.clear();
  return {};
}

void CompositeCapturer::set_fps(uint32_t fps) {
  fps_ = clamp_fps(fps);
  for (auto& m : members_) m.capturer->set_fps(fps_);
}

void CompositeCapturer::set_show_cursor(bool show) {
  show_cursor_ = show;
  for (auto& m : members_) m.capturer->set_show_cursor(show);
}

CaptureResult<void> CompositeCapturer::check_displays() {
  auto list = sources_.list_displays();
  if (!list) return capture_failure(kChanged);
  auto all = platform::all_displays_entry(*list);
  if (!all || !platform::same_display(*all, *display_)) return capture_failure(kChanged);
  for (const auto& m : members_) {
    const bool listed = std::any_of(list->begin(), list->end(),
                                    [&](const platform::DisplayInfo& d) { return platform::same_display(d, m.display); });
    if (!listed) return capture_failure(kChanged);
  }
  return {};
}

CaptureResult<std::optional<CapturedFrame>> CompositeCapturer::capture_frame() {
  if (!display_) return std::optional<CapturedFrame>();
  VELTO_TRY(check_displays());

  const uint32_t fps = pacing_fps_for_testing_.value_or(fps_);
  if (fps > 0) {
    const auto interval = std::chrono::milliseconds(1000 / fps);
    const auto since = Clock::now() - last_capture_;
    if (since < interval) std::this_thread::sleep_for(interval - since);
  }
  last_capture_ = Clock::now();

  uint64_t total = 0;
  for (const auto& m : members_) {
    if (m.frame) total = saturating_add(total, m.frame->data.size());
  }
  bool delivered = false;
  for (auto& m : members_) {
    auto captured = m.capturer->capture_frame();
    if (!captured) return captured.failure();
    if (!captured->has_value()) continue;
    CapturedFrame& frame = **captured;
    const uint64_t old_size = m.frame ? m.frame->data.size() : 0;
    total = saturating_add(total - std::min(total, old_size), frame.data.size());
    if (!frame_fits(m.display, frame) || total > kMaxStoredBytes) return capture_failure(kChanged);
    std::optional<CapturedFrame> previous = std::exchange(m.frame, std::move(frame));
    if (previous) m.capturer->recycle(std::move(previous->data));
    delivered = true;
  }
  if (!delivered) return std::optional<CapturedFrame>();
  return compose_frames(*display_, members_, std::move(spare_));
}

}  // namespace velto::screen_capture
