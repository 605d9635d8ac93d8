// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "printers/ipp_endpoint.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include <boost/beast/http/string_body.hpp>

#include "printer_ipp.h"
#include "velto/common/uuid.h"
#include "velto/crypto/sha256.h"
#include "velto/loopback-http/checks.h"
#include "velto/platform/socket_owner.h"

namespace velto::printers {
namespace {

namespace http = boost::beast::http;
namespace ipp = printer_ipp;
using loopback_http::Reply;
using tcp = boost::asio::ip::tcp;

// Serves print requests from the local CUPS server over loopback HTTP and turns them into entries
// in a session's job table. A connection is first admitted by the owner of its socket, its head is
// then checked, and after that the body is read and handed to a blocking thread, where the request
// is parsed, the token compared and the operation run. The session map is shared with the code
// that installs and drops printers, so lookup, limits and job changes all happen under one hold of
// its lock. An empty optional on this path ends as HTTP 404, while a refusal in IPP terms travels
// as an IPP status inside an HTTP 200.
constexpr std::uint16_t kOk = 0x0000;
constexpr std::size_t kCopyStep = 256 * 1024;
constexpr std::uint16_t kFormatNotSupported = 0x040A;
constexpr std::uint16_t kNotFound = 0x0406;
constexpr std::uint16_t kBusy = 0x0507;
constexpr std::uint16_t kOperationNotSupported = 0x0501;

namespace op {
constexpr std::uint16_t print_job = 0x0002;
constexpr std::uint16_t validate_job = 0x0004;
constexpr std::uint16_t create_job = 0x0005;
constexpr std::uint16_t send_document = 0x0006;
constexpr std::uint16_t cancel_job = 0x0008;
constexpr std::uint16_t get_job_attributes = 0x0009;
constexpr std::uint16_t get_jobs = 0x000A;
constexpr std::uint16_t get_printer_attributes = 0x000B;
}  // namespace op

// Looked up once and kept for the life of the process, including a failed lookup: an "lp" account
// added later is not noticed. Initialization of the static is thread-safe, so concurrent first
// calls are fine.
std::optional<uid_t> lp_uid() {
  static const std::optional<uid_t> uid = []() -> std::optional<uid_t> {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r("lp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    // The entry's strings live in the buffer, which dies with this lambda; only the number is
    // copied out.
    return found->pw_uid;
  }();
  return uid;
}

// An IPv4 address fills the first four bytes and leaves the v6 flag alone; an IPv6 address fills
// sixteen and sets it.
platform::TcpAddress tcp_address(const tcp::endpoint& e) {
  platform::TcpAddress a;
  a.port = e.port();
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  } else {
    a.v6 = true;
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  }
  return a;
}

// The client's socket is the one whose own address is our peer and whose peer is us.
bool peer_allowed(const tcp::endpoint& local, const tcp::endpoint& peer) {
  // The lookup is made from the client's side, hence peer first. A socket whose owner cannot be
  // determined is refused.
  auto owner = platform::tcp_socket_owner(tcp_address(peer), tcp_address(local));
  return owner && ipp_peer_uid_allowed(*owner);
}

// Drops leading slashes, then cuts at each remaining one and keeps empty pieces: "/velto/s/p/t"
// gives 4 segments, "/velto/s/p/t/" gives 5 with an empty last one, and an empty path gives one
// empty segment. The result is therefore never empty, and its views are valid only as long as the
// path's bytes are.
std::vector<std::string_view> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// An optional sign and decimal digits only.
std::optional<std::int32_t> parse_job_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Stopping just above 2^32 keeps the next multiplication far from 64-bit overflow, however
    // many digits follow. The exact range is checked after the sign is applied, so "-2147483648"
    // is accepted and "2147483648" is not.
    if (value > std::int64_t{1} << 32) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Equal lengths are compared to the end, whatever differs first.
bool token_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR instead of returning at the first one, so the running time
  // does not tell how many leading characters of a guessed token were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_pdf(std::string_view document) { return document.size() >= 5 && document.substr(0, 5) == "%PDF-"; }

std::string error_response(std::uint32_t request_id, std::uint16_t status) {
  return ipp::finish_response(ipp::write_response_header(request_id, status));
}

// Nothing means the header is absent. A value that is not entirely a number, such as "12abc", or
// that overflows 64 bits becomes the maximum, which the caller's size check then refuses like an
// oversized body.
std::optional<std::uint64_t> declared_length(const loopback_http::RequestHead& head) {
  auto text = bridge_http::first_value(head, "content-length");
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::numeric_limits<std::uint64_t>::max();
  return v;
}

boost::asio::awaitable<Reply> handle_ipp_request(loopback_http::Request& request, std::weak_ptr<PrinterState> weak,
                                                 Runtime& runtime, IppLimits limits) {
  // The head passed check_ipp_head already.
  if (auto declared = declared_length(request.head()); declared && *declared > limits.body_cap) {
    co_return ipp_http_response(413, {});
  }
  auto read = request.read_body(limits.body_cap, limits.body_timeout);
  auto body = co_await std::move(read);
  if (!body) co_return ipp_http_response(413, {});
  // The state is locked only after the body has arrived, so a slow upload does not keep it alive.
  auto state = weak.lock();
  if (!state) co_return ipp_http_response(404, {});
  std::string target(request.head().target().data(), request.head().target().size());
  // The job owns a strong reference, the path and the body, so none of them depends on this
  // coroutine's frame or on the request while the blocking thread works.
  auto job = [state, path = std::move(target), bytes = std::move(body).value()]() mutable {
    return process_ipp_request(*state, path, std::move(bytes));
  };
  auto run = runtime.run_blocking(std::move(job));
  auto answer = co_await std::move(run);
  // Two layers: the blocking run itself may have failed, or it ran and found nothing to answer.
  if (!answer || !*answer) co_return ipp_http_response(404, {});
  co_return ipp_http_response(200, std::move(**answer));
}

}  // namespace

bool ipp_peer_uid_allowed(uid_t uid) {
  // Root and our own user are settled without the account lookup.
  if (uid == 0 || uid == ::geteuid()) return true;
  auto lp = lp_uid();
  return lp && *lp == uid;
}

// Relies on the order of the state values: the unfinished states sort below canceled, the finished
// ones from canceled up.
std::size_t count_active_jobs(const Map<PrintJob>& jobs) {
  return static_cast<std::size_t>(
      std::count_if(jobs.begin(), jobs.end(), [](const auto& e) { return e.second.state < job_state::canceled; }));
}

Reply ipp_http_response(unsigned status, std::string body) {
  Reply reply{static_cast<http::status>(status), 11};
  reply.set(http::field::content_type, "application/ipp");
  reply.body() = std::move(body);
  // Sets Content-Length from the body, so the body has to be in place first.
  reply.prepare_payload();
  return reply;
}

std::optional<Reply> check_ipp_head(const loopback_http::RequestHead& head) {
  if (head.method() != http::verb::post) return ipp_http_response(400, {});
  // Browsers attach Origin to cross-site POSTs, so a web page aiming at this port is turned away
  // here.
  if (head.find(http::field::origin) != head.end()) return ipp_http_response(400, {});
  if (!bridge_http::header_equals(head, "content-type", "application/ipp")) return ipp_http_response(400, {});
  const std::string_view target(head.target().data(), head.target().size());
  if (target.find('?') != std::string_view::npos) return ipp_http_response(404, {});
  // A target of 256 bytes passes, one of 257 does not.
  if (std::max<std::size_t>(target.size(), 1) > kMaxIppPath) return ipp_http_response(404, {});
  return std::nullopt;
}

std::optional<std::string> process_ipp_request(PrinterState& state, std::string_view path, std::string body) {
  const auto segments = split_path(path);
  // Four segments address the printer: "velto", session, printer, token. Six address one of its
  // jobs, with "jobs" and the job number added.
  if ((segments.size() != 4 && segments.size() != 6) || segments[0] != "velto") return std::nullopt;
  if (segments.size() == 6 && segments[4] != "jobs") return std::nullopt;
  const std::string session_id(segments[1]);
  const std::string printer_id(segments[2]);

  auto request = ipp::parse_request(body);
  if (!request) return std::nullopt;
  const std::uint16_t operation = request->operation_id;
  const std::uint32_t request_id = request->request_id;
  const auto format = ipp::attribute_text(*request, "document-format");
  const bool format_ok = !format || *format == "application/pdf";

  // Copied and hashed before the sessions lock: a 50 MiB document takes a while.
  std::vector<std::uint8_t> document;
  std::string sha256;
  const bool stores_document =
      operation == op::print_job || operation == op::create_job || operation == op::send_document;
  // The body cap leaves 32 KiB for attributes, so a request with few of them can carry a document
  // slightly over 50 MiB. Such a document is not copied, and the operations below refuse it by its
  // size.
  if (stores_document && request->document.size() <= kMaxDocumentBytes) {
    // Copied and hashed a step at a time, so each step is hashed while it is still in
    // the cache rather than read from memory a second time.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request->document.data());
    const std::size_t total = request->document.size();
    // Reserving the full size keeps the inserts below from reallocating and copying earlier steps
    // again. A 600 KiB document takes three steps of 256, 256 and 88 KiB; an empty one takes none
    // and gets the hash of empty input.
    document.reserve(total);
    crypto::Sha256 hash;
    for (std::size_t at = 0; at < total; at += kCopyStep) {
      const std::size_t n = std::min(kCopyStep, total - at);
      document.insert(document.end(), bytes + at, bytes + at + n);
      hash.update(std::span(document.data() + at, n));
    }
    sha256 = hash.hex_digest();
  }
  // Size and type are taken while the document view still points at live bytes. The view is reset
  // before the body it points into, and from here on only these two values and the copy describe
  // the document.
  const std::uint64_t size = request->document.size();
  const bool pdf = is_pdf(request->document);
  request->document = {};
  body = {};

  auto sessions = state.sessions.lock();
  if (!sessions) return std::nullopt;
  auto& map = **sessions;
  // Computed from the whole map, so the spool limit is shared by all sessions and not granted to
  // each.
  const std::uint64_t spooled = spooled_bytes(map);
  auto found = map.find(session_id);
  // An unknown session, a dead one, an unknown printer and a wrong token all give the same empty
  // result, so the caller cannot tell which part was wrong.
  if (found == map.end() || !session_alive(state, found->second)) return std::nullopt;
  PrinterSession& session = found->second;
  auto printer_it = session.peer_printers.find(printer_id);
  if (printer_it == session.peer_printers.end() || !token_equals(printer_it->second.token, segments[3])) {
    return std::nullopt;
  }
  const PeerPrinter& printer = printer_it->second;
  // Has to keep the form built by peer_device_uri, because a client's "job-uri" is matched against
  // it as a prefix below.
  const std::string printer_uri = "ipp://127.0.0.1:" + std::to_string(state.ipp_port.load()) + "/velto/" +
                                  session_id + "/" + printer_id + "/" + printer.token;
  auto& jobs = session.outgoing_jobs;
  // Begun as a success; the refusals below discard it and build a response of their own.
  ipp::Buffer response = ipp::write_response_header(request_id, kOk);

  switch (operation) {
    case op::print_job:
    case op::create_job: {
      if (!format_ok) return error_response(request_id, kFormatNotSupported);
      // Counts the session's jobs across its printers, so two unfinished jobs on one printer also
      // make the others busy.
      if (count_active_jobs(jobs) >= kMaxActiveJobs) return error_response(request_id, kBusy);
      if (size > kMaxDocumentBytes || size + spooled > kSpoolLimitBytes) return error_response(request_id, kBusy);
      // Create-Job is exempt because its document comes later with Send-Document, where the same
      // test applies.
      if (operation == op::print_job && !pdf) return error_response(request_id, kFormatNotSupported);
      const Instant now = state.clock().now();
      // Finished jobs past their deadline give up their slots before the table size is checked.
      // Unfinished ones stay, whatever their deadline.
      std::erase_if(jobs, [&](const auto& e) { return e.second.state >= job_state::canceled && now >= e.second.deadline; });
      if (jobs.size() >= kMaxSessionJobs) return error_response(request_id, kBusy);
      // Taken after the refusals above, so a refused request uses up no number. A counter that has
      // run out of positive values ends in 404.
      const std::int32_t ipp_job_id = state.next_ipp_job_id.fetch_add(1);
      if (ipp_job_id < 1) return std::nullopt;
      PrintJob job;
      job.job_id = Uuid::random_v4().to_string();
      job.printer_id = printer_id;
      job.document = std::move(document);
      job.sha256 = std::move(sha256);
      job.deadline = now + kOutgoingJobLifetime;
      job.size = size;
      job.ipp_job_id = ipp_job_id;
      // A printed job is ready at once; a created one is held until its document arrives.
      job.state = operation == op::print_job ? job_state::pending : job_state::pending_held;
      ipp::write_job_attributes(response, printer_uri, ipp_job_id, static_cast<std::uint32_t>(job.state));
      // Copied out because the job, along with its own id, is moved in the same call.
      std::string key = job.job_id;
      jobs.emplace(std::move(key), std::move(job));
      break;
    }
    case op::validate_job:
      if (!format_ok) return error_response(request_id, kFormatNotSupported);
      break;
    case op::get_jobs:
      for (const auto& [id, job] : jobs) {
        // The table holds the jobs of all the session's printers, but a queue is shown only its
        // own.
        if (job.printer_id == printer_id) {
          ipp::write_job_attributes(response, printer_uri, job.ipp_job_id, static_cast<std::uint32_t>(job.state));
        }
      }
      break;
    case op::get_printer_attributes:
      ipp::write_printer_attributes(response, printer_uri, printer.name, printer.id,
                                    static_cast<std::int32_t>(count_active_jobs(jobs)));
      break;
    case op::send_document:
    case op::cancel_job:
    case op::get_job_attributes: {
      // The job number is sought in three places, the first hit winning: the "job-id" attribute,
      // the sixth path segment, then a "job-uri" under this printer's own URI, where ".../jobs/7"
      // yields 7. A URI of another printer or with another token does not match the prefix.
      std::optional<std::int32_t> ipp_job_id = ipp::job_id_attribute(*request);
      if (!ipp_job_id && segments.size() == 6) ipp_job_id = parse_job_number(segments[5]);
      if (!ipp_job_id) {
        const std::string prefix = printer_uri + "/jobs/";
        auto uri = ipp::attribute_text(*request, "job-uri");
        if (uri && uri->starts_with(prefix)) ipp_job_id = parse_job_number(std::string_view(*uri).substr(prefix.size()));
      }
      if (!ipp_job_id) return std::nullopt;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const auto& e) {
        // Matching the printer as well keeps one queue from reading or canceling a job of another,
        // even with the right number.
        return e.second.ipp_job_id == *ipp_job_id && e.second.printer_id == printer_id;
      });
      if (it == jobs.end()) return error_response(request_id, kNotFound);
      PrintJob& job = it->second;
      if (operation == op::send_document) {
        // Only a held job takes a document. The first success makes it pending, so a second
        // Send-Document for the same job is refused here.
        if (!format_ok || job.state != job_state::pending_held || size < 5 || size > kMaxDocumentBytes || !pdf) {
          return error_response(request_id, kFormatNotSupported);
        }
        if (size + spooled > kSpoolLimitBytes) return error_response(request_id, kBusy);
        job.document = std::move(document);
        job.size = size;
        job.sha256 = std::move(sha256);
        job.state = job_state::pending;
      } else if (operation == op::cancel_job) {
        // The flag is raised along with the state so that code holding the flag can notice the
        // cancellation without taking the sessions lock. The emptied document no longer counts in
        // the job's size.
        job.cancel->store(true, std::memory_order_release);
        job.state = job_state::canceled;
        job.document = {};
        job.size = 0;
      }
      ipp::write_job_attributes(response, printer_uri, job.ipp_job_id, static_cast<std::uint32_t>(job.state));
      break;
    }
    default:
      return error_response(request_id, kOperationNotSupported);
  }
  return ipp::finish_response(std::move(response));
}

