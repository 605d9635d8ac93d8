// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/sharing_permission.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local_lan/host_session.h"
#include "session_log/log_files.h"
#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_request.h"
#include "velto/webview-shell/shell.h"

namespace velto::host_input {
namespace {

constexpr const char* kUnavailable = "linux_portal_unavailable";
constexpr const char* kCancelled = "linux_portal_cancelled";
constexpr const char* kParentUnavailable = "linux_portal_parent_unavailable";

bool known_owner(std::string_view owner) { return owner == "lan" || owner == "internet"; }

// An asynchronous lock with one holder: a waiting task yields its thread and is
// resumed, in arrival order, on its own executor when the holder lets go.
class PermissionGate {
 public:
  boost::asio::awaitable<void> acquire() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          auto wake = [ex, resume] { boost::asio::post(ex, [resume] { std::move (*resume)(); }); };
          std::unique_lock lock(mutex_);
          if (held_) {
            waiters_.push_back(std::move(wake));
            return;
          }
          held_ = true;
          lock.unlock();
          wake();
        },
        boost::asio::use_awaitable);
  }

  void release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();  // the gate passes to the next waiter without being free in between
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

PermissionGate& sharing_permission_gate() {
  static PermissionGate gate;
  return gate;
}

// Lets the gate go on every path out of a flow.
struct GateHold {
  ~GateHold() { sharing_permission_gate().release(); }
};

bool entry_is(const SharingPermissionState& state, const std::string& owner, std::uint64_t serial) {
  auto it = state.grants.find(owner);
  return it != state.grants.end() && it->second.serial == serial;
}

void schedule_portal_parent_unexport(const PortalParentSteps& parent) {
  if (parent.post_to_main && parent.unexport_parent) (void)parent.post_to_main(parent.unexport_parent);
}

// The parent identifier, or a code (the export could not be posted, failed, or gave
// no reply in time, in which case its unexport is scheduled).
boost::asio::awaitable<Result<std::string>> portal_parent(Runtime& runtime, const PortalParentSteps& parent) {
  if (!parent.post_to_main || !parent.export_parent) co_return fail(kParentUnavailable);
  auto [tx, rx] = make_oneshot<Result<std::string>>();
  auto box = std::make_shared<std::optional<ParentReply>>(std::move(tx));
  auto export_parent = parent.export_parent;
  bool posted = parent.post_to_main([box, export_parent] {
    if (*box) export_parent(std::move(**box));
    box->reset();
  });
  if (!posted) co_return fail(kParentUnavailable);
  const Duration limit = parent.parent_wait;
  // None: no answer in time, or the step dropped its reply.
  auto waited = runtime.run_blocking([rx = std::move(rx), limit]() mutable -> std::optional<Result<std::string>> {
    // Gone before the flow goes on, so a late answer is dropped.
    auto receiver = std::move(rx);
    auto got = receiver.wait_for(limit);
    if (!got) return std::nullopt;
    return std::move(got).value();
  });
  auto answer = co_await std::move(waited);
  // Both leave a possible export behind.
  if (!answer || !*answer) {
    schedule_portal_parent_unexport(parent);
    co_return fail(kParentUnavailable);
  }
  co_return std::move(**answer);
}

// On the blocking pool: a session from the portal for the given parent.
Result<platform::PortalSessionRef> open_portal_session(const std::string& parent_window,
                                                       const platform::PortalSessionRef& claimed) {
  if (claimed && !fit_for_recovery(*claimed)) return fail(kCancelled);
  platform::forget_closed_portal_session();
  auto ensured = platform::ensure_portal_session(parent_window);
  if (!ensured) return ensured.failure();
  if (claimed && !fit_for_recovery(*claimed)) {
    if (ensured->fresh) platform::close_portal_session(*ensured->session);
    return fail(kCancelled);
  }
  auto streams = platform::portal_streams(*ensured->session);
  if (!streams) return streams.failure();
  return std::move(ensured->session);
}

struct GdkHandleSlot {
  std::optional<ParentReply> reply;
};

void on_portal_parent_exported(GdkWindow*, const char* handle, gpointer data) {
  auto* slot = static_cast<GdkHandleSlot*>(data);
  if (!slot->reply) return;
  ParentReply reply = std::move(*slot->reply);
  slot->reply.reset();
  (void)reply.send(parent_identifier(handle));
}

