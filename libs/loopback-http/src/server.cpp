// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velto/loopback-http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "velto/common/panic.h"
#include "velto/common/uuid.h"

namespace velto::loopback_http {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::any_io_executor>;

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();
// Beast reads into a flat buffer in steps of the buffer's capacity, whatever its
// max_size: a chunked body is read through a buffer reserved to this size.
constexpr std::size_t kBodyReadStep = 256 * 1024;

std::atomic<std::uint64_t> g_body_receive_calls{0};

// The socket as Beast reads a body from it, counting every receive call.
class CountingReads {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit CountingReads(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    g_body_receive_calls.fetch_add(1, std::memory_order_relaxed);
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket& socket_;
};

void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    report_current_exception();
  }
}

bool is_loopback(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6() == net::ip::address_v6::loopback();
}

std::string simple_uuid(const Uuid& id) {
  std::string text = id.to_string();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// An HTTP/1.1 head that asks for the interim reply before it sends its body.
bool expects_continue(const RequestHead& head) {
  if (head.version() != 11) return false;
  auto it = head.find(http::field::expect);
  return it != head.end() && boost::beast::iequals(it->value(), "100-continue");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A bare refusal of the HTTP layer itself, before any check of the endpoint.
Reply layer_refusal(http::status status) {
  Reply reply{status, 11};
  reply.keep_alive(false);
  reply.prepare_payload();
  return reply;
}

}  // namespace

// ---- permits ----

PermitPool::Permit& PermitPool::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->available_.fetch_add(1);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PermitPool::Permit::~Permit() {
  if (pool_) pool_->available_.fetch_add(1);
}

std::shared_ptr<PermitPool> PermitPool::make(std::size_t permits) {
  return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::optional<PermitPool::Permit> PermitPool::try_acquire() {
  std::size_t n = available_.load();
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

SecretBytes make_bearer_token() {
  std::string text = simple_uuid(Uuid::random_v4()) + simple_uuid(Uuid::random_v4());
  SecretBytes token(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  secure_wipe(text.data(), text.size());
  return token;
}

// ---- endpoint state ----

struct Endpoint::Impl {
  Impl(net::any_io_executor executor, EndpointOptions opts)
      : executor(executor), strand(net::make_strand(executor)), acceptor(strand), liveness(strand),
        options(std::move(opts)) {}

  net::any_io_executor executor;
  Strand strand;
  tcp::acceptor acceptor;
  net::steady_timer liveness;
  EndpointOptions options;
  Handler handler;
  bool started = false;
  std::atomic<bool> accept_ended{false};

  std::mutex connections_mutex;
  std::vector<std::weak_ptr<detail::Connection>> connections;
  std::atomic<std::size_t> open_connections{0};

  bool live() const { return !options.live || options.live(); }

  static net::awaitable<void> accept_loop(std::shared_ptr<Endpoint> self);
  static net::awaitable<void> watch_liveness(std::shared_ptr<Endpoint> self);
};

namespace detail {

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<Endpoint> ep, PermitPool::Permit p)
      : socket(std::move(s)), strand(socket.get_executor()), timer(strand), budget_timer(strand), cap_timer(strand),
        endpoint(std::move(ep)), permit(std::move(p)), buffer(endpoint->impl_->options.limits.buffer_limit) {}

  tcp::socket socket;
  net::any_io_executor strand;
  net::steady_timer timer;
  net::steady_timer budget_timer;
  net::steady_timer cap_timer;
  std::shared_ptr<Endpoint> endpoint;
  std::optional<PermitPool::Permit> permit;
  boost::beast::flat_buffer buffer;

  Clock::time_point accepted = Clock::now();
  bool authenticated = false;
  bool aborted = false;
  bool timed_out = false;
  std::uint64_t op_generation = 0;
  bool budget_spent = false;

  std::optional<http::request_parser<http::empty_body>> head_parser;
  std::optional<http::request_parser<http::string_body>> body_parser;
  bool body_read = false;
  // Where read_body_view puts bodies: kept for the connection's next requests.
  std::string body_storage;

  const ConnectionLimits& limits() const { return endpoint->impl_->options.limits; }
  const std::optional<OwnGate>& own_gate() const { return endpoint->impl_->options.own_gate; }

  // The latest moment any I/O of this connection may still run.
  Clock::time_point io_cap() const {
    Clock::time_point cap = kNever;
    if (own_gate()) {
      cap = accepted + own_gate()->connection_cap;
    } else if (!authenticated) {
      cap = accepted + limits().header_timeout;
    }
    if (limits().lifetime) cap = std::min(cap, accepted + *limits().lifetime + limits().lifetime_grace);
    return cap;
  }

  void abort() {
    aborted = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
    budget_timer.cancel();
    cap_timer.cancel();
  }

  // The own gate's cap ends the connection, a handler still running included.
  void arm_connection_cap() {
    if (!own_gate()) return;
    cap_timer.expires_at(accepted + own_gate()->connection_cap);
    cap_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->abort();
    });
  }

  // The interim reply a client waits for before it sends its body.
  net::awaitable<error_code> send_continue() {
    auto deadline = std::min(Clock::now() + limits().write_timeout, io_cap());
    auto op = timed(deadline, [&](auto token) { return net::async_write(socket, net::buffer(kContinue), token); });
    co_return co_await std::move(op);
  }

  // Runs one socket operation against a deadline. When the deadline passes first, the
  // socket's operations are cancelled (the socket stays open, so a reply can still go
  // out) and timed_out is set.
  template <class Op>
  net::awaitable<error_code> timed(Clock::time_point deadline, Op op, std::size_t* bytes = nullptr) {
    timed_out = false;
    const std::uint64_t generation = ++op_generation;
    timer.expires_at(deadline);
    // A expiry that raced the operation's completion must not cancel the next one.
    timer.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || self->op_generation != generation) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
    error_code ec;
    // Awaitables are made before they are awaited: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto pending = op(net::redirect_error(net::use_awaitable, ec));
    const std::size_t transferred = co_await std::move(pending);
    if (bytes) *bytes = transferred;
    ++op_generation;
    timer.cancel();
    if (ec && timed_out) co_return error_code(net::error::timed_out);
    if (!ec) timed_out = false;
    co_return ec;
  }

  net::awaitable<error_code> write(Reply reply, bool keep) {
    reply.keep_alive(keep);
    reply.prepare_payload();
    auto deadline = std::min(Clock::now() + limits().write_timeout, io_cap());
    auto op = timed(deadline, [&](auto token) { return http::async_write(socket, reply, token); });
    co_return co_await std::move(op);
  }

  net::awaitable<Reply> handle(const Handler& handler) {
    Request request(shared_from_this());
    auto reply = handler(request);
    co_return co_await std::move(reply);
  }

  // The handler under the request budget: it runs as a task of its own so that the
  // connection can answer when the budget passes; its late reply is dropped.
  net::awaitable<std::optional<Reply>> handle_within(const Handler& handler, const RequestBudget& budget) {
    auto outcome = std::make_shared<std::optional<Reply>>();
    auto done = std::make_shared<bool>(false);
    budget_timer.expires_after(budget.limit);
    net::co_spawn(
        strand,
        [](std::shared_ptr<Connection> self, Handler h) -> net::awaitable<Reply> {
          auto reply = self->handle(h);
          co_return co_await std::move(reply);
        }(
            shared_from_this(), handler),
        [self = shared_from_this(), outcome, done](std::exception_ptr e, Reply reply) {
          report_failure(e);
          if (!e) *outcome = std::move(reply);
          *done = true;
          self->budget_timer.cancel();
        });
    if (!*done) {
      error_code ec;
      co_await budget_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (!ec) {
        budget_spent = true;
        co_return error_reply(budget.reply.status, budget.reply.code, std::nullopt);
      }
    }
    if (aborted || !*outcome) co_return std::nullopt;
    co_return std::move(*outcome);
  }

  // One request: false when the connection ends after it.
  net::awaitable<bool> serve_one() {
    auto& impl = *endpoint->impl_;
    const auto now = Clock::now();
    Clock::time_point head_deadline = std::min(now + limits().header_timeout, io_cap());
    if (limits().lifetime) {
      auto end_of_life = accepted + *limits().lifetime;
      if (now >= end_of_life) co_return false;
      head_deadline = std::min(head_deadline, end_of_life);
    }
    head_parser.emplace();
    body_parser.reset();
    body_read = false;
    budget_spent = false;
    head_parser->header_limit(static_cast<std::uint32_t>(limits().buffer_limit));
    // The endpoint judges the declared length itself, after the gate. (Not boost::none:
    // Boost 1.74 compares a declared length with it as if none were the smallest limit.)
    head_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read = timed(head_deadline, [&](auto token) {
      return http::async_read_header(socket, buffer, *head_parser, token);
    });
    auto ec = co_await std::move(read);
    if (ec) {
      if (aborted || ec == net::error::timed_out || ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        co_return false;
      }
      bool too_big = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      auto refusal = write(layer_refusal(too_big ? http::status::request_header_fields_too_large
                                                 : http::status::bad_request),
                           false);
      (void)co_await std::move(refusal);
      co_return false;
    }
    const RequestHead& head = head_parser->get().base();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > limits().max_header_fields) {
      auto refusal = write(layer_refusal(http::status::request_header_fields_too_large), false);
      (void)co_await std::move(refusal);
      co_return false;
    }

    const bool keep_wanted = limits().keep_alive && head_parser->get().keep_alive();
    const bool bodiless = head_parser->is_done();
    GateOutcome gate;
    if (own_gate()) {
      gate.reply = own_gate()->check_head(head);
      gate.authenticated = !gate.reply;
    } else {
      gate = check_request(head, endpoint->rules(), endpoint->token(), impl.live());
    }
    std::optional<Reply> reply = std::move(gate.reply);
    if (gate.authenticated) {
      authenticated = true;
      if (impl.options.budget) {
        auto handled = handle_within(impl.handler, *impl.options.budget);
        reply = co_await std::move(handled);
      } else {
        auto handled = handle(impl.handler);
        reply = co_await std::move(handled);
      }
    }
    // A handler cut short by the own gate's cap (its reads end at the cap too) must not
    // answer: the cap ends the connection without a reply, whichever timer ran first.
    if (own_gate() && Clock::now() >= accepted + own_gate()->connection_cap) abort();
    if (aborted || !reply) co_return false;
    // A body left unread cannot be skipped safely: the connection ends with the reply.
    const bool keep = keep_wanted && !budget_spent && (bodiless || body_read);
    auto sent = write(std::move(*reply), keep);
    ec = co_await std::move(sent);
    co_return !ec && keep;
  }

  static net::awaitable<void> run(std::shared_ptr<Connection> self) {
    self->arm_connection_cap();
    while (!self->aborted) {
      auto one = self->serve_one();
      if (!co_await std::move(one)) break;
    }
    error_code ignored;
    self->socket.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket.close(ignored);
    self->timer.cancel();
    self->cap_timer.cancel();
    self->permit.reset();
    self->endpoint->impl_->open_connections.fetch_sub(1);
  }
};

}  // namespace detail

