/*
 * Decides whether a starting process becomes the primary or passes its command line to the one
 * already running, and carries an idle-update exit from one process to the other. As primary,
 * handoff_thread handles its own arguments, answers its starter and runs a loop in which
 * on_handoff_command_line feeds later command lines to handle_forwarded_command_line. An accepted
 * exit passes through three stages: a flag set in the handler, a flush in the loop, and the exit
 * on the GTK main thread. request_idle_update_exit is the other end and watches the old process
 * until it ends.
 */
#include "shell_send/handoff.h"

#include "gio_bus.h"
#include "session_log/lifecycle.h"
#include "shell_send/selection.h"
#include "updater/preconditions.h"
#include "updater/update_state.h"

#include "velto/common/encoding.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velto::shell_send {
namespace {

constexpr auto kExitWait = std::chrono::seconds(30);

using gio::bus_call;
using gio::daemon_call;
using OwnContext = gio::ThreadContext;

std::optional<std::uint32_t> connection_pid(GDBusConnection* bus, const char* name) {
  GVariant* reply = daemon_call(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", name));
  if (reply == nullptr) return std::nullopt;
  std::optional<std::uint32_t> pid;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
    guint32 v = 0;
    g_variant_get(reply, "(u)", &v);
    pid = v;
  }
  g_variant_unref(reply);
  return pid;
}

bool is_idle_exit_request(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "--request-idle-update-exit";
}

// Runs in the primary for a forwarded command line; the returned number becomes the sender's exit
// status. user_data points to a heap-allocated shared_ptr, which keeps the state alive while the
// signal is connected and is freed by delete_state_ref.
gint on_handoff_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer user_data) {
  auto& state = **static_cast<std::shared_ptr<ShellSendState>*>(user_data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  bool utf8 = true;
  for (gint i = 0; i < argc; ++i) {
    std::string a(argv[i]);
    if (!is_valid_utf8(a)) utf8 = false;
    args.push_back(std::move(a));
  }
  g_strfreev(argv);
  if (!utf8) {
    record_selection_error(state, "shell_send_invalid_selection");
    return 1;
  }
  std::optional<std::string> cwd;
  if (const gchar* dir = g_application_command_line_get_cwd(cmdline)) cwd = std::string(dir);
  // Read before args is moved from. A refused update exit is not the user's selection, so it must
  // not surface as a selection error in the window.
  const bool idle_exit = is_idle_exit_request(args);
  auto handled = handle_forwarded_command_line(state, std::move(args), cwd);
  if (handled) return 0;
  if (!idle_exit) record_selection_error(state, handled.error());
  return 1;
}

void delete_state_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ShellSendState>*>(data); }

std::optional<std::string> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

void handle_own_command_line(ShellSendState& state, const std::vector<std::string>& args) {
  if (auto handled = handle_forwarded_command_line(state, args, current_dir()); !handled) {
    record_selection_error(state, handled.error());
  }
}

// Waits until the process behind `fd` has ended, at most until `deadline`.
bool wait_exited(int fd, std::chrono::steady_clock::time_point deadline) {
  // The time left is worked out anew in each round, so an interrupted poll does not lengthen the
  // wait. A deadline that has passed gives 0 ms, which turns the call into a plain check. A pidfd
  // becomes readable once its process has ended.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return (p.revents & POLLIN) != 0;
    return false;
  }
}

// Answers a forwarded idle-update exit request. The exit itself waits for the serving
// loop, after the reply has left the process.
Status accept_idle_update_exit(ShellSendState& state) {
  if (state.exiting.load()) return fail("update_busy");
  std::optional<shell::AppHandle> app;
  {
    auto slot = state.app_handle.lock();
    if (!slot || !(*slot)->has_value()) return fail("update_busy");
    app = **slot;
  }
  VELTO_TRY(updater::check_idle_update_exit(*app));
  bool expected = false;
  // One request can be pending at a time: a second finds the flag set and gets "update_busy".
  if (!state.update_exit_requested.compare_exchange_strong(expected, true)) return fail("update_busy");
  state.wake_serving_loop();
  return {};
}

// On the GTK main thread. A refusal here is silent: the requester, already answered,
// notices only that the process does not exit.
void idle_update_exit(const shell::AppHandle& app) {
  // Checked a second time because work may have begun between the acceptance and this call.
  if (!updater::check_idle_update_exit(app)) return;
  auto update = app.try_state<updater::UpdateState>();
  if (!update) return;
  bool expected = false;
  // Whoever finds installing already true backs off. It is given back below when the LAN stop
  // fails, otherwise a later update would find it taken.
  if (!update->installing.compare_exchange_strong(expected, true)) return;
  if (update->idle.lan_stop_for_update && !update->idle.lan_stop_for_update()) {
    update->installing.store(false);
    return;
  }
  session_log::mark_run_end("update");
  app.exit(0);
}

