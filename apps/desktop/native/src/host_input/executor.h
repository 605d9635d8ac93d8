#pragma once
// The one thread that injects host input, "velto-input-executor". It owns one back end
// per registered session, serves the sessions' queues one request per session per pass
// in registration order, and before another session's input is injected lets go of
// everything the previously active session holds. It never takes a lock of
// HostInputState; it sees sessions end through their flags and lease cells.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_input/request.h"
#include "host_input/state.h"

namespace velto::host_input {

// The control sender, starting the thread on first use; "input_worker_unavailable"
// when it cannot be started.
Result<ControlSender> ensure_input_executor(HostInputState& state);

// Codes beginning "input_" are kept; anything else becomes "input_injection_failed".
std::string keep_input_error_code(std::string code);

session_log::DiagnosticRecord build_input_diagnostic(const RequestMeta& meta, session_log::DiagnosticStage stage,
                                                     std::uint64_t pending, std::optional<Duration> elapsed,
                                                     std::optional<session_log::DiagnosticCode> code,
                                                     const HostInputStatus* status);

// The executor's loop, one pass at a time. The thread runs run(); tests drive passes
// themselves.
class InputExecutor {
 public:
  InputExecutor(std::shared_ptr<ControlChannel> control, HostInputOptions options);
  ~InputExecutor();
  InputExecutor(const InputExecutor&) = delete;
  InputExecutor& operator=(const InputExecutor&) = delete;

  // One pass; false once the control channel is closed and the thread should end.
  bool run_pass();
  // Passes until the end, sleeping 1 ms between passes with sessions, 10 ms without.
  void run();

  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Session;

  void remove_session(std::size_t index);
  Status switch_ownership(Session& s, const ExecutorRequest& request);
  void handle_request(Session& s, ExecutorRequest request);
  HostInputReply execute(Session& s, RequestBody& body, ReplySender& reply);
  HostInputReply set_display(Session& s, const DisplayContext& context);
  HostInputReply inject_on_adapter(Session& s, const input::InputEvent& event, ReplySender& reply);
  HostInputReply check_adapter_ready(Session& s);
  Status release_held(Session& s);
  bool live(const Session& s) const;
  void record(const Session& s, session_log::DiagnosticRecord record) const;

  std::shared_ptr<ControlChannel> control_;
  HostInputOptions options_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::optional<std::uint64_t> active_session_;
  std::uint64_t next_serial_ = 1;
};

// The status the executor answers on success.
inline HostInputStatus executor_status() { return HostInputStatus{}; }

}  // namespace velto::host_input
