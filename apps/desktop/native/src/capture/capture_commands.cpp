#include "capture/capture_commands.h"

#include <cstring>

#include "commands.h"
#include "local_lan/host_session.h"
#include "state.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/common/uuid.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/wayland_capturer.h"
#include "velto/screen-capture/x11_capturer.h"

namespace velto::capture {
namespace {

using shell::Invocation;

struct Resolved {
  std::optional<std::string> display_id;  // none: a capture without display
  std::string generation;
};

Result<Resolved> resolve_target(const StartCaptureArgs& a, const ScreenCapture* existing) {
  const bool has_display = existing != nullptr && existing->display.has_value();
  const std::string e_id = has_display ? existing->display->id : std::string();
  const std::string e_gen = has_display ? existing->stream_generation : std::string();
  if (!a.display_id) {
    if (!a.stream_generation) return has_display ? Resolved{e_id, e_gen} : Resolved{std::nullopt, {}};
    return Resolved{has_display ? e_id : std::string("primary"), *a.stream_generation};
  }
  if (!a.stream_generation) {
    if (has_display && e_id == *a.display_id) return Resolved{*a.display_id, e_gen};
    return fail(kContextInvalid);
  }
  return Resolved{*a.display_id, *a.stream_generation};
}

// The rectangle's rows packed into an image of their own.
CapturedFrame cut_patch(const CapturedFrame& frame, const PatchRect& r) {
  CapturedFrame out;
  out.display_id = frame.display_id;
  out.timestamp_ms = frame.timestamp_ms;
  out.width = r.width;
  out.height = r.height;
  const std::size_t row_bytes = std::size_t{r.width} * 4;
  out.data.resize(row_bytes * r.height);
  for (uint32_t row = 0; row < r.height; ++row) {
    const std::size_t from = (std::size_t{r.y + row} * frame.width + r.x) * 4;
    std::memcpy(out.data.data() + row * row_bytes, frame.data.data() + from, row_bytes);
  }
  return out;
}

ScreenFrame unchanged_frame(const CapturedFrame& frame, const std::string& generation) {
  ScreenFrame f;
  f.display_id = frame.display_id;
  f.stream_generation = generation;
  f.width = frame.width;
  f.height = frame.height;
  f.timestamp_ms = frame.timestamp_ms;
  f.format = "jpeg";
  f.screen_width = frame.width;
  f.screen_height = frame.height;
  f.unchanged = true;
  return f;
}

}  // namespace

CaptureServices desktop_capture_services(std::shared_ptr<CaptureMap> captures,
                                         std::shared_ptr<host_input::HostInputState> host_input) {
  CaptureServices s;
  s.captures = std::move(captures);
  s.authorise = [host_input](const std::string& id) { return local_lan::host_session_deadline(*host_input, id); };
  s.capturer_for_display = [](const std::string& id) { return screen_capture::capturer_for_display(id); };
  s.session_capturer = []() -> std::unique_ptr<ScreenCapturer> {
    if (platform::is_wayland_session()) return std::make_unique<screen_capture::WaylandCapturer>();
    return std::make_unique<screen_capture::X11Capturer>();
  };
  return s;
}

Result<StartCaptureArgs> decode_start_capture_args(const commands::Args& args) {
  StartCaptureArgs a;
  VELTO_TRY_ASSIGN(a.session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(a.max_width, args.unsigned_int<uint32_t>("maxWidth"));
  VELTO_TRY_ASSIGN(a.quality, args.unsigned_int<uint8_t>("quality"));
  VELTO_TRY_ASSIGN(a.fps, args.unsigned_int<uint32_t>("fps"));
  VELTO_TRY_ASSIGN(a.show_cursor, args.optional_boolean("showCursor"));
  VELTO_TRY_ASSIGN(a.display_id, args.optional_text("displayId"));
  VELTO_TRY_ASSIGN(a.stream_generation, args.optional_text("streamGeneration"));
  return a;
}

Status start_screen_capture(const CaptureServices& s, const StartCaptureArgs& a) {
  VELTO_TRY(s.authorise(a.session_id));
  auto map = s.captures->lock();
  if (!map) return fail(kPoisonedMap);
  auto& captures = **map;
  auto it = captures.find(a.session_id);
  ScreenCapture* existing = it == captures.end() ? nullptr : it->second.get();

  auto target = resolve_target(a, existing);
  if (!target) return target.failure();
  // Checked before anything is ended: a malformed call leaves a running capture alone.
  if (target->display_id && !Uuid::parse(target->generation)) return fail(kContextInvalid);

  if (existing && target->display_id && existing->stream_generation == target->generation) {
    if (!existing->display) return fail(kContextInvalid);
    auto found = DisplayLookup(*target->display_id, s.find_display, a.session_id).wait(s.lookup_limit);
    if (!found) return found.failure();
    if (existing->shared->display_changed.load(std::memory_order_acquire) ||
        !platform::same_display(*found, *existing->display)) {
      return fail(kContextInvalid);
    }
  }

  if (existing) {
    auto node = captures.extract(it);
    drop_screen_capture(std::move(node.mapped()), s.join_limit);
  }
  VELTO_TRY(s.authorise(a.session_id));
  // Never two threads for one session: while an earlier thread of it still runs (its
  // ending outlasted the join limit), the start fails as a thread creation does.
  if (capture_thread_lingers(a.session_id)) return fail(kPreviousCaptureRunning);

  const bool show_cursor = a.show_cursor.value_or(true);
  Result<std::unique_ptr<ScreenCapture>> spawned = fail("");
  if (!target->display_id) {
    spawned = spawn_capture_thread(s.session_capturer(), a.max_width, a.quality, a.fps, show_cursor, "primary",
                                   std::nullopt, std::string(), s.thread_env);
  } else {
    auto found = DisplayLookup(*target->display_id, s.find_display, a.session_id).wait(s.lookup_limit);
    if (!found) return found.failure();
    const std::string id = found->id;
    spawned = spawn_capture_thread(s.capturer_for_display(id), a.max_width, a.quality, a.fps, show_cursor, id,
                                   std::move(found).value(), target->generation, s.thread_env);
  }
  if (!spawned) return spawned.failure();
  (*spawned)->session_id = a.session_id;
  if (auto again = s.authorise(a.session_id); !again) {
    drop_screen_capture(std::move(spawned).value(), s.join_limit);
    return again;
  }
  captures[a.session_id] = std::move(spawned).value();
  notify_capture_activity();  // the lease watchdog has a capture to watch again
  return {};
}

Status stop_screen_capture(const CaptureServices& s, const std::optional<std::string>& session_id) {
  std::vector<std::unique_ptr<ScreenCapture>> removed;
  {
    auto map = s.captures->lock();
    if (!map) return fail(kPoisonedMap);
    auto& captures = **map;
    if (session_id) {
      if (auto node = captures.extract(*session_id)) removed.push_back(std::move(node.mapped()));
    } else {
      for (auto& [id, record] : captures) removed.push_back(std::move(record));
      captures.clear();
    }
  }
  drop_screen_captures(std::move(removed), s.join_limit);
  return {};
}

Result<std::optional<ScreenFrame>> next_screen_frame(const CaptureServices& s, bool force_keyframe,
                                                     const std::optional<std::string>& session_id) {
  auto map = s.captures->lock();
  if (!map) return fail(kCaptureUnavailable);
  auto& captures = **map;
  std::string id;
  if (session_id) {
    id = *session_id;
  } else if (captures.size() == 1) {
    id = captures.begin()->first;
  } else {
    return std::optional<ScreenFrame>();
  }
  VELTO_TRY(s.authorise(id));
  auto it = captures.find(id);
  if (it == captures.end()) return fail("capture_worker_missing");
  ScreenCapture& capture = *it->second;
  if (capture.thread_ended()) return fail("capture_worker_stopped");
  auto& changed = capture.shared->display_changed;
  if (changed.load(std::memory_order_acquire)) return fail("capture_display_changed");

  // The display check answers first, but its look-up waits on the desktop: it runs
  // while the frame is copied and encoded, and nothing is answered or kept before it
  // has come back.
  std::optional<DisplayLookup> lookup;
  if (capture.display) lookup.emplace(capture.display->id, s.find_display, id);
  auto display_gone = [&] {
    if (!lookup) return false;
    auto found = lookup->wait(s.lookup_limit);
    if (found && platform::same_display(*found, *capture.display)) return false;
    changed.store(true, std::memory_order_release);
    return true;
  };
  SharedFrame current;
  bool slot_broken = false;
  if (auto latest = capture.shared->latest_frame.lock()) {
    current = **latest;  // the slot keeps it; stored frames are never changed
  } else {
    slot_broken = true;
  }
  if (!current) {
    if (display_gone()) return fail("capture_display_changed");
    if (slot_broken) return fail(kCaptureUnavailable);
    return std::optional<ScreenFrame>();
  }

  if (capture.display) {
    const auto& d = *capture.display;
    const bool size_free = d.id.rfind("wayland:", 0) == 0;
    if (current->display_id != d.id ||
        (!size_free && (current->width != d.width || current->height != d.height))) {
      display_gone();
      changed.store(true, std::memory_order_release);
      return fail("capture_display_changed");
    }
  }

  auto previous = capture.previous_frame.lock();
  if (!previous) return fail(display_gone() ? "capture_display_changed" : kCaptureUnavailable);
  const PatchRect whole{0, 0, current->width, current->height};
  std::optional<PatchRect> rect = whole;
  if (!force_keyframe && **previous) rect = frame_patch(***previous, *current);

  Result<ScreenFrame> answer = fail("");
  if (!rect) {
    answer = unchanged_frame(*current, capture.stream_generation);
  } else {
    const bool keyframe = *rect == whole;
    // A keyframe's rectangle is the frame itself, which the encoder reads in place.
    std::optional<CapturedFrame> patch;
    if (!keyframe) patch = cut_patch(*current, *rect);
    answer = encode_capture_frame(keyframe ? view_of(*current) : view_of(*patch), keyframe ? capture.max_width : 0,
                                  capture.quality);
    if (answer) {
      answer->stream_generation = capture.stream_generation;
      answer->screen_width = current->width;
      answer->screen_height = current->height;
      answer->x = rect->x;
      answer->y = rect->y;
      answer->patch_width = rect->width;
      answer->patch_height = rect->height;
      answer->keyframe = keyframe;
    }
  }
  if (display_gone()) return fail("capture_display_changed");
  if (!answer) return answer.failure();
  // The frame answered before goes back to the capture thread once nothing holds it.
  capture.shared->give_back(std::exchange(**previous, std::move(current)));
  return std::optional<ScreenFrame>(std::move(answer).value());
}

std::string screen_frame_json(const ScreenFrame& f) {
  nlohmann::ordered_json j;
  j["display_id"] = f.display_id;
  j["stream_generation"] = f.stream_generation;
  j["width"] = f.width;
  j["height"] = f.height;
  j["timestamp_ms"] = f.timestamp_ms;
  j["jpeg_base64"] = f.jpeg_base64;
  j["format"] = f.format;
  j["screen_width"] = f.screen_width;
  j["screen_height"] = f.screen_height;
  j["x"] = f.x;
  j["y"] = f.y;
  j["patch_width"] = f.patch_width;
  j["patch_height"] = f.patch_height;
  j["keyframe"] = f.keyframe;
  j["unchanged"] = f.unchanged;
  return json::write_ordered(j);
}

namespace {

// Arguments, then the window, then the states; the body runs on the blocking pool.
template <class Decode, class Body>
boost::asio::awaitable<void> capture_command(Runtime& rt, Invocation inv, Decode decode, Body body) {
  auto args = decode(commands::args_of(inv));
  if (!args) {
    inv.reject(nlohmann::json(args.error()));
    co_return;
  }
  if (auto window = commands::require_main(inv, "input_main_window_required"); !window) {
    inv.reject(nlohmann::json(window.error()));
    co_return;
  }
  auto app_state = inv.state<AppState>("state");
  auto host_input = inv.state<host_input::HostInputState>("hostInput");
  if (!app_state || !host_input) {
    inv.reject(nlohmann::json(!app_state ? app_state.error() : host_input.error()));
    co_return;
  }
  // The job is a named object: GCC 12 mishandles the destruction of a temporary with
  // captures inside a co_await expression.
  auto job = [services = desktop_capture_services((*app_state)->captures, *host_input),
              args = std::move(args).value(), body]() { return body(services, args); };
  auto outcome = co_await rt.run_blocking(std::move(job));
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error() == kJoinFailed ? std::string(kTaskFailed) : outcome.error()));
    co_return;
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(outcome)>, Result<std::optional<ScreenFrame>>>) {
    if (*outcome) {
      inv.responder().resolve_text(screen_frame_json(**outcome));
    } else {
      inv.resolve(nullptr);
    }
  } else {
    inv.resolve(nullptr);
  }
}

