// Raw bytes as the "/lan" endpoint reads them from a connection: the request head
// under the server layer's limits, the shared gate without the private-network grant,
// the body under its cap (chunked or not) and the strict action reader. Everything
// but the socket and the action itself.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "local_lan_bridge/lan_bridge.h"
#include "velto/loopback-http/checks.h"
#include "velto/loopback-http/gate.h"

namespace {

namespace http = boost::beast::http;
using namespace velto;

// The seeds carry this token and port.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const loopback_http::GateRules& rules() {
  static const loopback_http::GateRules r{
      "/lan", "velto://localhost", "127.0.0.1:40000",
      loopback_http::standard_gate_replies("lan_permission_denied", "lan_message_invalid", "lan_session_expired"),
      false};
  return r;
}

// Feeds bytes to a parser the way a read loop does; false on a parse error.
template <class Parser, class Done>
bool feed(Parser& parser, std::string_view& rest, Done done) {
  boost::beast::error_code ec;
  while (!done(parser) && !rest.empty()) {
    auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) return false;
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

  auto gate = loopback_http::check_request(head, rules(), kToken, true);
  if (gate.reply) {
    // Only the origin refusal goes out without CORS.
    bool cors = gate.reply->count("access-control-allow-origin") != 0;
    if (!cors && gate.reply->result_int() != 403) __builtin_trap();
    // "/lan" never grants private-network access.
    if (gate.reply->count("access-control-allow-private-network") != 0) __builtin_trap();
    return 0;
  }
  if (!gate.authenticated) __builtin_trap();

  const bool bodiless = head_parser.is_done();
  http::request_parser<http::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(lan_bridge::kMaxBody);
  // As the server does: a declared length over the cap is refused before any storage
  // is made for it.
  if (const auto declared = body_parser.content_length(); declared && !body_parser.chunked() &&
                                                            *declared > lan_bridge::kMaxBody)
    return 0;
  if (!bodiless && !feed(body_parser, rest, [](const auto& p) { return p.is_done(); })) return 0;
  const std::string& body = body_parser.get().body();
  if (body.size() > lan_bridge::kMaxBody) __builtin_trap();
  auto action = lan_bridge::parse_action(body);
  if (!action && action.error() != "lan_message_invalid") __builtin_trap();
  if (action) {
    // A parsed action reads back the same: a second parse of the same bytes agrees.
    auto again = lan_bridge::parse_action(body);
    if (!again || again->index() != action->index()) __builtin_trap();
  }
  return 0;
}