// One pass of the serving loop's exit step: once the reply to the requester is
// flushed, the accepted request is handed to the GTK main thread.
void take_update_exit_request(ShellSendState& state, GApplication* app) {
  if (!state.update_exit_requested.load()) return;
  GDBusConnection* conn = g_application_get_dbus_connection(app);
  // If the process left first, the requester would get no reply and report
  // "update_restart_failed". A failed flush withdraws the request, so a later one can be accepted.
  if (conn == nullptr || !g_dbus_connection_flush_sync(conn, nullptr, nullptr)) {
    state.update_exit_requested.store(false);
    return;
  }
  // close() may have cleared the flag during the flush; taking it with exchange lets one
  // acceptance lead to one exit at most.
  if (!state.update_exit_requested.exchange(false) || state.exiting.load()) return;
  auto slot = state.app_handle.lock();
  if (!slot || !(*slot)->has_value()) return;
  const shell::AppHandle& handle = ***slot;
  (void)handle.run_on_main([handle] { idle_update_exit(handle); });
}

}  // namespace

bool is_valid_token(std::string_view token) {
  if (token.empty() || token.size() > 4096 || !is_valid_utf8(token)) return false;
  // Going byte by byte is enough, since the text is valid UTF-8 and C2 can then only be a lead
  // byte. C2 85 (U+0085) is refused, C2 A0 (U+00A0) passes.
  for (std::size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are written C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < token.size()) {
      auto n = static_cast<unsigned char>(token[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

Result<std::vector<std::string>> collect_utf8_args(const std::vector<std::string>& raw) {
  for (const auto& a : raw) {
    if (!is_valid_utf8(a)) return fail("shell_send_invalid_selection");
  }
  return raw;
}

// Trace: {"velto", "--velto-startup-id=abc", "--shell-send", "a.txt"} with cwd "/home/u" stores
// the token "abc", shrinks args to {"velto", "--shell-send", "a.txt"} and queues "/home/u/a.txt"
// if the file checks pass.
Status handle_forwarded_command_line(ShellSendState& state, std::vector<std::string> args,
                                     const std::optional<std::string>& cwd) {
  std::size_t total = 0;
  for (const auto& a : args) total += a.size();
  if (total > kMaxCommandLineBytes) return fail("shell_send_invalid_selection");

  std::optional<StartupToken> token;
  // The prefix is 19 bytes long, so a bare prefix gets in and leaves an empty text, which
  // is_valid_token refuses. A refused token is still removed from args, so the rest of the command
  // line is handled as usual.
  if (args.size() >= 2 && args[1].size() > 18 && std::string_view(args[1]).starts_with(kTokenPrefix)) {
    std::string text = args[1].substr(std::string_view(kTokenPrefix).size());
    args.erase(args.begin() + 1);
    if (is_valid_token(text)) token = StartupToken{std::move(text), std::chrono::steady_clock::now()};
  }
  {
    // An empty value is stored too, so a start without a token wipes the one left by an earlier
    // start. This comes before the notify() calls below, whose default way of showing the window
    // takes the token.
    auto slot = state.startup_token.lock();
    if (!slot) return fail("shell_send_unavailable");
    **slot = std::move(token);
  }

  if (args.empty()) return fail("shell_send_invalid_selection");
  if (args.size() == 1) {
    state.notify();
    return {};
  }
  if (args.size() == 2 && args[1] == "--request-idle-update-exit") return accept_idle_update_exit(state);
  if (args[1] == "--shell-send") {
    // A bare "--shell-send" gives no paths and fails in validate_selection. The sizes from
    // check_selection_files are dropped, as queue_shell_file_request reads its own.
    VELTO_TRY_ASSIGN(auto paths,
                     resolve_selection_paths(std::vector<std::string>(args.begin() + 2, args.end()), cwd));
    VELTO_TRY(validate_selection(paths));
    VELTO_TRY(check_selection_files(paths));
    return queue_shell_file_request(state, paths);
  }
  // The application's own start options only bring the window forward here: a
  // primary started with them, or a second start with them, made no selection.
  if (args.size() == 2 && (args[1] == "--minimized" || args[1] == "--host-only" || args[1] == "--lan")) {
    state.notify();
    return {};
  }
  return fail("shell_send_invalid_selection");
}

void handoff_thread(OneshotSender<HandoffAnswer> answer, std::vector<std::string> args,
                    std::shared_ptr<ShellSendState> state) {
  OwnContext ctx;
  if (!ctx.acquired()) {
    (void)answer.send(fail("shell_send_unavailable"));
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // No session bus: no other instance can own the name on it, so this start is the
    // primary rather than a program that silently never opens.
    handle_own_command_line(*state, args);
    (void)answer.send(true);
    return;
  }
  g_object_unref(bus);

  GApplication* app = g_application_new(kHandoffName, G_APPLICATION_HANDLES_COMMAND_LINE);
  // Connected before registering, so no command line can arrive without a handler.
  g_signal_connect_data(app, "command-line", G_CALLBACK(on_handoff_command_line),
                        new std::shared_ptr<ShellSendState>(state), delete_state_ref, GConnectFlags(0));
  if (!g_application_register(app, nullptr, nullptr)) {
    g_object_unref(app);
    (void)answer.send(fail("shell_send_unavailable"));
    return;
  }
  if (g_application_get_is_remote(app)) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forwards the arguments and blocks until the primary has handled them. A refusal arrives here
    // just as a non-zero status; the precise code stays in the primary.
    int status = g_application_run(app, static_cast<int>(copies.size()), argv.data());
    g_object_unref(app);
    if (status == 0) {
      (void)answer.send(false);
    } else {
      (void)answer.send(fail("shell_send_unavailable"));
    }
    return;
  }

  // Handled before the answer, so a request is already queued when the starter hears that it is
  // the primary; attach() announces it if no app handle was there yet.
  handle_own_command_line(*state, args);
  (void)answer.send(true);
  // Blocks until the bus brings something, an accepted exit request or close() wakes
  // the context: an idle primary does not wake up on a timer.
  state->serve_on(ctx.get());
  // serve_on comes first so that close() is not missed: either exiting is already set at this
  // test, or the wakeup makes the next iteration return.
  while (!state->exiting.load()) {
    g_main_context_iteration(ctx.get(), TRUE);
    while (g_main_context_pending(ctx.get())) g_main_context_iteration(ctx.get(), FALSE);
    take_update_exit_request(*state, app);
  }
  state->serve_on(nullptr);
  g_object_unref(app);
}

std::optional<std::uint32_t> handoff_owner_pid() {
  OwnContext ctx;
  if (!ctx.acquired()) return std::nullopt;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  auto pid = connection_pid(bus, kHandoffName);
  g_object_unref(bus);
  return pid;
}

Status request_idle_update_exit() {
  OwnContext ctx;
  if (!ctx.acquired()) return fail("update_restart_failed");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return fail("update_restart_failed");
  struct BusRef {
    GDBusConnection* bus;
    ~BusRef() { g_object_unref(bus); }
  } bus_ref{bus};

  GVariant* owner = daemon_call(bus, "GetNameOwner", g_variant_new("(s)", kHandoffName));
  if (owner == nullptr) {
    // A null reply can mean a failed call or a free name; only a definite "no owner" counts as
    // success.
    auto running = gio::name_has_owner(bus, kHandoffName);
    if (!running || *running) return fail("update_restart_failed");
    return {};  // no primary runs
  }
  std::string unique;
  if (g_variant_is_of_type(owner, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(owner) >= 1) {
    GVariant* first = g_variant_get_child_value(owner, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) unique = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  g_variant_unref(owner);
  if (unique.empty()) return fail("update_restart_failed");

  // From here on the unique name is used. It stays with one connection, so the process id and the
  // request concern the same process even if the hand-off name changes hands.
  auto pid = connection_pid(bus, unique.c_str());
  if (!pid || *pid == 0 || *pid == static_cast<std::uint32_t>(::getpid())) return fail("update_restart_failed");

  // A pidfd stays bound to one process, so a later reuse of the number cannot deceive the wait.
  // ESRCH means the process has already gone, which is the wanted result.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
  if (fd < 0) return errno == ESRCH ? Status() : Status(fail("update_restart_failed"));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (wait_exited(fd, std::chrono::steady_clock::now())) return {};

  if (auto supported = updater::check_restart_supported(*pid); !supported) return supported;

  // Builds the CommandLine call of GApplication's protocol by hand. The first string takes the
  // place of the program name, so the option lands in args[1]. g_variant_new consumes both
  // builders; the empty platform dictionary carries no working directory, which this request does
  // not need.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
  g_variant_builder_add_value(&arguments, g_variant_new_bytestring("velto-desktop"));
  g_variant_builder_add_value(&arguments, g_variant_new_bytestring("--request-idle-update-exit"));
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(oaaya{sv})", "/com/velto/desktop/installer", &arguments, &platform);
  GVariant* reply = bus_call(bus, unique.c_str(), kHandoffPath, "org.gtk.Application", "CommandLine", params);
  if (reply == nullptr) return fail("update_restart_failed");
  bool ok = g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"));
  gint32 status = 1;
  if (ok) g_variant_get(reply, "(i)", &status);
  g_variant_unref(reply);
  if (!ok) return fail("update_restart_failed");
  if (status != 0) return fail("update_busy");
  // Status 0 means accepted, not gone: idle_update_exit may still back out, and then the wait runs
  // its full 30 seconds before "update_busy".
  if (wait_exited(fd, std::chrono::steady_clock::now() + kExitWait)) return {};
  return fail("update_busy");
}

}  // namespace velto::shell_send
