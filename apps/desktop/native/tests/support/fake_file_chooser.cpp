#include "support/fake_file_chooser.h"

#include <stdlib.h>

#include "velto/platform/portal_request.h"

namespace velto::testing {
namespace {

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'><method name='OpenFile'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface>"
    "<interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

}  // namespace

FakeFileChooser::FakeFileChooser() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return ready_; });
}

FakeFileChooser::~FakeFileChooser() {
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
}

void FakeFileChooser::answer(ChooserAnswer a) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(a));
}

void FakeFileChooser::answer_by_default(ChooserAnswer a) {
  std::lock_guard lock(mutex_);
  default_ = std::move(a);
}

void FakeFileChooser::on_open(std::function<void(const OpenCall&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<OpenCall> FakeFileChooser::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<std::string> FakeFileChooser::closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}

void FakeFileChooser::run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  connection_ = g_dbus_connection_new_for_address_sync(
      address ? address : "", GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
  if (connection_) {
    static const GDBusInterfaceVTable vtable = {&FakeFileChooser::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, platform::kPortalObjectPath, node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", platform::kPortalBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  cv_.notify_all();
  g_main_loop_run(loop_);
  if (connection_) {
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakeFileChooser::on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<FakeFileChooser*>(self_ptr);
  if (std::string(method) == "Close") {
    {
      std::lock_guard lock(self->mutex_);
      self->closes_.push_back(path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  (void)interface;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
  OpenCall call;
  call.title = title;
  const gchar* token = "";
  g_variant_lookup(options, "handle_token", "&s", &token);
  gboolean directory = FALSE, multiple = TRUE, modal = FALSE;
  g_variant_lookup(options, "directory", "b", &directory);
  g_variant_lookup(options, "multiple", "b", &multiple);
  g_variant_lookup(options, "modal", "b", &modal);
  call.directory = directory;
  call.multiple = multiple;
  call.modal = modal;
  if (GVariant* folder = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE_BYTESTRING)) {
    gsize n = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(folder, &n, 1));
    call.current_folder.assign(bytes, n);
    g_variant_unref(folder);
  }
  call.handle = platform::request_path(sender, token);
  g_variant_unref(options);
  static const GDBusInterfaceVTable vtable = {&FakeFileChooser::on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, call.handle.c_str(), self->node_->interfaces[1], &vtable, self,
                                    nullptr, nullptr);
  ChooserAnswer answer;
  std::function<void(const OpenCall&)> observer;
  {
    std::lock_guard lock(self->mutex_);
    self->opens_.push_back(call);
    if (!self->answers_.empty()) {
      answer = std::move(self->answers_.front());
      self->answers_.pop_front();
    } else {
      answer = self->default_;
    }
    observer = self->observer_;
  }
  if (observer) observer(call);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", call.handle.c_str()));
  if (answer.before) answer.before();
  if (!answer.code) return;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (!answer.uris.empty()) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& u : answer.uris) g_variant_builder_add(&uris, "s", u.c_str());
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
  }
  g_dbus_connection_emit_signal(connection, sender, call.handle.c_str(), platform::kRequestInterface, "Response",
                                g_variant_new("(ua{sv})", *answer.code, &results), nullptr);
}

std::string uri_of_path(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(f);
  std::string out(uri);
  g_free(uri);
  g_object_unref(f);
  return out;
}

}  // namespace velto::testing
