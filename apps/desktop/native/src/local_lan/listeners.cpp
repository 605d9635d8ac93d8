// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The two doors of a LAN host: the share listener, which runs one password login at a
// time, and the request listener, which admits request peers before their handshake.
// Both are tasks of the async runtime that wake when their socket has a connection,
// their stop signal is given or a login ends, so neither holds a thread while idle;
// logins and handshakes run on the blocking pool.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local_lan/driver.h"
#include "local_lan/lan_commands.h"
#include "local_lan/password_login.h"
#include "local_lan/snapshot.h"
#include "local_lan/wake.h"
#include "velto/common/uuid.h"

namespace velto::local_lan {
namespace {

using lan_session::Clock;
constexpr auto kLook = std::chrono::milliseconds(10);
constexpr auto kShareTick = std::chrono::seconds(1);
constexpr auto kAttemptWindow = std::chrono::seconds(60);

boost::asio::awaitable<void> pause() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kLook);
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waited);
}

// Wakes `wake` while it lives whenever the stop signal is given.
class StopListening {
 public:
  StopListening(const StopReceiver& stop, const Wake& wake)
      : watch_(stop.watch()), id_(watch_->listen(wake.waker())) {}
  StopListening(const StopListening&) = delete;
  StopListening& operator=(const StopListening&) = delete;
  ~StopListening() { watch_->forget(id_); }

 private:
  std::shared_ptr<Watch<bool>> watch_;
  std::uint64_t id_;
};

struct Accepted {
  transport::LanSocket socket;
  std::array<std::uint8_t, 4> address{};
  bool ipv4 = false;
};

enum class Waited { stopped, accepted, idle, failed };

// Failures of accept that pass: out of descriptors or memory (accept fails so while any
// limit is reached, whether a connection waits or not), a connection that ended while
// queued, a signal. The listener looks again after its pause instead of ending or
// trying again at once.
bool transient_accept_failure(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ECONNABORTED ||
         error == EINTR;
}

// One pass: a connection, the stop signal, or `limit` without either.
boost::asio::awaitable<Waited> wait_pass(int listener, const StopReceiver& stop, Clock::duration limit,
                                         Accepted& out) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (stop.stopped()) co_return Waited::stopped;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      out.socket = transport::LanSocket(fd);
      out.ipv4 = peer.ss_family == AF_INET;
      if (out.ipv4) std::memcpy(out.address.data(), &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, 4);
      co_return Waited::accepted;
    }
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && !transient_accept_failure(error)) co_return Waited::failed;
    const auto now = Clock::now();
    if (now >= until) co_return Waited::idle;
    if (transient_accept_failure(error)) {
      auto step = pause();
      co_await std::move(step);
      continue;
    }
    // Nothing queued: wait for a connection or the stop signal, each registered
    // before the last look at the signal.
    Wake wake(co_await boost::asio::this_coro::executor);
    StopListening listening(stop, wake);
    wake.on_readable(listener);
    if (stop.stopped()) co_return Waited::stopped;
    auto waiting = wake.wait(until - now);
    co_await std::move(waiting);
  }
}

bool private_ipv4(const Accepted& a) { return a.ipv4 && transport::lan_transport::is_private_ipv4(a.address); }

void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::string new_key() { return Uuid::random_v4().to_string(); }

Instant attempt_now(const LanContext& context) { return context.clock ? context.clock() : Clock::now(); }

}  // namespace

