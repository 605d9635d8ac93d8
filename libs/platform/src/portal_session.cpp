#include "velto/platform/portal_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "velto/common/json.h"
#include "velto/common/mutex.h"
#include "velto/common/oneshot.h"
#include "velto/common/thread.h"
#include "velto/platform/data_dir.h"
#include "velto/platform/thread_context.h"

namespace velto::platform {
namespace {

constexpr size_t kMaxParent = 2048;
constexpr size_t kMinParent = 8;
constexpr size_t kMaxStreams = 16;
constexpr int32_t kMaxSide = 8192;
constexpr size_t kMaxMappingId = 256;
constexpr size_t kMaxToken = 2048;
constexpr off_t kMaxRestoreFile = 4096;
constexpr const char* kRestoreWithoutScreens = "linux_portal_restore_without_screens";

struct Slot {
  std::weak_ptr<PortalSession> session;
};

PoisonMutex<Slot>& slot() {
  static PoisonMutex<Slot> s;
  return s;
}
std::mutex& preparing_lock() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_failure_latch{false};
// Set when a session was released on its own portal thread before the loop ran.
thread_local bool t_released_here = false;

bool parent_valid(std::string_view parent) {
  if (parent.empty()) return true;
  return parent.size() >= kMinParent && parent.size() <= kMaxParent && parent.starts_with("wayland:") &&
         parent.find('\0') == std::string_view::npos;
}

// What the release hands to the portal thread.
struct ReleaseJob {
  GDBusConnection* connection;
  GMainLoop* loop;
  std::string handle;
  guint closed_watch;
  guint owner_watch;

  void run() {
    close_session_handle(connection, handle);
    if (closed_watch) g_dbus_connection_signal_unsubscribe(connection, closed_watch);
    if (owner_watch) g_dbus_connection_signal_unsubscribe(connection, owner_watch);
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
    g_object_unref(connection);
  }
};

struct WatchFlags {
  std::weak_ptr<std::atomic<bool>> alive;
  std::weak_ptr<std::atomic<bool>> closed;

  void end() const {
    if (auto c = closed.lock()) c->store(true);
    if (auto a = alive.lock()) a->store(false);
  }
};

void drop_flags(gpointer data) { delete static_cast<WatchFlags*>(data); }

void on_session_closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                       gpointer data) {
  static_cast<WatchFlags*>(data)->end();
}

void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (*old_owner != '\0' && std::string_view(old_owner) != new_owner) static_cast<WatchFlags*>(data)->end();
}

std::string size_name(uint32_t w, uint32_t h) {
  return "Wayland " + std::to_string(w) + " \u00d7 " + std::to_string(h);
}

std::filesystem::path restore_path() { return data_dir() / kRestoreFileName; }

// Reads and deletes the restore file; any doubt means no token, and a file that is no
// regular file of a sane size is left where it is.
std::optional<std::string> take_restore_token() {
  const auto path = restore_path();
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRestoreFile) return std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat opened{};
  bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= kMaxRestoreFile &&
            opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
  if (ok) {
    char buf[kMaxRestoreFile + 1];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > static_cast<size_t>(kMaxRestoreFile)) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  // A token is used once: without the deletion it is not used at all.
  if (unlink(path.c_str()) != 0) return std::nullopt;
  return decode_restore_token(bytes);
}

Result<std::string> session_handle_of(const VarDict& results) {
  auto value = vardict_get(results, "session_handle");
  auto text = value ? variant_string(value->get()) : std::nullopt;
  if (!text || !g_variant_is_object_path(text->c_str())) return fail("linux_portal_session_handle_invalid");
  return *text;
}

using SessionResult = Result<PortalSessionRef>;

