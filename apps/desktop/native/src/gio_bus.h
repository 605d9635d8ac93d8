#pragma once
// Session-bus calls made away from the GTK main loop: a GLib main context of the
// calling thread's own, and synchronous calls to the bus daemon with a time limit.

#include <gio/gio.h>

#include <optional>

#include "velto/platform/thread_context.h"

namespace velto::gio {

using platform::ThreadContext;

inline constexpr int kBusCallMs = 5000;

// One synchronous call without expected reply type or flags; null on failure.
GVariant* bus_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                   const char* method, GVariant* params);

// A call to the bus daemon itself ("org.freedesktop.DBus").
GVariant* daemon_call(GDBusConnection* bus, const char* method, GVariant* params);

// NameHasOwner(name): the answer, or nothing when the call fails or the reply is no
// boolean.
std::optional<bool> name_has_owner(GDBusConnection* bus, const char* name);

}  // namespace velto::gio
