#pragma once
// What every stand-in service on a test's private session bus does the same way: a
// connection of its own, its well-known name, and the end of its thread's main loop.

#include <gio/gio.h>

#include <string>

namespace velto::testing {

// A connection of the service's own to `address` (closing it never ends the process),
// or null with `problem` set.
GDBusConnection* connect_service_bus(const std::string& address, std::string& problem);

// RequestName with DO_NOT_QUEUE: true when the connection now owns `name`.
bool request_bus_name(GDBusConnection* connection, const char* name);
void release_bus_name(GDBusConnection* connection, const char* name);

// Quits `loop` from inside `context`: an idle source is served even when the loop has
// only just been told to run.
void quit_loop_in(GMainContext* context, GMainLoop* loop);

}  // namespace velto::testing