SessionResult run_portal_session(GMainContext* context, GMainLoop* loop, const std::string& parent,
                                 bool use_restore) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return fail("linux_portal_unavailable");
  struct BusRef {
    GDBusConnection* c;
    ~BusRef() {
      if (c) g_object_unref(c);
    }
  } bus_ref{bus};

  VarDict create;
  create.insert_or_assign("session_handle_token", VariantRef::adopt(g_variant_new_string(
                                                      ("velto_session_" + std::to_string(take_token_number())).c_str())));
  auto created = portal_request(bus, context, kRemoteDesktopInterface, "CreateSession", std::nullopt,
                                std::move(create), std::nullopt);
  if (!created) return created.failure();
  auto handle = session_handle_of(*created);
  if (!handle) return handle.failure();

  auto failed = [&](std::string code) -> SessionResult {
    close_session_handle(bus, *handle);
    return fail(std::move(code));
  };

  const auto version = portal_property_u32(bus, kRemoteDesktopInterface, "version");
  const bool persist = version && *version >= 2;

  VarDict devices;
  devices.insert_or_assign("types", VariantRef::adopt(g_variant_new_uint32(3)));
  bool token_sent = false;
  if (persist) {
    devices.insert_or_assign("persist_mode", VariantRef::adopt(g_variant_new_uint32(2)));
    if (use_restore) {
      if (auto token = take_restore_token()) {
        devices.insert_or_assign("restore_token", VariantRef::adopt(g_variant_new_string(token->c_str())));
        token_sent = true;
      }
    }
  }
  auto selected = portal_request(bus, context, kRemoteDesktopInterface, "SelectDevices", *handle,
                                 std::move(devices), std::nullopt);
  if (!selected) return failed(selected.error());

  VarDict sources;
  sources.insert_or_assign("types", VariantRef::adopt(g_variant_new_uint32(1)));
  sources.insert_or_assign("multiple", VariantRef::adopt(g_variant_new_boolean(TRUE)));
  if (auto modes = portal_property_u32(bus, kScreenCastInterface, "AvailableCursorModes"); modes && (*modes & 2)) {
    sources.insert_or_assign("cursor_mode", VariantRef::adopt(g_variant_new_uint32(2)));
  }
  auto chosen = portal_request(bus, context, kScreenCastInterface, "SelectSources", *handle, std::move(sources),
                               std::nullopt);
  if (!chosen) return failed(chosen.error());

  auto started = portal_request(bus, context, kRemoteDesktopInterface, "Start", *handle, {}, parent);
  if (!started) return failed(started.error());

  auto streams = decode_start_streams(*started, token_sent);
  if (!streams) return failed(streams.error());

  if (persist) {
    if (auto token = vardict_get(*started, "restore_token")) {
      if (auto text = variant_string(token->get())) save_wayland_restore(*text);
    }
  }
  uint32_t granted = 0;
  if (auto d = vardict_get(*started, "devices"); d && g_variant_is_of_type(d->get(), G_VARIANT_TYPE_UINT32)) {
    granted = g_variant_get_uint32(d->get());
  }

  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const guint closed_watch = g_dbus_connection_signal_subscribe(
      bus, kPortalBusName, kSessionInterface, "Closed", handle->c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_session_closed, new WatchFlags{alive, closed}, drop_flags);
  const guint owner_watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, new WatchFlags{alive, closed}, drop_flags);

  PortalSession::Parts parts{std::exchange(bus_ref.c, nullptr),
                             g_main_context_ref(context),
                             g_main_loop_ref(loop),
                             std::move(*handle),
                             std::move(streams).value(),
                             granted,
                             std::move(alive),
                             std::move(closed),
                             closed_watch,
                             owner_watch};
  return std::make_shared<PortalSession>(std::move(parts));
}

void portal_thread_main(OneshotSender<SessionResult> tx, std::string parent) {
  ThreadContext ctx;
  GMainLoop* loop = g_main_loop_new(ctx.get(), FALSE);
  SessionResult result = run_portal_session(ctx.get(), loop, parent, true);
  if (!result && result.error() == kRestoreWithoutScreens) result = run_portal_session(ctx.get(), loop, parent, false);
  const bool made = result.ok();
  // A caller that stopped waiting drops the value here, on this thread: the session is
  // then closed at once and the loop never runs. A release on any other thread queues
  // its work on this context, which the loop serves.
  const bool sent = tx.send(std::move(result)).ok();
  { auto done = std::move(tx); }
  if (made && sent && !t_released_here) g_main_loop_run(loop);
  // GDBus frees a removed subscription's data from an idle on this context: serve
  // what is still queued before the context goes.
  while (g_main_context_pending(ctx.get())) g_main_context_iteration(ctx.get(), FALSE);
  g_main_loop_unref(loop);
}

}  // namespace