// The GDK window of the application's main window when its display is Wayland's;
// `wayland` tells the other displays apart from a missing window.
GdkWindow* main_gdk_window(const shell::AppHandle& app, bool& wayland) {
  wayland = false;
  auto window = app.window("main");
  if (!window) return nullptr;
  GtkWindow* gtk = window->gtk_window();
  if (!gtk) return nullptr;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  if (!gdk) return nullptr;
  const char* type = g_type_name(G_TYPE_FROM_INSTANCE(gdk_window_get_display(gdk)));
  wayland = type && std::strcmp(type, "GdkWaylandDisplay") == 0;
  return gdk;
}

void export_portal_parent(const shell::AppHandle& app, ParentReply reply) {
  bool wayland = false;
  GdkWindow* gdk = main_gdk_window(app, wayland);
  if (!gdk) {
    (void)reply.send(fail(kParentUnavailable));
    return;
  }
  if (!wayland) {
    (void)reply.send(std::string());
    return;
  }
  auto* slot = new GdkHandleSlot{std::move(reply)};
  gboolean started = gdk_wayland_window_export_handle(
      gdk, on_portal_parent_exported, slot, [](gpointer data) { delete static_cast<GdkHandleSlot*>(data); });
  if (!started) {
    // On failure GDK does not keep the slot; its destructor is not called either.
    std::optional<ParentReply> left = std::move(slot->reply);
    delete slot;
    if (left) (void)left->send(fail(kParentUnavailable));
  }
}

void unexport_portal_parent(const shell::AppHandle& app) {
  bool wayland = false;
  GdkWindow* gdk = main_gdk_window(app, wayland);
  if (gdk && wayland) gdk_wayland_window_unexport_handle(gdk);
}

}  // namespace

PortalParentSteps main_window_parent(const shell::AppHandle& app) {
  PortalParentSteps steps;
  steps.post_to_main = [app](std::function<void()> job) { return app.run_on_main(std::move(job)).ok(); };
  steps.export_parent = [app](ParentReply reply) { export_portal_parent(app, std::move(reply)); };
  steps.unexport_parent = [app] { unexport_portal_parent(app); };
  return steps;
}

Result<std::string> parent_identifier(const char* handle) {
  if (!handle) return fail(kParentUnavailable);
  const std::size_t length = std::strlen(handle);
  if (length == 0 || length > kMaxParentHandleBytes || !g_utf8_validate(handle, static_cast<gssize>(length), nullptr)) {
    return fail(kParentUnavailable);
  }
  return "wayland:" + std::string(handle, length);
}

std::uint64_t next_portal_request_serial(SharingPermissionState& state, const std::string& owner) {
  const std::uint64_t serial = ++state.next_serial;
  state.grants[owner] = SharingGrant{serial, nullptr};
  return serial;
}

Status match_portal_response(SharingPermissionState& state, const std::string& owner, std::uint64_t serial,
                             Result<platform::PortalSessionRef> outcome) {
  auto it = state.grants.find(owner);
  if (it == state.grants.end() || it->second.serial != serial) return fail(kCancelled);
  if (!outcome) {
    state.grants.erase(it);
    return std::move(outcome).failure();
  }
  it->second.session = std::move(outcome).value();
  return {};
}

bool fit_for_recovery(const platform::PortalSession& session) {
  return session.invalidated.load() && !session.closed->load() &&
         session.connection() && !g_dbus_connection_is_closed(session.connection());
}

bool portal_connection_closed(const SharingPermissionState& state) {
  for (const auto& [owner, grant] : state.grants) {
    const auto& s = grant.session;
    if (!s) continue;
    if (!s->connection() || g_dbus_connection_is_closed(s->connection())) return true;
    if (!s->alive->load() && (s->closed->load() || !s->invalidated.load())) return true;
  }
  return false;
}

bool detect_display_config() {
  auto lock = platform::desktop_lock_state();
  if (!lock || *lock != platform::LockState::unlocked) return false;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop || !g_utf8_validate(desktop, -1, nullptr)) return true;
  std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(desktop, -1), g_free);
  if (!lowered || !platform::is_gnome_desktop(lowered.get())) return true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  auto reply = platform::dbus_call_sync(bus, std::string("org.gnome.Mutter.DisplayConfig"),
                                        "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                        "GetCurrentState", g_variant_new_tuple(nullptr, 0), 1500);
  g_object_unref(bus);
  return reply && platform::display_config_has_monitor(reply->get());
}

