#include "velto/test-support/fake_portal.h"

#include "velto/test-support/bus_service.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velto::testing {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>)XML";

std::shared_ptr<GVariant> hold(GVariant* v) {
  if (v == nullptr) return {};
  g_variant_ref(v);
  return std::shared_ptr<GVariant>(v, [](GVariant* p) { g_variant_unref(p); });
}

std::string sender_part(std::string_view unique) {
  while (!unique.empty() && unique.front() == ':') unique.remove_prefix(1);
  std::string s(unique);
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

// The last a{sv} child of a parameter tuple, or null.
GVariant* options_of(GVariant* params) {
  if (params == nullptr || !g_variant_is_container(params)) return nullptr;
  const gsize n = g_variant_n_children(params);
  if (n == 0) return nullptr;
  GVariant* last = g_variant_get_child_value(params, n - 1);
  if (!g_variant_is_of_type(last, G_VARIANT_TYPE_VARDICT)) {
    g_variant_unref(last);
    return nullptr;
  }
  return last;
}

std::optional<std::string> lookup_string(GVariant* options, const char* key) {
  if (options == nullptr) return std::nullopt;
  const char* value = nullptr;
  if (!g_variant_lookup(options, key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

GVariant* pair_variant(const std::pair<int32_t, int32_t>& p) { return g_variant_new("(ii)", p.first, p.second); }

}  // namespace

struct FakePortal::Impl {
  FakePortal* owner = nullptr;
  FakePortalConfig config;
  std::map<std::string, FakeMethodScript> scripts;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeCall> calls;
  std::vector<int> peer_fds;
  std::map<std::string, bool> session_restored;  // session path -> SelectDevices carried a token

  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  guint filter_id = 0;
  bool ready = false;
  std::string error;

  ~Impl() {
    for (int fd : peer_fds) ::close(fd);
  }

  const GDBusInterfaceInfo* interface_info(const char* name) const {
    return g_dbus_node_info_lookup_interface(node, name);
  }

  void record(const char* sender, const char* path, const char* interface, const char* method, GVariant* params) {
    FakeCall call;
    call.interface = interface;
    call.method = method;
    call.path = path;
    call.sender = sender ? sender : "";
    call.params = hold(params);
    if (GVariant* opts = options_of(params)) {
      GVariantIter iter;
      g_variant_iter_init(&iter, opts);
      const char* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, TRUE);
        call.options[key] = text;
        g_free(text);
        g_variant_unref(value);
      }
      g_variant_unref(opts);
    }
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }

  // Registered on the fake's thread; answers Close at a Request or Session path.
  void register_object(const std::string& path, const char* interface) {
    static const GDBusInterfaceVTable vtable = {&Impl::on_object_call, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(connection, path.c_str(),
                                                 const_cast<GDBusInterfaceInfo*>(interface_info(interface)), &vtable,
                                                 this, nullptr, nullptr);
    if (id != 0) registrations.push_back(id);
  }

  static void on_object_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer self) {
    // Request calls are recorded by the filter, which also sees those to paths that
    // have no object.
    if (std::string_view(interface) != kRequest) static_cast<Impl*>(self)->record(sender, path, interface, method, params);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GDBusMessage* on_incoming(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* iface = g_dbus_message_get_interface(message);
      if (iface != nullptr && std::string_view(iface) == kRequest) {
        const char* path = g_dbus_message_get_path(message);
        const char* member = g_dbus_message_get_member(message);
        static_cast<Impl*>(self)->record(g_dbus_message_get_sender(message), path ? path : "", iface,
                                         member ? member : "", g_dbus_message_get_body(message));
      }
    }
    return message;
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface,
                                   const char* property, GError** error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::optional<uint32_t> value;
    {
      std::lock_guard lock(impl->mutex);
      const auto& c = impl->config;
      std::string_view iface(interface), prop(property);
      if (iface == kRemoteDesktop && prop == "version") value = c.remote_desktop_version;
      if (iface == kRemoteDesktop && prop == "AvailableDeviceTypes") value = c.device_types;
      if (iface == kScreenCast && prop == "version") value = c.screencast_version;
      if (iface == kScreenCast && prop == "AvailableSourceTypes") value = c.source_types;
      if (iface == kScreenCast && prop == "AvailableCursorModes") value = c.cursor_modes;
    }
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return nullptr;
    }
    return g_variant_new_uint32(*value);
  }

  static void on_portal_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer self) {
    static_cast<Impl*>(self)->portal_call(sender, path, interface, method, params, invocation);
  }

  void hand_out_socket(GDBusMethodInvocation* invocation) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "socketpair");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(list, fds[0], nullptr);
    ::close(fds[0]);
    {
      std::lock_guard lock(mutex);
      peer_fds.push_back(fds[1]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  GVariant* start_results(const std::string& session_path) {
    std::lock_guard lock(mutex);
    if (config.start_results_override) return config.start_results_override();
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    const bool restored = session_restored[session_path];
    if (!config.omit_streams) {
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      if (!(restored && config.no_streams_after_restore_token)) {
        for (const auto& s : config.streams) {
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          if (s.size) g_variant_builder_add(&props, "{sv}", "size", pair_variant(*s.size));
          if (s.logical_size) g_variant_builder_add(&props, "{sv}", "logical_size", pair_variant(*s.logical_size));
          if (s.position) g_variant_builder_add(&props, "{sv}", "position", pair_variant(*s.position));
          if (s.mapping_id) g_variant_builder_add(&props, "{sv}", "mapping_id", g_variant_new_string(s.mapping_id->c_str()));
          g_variant_builder_add(&streams, "(u@a{sv})", s.node_id, g_variant_builder_end(&props));
        }
      }
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    }
    if (config.devices) g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(*config.devices));
    if (config.restore_token) {
      g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(config.restore_token->c_str()));
    }
    return g_variant_builder_end(&results);
  }

  void portal_call(const char* sender, const char* path, const char* interface, const char* method,
                   GVariant* params, GDBusMethodInvocation* invocation) {
    record(sender, path, interface, method, params);
    std::string_view m(method);
    if (m == "OpenPipeWireRemote" || m == "ConnectToEIS") {
      hand_out_socket(invocation);
      return;
    }
    FakeMethodScript script;
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find(method);
      if (it != scripts.end()) script = it->second;
    }
    GVariant* opts = options_of(params);
    const std::string token = lookup_string(opts, "handle_token").value_or("none");
    const std::string sender_path = sender_part(sender ? sender : "");
    const std::string request = std::string(kObjectPath) + "/request/" + sender_path + "/" + token;
    // The Request exists before the reply, so its Close always finds it.
    register_object(request, kRequest);

    if (script.fail_call) {
      if (opts) g_variant_unref(opts);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "scripted failure");
      return;
    }

    std::string session_path;
    if (g_variant_n_children(params) >= 2) {
      GVariant* first = g_variant_get_child_value(params, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH)) session_path = g_variant_get_string(first, nullptr);
      g_variant_unref(first);
    }

    GVariant* results = nullptr;
    if (m == "CreateSession") {
      const std::string session_token = lookup_string(opts, "session_handle_token").value_or("none");
      const std::string made = std::string(kObjectPath) + "/session/" + sender_path + "/" + session_token;
      register_object(made, kSession);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      std::function<GVariant*()> override_handle;
      {
        std::lock_guard lock(mutex);
        override_handle = config.session_handle_override;
      }
      GVariant* handle = override_handle ? override_handle() : g_variant_new_string(made.c_str());
      if (handle) g_variant_builder_add(&b, "{sv}", "session_handle", handle);
      results = g_variant_builder_end(&b);
    } else if (m == "SelectDevices") {
      std::lock_guard lock(mutex);
      GVariant* token_value = opts ? g_variant_lookup_value(opts, "restore_token", nullptr) : nullptr;
      session_restored[session_path] = token_value != nullptr;
      if (token_value) g_variant_unref(token_value);
      results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    } else if (m == "Start") {
      results = start_results(session_path);
    } else {
      results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    }
    if (opts) g_variant_unref(opts);
    g_variant_ref_sink(results);

    const std::string signal_path = script.wrong_handle ? request + "_other" : request;
    auto emit = [&](uint32_t number) {
      GVariant* body = script.bad_response_type ? g_variant_new("(i@a{sv})", static_cast<int32_t>(number), results)
                                                : g_variant_new("(u@a{sv})", number, results);
      g_dbus_connection_emit_signal(connection, sender, signal_path.c_str(), kRequest, "Response", body, nullptr);
    };
    if (script.timing == ResponseTiming::before_reply) emit(script.response);
    if (script.timing == ResponseTiming::twice) {
      emit(script.first_response);
      emit(script.response);
    }
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", signal_path.c_str()));
    if (script.timing == ResponseTiming::after_reply && script.delay.count() > 0) {
      struct Later {
        GDBusConnection* connection;
        std::string sender, path;
        GVariant* body;
      };
      GVariant* body = script.bad_response_type
                           ? g_variant_new("(i@a{sv})", static_cast<int32_t>(script.response), results)
                           : g_variant_new("(u@a{sv})", script.response, results);
      auto* later = new Later{connection, sender ? sender : "", signal_path, g_variant_ref_sink(body)};
      GSource* source = g_timeout_source_new(static_cast<guint>(script.delay.count()));
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* l = static_cast<Later*>(data);
            g_dbus_connection_emit_signal(l->connection, l->sender.c_str(), l->path.c_str(), kRequest, "Response",
                                          l->body, nullptr);
            return G_SOURCE_REMOVE;
          },
          later,
          [](gpointer data) {
            auto* l = static_cast<Later*>(data);
            g_variant_unref(l->body);
            delete l;
          });
      g_source_attach(source, context);
      g_source_unref(source);
    } else if (script.timing == ResponseTiming::after_reply) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      emit(script.response);
    }
    g_variant_unref(results);
  }

  void run(std::string address) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    std::string problem;
    connection = connect_service_bus(address, problem);
    if (connection == nullptr) {
      finish_start(problem);
    } else {
      filter_id = g_dbus_connection_add_filter(connection, &Impl::on_incoming, this, nullptr);
      node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable portal_vtable = {&Impl::on_portal_call, &Impl::on_get_property, nullptr, {}};
      for (const char* iface : {kRemoteDesktop, kScreenCast}) {
        guint id = g_dbus_connection_register_object(connection, kObjectPath,
                                                     const_cast<GDBusInterfaceInfo*>(interface_info(iface)),
                                                     &portal_vtable, this, nullptr, nullptr);
        registrations.push_back(id);
      }
      owner->unique_name_ = g_dbus_connection_get_unique_name(connection);
      const bool owned = request_name();
      finish_start(owned ? "" : "name not owned");
      if (owned) g_main_loop_run(loop);
      for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
      g_dbus_connection_remove_filter(connection, filter_id);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      g_dbus_node_info_unref(node);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void finish_start(std::string problem) {
    {
      std::lock_guard lock(mutex);
      ready = true;
      error = std::move(problem);
    }
    changed.notify_all();
  }

  bool request_name() { return request_bus_name(connection, kBusName); }
};