PortalSession::PortalSession(Parts p)
    : alive(std::move(p.alive)),
      closed(std::move(p.closed)),
      connection_(p.connection),
      context_(p.context),
      loop_(p.loop),
      handle_(std::move(p.handle)),
      streams_(std::move(p.streams)),
      devices_(p.devices),
      closed_watch_(p.closed_watch),
      owner_watch_(p.owner_watch) {}

PortalSession::~PortalSession() {
  alive->store(false);
  auto* job = new ReleaseJob{connection_, loop_, handle_, closed_watch_, owner_watch_};
  if (g_main_context_is_owner(context_)) {
    t_released_here = true;
    job->run();
    delete job;
  } else {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<ReleaseJob*>(data)->run();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<ReleaseJob*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  g_main_context_unref(context_);
}

bool PortalSession::live() const { return alive->load() && !g_dbus_connection_is_closed(connection_); }

Result<EnsuredPortalSession> ensure_portal_session(std::string_view parent_window) {
  if (!parent_valid(parent_window)) return fail("linux_portal_parent_invalid");
  std::unique_lock<std::mutex> preparing(preparing_lock(), std::defer_lock);
  {
    auto locked = slot().lock();
    if (!locked) return fail("linux_portal_unavailable");
    auto& guard = *locked;
    if (auto held = guard->session.lock()) {
      if (held->live()) return EnsuredPortalSession{std::move(held), false};
      return fail("linux_portal_closed");
    }
    if (g_failure_latch.load()) return fail("linux_portal_permission_required");
    if (!preparing.try_lock()) return fail("linux_portal_preparing");
  }

  auto [tx, rx] = make_oneshot<SessionResult>();
  try {
    spawn_named("velto-portal", [tx = std::move(tx), parent = std::string(parent_window)]() mutable {
      portal_thread_main(std::move(tx), std::move(parent));
    }).detach();
  } catch (const std::system_error&) {
    return fail("linux_portal_unavailable");
  }

  auto answer = rx.wait_for(portal_timings().session_wait);
  if (!answer) {
    g_failure_latch.store(true);
    return fail("linux_portal_timeout");
  }
  SessionResult result = std::move(answer).value();
  if (!result) {
    g_failure_latch.store(true);
    return result.failure();
  }
  PortalSessionRef session = std::move(result).value();
  {
    auto locked = slot().lock();
    if (!locked) return fail("linux_portal_unavailable");
    (*locked)->session = session;
  }
  // A new session survives its first moments even when every caller lets go at once.
  const auto hold_for = portal_timings().holder;
  std::thread([held = session, hold_for]() mutable {
    std::this_thread::sleep_for(hold_for);
    held.reset();
  }).detach();
  return EnsuredPortalSession{std::move(session), true};
}

PortalSessionRef current_portal_session() {
  auto locked = slot().try_lock();
  if (!locked) return nullptr;
  auto session = (*locked)->session.lock();
  if (!session || !session->live()) return nullptr;
  return session;
}

void forget_closed_portal_session() {
  g_failure_latch.store(false);
  auto locked = slot().lock();
  if (!locked) return;
  auto& guard = *locked;
  if (auto held = guard->session.lock(); held && !held->live()) guard->session.reset();
}

void close_portal_session(PortalSession& session) {
  session.closed->store(true);
  session.alive->store(false);
  close_session_handle(session.connection(), session.handle());
}

bool claim_portal_session(PortalSession& session) {
  if (!session.invalidated.load() || session.closed->load() || g_dbus_connection_is_closed(session.connection())) {
    return false;
  }
  return !session.claimed.exchange(true);
}

bool session_has_keyboard_and_pointer(const PortalSession& session) {
  return session.live() && (session.devices() & 3u) == 3u;
}

Result<std::vector<DisplayInfo>> portal_streams(const PortalSession& session) {
  if (!session.live()) return fail("linux_portal_closed");
  std::vector<DisplayInfo> out;
  for (const auto& s : session.streams()) out.push_back(s.display);
  return out;
}

Result<PortalStream> portal_display(const PortalSession& session, std::string_view display_id) {
  if (!session.live()) return fail("linux_portal_closed");
  for (const auto& s : session.streams()) {
    if (display_id == "primary" ? s.display.is_primary : s.display.id == display_id) return s;
  }
  return fail("display_not_found");
}

bool portal_availability() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool ok = false;
  if (auto version = portal_property_u32(bus, kRemoteDesktopInterface, "version"); version && *version >= 2) {
    auto types = portal_property_u32(bus, kScreenCastInterface, "AvailableSourceTypes");
    ok = types && (*types & 1u);
  }
  g_object_unref(bus);
  return ok;
}

