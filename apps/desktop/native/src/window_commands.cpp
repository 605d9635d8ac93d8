/*
 * Answers the four window commands and refuses callers other than window "main". Only attaching
 * the controls crosses threads: the coroutine posts a job to the GTK main thread, a blocking job
 * waits on a oneshot channel for its Status, and the coroutine then replies. Revealing the main
 * window answers directly, and the remaining two commands check a label and reply with a fixed
 * value.
 */
#include "window_commands.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>

#include "commands.h"
#include "startup_animation.h"
#include "velto/common/oneshot.h"
#include "velto/common/runtime.h"
#include "velto/common/uuid.h"

namespace velto::app {
namespace {

using shell::Invocation;
using Json = nlohmann::json;

constexpr const char* kControlsUnavailable = "controls_window_unavailable";
constexpr std::string_view kRemotePrefix = "remote-";

// Whole labels are compared, so another label that merely starts with "controls-" is refused.
bool is_passive_label(std::string_view label) {
  return label == "controls-shared" || label == "indicator-shared" || label == "connections-shared";
}

// What follows the seven characters of the prefix must parse as a UUID, so the prefix with any
// other text is refused.
bool is_remote_view_label(std::string_view label) {
  return label.size() >= kRemotePrefix.size() && label.starts_with(kRemotePrefix) &&
         Uuid::parse(label.substr(kRemotePrefix.size())).ok();
}

void reveal_main_window(Invocation& inv) {
  if (!commands::require_main(inv, "startup_window_unavailable")) return (void)inv.reject(Json("startup_window_unavailable"));
  if (!show_main_window(inv.app())) return (void)inv.reject(Json("startup_window_unavailable"));
  inv.resolve(nullptr);
}

// Waits for the main-thread job's answer without a time limit; a job dropped unrun
// (the run loop ended) takes its sender along and ends the wait.
Status wait_for_job(OneshotReceiver<Status>& rx) {
  for (;;) {
    // The hour is only the length of one wait. A timeout starts the next round, while any other
    // receive error means that no answer can come.
    auto answer = rx.wait_for(std::chrono::hours(1));
    if (answer) return std::move(answer).value();
    if (answer.error() != RecvError::timeout) return fail(kControlsUnavailable);
  }
}

boost::asio::awaitable<void> attach_session_controls(Invocation inv, Runtime& runtime) {
  auto session_id = commands::args_of(inv).text("sessionId");
  if (!session_id) {
    inv.reject(Json(session_id.error()));
    co_return;
  }
  // The id becomes part of a window label, so it has to parse as a UUID first. The text as
  // received, not the parsed value, is passed on, so its spelling must match the label.
  if (!commands::require_main(inv, kControlsUnavailable) || !Uuid::parse(*session_id)) {
    inv.reject(Json(kControlsUnavailable));
    co_return;
  }
  shell::AppHandle app = inv.app();
  auto channel = make_oneshot<Status>();
  // Shared between this coroutine and the closure of the posted job, until the coroutine gives up
  // its part below.
  auto sender = std::make_shared<OneshotSender<Status>>(std::move(channel.first));
  Status posted = app.run_on_main([app, id = *session_id, sender] {
    (void)sender->send(attach_controls_on_main_thread(app, id));
  });
  // Leaves the job as the last owner of the sender. If the coroutine kept its share while waiting,
  // a job dropped unrun would not close the channel, and wait_for_job would go round for ever.
  sender.reset();
  if (!posted) {
    inv.reject(Json(kControlsUnavailable));
    co_return;
  }
  // The wait blocks its thread, so it is handed to run_blocking, and the closure holds its own
  // share of the receiver.
  auto receiver = std::make_shared<OneshotReceiver<Status>>(std::move(channel.second));
  // The operation is made before it is awaited: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto waiting = runtime.run_blocking([receiver] { return wait_for_job(*receiver); });
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    // A blocking task that ended without a result gets the command's own code; an error from the
    // attaching itself is passed on unchanged.
    inv.reject(Json(outcome.error() == kJoinFailed ? std::string(kControlsUnavailable) : outcome.error()));
    co_return;
  }
  inv.resolve(nullptr);
}

// Confirms that the remote view and its window exist and answers true, without changing the
// window.
boost::asio::awaitable<void> foreground_remote_window(Invocation inv) {
  auto label = commands::args_of(inv).text("label");
  if (!label) {
    inv.reject(Json(label.error()));
    co_return;
  }
  if (!commands::require_main(inv, "permission_denied") || !is_remote_view_label(*label)) {
    inv.reject(Json("permission_denied"));
    co_return;
  }
  auto view = inv.app().webview(*label);
  auto window = view ? view->window() : std::nullopt;
  // The view has to sit in a window of the same label; a view hosted by another window counts as
  // unavailable.
  if (!window || window->label() != *label) {
    inv.reject(Json("window_unavailable"));
    co_return;
  }
  inv.resolve(true);
}

// "visible" must be a valid boolean but does not affect the reply, which is false for both values.
// Arguments are read before the permission check, so a malformed call gets the argument error
// whichever window sent it.
boost::asio::awaitable<void> show_passive_session_window(Invocation inv) {
  auto args = commands::args_of(inv);
  auto label = args.text("label");
  if (!label) {
    inv.reject(Json(label.error()));
    co_return;
  }
  auto visible = args.boolean("visible");
  if (!visible) {
    inv.reject(Json(visible.error()));
    co_return;
  }
  if (!commands::require_main(inv, "permission_denied") || !is_passive_label(*label)) {
    inv.reject(Json("permission_denied"));
    co_return;
  }
  inv.resolve(false);
}

}  // namespace

Status attach_controls_on_main_thread(const shell::AppHandle& app, const std::string& session_id) {
  auto remote = app.window(std::string(kRemotePrefix) + session_id);
  if (!remote) return fail(kControlsUnavailable);
  auto controls = app.window("controls-shared");
  if (!controls) return fail(kControlsUnavailable);
  GtkWindow* parent = remote->gtk_window();
  GtkWindow* child = controls->gtk_window();
  // Both windows and both GTK pointers are checked before the first setter, so a failure leaves
  // neither window half changed.
  if (parent == nullptr || child == nullptr) return fail(kControlsUnavailable);
  // The controls outlive a closed remote view; they float above it and take the focus
  // only when the user clicks them.
  gtk_window_set_destroy_with_parent(child, FALSE);
  gtk_window_set_transient_for(child, parent);
  gtk_window_set_keep_above(child, TRUE);
  gtk_window_set_accept_focus(child, TRUE);
  gtk_window_set_focus_on_map(child, FALSE);
  return {};
}

void register_window_commands(commands::Router& router) {
  // Only attach_session_controls needs the runtime; its handler keeps this reference, which must
  // stay valid while commands can arrive.
  Runtime& runtime = router.runtime();
  router.add_sync("reveal_main_window", reveal_main_window);
  router.add_async("attach_session_controls",
                   [&runtime](Invocation inv) { return attach_session_controls(std::move(inv), runtime); });
  router.add_async("foreground_remote_window", foreground_remote_window);
  router.add_async("show_passive_session_window", show_passive_session_window);
}

}  // namespace velto::app
