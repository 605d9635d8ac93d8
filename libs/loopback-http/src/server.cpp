// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velto/loopback-http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
// A reply's parts are made this much at a time: few writes (each wakes the reader),
// and still small enough to stay in the cache between being made and being sent.
constexpr std::size_t kPartRoom = 512 * 1024;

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
        admission_room(strand), options(std::move(opts)) {}

  net::any_io_executor executor;
  Strand strand;
  tcp::acceptor acceptor;
  net::steady_timer liveness;
  // The accept loop waits on it while the owner checks are full; an ending check wakes it.
  net::steady_timer admission_room;
  EndpointOptions options;
  Handler handler;
  bool started = false;
  std::atomic<bool> accept_ended{false};

  std::mutex connections_mutex;
  std::vector<std::weak_ptr<detail::Connection>> connections;
  std::atomic<std::size_t> open_connections{0};

  bool live() const { return !options.live || options.live(); }

  std::atomic<std::size_t> pending_admissions{0};

  static net::awaitable<void> accept_loop(std::shared_ptr<Endpoint> self);
  static net::awaitable<void> admit(std::shared_ptr<Endpoint> self, tcp::socket socket, tcp::endpoint peer);
  static void serve(std::shared_ptr<Endpoint> self, tcp::socket socket);
  static net::awaitable<void> watch_liveness(std::shared_ptr<Endpoint> self);
};

namespace detail {

// One connection, served by one coroutine on the connection's strand. Its socket is
// non-blocking: every read and write is tried at once and waits for readiness only
// when the socket has nothing to give or no room, so a request whose bytes are there
// completes on the thread that took it, without a hand-off to another runtime thread.
// One timer watches every deadline of the connection (the socket operation waiting,
// the handler's budget): it is set again only when it fires, or when a deadline comes
// before the one it waits for, so an operation that ends in time costs no timer call.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<Endpoint> ep, PermitPool::Permit p)
      : socket(std::move(s)), strand(socket.get_executor()), watchdog(strand), cap_timer(strand),
        endpoint(std::move(ep)), permit(std::move(p)), buffer(endpoint->impl_->options.limits.buffer_limit) {
    error_code ignored;
    socket.non_blocking(true, ignored);
  }

  tcp::socket socket;
  net::any_io_executor strand;
  net::steady_timer watchdog;
  net::steady_timer cap_timer;
  std::shared_ptr<Endpoint> endpoint;
  std::optional<PermitPool::Permit> permit;
  boost::beast::flat_buffer buffer;

  Clock::time_point accepted = Clock::now();
  bool authenticated = false;
  bool aborted = false;
  bool finished = false;

  // The socket operation waiting now (op_serial names it) and its deadline; the one
  // the watchdog cut short.
  std::uint64_t op_serial = 0;
  Clock::time_point op_deadline = kNever;
  std::uint64_t timed_out_op = 0;
  // The handler's budget: its deadline while it runs; spent once the layer answered.
  Clock::time_point budget_deadline = kNever;
  bool budget_spent = false;
  bool budget_reply_writing = false;
  // When the watchdog fires (kNever: not set); replies to older settings are ignored.
  Clock::time_point watch_at = kNever;
  std::uint64_t watch_generation = 0;

  std::optional<http::request_parser<http::empty_body>> head_parser;
  std::optional<http::request_parser<http::string_body>> body_parser;
  bool body_read = false;
  // Where read_body_view puts bodies: kept for the connection's next requests.
  std::string body_storage;
  // Where a reply's parts are made: kept likewise.
  std::vector<char> part_room;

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

  // Closes the socket and gives the permit back; once, from whichever path ends the
  // connection first (its coroutine, an abort, the reply of a spent budget).
  void finish() {
    if (finished) return;
    finished = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog.cancel();
    cap_timer.cancel();
    permit.reset();
    endpoint->impl_->open_connections.fetch_sub(1);
  }

  void abort() {
    aborted = true;
    finish();
  }

