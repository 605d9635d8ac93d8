#pragma once
// The loopback IPP endpoint that every peer printer queue prints into: one HTTP/1.1
// listener on 127.0.0.1 per process, serving the local CUPS server. The request path
// names the session, the printer and its token; each submitted PDF becomes an
// outgoing print job of that session.
//
// Only loopback peers whose socket belongs to root, the "lp" user (the CUPS backends)
// or this process's user are served: the token is readable by any local user through
// CUPS, so it alone does not tell who prints. Two connections at most, one request
// each.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "printers/state.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"
#include "velto/loopback-http/server.h"

namespace velto::printers {

inline constexpr const char* kServerUnavailable = "print_server_unavailable";

inline constexpr std::uint64_t kMaxDocumentBytes = 52428800;  // 50 MiB
inline constexpr std::size_t kMaxBodyBytes = 52461568;        // a document and 32 KiB of attributes
inline constexpr std::size_t kMaxActiveJobs = 2;
inline constexpr std::size_t kMaxSessionJobs = 32;
inline constexpr std::size_t kMaxIppPath = 256;
inline constexpr auto kOutgoingJobLifetime = std::chrono::seconds(120);

struct IppLimits {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connection_cap = std::chrono::seconds(90);
  std::size_t body_cap = kMaxBodyBytes;
};

// Binds the listener and starts serving, once per state (later calls answer the port
// already bound); the endpoint runs until the state is closing or gone. The state must
// be owned by a shared pointer. Fails with "print_server_unavailable".
Result<std::uint16_t> start_ipp_endpoint(Runtime& runtime, PrinterState& state, const IppLimits& limits = {});

// The head checks before the body is read: a reply (400 or 404, empty body) refuses.
std::optional<loopback_http::Reply> check_ipp_head(const loopback_http::RequestHead& head);
loopback_http::Reply ipp_http_response(unsigned status, std::string body);

// Blocking: one IPP request against the sessions; nothing for "not found" (HTTP 404).
std::optional<std::string> process_ipp_request(PrinterState& state, std::string_view path, std::string body);

// Jobs whose state is below canceled.
std::size_t count_active_jobs(const Map<PrintJob>& jobs);

// Root, the "lp" user and this process's effective user.
bool ipp_peer_uid_allowed(uid_t uid);

}  // namespace velto::printers
