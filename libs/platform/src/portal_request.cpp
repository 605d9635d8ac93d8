#include "velto/platform/portal_request.h"

#include <memory>
#include <mutex>
#include <thread>

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollPause = std::chrono::milliseconds(3);

std::atomic<uint64_t> g_token_counter{0};

std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
PortalTimings& timings_slot() {
  static PortalTimings t;
  return t;
}

// The one slot a request's Response lands in; the signal handler holds one reference,
// the waiting request the other.
struct ResponseCell {
  std::mutex mutex;
  VariantRef value;
};

void on_portal_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer user_data) {
  auto& cell = *static_cast<std::shared_ptr<ResponseCell>*>(user_data);
  std::lock_guard lock(cell->mutex);
  cell->value = VariantRef::share(parameters);
}

void drop_cell(gpointer user_data) { delete static_cast<std::shared_ptr<ResponseCell>*>(user_data); }

// GDBus frees a removed subscription's data from an idle on the subscriber's context;
// the request serves it at once instead of leaving it to whoever iterates next.
void unsubscribe(GDBusConnection* connection, GMainContext* context, guint subscription) {
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
}

bool is_string_value(GVariant* v) {
  return v != nullptr && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                          g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ||
                          g_variant_is_of_type(v, G_VARIANT_TYPE_SIGNATURE));
}

const char* call_failure_code(std::string_view interface, std::string_view method) {
  if (interface == kRemoteDesktopInterface) {
    if (method == "CreateSession") return "linux_portal_create_session_failed";
    if (method == "SelectDevices") return "linux_portal_select_devices_failed";
    if (method == "Start") return "linux_portal_start_failed";
  }
  if (interface == kScreenCastInterface && method == "SelectSources") return "linux_portal_select_sources_failed";
  return "linux_portal_unavailable";
}

std::string error_text(GError* error) {
  if (error == nullptr) return "dbus_call_failed";
  std::string text;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    text = remote;
    g_free(remote);
  } else {
    text = error->message ? error->message : "dbus_call_failed";
  }
  g_error_free(error);
  return text;
}

}  // namespace

PortalTimings portal_timings() {
  std::lock_guard lock(timings_mutex());
  return timings_slot();
}

void set_portal_timings(const PortalTimings& timings) {
  std::lock_guard lock(timings_mutex());
  timings_slot() = timings;
}

uint64_t take_token_number() { return g_token_counter.fetch_add(1); }

std::string request_sender_part(std::string_view unique_name) {
  while (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
  std::string part(unique_name);
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string path = kPortalObjectPath;
  path += "/request/";
  path += request_sender_part(unique_name);
  path += '/';
  path += token;
  return path;
}

Result<VarDict> portal_request(GDBusConnection* connection, GMainContext* context, std::string_view interface,
                               std::string_view method, const std::optional<std::string>& session_handle,
                               VarDict options, const std::optional<std::string>& parent_window) {
  const std::string token = "velto_" + std::to_string(take_token_number());
  options.insert_or_assign("handle_token", VariantRef::adopt(g_variant_new_string(token.c_str())));

  const char* unique = g_dbus_connection_get_unique_name(connection);
  if (unique == nullptr) return fail("linux_portal_unavailable");
  const std::string path = request_path(unique, token);

  // Subscribed before the call, so a Response sent before the call returns is kept.
  auto cell = std::make_shared<ResponseCell>();
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, kPortalBusName, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_portal_response, new std::shared_ptr<ResponseCell>(cell), drop_cell);

  auto finish_failed = [&](const char* code) -> Result<VarDict> {
    auto closed = dbus_call_sync(connection, std::string(kPortalBusName), path, kRequestInterface, "Close",
                                 nullptr, kRequestCloseMs);
    (void)closed;
    unsubscribe(connection, context, subscription);
    return fail(code);
  };

  GVariant* params = nullptr;
  if (!session_handle) {
    GVariant* opts = vardict_to_variant(options);
    params = g_variant_new_tuple(&opts, 1);
  } else if (!parent_window) {
    params = session_call_args(*session_handle, options);
  } else {
    params = g_variant_new("(os@a{sv})", session_handle->c_str(), parent_window->c_str(), vardict_to_variant(options));
  }

  auto reply = dbus_call_sync(connection, std::string(kPortalBusName), kPortalObjectPath, interface, method, params,
                              kPortalCallMs);
  if (!reply) return finish_failed(call_failure_code(interface, method));

  GVariant* r = reply->get();
  bool handle_ok = false;
  if (g_variant_is_container(r) && g_variant_n_children(r) >= 1) {
    VariantRef first = VariantRef::adopt(g_variant_get_child_value(r, 0));
    if (is_string_value(first.get())) handle_ok = path == g_variant_get_string(first.get(), nullptr);
  }
  if (!handle_ok) return finish_failed("linux_portal_request_handle_invalid");

  const auto deadline = Clock::now() + portal_timings().response_wait;
  for (;;) {
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    VariantRef got;
    {
      std::lock_guard lock(cell->mutex);
      got = std::move(cell->value);
      cell->value = VariantRef();
    }
    if (got) {
      auto parsed = parse_portal_response(got.get());
      if (!parsed) return finish_failed("linux_portal_response_type_invalid");
      if (parsed->first == 1) return finish_failed("linux_portal_cancelled");
      if (parsed->first != 0) return finish_failed("linux_portal_denied");
      unsubscribe(connection, context, subscription);
      return std::move(parsed->second);
    }
    if (Clock::now() >= deadline) return finish_failed("linux_portal_timeout");
    std::this_thread::sleep_for(kPollPause);
  }
}