// ---- request ----

const RequestHead& Request::head() const {
  const auto& c = *connection_;
  return c.body_parser ? c.body_parser->get().base() : c.head_parser->get().base();
}

const std::string& Request::allowed_origin() const { return connection_->endpoint->rules().allowed_origin; }

Reply Request::json(std::uint16_t status, std::string body) const {
  return json_reply(status, std::move(body), allowed_origin());
}

Reply Request::error(std::uint16_t status, std::string_view code) const {
  return error_reply(status, code, allowed_origin());
}

namespace detail {

// Reads the request's body into `storage` (its first `*length` bytes once done). A
// declared length is read in place; `storage` only ever grows, so one kept across
// requests is neither cleared nor allocated again.
net::awaitable<Result<std::size_t, BodyError>> read_body_into(Connection& c, std::size_t cap, Clock::duration limit,
                                                              std::string& storage) {
  if (!c.head_parser || c.body_parser) co_return fail(BodyError::failed);
  if (!c.head_parser->is_done() && expects_continue(c.head_parser->get().base())) {
    auto sent = c.send_continue();
    if (co_await std::move(sent)) co_return fail(BodyError::failed);
  }
  c.body_parser.emplace(std::move(*c.head_parser));
  c.body_parser->body_limit(cap);
  auto deadline = std::min(Clock::now() + limit, c.io_cap());
  const auto declared = c.body_parser->content_length();
  if (declared && !c.body_parser->chunked()) {
    // A declared length: storage of that size, filled from what the head's read
    // already buffered and then by reads as large as what is left.
    if (*declared > cap) co_return fail(BodyError::too_large);
    const auto length = static_cast<std::size_t>(*declared);
    if (storage.size() < length) storage.resize(length);
    std::size_t have = std::min(length, c.buffer.size());
    if (have != 0) {
      std::memcpy(storage.data(), c.buffer.data().data(), have);
      c.buffer.consume(have);
    }
    while (have < length) {
      std::size_t got = 0;
      CountingReads stream(c.socket);
      auto read = c.timed(
          deadline,
          [&](auto token) { return stream.async_read_some(net::buffer(storage.data() + have, length - have), token); },
          &got);
      auto ec = co_await std::move(read);
      if (ec == net::error::timed_out) co_return fail(BodyError::timeout);
      if (ec) co_return fail(BodyError::failed);
      have += got;
    }
    c.body_read = true;
    co_return length;
  }
  // A chunked body: Beast decodes it, reading through a buffer made large for the body
  // and shrunk back to the head's limit after it.
  c.buffer.max_size(std::max(c.limits().buffer_limit, kBodyReadStep));
  c.buffer.reserve(kBodyReadStep);
  CountingReads stream(c.socket);
  auto read = c.timed(deadline, [&](auto token) { return http::async_read(stream, c.buffer, *c.body_parser, token); });
  auto ec = co_await std::move(read);
  c.buffer.shrink_to_fit();
  c.buffer.max_size(c.limits().buffer_limit);
  if (ec == net::error::timed_out) co_return fail(BodyError::timeout);
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) co_return fail(BodyError::too_large);
  if (ec) co_return fail(BodyError::failed);
  c.body_read = true;
  std::string& body = c.body_parser->get().body();
  const std::size_t length = body.size();
  if (storage.size() < length) {
    storage = std::move(body);
  } else if (length != 0) {
    std::memcpy(storage.data(), body.data(), length);
  }
  co_return length;
}

}  // namespace detail