FakePortal::FakePortal(FakePortalConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->config = std::move(config);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) throw std::runtime_error("FakePortal needs a private session bus");
  impl_->thread = std::thread([impl = impl_.get(), a = std::string(address)] { impl->run(a); });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->ready; });
  if (!impl_->error.empty()) {
    std::string problem = impl_->error;
    lock.unlock();
    impl_->thread.join();
    throw std::runtime_error("FakePortal: " + problem);
  }
}

FakePortal::~FakePortal() {
  quit_loop_in(impl_->context, impl_->loop);
  impl_->thread.join();
}

void FakePortal::script(const std::string& method, FakeMethodScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[method] = script;
}

void FakePortal::configure(const std::function<void(FakePortalConfig&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->config);
}

std::vector<FakeCall> FakePortal::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<FakeCall> FakePortal::calls_of(std::string_view interface, std::string_view method) const {
  std::vector<FakeCall> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& c : impl_->calls) {
    if (c.interface == interface && c.method == method) out.push_back(c);
  }
  return out;
}

bool FakePortal::wait_for_call(std::string_view interface, std::string_view method, std::optional<std::string> path,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& c : impl_->calls) {
      if (c.interface == interface && c.method == method && (!path || c.path == *path)) return true;
    }
    return false;
  });
}

void FakePortal::emit_session_closed(const std::string& session_path) {
  g_dbus_connection_emit_signal(impl_->connection, nullptr, session_path.c_str(), kSession, "Closed",
                                g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                nullptr);
  g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
}

void FakePortal::drop_name() { release_bus_name(impl_->connection, kBusName); }

void FakePortal::take_name() { (void)impl_->request_name(); }

std::vector<int> FakePortal::take_peer_fds() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->peer_fds, {});
}

}  // namespace velto::testing