Result<std::uint16_t> start_ipp_endpoint(Runtime& runtime, PrinterState& state, const IppLimits& limits) {
  std::weak_ptr<PrinterState> weak = state.weak_from_this();
  if (weak.expired()) return fail(kServerUnavailable);
  // Held until return, so two simultaneous callers cannot both bind: the second waits, then gets
  // the first one's port.
  auto started = state.install_lock.lock();
  if (!started) return fail(kServerUnavailable);
  if (**started) return state.ipp_port.load();

  loopback_http::EndpointOptions options;
  options.limits.header_timeout = limits.head_timeout;
  options.limits.max_header_fields = 32;
  options.limits.buffer_limit = 8192;
  options.limits.keep_alive = false;
  options.permits = loopback_http::PermitPool::make(2);
  // A weak reference here and in the handler keeps the endpoint from prolonging the life of the
  // state it serves.
  options.live = [weak] {
    auto s = weak.lock();
    return s && !s->closing();
  };
  // Runs the head checks before the handler is entered, which is why the handler does not repeat
  // them.
  options.own_gate = loopback_http::OwnGate{check_ipp_head, limits.connection_cap};
  // One question to the kernel's socket table, answered in microseconds: asked in the
  // connection's own task rather than queued behind the blocking pool's long jobs
  // (hashing a 50 MiB document), so a flood of other users' connections, each refused
  // in turn, never keeps CUPS' own connection waiting long.
  options.admit_peer = [](const tcp::endpoint& local, const tcp::endpoint& peer) -> boost::asio::awaitable<bool> {
    co_return peer_allowed(local, peer);
  };
  auto endpoint = loopback_http::Endpoint::bind(runtime.get_executor(), std::move(options));
  if (!endpoint) return fail(kServerUnavailable);
  // The port is stored before serving starts because requests build printer URIs from it. The
  // started flag is set only after a successful bind, so a failed attempt can be repeated.
  state.ipp_port.store((*endpoint)->port());
  **started = true;
  (*endpoint)->start([weak, &runtime, limits](loopback_http::Request& request) {
    return handle_ipp_request(request, weak, runtime, limits);
  });
  return (*endpoint)->port();
}

}  // namespace velto::printers