net::awaitable<Result<std::string, BodyError>> Request::read_body(std::size_t cap, Clock::duration limit) {
  std::string body;
  auto read = detail::read_body_into(*connection_, cap, limit, body);
  auto length = co_await std::move(read);
  if (!length) co_return length.failure();
  body.resize(*length);
  co_return body;
}

net::awaitable<Result<std::string_view, BodyError>> Request::read_body_view(std::size_t cap, Clock::duration limit) {
  std::string& storage = connection_->body_storage;
  auto read = detail::read_body_into(*connection_, cap, limit, storage);
  auto length = co_await std::move(read);
  if (!length) co_return length.failure();
  co_return std::string_view(storage.data(), *length);
}

std::uint64_t body_receive_calls() { return g_body_receive_calls.load(std::memory_order_relaxed); }

// ---- endpoint ----

Result<std::shared_ptr<Endpoint>> Endpoint::bind(net::any_io_executor executor, EndpointOptions options) {
  std::shared_ptr<Endpoint> ep(new Endpoint());
  if (!options.permits) options.permits = PermitPool::make(8);
  ep->rules_.path = options.path;
  ep->rules_.allowed_origin = options.allowed_origin;
  ep->rules_.replies = options.replies;
  ep->rules_.grant_private_network = options.grant_private_network;
  ep->impl_ = std::make_unique<Impl>(executor, std::move(options));
  error_code ec;
  auto& acceptor = ep->impl_->acceptor;
  const tcp::endpoint local(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return fail("bind_failed");
  ep->port_ = bound.port();
  ep->rules_.host_text = "127.0.0.1:" + std::to_string(ep->port_);
  ep->token_ = make_bearer_token();
  return ep;
}

Endpoint::~Endpoint() = default;

std::string Endpoint::url() const { return "http://" + rules_.host_text + rules_.path; }

std::string_view Endpoint::token() const {
  return std::string_view(reinterpret_cast<const char*>(token_.data()), token_.size());
}

bool Endpoint::finished() const { return impl_->accept_ended.load() && impl_->open_connections.load() == 0; }

void Endpoint::start(Handler handler) {
  auto self = shared_from_this();
  net::post(impl_->strand, [self, handler = std::move(handler)]() mutable {
    auto& impl = *self->impl_;
    if (impl.started) return;
    impl.started = true;
    impl.handler = std::move(handler);
    if (self->stopped()) {
      impl.accept_ended = true;
      return;
    }
    net::co_spawn(impl.strand, Impl::accept_loop(self), report_failure);
    net::co_spawn(impl.strand, Impl::watch_liveness(self), report_failure);
  });
}

void Endpoint::stop() {
  if (stopped_.exchange(true)) return;
  auto self = shared_from_this();
  net::post(impl_->strand, [self] {
    auto& impl = *self->impl_;
    error_code ignored;
    impl.acceptor.close(ignored);
    impl.liveness.cancel();
    if (!impl.started) impl.accept_ended = true;
    std::vector<std::weak_ptr<detail::Connection>> connections;
    {
      std::lock_guard lock(impl.connections_mutex);
      connections.swap(impl.connections);
    }
    for (auto& weak : connections) {
      if (auto c = weak.lock()) net::post(c->strand, [c] { c->abort(); });
    }
  });
}

namespace {
bool admitted(const Endpoint::Impl& impl, const tcp::socket& socket, const tcp::endpoint& peer) {
  if (!impl.options.admit_peer) return true;
  error_code ec;
  auto local = socket.local_endpoint(ec);
  return !ec && impl.options.admit_peer(local, peer);
}
}  // namespace

net::awaitable<void> Endpoint::Impl::accept_loop(std::shared_ptr<Endpoint> self) {
  auto& impl = *self->impl_;
  for (;;) {
    tcp::socket socket(net::make_strand(impl.executor));
    error_code ec;
    co_await impl.acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (self->stopped()) break;
    if (ec && impl.options.own_gate && ec != net::error::operation_aborted && impl.acceptor.is_open()) {
      // An endpoint of its own client is never restarted: a failed accept (a descriptor
      // limit, a connection aborted while queued) is dropped and the loop goes on, after
      // a pause so that a lasting failure does not spin.
      net::steady_timer pause(impl.strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    if (ec) break;
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    std::optional<PermitPool::Permit> permit;
    if (!peer_ec && is_loopback(peer) && impl.live() && admitted(impl, socket, peer)) {
      permit = impl.options.permits->try_acquire();
    }
    if (!permit) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    {
      // Replies are written whole; small ones must not wait for the peer's
      // acknowledgement of the last.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    auto connection = std::make_shared<detail::Connection>(std::move(socket), self, std::move(*permit));
    impl.open_connections.fetch_add(1);
    {
      std::lock_guard lock(impl.connections_mutex);
      std::erase_if(impl.connections, [](const auto& w) { return w.expired(); });
      impl.connections.push_back(connection);
    }
    auto strand = connection->strand;
    net::co_spawn(strand, detail::Connection::run(std::move(connection)), report_failure);
  }
  self->stop();
  impl.accept_ended = true;
}

net::awaitable<void> Endpoint::Impl::watch_liveness(std::shared_ptr<Endpoint> self) {
  auto& impl = *self->impl_;
  while (!self->stopped()) {
    if (!impl.live()) {
      self->stop();
      break;
    }
    impl.liveness.expires_after(impl.options.liveness_interval);
    error_code ec;
    co_await impl.liveness.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace velto::loopback_http
