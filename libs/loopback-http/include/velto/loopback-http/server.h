#pragma once
// A loopback HTTP/1 endpoint: a listener on 127.0.0.1 at an ephemeral port with a fresh
// bearer token, serving one path to the application's own web view.
//
// Every accepted connection must come from a loopback address and take a permit from
// a pool that may be shared by several endpoints (a connection that finds none is
// closed without a reply). Each request head must arrive within the header time-out;
// until a request has passed the token check, the whole connection (replies included)
// lives at most one header time-out from its accept, so unauthenticated clients cannot
// keep permits from the page. Requests pass the gate (gate.h) before the handler sees
// them; the handler gets POSTs that passed the token and content type, reads the body
// itself and returns the reply.
//
// Threads: everything runs as tasks on the given executor. stop() may be called from
// any thread: the port closes and every connection is dropped without a reply.
// Sockets: the listener and every accepted connection are close-on-exec.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/loopback-http/gate.h"
#include "velto/loopback-http/reply.h"

namespace velto::loopback_http {

using Clock = std::chrono::steady_clock;

// A counting semaphore taken without waiting.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();

   private:
    std::shared_ptr<PermitPool> pool_;
  };

  static std::shared_ptr<PermitPool> make(std::size_t permits);
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(); }

 private:
  explicit PermitPool(std::size_t permits) : available_(permits) {}
  std::atomic<std::size_t> available_;
};

struct ConnectionLimits {
  Clock::duration header_timeout = std::chrono::seconds(2);
  std::size_t max_header_fields = 32;
  std::size_t buffer_limit = 8192;  // the whole request head
  bool keep_alive = false;          // false: one request per connection
  // Keep-alive connections: no request is read after this age, and one in progress
  // is dropped `lifetime_grace` later.
  std::optional<Clock::duration> lifetime;
  Clock::duration lifetime_grace = std::chrono::seconds(6);
  Clock::duration write_timeout = std::chrono::seconds(2);
};

// A request (from its head to its reply) that takes longer is abandoned and answered
// with `reply`, without CORS headers.
struct RequestBudget {
  Clock::duration limit;
  Refusal reply;
};

// A mode for a client other than the web view, in place of the gate: the endpoint's
// own check of every request head (a reply refuses the request, nothing hands it to
// the handler) and its own cap on each connection: from its accept on, the connection
// and its handler live at most `connection_cap`, and then end without a reply. A
// failed accept does not end such an endpoint; only stop() or its liveness does.
struct OwnGate {
  std::function<std::optional<Reply>(const RequestHead&)> check_head;
  Clock::duration connection_cap = std::chrono::seconds(90);
};

// Asked for every connection from a loopback address before it takes a permit, with
// the connection's local and peer addresses; false closes it without a reply. Each
// check runs in a task of its own, never in the accept loop, so a slow check holds up
// only its own connection. At most 64 checks run at once; while 64 do, the listener's
// next connections wait in the kernel's queue, in order, and none is dropped unchecked.
using AdmitPeer = std::function<boost::asio::awaitable<bool>(const boost::asio::ip::tcp::endpoint& local,
                                                             const boost::asio::ip::tcp::endpoint& peer)>;

struct EndpointOptions {
  std::string path;
  std::string allowed_origin;
  GateReplies replies;
  bool grant_private_network = false;
  ConnectionLimits limits;
  // Polled at this interval (first at once) and at every request; the endpoint stops
  // when it answers false. Empty: always live. Runs on a runtime thread; keep it short.
  std::function<bool()> live;
  Clock::duration liveness_interval = std::chrono::milliseconds(100);
  std::shared_ptr<PermitPool> permits;
  std::optional<RequestBudget> budget;
  // Set: the gate, its origin, path, token and replies are not used.
  std::optional<OwnGate> own_gate;
  AdmitPeer admit_peer;
};

enum class BodyError { too_large, timeout, failed };

namespace detail {
struct Connection;
}

// A POST that passed the gate, as the handler sees it.
class Request {
 public:
  explicit Request(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
  const RequestHead& head() const;
  // Reads the whole body (chunked or with a length) into at most `cap` bytes within
  // `limit`; only once per request. Over the cap: too_large; out of time: timeout.
  // A client that sent "Expect: 100-continue" gets the interim 100 reply first.
  boost::asio::awaitable<Result<std::string, BodyError>> read_body(std::size_t cap, Clock::duration limit);
  // The same, into storage the connection keeps for its later requests: the text stays
  // valid until this request's reply has been written.
  boost::asio::awaitable<Result<std::string_view, BodyError>> read_body_view(std::size_t cap, Clock::duration limit);
  const std::string& allowed_origin() const;
  // Replies carrying the CORS headers of the allowed origin.
  Reply json(std::uint16_t status, std::string body) const;
  Reply json(std::uint16_t status, std::shared_ptr<BodyParts> body) const;
  Reply error(std::uint16_t status, std::string_view code) const;

 private:
  std::shared_ptr<detail::Connection> connection_;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds 127.0.0.1 on a port the system picks and makes a fresh token: the simple
  // forms of two random version-4 UUIDs, 64 lower-case hex digits. Fails with
  // "bind_failed" when the socket cannot be bound or its address read.
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor, EndpointOptions options);
  ~Endpoint();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the only Host accepted.
  const std::string& host_text() const { return rules_.host_text; }
  // "http://127.0.0.1:<port><path>"
  std::string url() const;
  std::string_view token() const;
  const GateRules& rules() const { return rules_; }

  // Starts accepting; once. An endpoint never started closes its port when dropped.
  void start(Handler handler);
  // Idempotent, from any thread.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Stopped, the port closed and every connection ended.
  bool finished() const;

  struct Impl;

 private:
  Endpoint() = default;
  friend struct Impl;
  friend struct detail::Connection;
  std::unique_ptr<Impl> impl_;
  GateRules rules_;
  SecretBytes token_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

// The simple forms of two fresh random version-4 UUIDs, joined (64 ASCII bytes).
SecretBytes make_bearer_token();

// Receive calls made while reading request bodies, by every endpoint of the process
// since it started. A body of declared length is read into storage of that length,
// each call asking for all that is still missing; a chunked body in steps of 256 KiB.
std::uint64_t body_receive_calls();

}  // namespace velto::loopback_http