boost::asio::awaitable<void> run_share_listener(LanContext context, ShareListenerStart start) {
  transport::LanSocket listener(start.listener);
  std::deque<Instant> recent;
  const auto clear_busy = [&] {
    auto guard = context.primary->lock();
    if (guard && (**guard).generation == start.generation) (**guard).busy = false;
  };
  const auto served = [&] {
    auto guard = context.primary->lock();
    if (!guard) return false;
    return (**guard).generation == start.generation && (**guard).host_state.share_valid(start.share_id, Clock::now());
  };

  for (;;) {
    Accepted accepted;
    auto pass = wait_pass(listener.get(), start.stop, kShareTick, accepted);
    const Waited waited = co_await std::move(pass);
    if (waited == Waited::stopped) break;
    if (!served()) break;
    if (waited == Waited::failed) {
      // Dropped, as every failed accept; the pause keeps a lasting one from spinning.
      auto step = pause();
      co_await std::move(step);
      continue;
    }
    if (waited != Waited::accepted) continue;
    if (!private_ipv4(accepted)) continue;
    const Instant now = attempt_now(context);
    while (!recent.empty() && now - recent.front() >= kAttemptWindow) recent.pop_front();
    if (recent.size() >= 5) continue;
    recent.push_back(now);
    {
      auto guard = context.primary->lock();
      if (!guard) break;
      LanConnection& p = **guard;
      if (p.busy || count_peers(p).connected >= kMaxPeers) continue;
      p.busy = true;
    }
    make_blocking(accepted.socket.get());

    // The login runs on to its own deadline when the share stops meanwhile; its
    // channel is then dropped, which closes it.
    struct Outcome {
      std::mutex mutex;
      std::optional<JoinResult<transport::LanResult<transport::LanChannel>>> result;
      std::function<void()> wake;  // of the listener's current wait
    };
    auto outcome = std::make_shared<Outcome>();
    context.runtime->run_blocking(
        [socket = std::make_shared<transport::LanSocket>(std::move(accepted.socket)), password = start.password]() {
          return authenticate_lan_peer(std::move(*socket), password);
        },
        [outcome](JoinResult<transport::LanResult<transport::LanChannel>> r) {
          std::function<void()> wake;
          {
            std::lock_guard lock(outcome->mutex);
            outcome->result.emplace(std::move(r));
            wake = outcome->wake;
          }
          if (wake) wake();
        });
    std::optional<JoinResult<transport::LanResult<transport::LanChannel>>> result;
    bool stopped = false;
    for (;;) {
      Wake wake(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lock(outcome->mutex);
        if (outcome->result) {
          result = std::move(outcome->result);
          break;
        }
        outcome->wake = wake.waker();
      }
      StopListening listening(start.stop, wake);
      if (start.stop.stopped()) {
        stopped = true;
        break;
      }
      // The login's end or the stop signal wakes the wait; the tick only bounds it.
      auto waiting = wake.wait(kShareTick);
      co_await std::move(waiting);
    }
    if (stopped) break;
    if (*result && **result) {
      context.runtime->spawn(admit_password_connection(context, std::move(***result), start.generation));
      continue;
    }
    clear_busy();
  }

  {
    auto guard = context.primary->lock();
    if (guard && (**guard).generation == start.generation) {
      LanConnection& p = **guard;
      stop_request_listener(p);
      p.host_state.share.reset();
      p.share_settings.reset();
      p.share_listener_stop.reset();
      if (!p.link && p.peers.empty()) {
        p.generation += 1;
        (void)p.host_state.end_session();
        p.busy = false;
        p.operation_id.reset();
        p.sharing = false;
      }
      emit_state(*context.shell, p);
    }
  }
}

boost::asio::awaitable<void> admit_password_connection(LanContext context, transport::LanChannel channel,
                                                       std::uint64_t generation) {
  SharedConnection peer;
  {
    auto guard = context.primary->lock();
    if (!guard) co_return;
    LanConnection& p = **guard;
    const bool share_holds = p.share_settings && p.generation == generation && p.host_state.share &&
                             p.host_state.share->id == p.share_settings->id &&
                             Clock::now() < p.host_state.share->expires_at;
    const bool room =
        count_peers(p).connected <= kMaxPeers - 1 && p.issued_sessions.size() <= kMaxIssuedSessions - 1;
    if (share_holds && room) {
      peer = std::make_shared<ConnectionCell>();
      auto r = peer->lock();
      LanConnection& c = **r;
      c.login_id = p.login_id;
      c.name = p.name;
      c.host_state.share = p.host_state.share;
      c.host_state.session = p.host_state.session;
      c.share_settings = p.share_settings;
      c.owner = context.primary;
      c.generation = generation;
      c.busy = true;
      c.sharing = true;
      p.peers[new_key()] = peer;
    }
    if (p.generation == generation) p.busy = false;
  }
  if (!peer) co_return;  // the channel is dropped, which closes it
  auto driver = start_connection_driver(*context.runtime, context.shell, std::move(channel), peer, generation, false);
  (void)co_await std::move(driver);
}