Result<VariantRef> dbus_call_sync(GDBusConnection* connection, const std::optional<std::string>& bus_name,
                                  std::string_view object_path, std::string_view interface,
                                  std::string_view method, GVariant* parameters, int timeout_ms) {
  const std::string path(object_path), iface(interface), name(method);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, bus_name ? bus_name->c_str() : nullptr, path.c_str(),
                                                iface.c_str(), name.c_str(), parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) return fail(error_text(error));
  return VariantRef::adopt(reply);
}

Result<FdReply> portal_call_with_fds(GDBusConnection* connection, std::string_view interface,
                                     std::string_view method, GVariant* parameters) {
  const std::string iface(interface), name(method);
  GError* error = nullptr;
  GUnixFDList* out = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, kPortalBusName, kPortalObjectPath, iface.c_str(), name.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kPortalCallMs, nullptr, &out, nullptr, &error);
  if (reply == nullptr) return fail(error_text(error));
  FdReply answer;
  answer.reply = VariantRef::adopt(reply);
  answer.fds = out;
  return answer;
}

std::optional<uint32_t> portal_property_u32(GDBusConnection* connection, std::string_view interface,
                                            std::string_view property) {
  const std::string iface(interface), prop(property);
  auto reply = dbus_call_sync(connection, std::string(kPortalBusName), kPortalObjectPath,
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", iface.c_str(), prop.c_str()), kPortalCallMs);
  if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(v)"))) return std::nullopt;
  VariantRef boxed = VariantRef::adopt(g_variant_get_child_value(reply->get(), 0));
  VariantRef inner = VariantRef::adopt(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(inner.get());
}

void close_session_handle(GDBusConnection* connection, std::string_view session_handle) {
  if (!g_variant_is_object_path(std::string(session_handle).c_str())) return;
  auto closed = dbus_call_sync(connection, std::string(kPortalBusName), session_handle, kSessionInterface, "Close",
                               nullptr, kSessionCloseMs);
  (void)closed;
}

std::optional<VariantRef> vardict_get(const VarDict& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

GVariant* vardict_to_variant(const VarDict& map) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : map) {
    if (value) g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
  }
  return g_variant_builder_end(&builder);
}

GVariant* session_call_args(std::string_view session_handle, const VarDict& options) {
  const std::string handle(session_handle);
  return g_variant_new("(o@a{sv})", handle.c_str(), vardict_to_variant(options));
}

std::optional<std::pair<uint32_t, VarDict>> parse_portal_response(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(value) != 2) {
    return std::nullopt;
  }
  VariantRef number = VariantRef::adopt(g_variant_get_child_value(value, 0));
  VariantRef entries = VariantRef::adopt(g_variant_get_child_value(value, 1));
  if (!g_variant_is_of_type(number.get(), G_VARIANT_TYPE_UINT32) || !g_variant_is_container(entries.get())) {
    return std::nullopt;
  }
  VarDict results;
  const gsize n = g_variant_n_children(entries.get());
  for (gsize i = 0; i < n; ++i) {
    VariantRef entry = VariantRef::adopt(g_variant_get_child_value(entries.get(), i));
    if (!g_variant_is_of_type(entry.get(), G_VARIANT_TYPE_DICT_ENTRY)) return std::nullopt;
    VariantRef key = VariantRef::adopt(g_variant_get_child_value(entry.get(), 0));
    VariantRef boxed = VariantRef::adopt(g_variant_get_child_value(entry.get(), 1));
    if (!is_string_value(key.get()) || !g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_VARIANT)) {
      return std::nullopt;
    }
    results.insert_or_assign(g_variant_get_string(key.get(), nullptr),
                             VariantRef::adopt(g_variant_get_variant(boxed.get())));
  }
  return std::pair{g_variant_get_uint32(number.get()), std::move(results)};
}

std::optional<std::pair<int32_t, int32_t>> read_int_pair(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(value) < 2) {
    return std::nullopt;
  }
  VariantRef a = VariantRef::adopt(g_variant_get_child_value(value, 0));
  VariantRef b = VariantRef::adopt(g_variant_get_child_value(value, 1));
  if (!g_variant_is_of_type(a.get(), G_VARIANT_TYPE_INT32) || !g_variant_is_of_type(b.get(), G_VARIANT_TYPE_INT32)) {
    return std::nullopt;
  }
  return std::pair{g_variant_get_int32(a.get()), g_variant_get_int32(b.get())};
}

std::optional<std::string> variant_string(GVariant* value) {
  if (!is_string_value(value)) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

std::optional<std::vector<std::string>> variant_strings(GVariant* value) {
  if (value == nullptr || !g_variant_is_container(value)) return std::nullopt;
  std::vector<std::string> out;
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) {
    VariantRef child = VariantRef::adopt(g_variant_get_child_value(value, i));
    auto text = variant_string(child.get());
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> gfile_path(GFile* file) {
  if (file == nullptr) return std::nullopt;
  gchar* path = g_file_get_path(file);
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

bool display_config_has_monitor(GVariant* reply) {
  if (!reply || !g_variant_is_container(reply) || g_variant_n_children(reply) != 4) return false;
  GVariant* monitors = g_variant_get_child_value(reply, 2);
  const bool any = g_variant_is_container(monitors) && g_variant_n_children(monitors) > 0;
  g_variant_unref(monitors);
  return any;
}

}  // namespace velto::platform
