#pragma once
// The one road of every request to the executor: take a handle on a live session,
// check the diagnostic metadata, count and sample the request, queue it without
// waiting, and wait (as a task, holding no thread) for the executor's one answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host_input/request.h"
#include "host_input/state.h"

namespace velto::host_input {

// A submitter's shares of one session, taken under the `sessions` lock and used
// without any lock. It keeps the session's cells alive, not the session: once the
// session is removed every submission through it answers "input_session_expired".
struct InputSessionHandle {
  std::shared_ptr<RequestQueue> queue;
  std::string id;
  SharedFlag shut_down;
  SharedLease lease;
  SharedFlag stopped;
  std::shared_ptr<SessionCounters> counters;
  std::shared_ptr<const HostInputOptions> options;
};

// The highest diagnostic sequence, 2^53 - 1.
inline constexpr std::uint64_t max_diagnostic_sequence = 9007199254740991ull;

Result<InputSessionHandle> input_session_handle(HostInputState& state, const std::string& session_id);
bool bridge_session_valid(const InputSessionHandle& handle);

boost::asio::awaitable<HostInputReply> submit_input_request(const InputSessionHandle& handle,
                                                            std::optional<std::uint64_t> diagnostic_sequence,
                                                            std::optional<std::string> recovery_request_id,
                                                            RequestBody request);

boost::asio::awaitable<HostInputReply> submit_to_session(HostInputState& state, std::string session_id,
                                                         std::optional<std::uint64_t> diagnostic_sequence,
                                                         RequestBody request);

struct ReleaseAction {};
struct StatusAction {};
using SubmitAction = std::variant<request::InjectBound, ReleaseAction, StatusAction>;

boost::asio::awaitable<HostInputReply> submit_with_handle(const InputSessionHandle& handle,
                                                          std::optional<std::uint64_t> diagnostic_sequence,
                                                          SubmitAction action);

// Starts a release of what the session holds on `executor` and returns at once; the
// outcome is dropped.
void release_input_session_async(HostInputState& state, const std::string& session_id,
                                 const boost::asio::any_io_executor& executor);

// {step, code} of a failed restart of host input, the code narrowed to the few a
// restart reports; records the failure.
std::pair<std::string, std::string> normalize_input_restart_error(HostInputState& state,
                                                                  const std::string& session_id,
                                                                  const std::optional<std::string>& request_id,
                                                                  std::string step, const std::string& code);

// Compact JSON; "monitorFollow" only when there is one.
std::string serialize_host_input_status(const HostInputStatus& status);

}  // namespace velto::host_input