bool same_portal_session(const std::weak_ptr<PortalSession>& a, const PortalSessionRef& b) {
  if (!b) return false;
  return !a.owner_before(b) && !b.owner_before(a);
}

Result<std::vector<PortalStream>> decode_start_streams(const VarDict& results, bool token_sent) {
  auto list = vardict_get(results, "streams");
  if (!list) return fail(token_sent ? kRestoreWithoutScreens : "linux_portal_response_invalid");
  if (!g_variant_is_container(list->get())) return fail("linux_portal_response_invalid");
  const gsize n = g_variant_n_children(list->get());
  if (n == 0) return fail(token_sent ? kRestoreWithoutScreens : "linux_portal_response_invalid");
  if (n > kMaxStreams) return fail("linux_portal_response_invalid");
  std::vector<std::pair<uint32_t, VarDict>> entries;
  for (gsize i = 0; i < n; ++i) {
    VariantRef child = VariantRef::adopt(g_variant_get_child_value(list->get(), i));
    auto parsed = parse_portal_response(child.get());
    if (!parsed) return fail("linux_portal_response_invalid");
    entries.push_back(std::move(*parsed));
  }
  std::vector<PortalStream> streams;
  std::set<uint32_t> seen;
  for (auto& [node, props] : entries) {
    auto size_value = vardict_get(props, "logical_size");
    if (!size_value) size_value = vardict_get(props, "size");
    auto size = size_value ? read_int_pair(size_value->get()) : std::nullopt;
    if (!size) return fail("linux_portal_geometry_unavailable");
    if (size->first < 1 || size->first > kMaxSide || size->second < 1 || size->second > kMaxSide || node == 0 ||
        !seen.insert(node).second) {
      return fail("linux_portal_response_invalid");
    }
    PortalStream s;
    s.node_id = node;
    s.display.id = "wayland:" + std::to_string(node);
    s.display.width = static_cast<uint32_t>(size->first);
    s.display.height = static_cast<uint32_t>(size->second);
    s.display.name = size_name(s.display.width, s.display.height);
    if (auto pos = vardict_get(props, "position")) {
      if (auto p = read_int_pair(pos->get())) {
        s.display.x = p->first;
        s.display.y = p->second;
      }
    }
    if (auto m = vardict_get(props, "mapping_id")) {
      auto text = variant_string(m->get());
      if (text && !text->empty() && text->size() <= kMaxMappingId) s.mapping_id = std::move(*text);
    }
    s.display.is_primary = streams.empty();
    streams.push_back(std::move(s));
  }
  return streams;
}

std::optional<std::string> decode_restore_token(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  std::string token = parsed->get<std::string>();
  if (token.empty() || token.size() > kMaxToken) return std::nullopt;
  return token;
}

void save_wayland_restore(std::string_view token) {
  if (token.empty() || token.size() > kMaxToken) return;
  if (!g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr)) return;
  std::error_code ec;
  std::filesystem::create_directories(data_dir(), ec);
  if (ec) return;
  const auto path = restore_path();
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = nlohmann::json(std::string(token)).dump();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void poison_portal_slot_for_test() { slot().poison_for_test(); }

}  // namespace velto::platform
