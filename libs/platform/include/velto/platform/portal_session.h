#pragma once
// The one RemoteDesktop plus ScreenCast portal session of the process. It is prepared
// on demand on its own "velto-portal" thread (with its own GLib main context), shared
// by reference counting between the display inventory, Wayland capture and Wayland
// input, and ends (Close sent, thread gone) when its last holder lets go. The
// process-wide slot keeps only a weak reference. The portal's restore token lives in
// "wayland-restore.json" in the data directory so that a later run can skip the dialog.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_request.h"

namespace velto::platform {

inline constexpr const char* kRestoreFileName = "wayland-restore.json";

struct PortalStream {
  DisplayInfo display;                    // "wayland:<node>", "Wayland W × H"; the first is primary
  std::optional<std::string> mapping_id;  // kept when 1 to 256 bytes
  uint32_t node_id = 0;                   // never 0, unique within the session
};

class PortalSession {
 public:
  struct Parts {
    GDBusConnection* connection;  // references taken over
    GMainContext* context;
    GMainLoop* loop;
    std::string handle;
    std::vector<PortalStream> streams;
    uint32_t devices;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<std::atomic<bool>> closed;
    guint closed_watch;
    guint owner_watch;
  };
  // Made only by the portal thread.
  explicit PortalSession(Parts parts);
  // The last holder's release: clears alive and hands Close, the removal of the signal
  // watches and the end of the portal thread's loop to that thread's own context, so
  // whichever thread lets go (the GTK main thread at shutdown, a runtime worker) never
  // waits on the portal.
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::string& handle() const { return handle_; }
  GDBusConnection* connection() const { return connection_; }
  const std::vector<PortalStream>& streams() const { return streams_; }
  uint32_t devices() const { return devices_; }  // 1 keyboard, 2 pointer
  // Alive and its connection open.
  bool live() const;

  // Shared so the signal handlers can reach them through weak references.
  const std::shared_ptr<std::atomic<bool>> alive;
  const std::shared_ptr<std::atomic<bool>> closed;
  // Set by Wayland capture when a capture failure took a live session out of service;
  // input calls the same flag "recoverable".
  std::atomic<bool> invalidated{false};
  std::atomic<bool>& recoverable() { return invalidated; }
  std::atomic<bool> claimed{false};

 private:
  GDBusConnection* connection_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::string handle_;
  std::vector<PortalStream> streams_;
  uint32_t devices_;
  guint closed_watch_;
  guint owner_watch_;
};

using PortalSessionRef = std::shared_ptr<PortalSession>;

struct EnsuredPortalSession {
  PortalSessionRef session;
  bool fresh = false;  // this call prepared it
};

// The live session, or a new one prepared with `parent_window` ("" or "wayland:<handle>")
// as the dialog's parent. Blocking (up to the session wait) while a preparation of this
// call runs; another preparation under way gives "linux_portal_preparing" at once.
Result<EnsuredPortalSession> ensure_portal_session(std::string_view parent_window);
// A new reference to the slot's live session, or null. Only tries the slot's lock and
// never prepares or waits.
PortalSessionRef current_portal_session();
// Clears the failure latch and empties the slot when its session is no longer live.
void forget_closed_portal_session();
void close_portal_session(PortalSession& session);
// True exactly once for an invalidated, not closed session with an open connection.
bool claim_portal_session(PortalSession& session);
bool session_has_keyboard_and_pointer(const PortalSession& session);
Result<std::vector<DisplayInfo>> portal_streams(const PortalSession& session);
// "primary" selects the primary stream; any other id must match exactly.
Result<PortalStream> portal_display(const PortalSession& session, std::string_view display_id);
// Whether the portal can serve screen sharing at all: RemoteDesktop version 2 or later
// and ScreenCast monitors among the available source types.
bool portal_availability();
// Identity of the shared object, never the address (which a later session may reuse).
bool same_portal_session(const std::weak_ptr<PortalSession>& a, const PortalSessionRef& b);

// Decoders of outside input, exposed for the fuzz target and the tests.
// The streams of Start's results; `token_sent` tells a stale restore token
// ("linux_portal_restore_without_screens") from a broken answer.
Result<std::vector<PortalStream>> decode_start_streams(const VarDict& results, bool token_sent);
// The restore file's bytes: one JSON string (whitespace around it allowed), 1 to 2048
// bytes once decoded.
std::optional<std::string> decode_restore_token(std::string_view bytes);
// Stores a restore token unless anything exists at the file's path already.
void save_wayland_restore(std::string_view token);

// Tests only: marks the slot's lock as broken.
void poison_portal_slot_for_test();

}  // namespace velto::platform
