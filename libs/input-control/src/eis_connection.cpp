// unity: own
#include "velto/input/eis_connection.h"

#include "velto/input/input_adapter.h"
#include "velto/platform/portal_request.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <variant>

namespace velto::input::ei {

namespace {
constexpr const char* kUnavailable = "input_wayland_unavailable";
constexpr std::size_t kStackSize = 2 * 1024 * 1024;

std::mutex g_timings_mu;
EisTimings g_timings;

EisTimings timings() {
  std::lock_guard lk(g_timings_mu);
  return g_timings;
}

// Remembers how the latest attempt for one portal session ended, as a connection or as an error
// code. Both pointers are weak, so the cache itself keeps neither the session nor the connection
// alive.
struct CacheEntry {
  std::weak_ptr<platform::PortalSession> session;
  std::variant<std::weak_ptr<EisConnection>, std::string> outcome;
};
std::mutex g_cache_mu;
std::optional<CacheEntry> g_cache;  // guarded by g_cache_mu

// Stamps device frames with monotonic microseconds; readings below 1 become 0 so that the cast to
// unsigned cannot wrap.
std::uint64_t now_us() {
  gint64 t = g_get_monotonic_time();
  return t < 1 ? 0 : static_cast<std::uint64_t>(t);
}

// Holds a strong reference to the connection while the session lives, so the connection survives
// even when no adapter uses it. The session is held weakly and locked just for each check; its end
// is noticed at the next tick, so up to one period late.
void watch(std::weak_ptr<platform::PortalSession> session, EisConnectionRef conn, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);  // resumes after interruptions on its own
    auto s = session.lock();
    if (!s || !s->live()) break;
  }
  conn.reset();  // the teardown runs here when this was the last reference
}
}  // namespace

// Affects later attempts; a client thread or watcher that is already running keeps the values
// copied at its start.
void set_eis_timings(EisTimings t) {
  std::lock_guard lk(g_timings_mu);
  g_timings = t;
}

void reset_eis_cache_for_test() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

EisConnection::EisConnection(EisClientParts parts, JoinHandle<void> thread)
    : parts_(std::move(parts)), thread_(std::move(thread)) {}

// Held keys and buttons go up before the client thread is told to stop. The inner block drops mu
// before the join, so the join does not wait with the lock held.
EisConnection::~EisConnection() {
  {
    std::lock_guard lk(mu);
    release_connection_held(*this);
  }
  parts_.stop->store(true);
  if (thread_ && thread_->joinable()) (void)thread_->join();
}

// Pairs the request with a frame that carries the last serial and the current time, and hands both
// to the transport as one batch, in that order.
Status send_framed(EisConnection& conn, const Device& device, OutMessage request) {
  std::vector<OutMessage> ms;
  ms.push_back(std::move(request));
  ms.push_back(requests::device_frame(device.id, conn.parts().last_serial->load(), now_us()));
  return conn.parts().transport->send(std::move(ms));
}

// The caller holds conn.mu. Each release goes to the device that took the press, and send failures
// are ignored because the maps are cleared either way.
void release_connection_held(EisConnection& conn) {
  for (const auto& [key, dev] : conn.key_devices)
    if (auto kb = dev->object_of(kKeyboard)) (void)send_framed(conn, *dev, requests::keyboard_key(*kb, key, 0));
  for (const auto& [button, dev] : conn.button_devices)
    if (auto b = dev->object_of(kButton)) (void)send_framed(conn, *dev, requests::button_button(*b, button, 0));
  // The hold counts stay: they are the handles' business.
  conn.key_devices.clear();
  conn.button_devices.clear();
}

