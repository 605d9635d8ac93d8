/*
 * Answers GetActive calls for the screen saver name on the session bus with whatever a test has
 * scripted. The constructor starts a thread that connects and registers the object, waits for it
 * to report ready, then calls answer(), which sets the mode and takes or drops the bus name. Calls
 * arrive in on_call() on that thread, which shares the mode, the call count and the unanswered
 * calls with the test's thread under one mutex. The destructor ends the loop and joins the thread,
 * which closes the connection itself.
 */
#include "velto/test-support/fake_screen_saver.h"

#include "velto/test-support/bus_service.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velto::testing {
namespace {

constexpr const char* kScreenSaverName = "org.gnome.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/gnome/ScreenSaver";
constexpr const char* kScreenSaverXml = R"xml(<node>
  <interface name="org.gnome.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
  </interface>
</node>)xml";

}  // namespace

struct FakeScreenSaver::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  // Empty means that setup succeeded; read once ready is true.
  std::string problem;
  std::string mode;
  // Used by answer() outside the mutex, so calls to answer() must not overlap.
  bool owned = false;
  int calls = 0;
  std::vector<GDBusMethodInvocation*> held;  // calls left unanswered ("hang")

  std::thread thread;
  // The thread sets context, loop and connection before it sets ready under the mutex, so the
  // constructor's thread can read them once its wait ends.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::unique_lock lock(self->mutex);
    // Counted before the mode is looked at, so calls left hanging count too.
    ++self->calls;
    const std::string mode = self->mode;
    if (mode == "hang") {
      self->held.push_back(invocation);
      return;
    }
    lock.unlock();
    if (mode == "locked" || mode == "unlocked") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", mode == "locked"));
    } else if (mode == "other") {
      // Sent as a message of its own: the invocation would check the reply against the
      // interface and send an error instead.
      GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
      // Two booleans where the interface declares one, so the caller gets a reply of the wrong
      // type.
      g_dbus_message_set_body(reply, g_variant_new("(bb)", TRUE, FALSE));
      g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                     G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      // The usual return functions consume the invocation; this path goes around them and has to
      // drop the reference itself.
      g_object_unref(invocation);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.ScreenSaver.Error.Failed", "scripted failure");
    }
  }

  void run(std::string address) {
    context = g_main_context_new();
    // GLib delivers calls on a registered object to the context that is the thread default at
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    std::string failed;
    connection = connect_service_bus(address, failed);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScreenSaverXml, nullptr);
    guint registration = 0;
    if (connection) {
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, kScreenSaverPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      if (registration == 0) failed = "object not registered";
    }
    {
      std::lock_guard lock(mutex);
      // Set on failure as well, or the constructor would wait forever.
      ready = true;
      problem = failed;
    }
    changed.notify_all();
    if (failed.empty()) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex);
      // Callers still waiting get an error while the connection is open.
      for (auto* invocation : held) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.ScreenSaver.Error.Failed", "gone");
      }
      held.clear();
    }
    if (connection) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

FakeScreenSaver::FakeScreenSaver(const std::string& state) : impl_(std::make_unique<Impl>()) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) throw std::runtime_error("FakeScreenSaver needs a private session bus");
  impl_->thread = std::thread([impl = impl_.get(), a = std::string(address)] { impl->run(a); });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->ready; });
  if (!impl_->problem.empty()) {
    const std::string problem = impl_->problem;
    // run() takes the mutex again during its cleanup, so joining with the lock held would
    // deadlock.
    lock.unlock();
    impl_->thread.join();
    throw std::runtime_error("FakeScreenSaver: " + problem);
  }
  // answer() locks the same mutex, which is not recursive.
  lock.unlock();
  answer(state);
}

FakeScreenSaver::~FakeScreenSaver() {
  quit_loop_in(impl_->context, impl_->loop);
  impl_->thread.join();
}

void FakeScreenSaver::answer(const std::string& state) {
  std::vector<GDBusMethodInvocation*> released;
  {
    std::lock_guard lock(impl_->mutex);
    // The mode changes before the name is requested, so a client that finds the name already gets
    // the new answer.
    impl_->mode = state;
    // Taken out under the lock and answered after it; going from "hang" to "hang" keeps them
    // waiting.
    if (state != "hang") released.swap(impl_->held);
  }
  for (auto* invocation : released) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.ScreenSaver.Error.Failed", "released");
  }
  const bool want = state != "absent";
  // Going from "locked" to "unlocked" leaves the name alone. "hang" owns it too: the service is
  // there but silent.
  if (want != impl_->owned) {
    if (!want) {
      release_bus_name(impl_->connection, kScreenSaverName);
    } else if (!request_bus_name(impl_->connection, kScreenSaverName)) {
      throw std::runtime_error("FakeScreenSaver: name not owned");
    }
    impl_->owned = want;
  }
}

int FakeScreenSaver::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

}  // namespace velto::testing