  // The own gate's cap ends the connection, a handler still running included.
  void arm_connection_cap() {
    if (!own_gate()) return;
    cap_timer.expires_at(accepted + own_gate()->connection_cap);
    cap_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->abort();
    });
  }

  void watch() {
    if (finished) return;
    const Clock::time_point due = std::min(op_deadline, budget_deadline);
    if (due == kNever || due >= watch_at) return;
    watch_at = due;
    const std::uint64_t generation = ++watch_generation;
    watchdog.expires_at(due);
    watchdog.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->watch_generation) return;
      self->watch_at = kNever;
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    if (finished) return;
    const auto now = Clock::now();
    if (budget_deadline <= now) spend_budget();
    if (op_deadline <= now) {
      // The socket stays open, so a reply can still go out.
      op_deadline = kNever;
      timed_out_op = op_serial;
      error_code ignored;
      socket.cancel(ignored);
    }
    watch();
  }

  // Waits for one socket operation until `deadline`; net::error::timed_out when the
  // deadline passed first.
  template <class Op>
  net::awaitable<error_code> await_io(Clock::time_point deadline, Op op) {
    if (aborted || finished) co_return net::error::operation_aborted;
    if (Clock::now() >= deadline) co_return net::error::timed_out;
    const std::uint64_t mine = ++op_serial;
    op_deadline = deadline;
    watch();
    error_code ec;
    // Awaitables are made before they are awaited: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto pending = op(net::redirect_error(net::use_awaitable, ec));
    co_await std::move(pending);
    if (op_serial == mine) op_deadline = kNever;
    if (ec && timed_out_op == mine) co_return net::error::timed_out;
    co_return ec;
  }

  // Reading ends with the connection, and for the handler when its budget is spent.
  bool reads_closed() const { return aborted || finished || budget_spent; }

  net::awaitable<error_code> readable(Clock::time_point deadline) {
    if (reads_closed()) co_return net::error::operation_aborted;
    auto wait = await_io(deadline, [&](auto token) { return socket.async_wait(tcp::socket::wait_read, token); });
    co_return co_await std::move(wait);
  }

  net::awaitable<error_code> writable(Clock::time_point deadline) {
    auto wait = await_io(deadline, [&](auto token) { return socket.async_wait(tcp::socket::wait_write, token); });
    co_return co_await std::move(wait);
  }

  // Writes all of `bytes`, as fast as the socket takes them.
  net::awaitable<error_code> write_all(net::const_buffer bytes, Clock::time_point deadline) {
    while (bytes.size() != 0) {
      if (aborted || finished) co_return net::error::operation_aborted;
      error_code ec;
      bytes += socket.write_some(bytes, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        auto wait = writable(deadline);
        ec = co_await std::move(wait);
      }
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // The interim reply a client waits for before it sends its body.
  net::awaitable<error_code> send_continue() {
    if (reads_closed()) co_return net::error::operation_aborted;
    auto deadline = std::min(Clock::now() + limits().write_timeout, io_cap());
    auto sent = write_all(net::buffer(kContinue), deadline);
    co_return co_await std::move(sent);
  }

  // The head, then the text or the parts, all within the write time-out.
  net::awaitable<error_code> write(Reply reply, bool keep) {
    reply.keep_alive(keep);
    reply.prepare_payload();
    const auto deadline = std::min(Clock::now() + limits().write_timeout, io_cap());
    const std::shared_ptr<BodyParts> parts = reply.body().parts;
    http::serializer<false, ReplyBody> serializer(reply);
    serializer.split(parts != nullptr);
    while (parts ? !serializer.is_header_done() : !serializer.is_done()) {
      if (aborted || finished) co_return net::error::operation_aborted;
      error_code ec;
      http::write_some(socket, serializer, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        auto wait = writable(deadline);
        ec = co_await std::move(wait);
      }
      if (ec) co_return ec;
    }
    if (!parts) co_return error_code{};
    if (part_room.size() < kPartRoom) part_room.resize(kPartRoom);
    std::uint64_t left = parts->size();
    for (;;) {
      const std::size_t made = parts->next(std::span<char>(part_room.data(), part_room.size()));
      if (made == 0) break;
      // More than the head announced would run into the next reply.
      if (made > left) co_return net::error::message_size;
      left -= made;
      auto sent = write_all(net::buffer(part_room.data(), made), deadline);
      if (auto ec = co_await std::move(sent)) co_return ec;
    }
    // Fewer: the client would wait for the rest; the connection ends instead.
    if (left != 0) co_return net::error::message_size;
    co_return error_code{};
  }

  // The head of the next request, read as it arrives.
  net::awaitable<error_code> read_head(Clock::time_point deadline) {
    for (;;) {
      if (reads_closed()) co_return net::error::operation_aborted;
      error_code ec;
      http::read_header(socket, buffer, *head_parser, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) co_return ec;
      auto wait = readable(deadline);
      ec = co_await std::move(wait);
      if (ec) co_return ec;
    }
  }

  // A budget that ran out is answered by the layer at once, while the handler may
  // still be waiting for something; its late reply is dropped. The connection ends
  // after this answer.
  void spend_budget() {
    budget_deadline = kNever;
    if (budget_spent) return;
    budget_spent = true;
    // The handler's own reads and writes end now.
    error_code ignored;
    socket.cancel(ignored);
    const RequestBudget& budget = *endpoint->impl_->options.budget;
    budget_reply_writing = true;
    net::co_spawn(
        strand,
        [](std::shared_ptr<Connection> self, Reply reply) -> net::awaitable<void> {
          auto sent = self->write(std::move(reply), false);
          (void)co_await std::move(sent);
          self->budget_reply_writing = false;
          self->finish();
        }(shared_from_this(), error_reply(budget.reply.status, budget.reply.code, std::nullopt)),
        report_failure);
  }

  // The handler, inline, under the endpoint's budget if it has one. Nothing when the
  // handler threw, the budget was spent or the connection was aborted meanwhile.
  net::awaitable<std::optional<Reply>> handle(const Handler& handler) {
    const auto& budget = endpoint->impl_->options.budget;
    if (budget) {
      budget_deadline = Clock::now() + budget->limit;
      watch();
    }
    std::optional<Reply> reply;
    try {
      Request request(shared_from_this());
      auto pending = handler(request);
      reply = co_await std::move(pending);
    } catch (...) {
      report_current_exception();
      reply.reset();
    }
    budget_deadline = kNever;
    if (budget_spent || aborted || finished) co_return std::nullopt;
    co_return reply;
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
    head_parser->header_limit(static_cast<std::uint32_t>(limits().buffer_limit));
    // The endpoint judges the declared length itself, after the gate. (Not boost::none:
    // Boost 1.74 compares a declared length with it as if none were the smallest limit.)
    head_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read = read_head(head_deadline);
    auto ec = co_await std::move(read);
    if (ec) {
      if (aborted || finished || ec == net::error::timed_out || ec == http::error::end_of_stream ||
          ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted) {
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
      auto handled = handle(impl.handler);
      reply = co_await std::move(handled);
    }
    // A handler cut short by the own gate's cap (its reads end at the cap too) must not
    // answer: the cap ends the connection without a reply, whichever timer ran first.
    if (own_gate() && Clock::now() >= accepted + own_gate()->connection_cap) abort();
    if (aborted || finished || !reply) co_return false;
    // A body left unread cannot be skipped safely: the connection ends with the reply.
    const bool keep = keep_wanted && (bodiless || body_read);
    auto sent = write(std::move(*reply), keep);
    ec = co_await std::move(sent);
    co_return !ec && keep;
  }

  static net::awaitable<void> run(std::shared_ptr<Connection> self) {
    self->arm_connection_cap();
    while (!self->aborted && !self->finished) {
      auto one = self->serve_one();
      if (!co_await std::move(one)) break;
    }
    // The answer of a spent budget may still be on its way; it ends the connection.
    if (!self->budget_reply_writing) self->finish();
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

Reply Request::json(std::uint16_t status, std::shared_ptr<BodyParts> body) const {
  return json_parts_reply(status, std::move(body), allowed_origin());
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
    // Each read asks for all that is missing; one that gets less has emptied the
    // socket, so the next waits for more first.
    while (have < length) {
      if (c.reads_closed()) co_return fail(BodyError::failed);
      error_code ec;
      g_body_receive_calls.fetch_add(1, std::memory_order_relaxed);
      have += c.socket.read_some(net::buffer(storage.data() + have, length - have), ec);
      if (have == length) break;
      if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return fail(BodyError::failed);
      auto wait = c.readable(deadline);
      ec = co_await std::move(wait);
      if (ec == net::error::timed_out) co_return fail(BodyError::timeout);
      if (ec) co_return fail(BodyError::failed);
    }
    c.body_read = true;
    co_return length;
  }
  // A chunked body: Beast decodes it, reading through a buffer made large for the body
  // and shrunk back to the head's limit after it.
  c.buffer.max_size(std::max(c.limits().buffer_limit, kBodyReadStep));
  c.buffer.reserve(kBodyReadStep);
  // The body's room is reserved up to the cap at once, so it never moves while chunks
  // arrive: growing it by doubling copied a 50 MiB document about twice over and paid
  // the page faults of every larger copy. A reservation that large comes from its own
  // mapping, whose pages the kernel supplies only as the chunks are written into them.
  c.body_parser->get().body().reserve(cap);
  CountingReads stream(c.socket);
  auto read = c.await_io(deadline, [&](auto token) { return http::async_read(stream, c.buffer, *c.body_parser, token); });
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
  // Opened here rather than by Asio, which leaves its sockets open across exec: a child
  // this process starts never holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("bind_failed");
  acceptor.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.non_blocking(true, ec);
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

bool Endpoint::finished() const {
  return impl_->accept_ended.load() && impl_->open_connections.load() == 0 && impl_->pending_admissions.load() == 0;
}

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
    impl.admission_room.cancel();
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

// Accepted connections whose owner check is still running. While this many are, no
// more are taken off the listener: the next wait in the kernel's queue, in the order
// they came, and none is closed unchecked. Each holds a descriptor, so the count stays
// far below a desktop session's usual limit of 1024.
constexpr std::size_t kMaxPendingAdmissions = 64;

// Takes the next connection off the listener, close-on-exec (Asio's own accept leaves
// the new socket open across exec): one already queued at once, without a wait for
// readiness first, else the first to come. `in_a_row` counts the connections taken
// without a wait; after 16 the strand's other work (the liveness check, stop) runs
// before the next.
net::awaitable<error_code> accept_cloexec(tcp::acceptor& acceptor, tcp::socket& socket, std::size_t& in_a_row) {
  if (in_a_row >= 16) {
    in_a_row = 0;
    auto turn = net::post(acceptor.get_executor(), net::use_awaitable);
    co_await std::move(turn);
  }
  for (;;) {
    if (!acceptor.is_open()) co_return net::error::bad_descriptor;
    error_code ec;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ++in_a_row;
      socket.assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
    in_a_row = 0;
    auto ready = acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    co_await std::move(ready);
    if (ec) co_return ec;
  }
}

}  // namespace

void Endpoint::Impl::serve(std::shared_ptr<Endpoint> self, tcp::socket socket) {
  auto& impl = *self->impl_;
  std::optional<PermitPool::Permit> permit;
  if (!self->stopped() && impl.live()) permit = impl.options.permits->try_acquire();
  if (!permit) {
    error_code ignored;
    socket.close(ignored);
    return;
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

// The owner check of one connection, in a task of its own: however long it takes, the
// accept loop goes on, and other clients' connections are checked and served meanwhile.
net::awaitable<void> Endpoint::Impl::admit(std::shared_ptr<Endpoint> self, tcp::socket socket, tcp::endpoint peer) {
  auto& impl = *self->impl_;
  struct Pending {
    std::shared_ptr<Endpoint> endpoint;  // its own: `self` is handed on to serve()
    ~Pending() {
      auto& impl = *endpoint->impl_;
      if (impl.pending_admissions.fetch_sub(1) == kMaxPendingAdmissions) {
        // Room for one more: the accept loop may be waiting for it.
        net::post(impl.strand, [ep = endpoint] { ep->impl_->admission_room.cancel(); });
      }
    }
  } pending{self};
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  bool admitted = false;
  if (!ec) {
    auto check = impl.options.admit_peer(local, peer);
    admitted = co_await std::move(check);
  }
  if (!admitted) {
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  serve(std::move(self), std::move(socket));
}

net::awaitable<void> Endpoint::Impl::accept_loop(std::shared_ptr<Endpoint> self) {
  auto& impl = *self->impl_;
  std::size_t in_a_row = 0;
  for (;;) {
    // The wait and the wake-up both run on this strand: a check that ends between the
    // count's test and the wait still wakes it.
    while (impl.options.admit_peer && impl.pending_admissions.load() >= kMaxPendingAdmissions && !self->stopped()) {
      impl.admission_room.expires_at(Clock::time_point::max());
      error_code ignored;
      auto room = impl.admission_room.async_wait(net::redirect_error(net::use_awaitable, ignored));
      co_await std::move(room);
    }
    if (self->stopped()) break;
    tcp::socket socket(net::make_strand(impl.executor));
    auto accepting = accept_cloexec(impl.acceptor, socket, in_a_row);
    error_code ec = co_await std::move(accepting);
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
    if (peer_ec || !is_loopback(peer) || !impl.live()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (!impl.options.admit_peer) {
      serve(self, std::move(socket));
      continue;
    }
    impl.pending_admissions.fetch_add(1);
    auto strand = socket.get_executor();
    net::co_spawn(strand, admit(self, std::move(socket), peer), report_failure);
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