namespace {
// Steps 5 to 11 of an attempt; the cache lock is held by the caller.
Result<EisConnectionRef> attempt(const platform::PortalSessionRef& session) {
  if (!session->live() || !platform::session_has_keyboard_and_pointer(*session))
    return fail("linux_portal_input_denied");
  GVariant* args = platform::session_call_args(session->handle(), {});
  auto reply = platform::portal_call_with_fds(session->connection(), "org.freedesktop.portal.RemoteDesktop",
                                              "ConnectToEIS", args);
  if (!reply) return fail("linux_eis_unavailable");
  GVariant* r = reply->reply.get();
  // The type is checked before any child is read, since GLib allows child access on containers
  // alone and within their bounds.
  if (r == nullptr || !g_variant_is_of_type(r, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(r) < 1)
    return fail("linux_portal_response_invalid");
  GVariant* first = g_variant_get_child_value(r, 0);
  bool is_handle = g_variant_is_of_type(first, G_VARIANT_TYPE_HANDLE);
  // The handle is an index into the descriptor list that came with the reply, not a descriptor: 0
  // picks the first one in the list.
  gint32 index = is_handle ? g_variant_get_handle(first) : -1;
  g_variant_unref(first);
  if (!is_handle) return fail("linux_portal_response_invalid");
  if (reply->fds == nullptr) return fail("linux_eis_unavailable");
  // GLib returns a duplicate here that the caller must close, hence the owner taken right below.
  int fd = g_unix_fd_list_get(reply->fds, index, nullptr);
  if (fd < 0) return fail("linux_eis_unavailable");
  OwnedFd owned(fd);
  int on = 1;
  if (::ioctl(owned.get(), FIONBIO, &on) != 0) return fail(kUnavailable);

  auto t = timings();
  // The copy captured by the thread and the one kept in the connection share these pointers, so
  // setting stop through one is seen through the other.
  EisClientParts parts;
  parts.transport = std::make_shared<EiTransport>(std::move(owned));
  parts.state = std::make_shared<EisDeviceState>();
  parts.last_serial = std::make_shared<std::atomic<std::uint32_t>>(0);
  parts.stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_oneshot<Status>();
  EisClientTiming ct{t.client_deadline, std::chrono::milliseconds(3)};
  auto thread = spawn_joinable(
      "velto-eis", [tx = std::move(tx), parts, ct]() mutable { run_eis_client(std::move(tx), parts, ct); },
      ThreadOptions{kStackSize});
  if (!thread) return fail(kUnavailable);
  // Built now so that every failure below tears it down: stop flag set, thread joined.
  auto conn = std::make_shared<EisConnection>(parts, std::move(thread).value());
  auto report = rx.wait_for(t.report_wait);
  if (!report) return fail("input_wayland_handshake_timeout");
  if (!report->ok()) return fail(report->error());
  return conn;
}
}  // namespace

Result<EisAdapterParts> connect_eis() {
  auto ensured = platform::ensure_portal_session("");
  if (!ensured) return fail(map_portal_error(ensured.error()));
  platform::PortalSessionRef session = ensured->session;
  auto stream = platform::portal_display(*session, "primary");
  if (!stream) return fail(map_portal_error(stream.error()));

  // Held through the whole attempt, including its wait for the handshake report, so callers
  // arriving together queue here and then share one outcome.
  std::lock_guard lk(g_cache_mu);
  auto adapter = [&](EisConnectionRef c) {
    EisAdapterParts a;
    a.stream = *stream;
    a.bound = stream->display;
    a.session = session;
    a.handle.connection = std::move(c);
    return a;
  };
  if (g_cache && platform::same_portal_session(g_cache->session, session)) {
    if (auto* code = std::get_if<std::string>(&g_cache->outcome)) return fail(map_portal_error(*code));
    // A connection whose thread has ended counts as gone: a fresh attempt replaces it.
    if (auto c = std::get<std::weak_ptr<EisConnection>>(g_cache->outcome).lock(); c && !c->stopped())
      return adapter(std::move(c));
  }
  auto made = attempt(session);
  if (!made) {
    // Failures are cached as well: later calls with the same portal session get this code back
    // without a new attempt, until another session comes or the cache is reset. The raw code is
    // stored and mapped on each return.
    g_cache = CacheEntry{session, made.error()};
    return fail(map_portal_error(made.error()));
  }
  EisConnectionRef conn = std::move(made).value();
  g_cache = CacheEntry{session, std::weak_ptr<EisConnection>(conn)};
  auto period = timings().watch_period;
  auto watcher = spawn_joinable(
      "velto-eis-watch", [s = std::weak_ptr<platform::PortalSession>(session), conn, period] { watch(s, conn, period); },
      ThreadOptions{kStackSize});
  if (!watcher) return fail(kUnavailable);  // the connection goes with the adapter-to-be
  return adapter(std::move(conn));  // the watcher's handle detaches here
}

}  // namespace velto::input::ei