boost::asio::awaitable<void> run_request_listener(LanContext context, RequestListenerStart start) {
  transport::LanSocket listener(start.listener);
  std::deque<std::pair<Instant, std::array<std::uint8_t, 4>>> recent;
  for (;;) {
    Accepted accepted;
    auto pass = wait_pass(listener.get(), start.stop, std::chrono::hours(1), accepted);
    const Waited waited = co_await std::move(pass);
    if (waited == Waited::stopped || waited == Waited::failed) break;
    if (waited != Waited::accepted) continue;
    if (!private_ipv4(accepted)) continue;
    const Instant now = attempt_now(context);
    while (!recent.empty() && now - recent.front().first >= kAttemptWindow) recent.pop_front();
    if (recent.size() >= 20) continue;
    std::size_t same = 0;
    for (const auto& [when, from] : recent) same += from == accepted.address ? 1 : 0;
    if (same >= 5) continue;
    recent.emplace_back(now, accepted.address);

    SharedConnection peer;
    std::string share_id;
    {
      auto guard = context.primary->lock();
      if (!guard) continue;
      LanConnection& p = **guard;
      if (!p.request_listener || p.request_listener->id != start.listener_id) continue;
      const PeerCounts counts = count_peers(p);
      if (counts.pending_requests >= kMaxPendingRequests || counts.connected >= kMaxPeers ||
          p.issued_sessions.size() >= kMaxIssuedSessions) {
        continue;
      }
      auto share = share_for_request(p, p.request_listener->share_id, p.request_listener->address, Clock::now());
      if (!share) continue;
      share_id = share->id;
      const std::string key = new_key();
      peer = std::make_shared<ConnectionCell>();
      auto r = peer->lock();
      LanConnection& c = **r;
      c.login_id = p.request_listener->login_id;
      c.name = p.request_listener->name;
      c.host_state.share = p.host_state.share;
      c.host_state.session = p.host_state.session;
      c.share_settings = std::move(share).value();
      c.operation_id = key;
      c.owner = context.primary;
      c.request_mode = true;
      c.request_peer = true;
      c.busy = true;
      c.sharing = true;
      p.peers[key] = peer;
    }
    make_blocking(accepted.socket.get());
    context.runtime->spawn(admit_request_connection(context, share_id, peer, std::move(accepted.socket)));
  }
  auto guard = context.primary->lock();
  if (guard && (**guard).request_listener && (**guard).request_listener->id == start.listener_id) {
    stop_request_listener(**guard);
    emit_state(*context.shell, **guard);
  }
}

boost::asio::awaitable<void> admit_request_connection(LanContext context, std::string share_id, SharedConnection peer,
                                                      transport::LanSocket socket) {
  auto job = context.runtime->run_blocking(
      [socket = std::make_shared<transport::LanSocket>(std::move(socket)), share_id] {
        return transport::lan_transport::request_handshake(std::move(*socket), std::string_view(share_id));
      });
  auto joined = co_await std::move(job);
  if (joined && *joined) {
    auto driver = start_connection_driver(*context.runtime, context.shell, std::move(**joined), peer, 0, false);
    (void)co_await std::move(driver);
    co_return;
  }
  auto guard = context.primary->lock();
  if (!guard) co_return;
  LocalLanState::remember_sessions(**guard, peer, {});
  emit_state(*context.shell, **guard);
}

}  // namespace velto::local_lan