struct FrameArgs {
  bool force_keyframe = false;
  std::optional<std::string> session_id;
};

Result<FrameArgs> decode_frame_args(const commands::Args& args) {
  FrameArgs a;
  std::optional<bool> force;
  VELTO_TRY_ASSIGN(force, args.optional_boolean("forceKeyframe"));
  a.force_keyframe = force.value_or(false);
  VELTO_TRY_ASSIGN(a.session_id, args.optional_text("sessionId"));
  return a;
}

Result<std::optional<std::string>> decode_stop_args(const commands::Args& args) {
  return args.optional_text("sessionId");
}

// The window is checked before anything is listed; the listing may wait on the X
// server or the portal, so it runs on the blocking pool.
boost::asio::awaitable<void> host_displays_command(Runtime& rt, Invocation inv) {
  if (auto window = commands::require_main(inv, "input_main_window_required"); !window) {
    inv.reject(nlohmann::json(window.error()));
    co_return;
  }
  auto job = [] { return platform::get_host_displays("main"); };
  auto outcome = co_await rt.run_blocking(std::move(job));
  if (!outcome) {
    // A listing error is answered as it is; a task that ended without a result is not.
    const bool joined = outcome.error() != kJoinFailed;
    inv.reject(nlohmann::json(joined ? outcome.error() : std::string(platform::kDisplayInventoryUnavailable)));
    co_return;
  }
  inv.responder().resolve_text(json::write_ordered(*outcome));
}

}  // namespace

void register_capture_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("start_screen_capture", [&rt](Invocation inv) {
    return capture_command(rt, std::move(inv), decode_start_capture_args,
                           [](const CaptureServices& s, const StartCaptureArgs& a) {
                             return start_screen_capture(s, a);
                           });
  });
  router.add_async("stop_screen_capture", [&rt](Invocation inv) {
    return capture_command(rt, std::move(inv), decode_stop_args,
                           [](const CaptureServices& s, const std::optional<std::string>& id) {
                             return stop_screen_capture(s, id);
                           });
  });
  router.add_async("get_host_displays", [&rt](Invocation inv) { return host_displays_command(rt, std::move(inv)); });
  router.add_async("next_screen_frame", [&rt](Invocation inv) {
    return capture_command(rt, std::move(inv), decode_frame_args, [](const CaptureServices& s, const FrameArgs& a) {
      return next_screen_frame(s, a.force_keyframe, a.session_id);
    });
  });
}

}  // namespace velto::capture