boost::asio::awaitable<Status> request_host_sharing_permission(Runtime& runtime, PortalParentSteps parent,
                                                               std::string window, HostInputState& state,
                                                               std::string owner, bool enabled,
                                                               std::optional<std::uint64_t> expected_serial) {
  if (window != "main") co_return fail("input_main_window_required");
  if (!known_owner(owner)) co_return fail("permission_denied");
  if (!platform::is_wayland_session()) co_return Status{};

  platform::PortalSessionRef claimed;
  std::uint64_t serial = 0;
  {
    auto sharing = state.sharing.lock_or(kUnavailable);
    if (!sharing) co_return sharing.failure();
    auto& grants = (*sharing)->grants;
    if (!enabled) {
      grants.erase(owner);
      co_return Status{};
    }
    if (expected_serial) {
      auto it = grants.find(owner);
      if (it == grants.end() || it->second.serial != *expected_serial || !it->second.session ||
          !platform::claim_portal_session(*it->second.session)) {
        co_return fail(kCancelled);
      }
      claimed = it->second.session;
    }
    serial = next_portal_request_serial(**sharing, owner);
  }

  auto acquired = sharing_permission_gate().acquire();
  co_await std::move(acquired);
  GateHold hold;
  {
    auto sharing = state.sharing.lock_or(kUnavailable);
    if (!sharing) co_return sharing.failure();
    if (!entry_is(**sharing, owner, serial)) co_return fail(kCancelled);
  }

  std::string parent_window;
  const bool exported = platform::current_portal_session() == nullptr;
  if (exported) {
    auto asked = portal_parent(runtime, parent);
    auto identifier = co_await std::move(asked);
    if (!identifier) {
      session_log::append_permission_log(owner, "parent", identifier.error());
      auto sharing = state.sharing.lock_or(kUnavailable);
      if (!sharing) co_return sharing.failure();
      co_return match_portal_response(**sharing, owner, serial, identifier.failure());
    }
    parent_window = std::move(identifier).value();
  }

  auto opening = runtime.run_blocking(
      [parent_window, claimed]() { return open_portal_session(parent_window, claimed); });
  Result<platform::PortalSessionRef> outcome = co_await std::move(opening);
  if (!outcome && outcome.error() == kJoinFailed) outcome = fail(kUnavailable);
  if (!outcome) session_log::append_permission_log(owner, "portal", outcome.error());
  if (exported) schedule_portal_parent_unexport(parent);

  auto sharing = state.sharing.lock_or(kUnavailable);
  if (!sharing) co_return sharing.failure();
  if (!entry_is(**sharing, owner, serial)) co_return fail(kCancelled);
  if (outcome) {
    for (auto& [other, grant] : (*sharing)->grants) {
      if (grant.session && fit_for_recovery(*grant.session)) grant.session = *outcome;
    }
  }
  co_return match_portal_response(**sharing, owner, serial, std::move(outcome));
}

boost::asio::awaitable<Result<bool>> recover_host_desktop(Runtime& runtime, PortalParentSteps parent,
                                                          std::string window, HostInputState& state,
                                                          std::string session_id) {
  if (window != "main") co_return fail("input_main_window_required");
  if (Status live = local_lan::host_session_deadline(state, session_id); !live) co_return live.failure();
  if (!platform::is_wayland_session()) co_return false;

  std::optional<std::pair<std::string, std::uint64_t>> found;
  {
    auto sharing = state.sharing.lock_or(kUnavailable);
    if (!sharing) co_return sharing.failure();
    for (const auto& [owner, grant] : (*sharing)->grants) {
      if (grant.session && fit_for_recovery(*grant.session)) {
        found.emplace(owner, grant.serial);
        break;
      }
    }
    if (!found) {
      if (portal_connection_closed(**sharing)) co_return fail("linux_portal_closed");
      co_return false;
    }
  }

  auto detecting = runtime.run_blocking([] { return detect_display_config(); });
  Result<bool> configured = co_await std::move(detecting);
  if (!configured || !*configured) co_return false;
  if (Status live = local_lan::host_session_deadline(state, session_id); !live) co_return live.failure();
  auto requested = request_host_sharing_permission(runtime, std::move(parent), std::move(window), state,
                                                   found->first, true, found->second);
  Status granted = co_await std::move(requested);
  if (!granted) co_return granted.failure();
  if (Status live = local_lan::host_session_deadline(state, session_id); !live) co_return live.failure();
  co_return true;
}

}  // namespace velto::host_input
