#pragma once
// The synchronous D-Bus layer under the Wayland portal session: one portal method call
// that answers through a Request object and its Response signal, plus small helpers
// that call methods, read properties of the portal and build or read GVariant values.
// Everything goes through the GIO connection the caller passes in.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto/common/result.h"

namespace velto::platform {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

inline constexpr int kPortalCallMs = 5000;
inline constexpr int kRequestCloseMs = 1000;
inline constexpr int kSessionCloseMs = 1500;

// The waits of the portal layer. Tests shorten them; the product keeps the defaults.
struct PortalTimings {
  std::chrono::milliseconds response_wait{90'000};  // a Request's Response
  std::chrono::milliseconds session_wait{100'000};  // ensure_portal_session for its thread
  std::chrono::milliseconds holder{30'000};         // a new session's own first reference
};
PortalTimings portal_timings();
void set_portal_timings(const PortalTimings& timings);

// An owned reference to a GVariant. adopt takes over the caller's reference (sinking a
// floating one); share adds a reference.
class VariantRef {
 public:
  VariantRef() = default;
  static VariantRef adopt(GVariant* v) { return VariantRef(v ? g_variant_take_ref(v) : nullptr); }
  static VariantRef share(GVariant* v) { return VariantRef(v ? g_variant_ref(v) : nullptr); }
  VariantRef(const VariantRef& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  VariantRef& operator=(VariantRef o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~VariantRef() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  // Hands the reference to the caller.
  GVariant* release() { return std::exchange(v_, nullptr); }

 private:
  explicit VariantRef(GVariant* v) : v_(v) {}
  GVariant* v_ = nullptr;
};

// Option map of a portal call, and the results of a response: inserting a name that is
// present replaces the earlier value.
using VarDict = std::map<std::string, VariantRef>;

// The process-wide token counter: each call takes the next number (0, 1, ...). Request
// tokens are "velto_N", session tokens "velto_session_N", from the same counter.
uint64_t take_token_number();

// The sender part of a Request path: leading ':' dropped, '.' replaced by '_'.
std::string request_sender_part(std::string_view unique_name);
// "/org/freedesktop/portal/desktop/request/<sender part>/<token>".
std::string request_path(std::string_view unique_name, std::string_view token);

// Calls interface.method on the portal with a fresh "handle_token" added to `options`,
// and waits for the Request's Response. Runs on the thread that owns `context` (it
// iterates the context itself). Results of response 0, or the code of the failure;
// every failure closes the Request at the expected path.
Result<VarDict> portal_request(GDBusConnection* connection, GMainContext* context, std::string_view interface,
                               std::string_view method, const std::optional<std::string>& session_handle,
                               VarDict options, const std::optional<std::string>& parent_window);

// One synchronous call without reply type or flags. The error is the remote error name
// when there is one, else the GError's message; it is never shown to users.
Result<VariantRef> dbus_call_sync(GDBusConnection* connection, const std::optional<std::string>& bus_name,
                                  std::string_view object_path, std::string_view interface,
                                  std::string_view method, GVariant* parameters, int timeout_ms);

// The reply of a portal call that returns descriptors, with the list it carried.
struct FdReply {
  VariantRef reply;
  GUnixFDList* fds = nullptr;  // owned; may be null when the reply carried none
  FdReply() = default;
  FdReply(FdReply&& o) noexcept : reply(std::move(o.reply)), fds(std::exchange(o.fds, nullptr)) {}
  FdReply& operator=(FdReply&& o) noexcept {
    std::swap(reply, o.reply);
    std::swap(fds, o.fds);
    return *this;
  }
  FdReply(const FdReply&) = delete;
  ~FdReply() {
    if (fds) g_object_unref(fds);
  }
};
Result<FdReply> portal_call_with_fds(GDBusConnection* connection, std::string_view interface,
                                     std::string_view method, GVariant* parameters);

// A u32 property of the portal endpoint; none when the read fails or the value is not u.
std::optional<uint32_t> portal_property_u32(GDBusConnection* connection, std::string_view interface,
                                            std::string_view property);

// Whether a reply of Mutter's DisplayConfig GetCurrentState (outside input) has exactly
// its four members and at least one logical monitor (the third member).
bool display_config_has_monitor(GVariant* reply);

// Close of a portal Session, 1500 ms, outcome ignored.
void close_session_handle(GDBusConnection* connection, std::string_view session_handle);

std::optional<VariantRef> vardict_get(const VarDict& map, std::string_view name);
// An a{sv} (floating) with one entry per map entry; an empty map gives an empty a{sv}.
GVariant* vardict_to_variant(const VarDict& map);
// (oa{sv}) (floating).
GVariant* session_call_args(std::string_view session_handle, const VarDict& options);
// (ua{sv}) into the number and the unboxed results; none for any other shape.
std::optional<std::pair<uint32_t, VarDict>> parse_portal_response(GVariant* value);
// (ii); none otherwise.
std::optional<std::pair<int32_t, int32_t>> read_int_pair(GVariant* value);
// A string value (s, o or g).
std::optional<std::string> variant_string(GVariant* value);
// Every child's text when all children of a container are string values.
std::optional<std::vector<std::string>> variant_strings(GVariant* value);
std::optional<std::string> gfile_path(GFile* file);

}  // namespace velto::platform
