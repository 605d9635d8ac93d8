// Raw bytes as the loopback IPP endpoint reads them from a connection: the request
// head under the server layer's limits, the endpoint's own head checks, the declared
// length, the body under its cap (chunked or not) and the IPP handler against a live
// session with one held and one pending job. Everything but the socket, the blocking
// pool and the peer check.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "printer_ipp.h"
#include "printers/ipp_endpoint.h"

namespace {

namespace http = boost::beast::http;
using namespace velto;

// The seeds carry these in their request paths.
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPrinter = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kToken = "0123456789abcdef0123456789abcdef";

printers::PrinterState& state() {
  static auto* s = [] {
    auto* shared = new std::shared_ptr<printers::PrinterState>(std::make_shared<printers::PrinterState>());
    (*shared)->ipp_port = 40000;
    return shared;
  }();
  return **s;
}

// Every input starts from the same session: the fuzzer's runs stay independent.
void reset_session() {
  auto& st = state();
  st.next_ipp_job_id = 100;
  auto sessions = st.sessions.lock();
  printers::PrinterSession s;
  s.role = "controller";
  s.lease_deadline = st.clock().now() + std::chrono::hours(1);
  s.peer_printers.emplace(kPrinter, printers::PeerPrinter{kPrinter, "Fuzz", kToken, std::nullopt});
  for (std::int32_t id : {1, 2}) {
    printers::PrintJob job;
    job.job_id = "job-" + std::to_string(id);
    job.printer_id = kPrinter;
    job.ipp_job_id = id;
    job.state = id == 1 ? printers::job_state::pending_held : printers::job_state::pending;
    job.deadline = s.lease_deadline;
    s.outgoing_jobs.emplace(job.job_id, std::move(job));
  }
  (*sessions)->insert_or_assign(kSession, std::move(s));
}

template <class Parser, class Done>
bool feed(Parser& parser, std::string_view& rest, Done done) {
  boost::beast::error_code ec;
  while (!done(parser) && !rest.empty()) {
    auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec) return false;
    rest.remove_prefix(used);
    if (used == 0) return false;
  }
  return done(parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> head_parser;
  head_parser.header_limit(8192);
  head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  head_parser.eager(false);
  if (!feed(head_parser, rest, [](const auto& p) { return p.is_header_done(); })) return 0;
  const auto& head = head_parser.get().base();
  if (std::distance(head.begin(), head.end()) > 32) return 0;

  if (auto refusal = printers::check_ipp_head(head)) {
    const unsigned status = refusal->result_int();
    if ((status != 400 && status != 404) || !refusal->body().empty()) __builtin_trap();
    return 0;
  }
  if (auto declared = head_parser.content_length(); declared && *declared > printers::kMaxBodyBytes) return 0;
  const bool bodiless = head_parser.is_done();
  http::request_parser<http::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(printers::kMaxBodyBytes);
  // As the server does: a declared length over the cap is refused before any storage
  // is made for it.
  if (const auto declared = body_parser.content_length(); declared && !body_parser.chunked() &&
                                                            *declared > printers::kMaxBodyBytes)
    return 0;
  if (!bodiless && !feed(body_parser, rest, [](const auto& p) { return p.is_done(); })) return 0;
  std::string body = std::move(body_parser.get().body());
  if (body.size() > printers::kMaxBodyBytes) __builtin_trap();

  reset_session();
  const auto target = body_parser.get().target();
  auto answer = printers::process_ipp_request(state(), std::string_view(target.data(), target.size()), std::move(body));
  if (!answer) return 0;
  // Whatever was asked, the answer is a well-formed IPP message of version 1.1.
  auto back = printer_ipp::parse_request(*answer);
  if (!back || answer->substr(0, 2) != std::string_view("\x01\x01", 2)) __builtin_trap();
  return 0;
}
