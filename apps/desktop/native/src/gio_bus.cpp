#include "gio_bus.h"

namespace velto::gio {

GVariant* bus_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                   const char* method, GVariant* params) {
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kBusCallMs, nullptr, nullptr);
}

GVariant* daemon_call(GDBusConnection* bus, const char* method, GVariant* params) {
  return bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, params);
}

std::optional<bool> name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = daemon_call(bus, "NameHasOwner", g_variant_new("(s)", name));
  if (reply == nullptr) return std::nullopt;
  std::optional<bool> answer;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    answer = owned != FALSE;
  }
  g_variant_unref(reply);
  return answer;
}

}  // namespace velto::gio
