// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "local_lan/lan_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local_lan/driver.h"
#include "local_lan/envelope.h"
#include "local_lan/lan_error.h"
#include "local_lan/lan_threads.h"
#include "local_lan/password_login.h"
#include "local_lan/snapshot.h"
#include "local_lan/wake.h"
#include "local_lan/wire.h"
#include "process_args.h"
#include "session_log/lan_event.h"
#include "session_topology.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/common/uuid.h"
#include "velto/crypto/lan_records.h"

namespace velto::local_lan {
namespace {

using lan_session::Clock;
using nlohmann::json;

constexpr const char* kWindowRequired = "lan_main_window_required";
constexpr const char* kUnavailable = "lan_native_unavailable";
constexpr const char* kExpired = "lan_session_expired";
constexpr const char* kInvalid = "lan_message_invalid";
constexpr const char* kDenied = "lan_permission_denied";
constexpr const char* kQueueFull = "lan_queue_full";

Status main_window(std::string_view window) {
  if (window != kMainWindow) return fail(kWindowRequired);
  return {};
}

std::string address_text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// A listening TCP socket on address:port and the port it got; -1 on any failure.
int bind_listener(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, address.data(), 4);
  socklen_t length = sizeof(in);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(in.sin_port);
  return fd;
}

// The device id of a share or a connect: the given one by the strict rule, else this
// installation's (`allow_missing`).
Result<std::string> resolve_device_id(const LanContext& context, const std::optional<std::string>& given,
                                      std::string_view name, bool allow_missing) {
  if (given) return check_device_id(*given);
  if (!allow_missing || !context.device_id) return fail("lan_session_invalid");
  return context.device_id(name);
}

}  // namespace

Result<std::array<std::uint8_t, 4>> check_lan_address(std::string_view text) {
  constexpr const char* kBad = "lan_address_invalid";
  if (text.empty() || text.size() > 15) return fail(kBad);
  const std::string owned(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, owned.c_str(), &parsed) != 1) return fail(kBad);
  std::array<std::uint8_t, 4> a{};
  std::memcpy(a.data(), &parsed, 4);
  if (address_text(a) != text) return fail(kBad);
  const bool is_private = a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
                          (a[0] == 169 && a[1] == 254);
  if (!is_private) return fail(kBad);
  return a;
}

Result<LocalPermissions> read_permissions(const json& value) {
  LocalPermissions out;
  if (value.is_array()) {
    if (value.size() != 4) return fail("expected an array of four booleans");
    for (const auto& v : value) {
      if (!v.is_boolean()) return fail("expected an array of four booleans");
    }
    return LocalPermissions{value[0].get<bool>(), value[1].get<bool>(), value[2].get<bool>(), value[3].get<bool>()};
  }
  if (!value.is_object()) return fail("expected an object of four booleans");
  bool seen[4] = {false, false, false, false};
  for (auto it = value.begin(); it != value.end(); ++it) {
    static constexpr std::array<std::string_view, 4> kNames = {"input", "text", "image", "file"};
    std::size_t index = 0;
    while (index < 4 && kNames[index] != it.key()) ++index;
    if (index == 4) return fail("unknown field `" + it.key() + "`");
    if (seen[index]) return fail("duplicate field `" + it.key() + "`");
    if (!it->is_boolean()) return fail("field `" + it.key() + "` is not a boolean");
    seen[index] = true;
    bool* target[4] = {&out.input, &out.text, &out.image, &out.file};
    *target[index] = it->get<bool>();
  }
  for (std::size_t i = 0; i < 4; ++i) {
    static constexpr std::array<const char*, 4> kNames = {"input", "text", "image", "file"};
    if (!seen[i]) return fail(std::string("missing field `") + kNames[i] + "`");
  }
  return out;
}

Result<std::string> check_stop_reason(std::optional<std::string_view> reason) {
  if (!reason || reason->empty()) return std::string("lan_user_closed");
  // LanError::code falls back to "lan_pairing_failed": a reason is a code only when
  // it comes back as itself.
  if (LanError::code(*reason) != *reason) return fail(kInvalid);
  return std::string(*reason);
}

Result<std::string> check_device_id(std::string_view id) {
  if (id.size() != 64) return fail("lan_session_invalid");
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail("lan_session_invalid");
  }
  return session_topology::canonical_device_id(id);
}

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  };
}

SecretBytes generate_share_password(const RandomSource& random) {
  SecretBytes password(8);
  for (;;) {
    bool letter = false;
    bool digit = false;
    for (std::size_t i = 0; i < 8; ++i) {
      for (;;) {
        SecretBytes raw(8);
        random(raw.span());
        std::uint64_t x = 0;
        for (std::size_t b = 0; b < 8; ++b) x |= static_cast<std::uint64_t>(raw[b]) << (8 * b);
        const unsigned __int128 product = static_cast<unsigned __int128>(x) * 31U;
        if (static_cast<std::uint64_t>(product) > kPasswordDrawLimit) continue;
        const char c = kPasswordAlphabet[static_cast<std::size_t>(product >> 64)];
        password[i] = static_cast<std::uint8_t>(c);
        if (c >= '0' && c <= '9') digit = true; else letter = true;
        break;
      }
    }
    if (letter && digit) return password;
  }
}

// ---- synchronous bodies -------------------------------------------------------------

Result<json> status(std::string_view window, const SharedConnection& primary) {
  VELTO_TRY(main_window(window));
  auto guard = primary->lock();
  if (!guard) return fail(kUnavailable);
  return snapshot(**guard);
}

Result<json> approve(const LanShell& shell, std::string_view window, const SharedConnection& primary,
                     std::string_view connection_id, bool accept, LocalPermissions permissions,
                     std::optional<std::string_view> confirmation_code) {
  VELTO_TRY(main_window(window));
  if (!accept) {
    end_connection(shell, primary, connection_id, std::nullopt, "lan_connection_rejected");
    return status(window, primary);
  }
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, connection_id));
  auto guard = record->lock();
  if (!guard) return fail(kUnavailable);
  LanConnection& c = **guard;
  if (!c.link || c.link->connection_id != connection_id) return fail(kExpired);
  VELTO_TRY(check_confirmation_code(c, confirmation_code));
  const Instant now = Clock::now();
  VELTO_TRY(check_share(c, now));
  VELTO_TRY(c.host_state.approve(connection_id, permissions, now, epoch_millis()));
  if (!c.link || c.link->connection_id != connection_id) return fail(kExpired);
  VELTO_TRY(queue_wire(*c.link, WireApproved{c.link->session_id, permissions}));
  emit_state(shell, c);
  return snapshot(c);
}

Result<json> ready(const LanShell& shell, std::string_view window, const SharedConnection& primary,
                   std::string_view session_id) {
  VELTO_TRY(main_window(window));
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, session_id));
  auto guard = record->lock();
  if (!guard) return fail(kUnavailable);
  LanConnection& c = **guard;
  VELTO_TRY(check_share(c, Clock::now()));
  const auto& session = c.host_state.session;
  if (!session || session->session_id != session_id || session->role != LanRole::Host) return fail(kDenied);
  // The session store knows the session by its connection id.
  const std::string connection_id = session->connection_id;
  VELTO_TRY(c.host_state.activate(connection_id, Clock::now(), epoch_millis()));
  if (!c.link) return fail(kExpired);
  VELTO_TRY(queue_wire(*c.link, WireReady{std::string(session_id)}));
  emit_state(shell, c);
  return snapshot(c);
}

Result<json> set_permissions(const LanShell& shell, std::string_view window, const SharedConnection& primary,
                             std::string_view session_id, LocalPermissions permissions) {
  VELTO_TRY(main_window(window));
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, session_id));
  json answer;
  {
    auto guard = record->lock();
    if (!guard) return fail(kUnavailable);
    LanConnection& c = **guard;
    const auto& session = c.host_state.session;
    if (!session || session->session_id != session_id || session->role != LanRole::Host) return fail(kDenied);
    const std::string connection_id = session->connection_id;
    VELTO_TRY(c.host_state.set_permission(connection_id, permissions, LanRole::Host, Clock::now()));
    if (c.share_settings) c.share_settings->permissions = permissions;
    if (!c.link) return fail(kExpired);
    VELTO_TRY(queue_wire(*c.link, WirePermissions{std::string(session_id), permissions}));
    emit_state(shell, c);
    answer = snapshot(c);
  }
  const SessionStates states = shell.session_states();
  const std::string id(session_id);
  if (!permissions.input) release_host_input_session(states, id);
  if (!permissions.file) close_file_session(states, id);
  return answer;
}

Result<json> addresses(std::string_view window, const std::function<Result<std::vector<std::string>>()>& list) {
  VELTO_TRY(main_window(window));
  if (!list) return fail("lan_addresses_unavailable");
  VELTO_TRY_ASSIGN(auto found, list());
  return json(found);
}

bool is_lan_launch() { return app::has_argument(app::process_arguments(), "--lan"); }

Status send_wire(std::string_view window, const SharedConnection& primary, std::string_view connection_id,
                 std::string_view wire_string) {
  VELTO_TRY(main_window(window));
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, connection_id));
  // The envelope travels one level down inside its "data" message. It is parsed before
  // the connection is locked, so that the connection's reader, writer and driver never
  // wait for a megabyte frame's parse; its outcome counts where it always did.
  const bool within = wire_string.size() <= kMaxWireText;
  auto parsed = within ? velto::json::parse_strict(wire_string, {.max_depth = kWireMaxDepth - 1, .max_bytes = kMaxWireText})
                       : Result<nlohmann::json>(fail(kInvalid));
  auto guard = record->lock();
  if (!guard) return fail(kUnavailable);
  LanConnection& c = **guard;
  if (!within) return fail(kInvalid);
  if (!parsed) return fail(kInvalid);
  if (!c.link || c.link->connection_id != connection_id) return fail(kExpired);
  LanSessionLink& link = *c.link;

  // In this order: a slot in the writer queue, the byte budget, then the envelope; a
  // path that queues nothing gives back what it took.
  auto slot = reserve_wire(link);
  if (!slot) return fail(slot.error() == PushError::closed ? "lan_connection_closed" : kQueueFull);
  const std::uint64_t bytes = wire_string.size();
  std::atomic<std::uint64_t>& queued = *link.writer_bytes;
  std::uint64_t current = queued.load(std::memory_order_acquire);
  for (;;) {
    if (current > kQueuedBudget - bytes) return fail(kQueueFull);
    if (queued.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel)) break;
  }
  const auto give_back = [&] { queued.fetch_sub(bytes, std::memory_order_acq_rel); };

  // A message that is not queued gives its sequence number back, as if the slot had
  // been refused before the envelope was looked at.
  const std::uint64_t sequence_before = link.last_sent_sequence;
  auto allowed = check_envelope(c, *parsed, Direction::outgoing);
  if (!allowed) {
    give_back();
    return allowed.failure();
  }
  if (!*allowed) {
    give_back();
    return {};
  }
  WireData data{link.session_id, std::move(parsed).value(), bytes};
  // The record that carries the message must fit a sealed record's plaintext, or the
  // writer would close the connection after the caller was told it was queued. The
  // text written to learn that is the one the writer sends.
  auto written = write_wire(data);
  if (!written || written->size() > crypto::kLanMaxPlaintext) {
    give_back();
    link.last_sent_sequence = sequence_before;
    return fail(kInvalid);
  }
  data.text = std::move(*written);
  auto pushed = slot->fill(Wire(std::move(data)));
  if (!pushed) {
    give_back();
    link.last_sent_sequence = sequence_before;
    return fail(pushed.error() == PushError::closed ? "lan_connection_closed" : kQueueFull);
  }
  return {};
}

Result<json> stop_requests(const LanShell& shell, std::string_view window, const SharedConnection& primary) {
  VELTO_TRY(main_window(window));
  auto guard = primary->lock();
  if (!guard) return fail(kUnavailable);
  stop_request_listener(**guard);
  emit_state(shell, **guard);
  return snapshot(**guard);
}

Result<LanShareSettings> share_for_request(const LanConnection& primary, std::string_view share_id,
                                           std::string_view bind_address, Instant now) {
  const auto& settings = primary.share_settings;
  if (!settings || settings->id != share_id || settings->bind_address != bind_address ||
      !primary.host_state.share_valid(share_id, now)) {
    return fail("lan_share_expired");
  }
  return *settings;
}

std::vector<std::string> share_peer_session_ids(const LanConnection& primary) {
  std::vector<std::string> out;
  for (const auto& [key, peer] : primary.peers) {
    auto guard = peer->lock();
    if (!guard) continue;
    const LanConnection& c = **guard;
    if (c.share_settings && c.host_state.session) out.push_back(c.host_state.session->session_id);
  }
  return out;
}

// ---- asynchronous bodies ------------------------------------------------------------

boost::asio::awaitable<Result<json>> start_share(LanContext context, std::string window, StartShareRequest request) {
  if (auto ok = main_window(window); !ok) co_return ok.failure();
  if (context.desktop_check) {
    if (auto ok = context.desktop_check(); !ok) co_return fail(std::string("linux_desktop_unavailable"));
  }
  if (auto ok = check_device_name(request.device_name); !ok) co_return ok.failure();
  auto login_id = resolve_device_id(context, request.device_id, request.device_name, true);
  if (!login_id) co_return login_id.failure();
  auto address = check_lan_address(request.bind_ip);
  if (!address) co_return address.failure();

  const auto busy = [](const LanConnection& p) { return p.busy || p.link || p.share_settings; };
  {
    // A second share on the same port would otherwise answer the bind's failure.
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    if (busy(**guard)) co_return fail(std::string("lan_busy"));
  }
  std::uint16_t port = 0;
  const int listener = bind_listener(*address, request.port.value_or(kSharePort), port);
  if (listener < 0) co_return fail(std::string("lan_bind_failed"));
  transport::LanSocket owned_listener(listener);
  SecretBytes password = generate_share_password(context.random ? context.random : system_random());

  std::string share_id;
  std::uint64_t generation = 0;
  StopReceiver stop_receiver(std::make_shared<Watch<bool>>(true));
  json answer;
  {
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    LanConnection& p = **guard;
    if (busy(p)) co_return fail(std::string("lan_busy"));
    auto made = p.host_state.new_share(Clock::now());
    if (!made) co_return made.failure();
    share_id = *made;
    p.generation += 1;
    generation = p.generation;
    p.sharing = true;
    p.name = request.device_name;
    p.login_id = *login_id;
    p.operation_id.reset();
    p.end_reason.reset();
    p.share_settings = LanShareSettings{share_id, request.bind_ip, password,
                                        lan_session::add_display_ms(epoch_millis(), 900000),
                                        request.permissions.value_or(LocalPermissions{}), port};
    StopSender stop;
    stop_receiver = stop.subscribe();
    p.share_listener_stop = std::move(stop);
    emit_state(*context.shell, p);
    answer = snapshot(p);
  }

  // Argon2id takes tens of milliseconds and megabytes: a blocking job, never a task of
  // the async runtime's few threads.
  auto registering = context.runtime->run_blocking([password = std::move(password), share_id]() mutable {
    const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    auto made = crypto::lan_crypto::register_share_password(text, share_id);
    password.clear();
    return made;
  });
  auto record = co_await std::move(registering);
  if (!record || !*record) {
    // The share was announced but can never admit anyone: withdraw it.
    auto guard = context.primary->lock();
    if (guard && (**guard).generation == generation) {
      LanConnection& p = **guard;
      p.generation += 1;
      p.share_settings.reset();
      p.host_state.share.reset();
      p.share_listener_stop.reset();
      if (!p.link && p.peers.empty()) p.sharing = false;
      emit_state(*context.shell, p);
    }
    co_return fail(std::string("lan_pairing_failed"));
  }
  auto shared_record = std::make_shared<const crypto::LanSharePassword>(std::move(*record).value());
  ShareListenerStart start{owned_listener.release(), share_id, stop_receiver, shared_record, generation};
  context.runtime->spawn(run_share_listener(context, std::move(start)));
  co_return answer;
}

boost::asio::awaitable<Result<json>> listen_requests(LanContext context, std::string window,
                                                     ListenRequestsRequest request) {
  if (auto ok = main_window(window); !ok) co_return ok.failure();
  if (auto ok = check_device_name(request.device_name); !ok) co_return ok.failure();
  auto address = check_lan_address(request.bind_ip);
  if (!address) co_return address.failure();
  if (context.desktop_check) {
    if (auto ok = context.desktop_check(); !ok) co_return fail(std::string("linux_desktop_unavailable"));
  }
  auto login_id = resolve_device_id(context, request.device_id, request.device_name, true);
  if (!login_id) co_return login_id.failure();

  {
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    LanConnection& p = **guard;
    auto share = share_for_request(p, request.share_id, request.bind_ip, Clock::now());
    if (!share) co_return share.failure();
    if (auto& running = p.request_listener;
        running && running->address == request.bind_ip && running->share_id == request.share_id) {
      running->name = request.device_name;
      running->login_id = *login_id;
      co_return snapshot(p);
    }
    if (p.request_listener) stop_request_listener(p);
  }

  std::uint16_t port = 0;
  const int listener = bind_listener(*address, kRequestPort, port);
  if (listener < 0) co_return fail(std::string("lan_bind_failed"));
  transport::LanSocket owned_listener(listener);
  const std::string listener_id = Uuid::random_v4().to_string();
  StopSender stop;
  StopReceiver receiver = stop.subscribe();
  json answer;
  {
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    LanConnection& p = **guard;
    if (p.request_listener) co_return fail(std::string("lan_busy"));
    auto share = share_for_request(p, request.share_id, request.bind_ip, Clock::now());
    if (!share) co_return share.failure();
    p.request_listener = LanRequestListener{request.bind_ip, request.share_id, request.device_name, *login_id,
                                            listener_id, std::move(stop), kRequestPort};
    emit_state(*context.shell, p);
    answer = snapshot(p);
  }
  context.runtime->spawn(run_request_listener(context, RequestListenerStart{owned_listener.release(), listener_id,
                                                                             receiver}));
  co_return answer;
}

boost::asio::awaitable<Result<json>> connect_to_host(LanContext context, std::string window, ConnectRequest request) {
  if (auto ok = main_window(window); !ok) co_return ok.failure();
  if (auto ok = check_device_name(request.device_name); !ok) co_return ok.failure();
  auto address = check_lan_address(request.ip);
  if (!address) co_return address.failure();
  {
    auto own = context.addresses ? context.addresses() : Result<std::vector<std::string>>(std::vector<std::string>{});
    if (own) {
      for (const auto& a : *own) {
        if (a == address_text(*address)) co_return fail(std::string("self_connection"));
      }
    }
  }
  if (!request.request_mode) {
    const std::string_view password(reinterpret_cast<const char*>(request.password.data()), request.password.size());
    if (!crypto::lan_crypto::password_allowed(password)) co_return fail(std::string("lan_pairing_failed"));
  }
  if (request.port == 0) co_return fail(std::string("lan_pairing_failed"));
  auto login_id = resolve_device_id(context, request.device_id, request.device_name, false);
  if (!login_id) co_return login_id.failure();

  auto made = LocalLanState::begin_connect(context.primary, *login_id, request.device_name);
  if (!made) co_return made.failure();
  SharedConnection record = *made;
  {
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    emit_state(*context.shell, **guard);
  }
  {
    auto guard = record->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    (**guard).request_mode = request.request_mode;
  }

  LanConnectRequest connect{*address, request.port, request.request_mode, std::move(request.password)};
  auto job = context.runtime->run_blocking([connect = std::move(connect)] { return connect_lan_host(connect); });
  auto joined = co_await std::move(job);
  std::optional<std::string> code;
  if (!joined) {
    code = kUnavailable;
  } else if (!*joined) {
    code = std::string(LanError::code(transport::lan_transport::error_code(joined->error())));
  }
  if (code) {
    session_log::append_lan_event(true, "authentication", *code);
    {
      auto guard = record->lock();
      if (!guard) co_return fail(std::string(kUnavailable));
      LanConnection& c = **guard;
      if (c.generation == 0) {
        c.busy = false;
        c.operation_id.reset();
        c.sharing = false;
        c.end_reason = LanError::end_reason(*code);
        emit_state(*context.shell, c);
      }
    }
    auto guard = context.primary->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    LocalLanState::remember_sessions(**guard, record, {}, *code);
    emit_state(*context.shell, **guard);
    co_return fail(std::move(*code));
  }

  context.runtime->spawn(
      run_outgoing_connection(*context.runtime, context.shell, std::move(**joined), record, 0));
  const auto started = Clock::now();
  for (;;) {
    // Every change of the record is emitted with its state, which wakes this wait.
    Wake wake(co_await boost::asio::this_coro::executor);
    std::shared_ptr<Watch<std::uint64_t>> changes;
    std::uint64_t listening = 0;
    {
      auto guard = record->lock();
      if (!guard) co_return fail(std::string(kUnavailable));
      LanConnection& c = **guard;
      if (c.generation != 0) co_return fail(std::string(kExpired));
      if (!c.busy) {
        if (!c.link) co_return fail(std::string(c.end_reason ? *c.end_reason : "lan_pairing_failed"));
        break;
      }
      changes = c.changes;
      listening = changes->listen(wake.waker());
    }
    struct Forget {
      std::shared_ptr<Watch<std::uint64_t>> watch;
      std::uint64_t id;
      ~Forget() { watch->forget(id); }
    } forget{changes, listening};
    if (Clock::now() - started > std::chrono::seconds(10)) {
      auto guard = record->lock();
      if (!guard) co_return fail(std::string(kUnavailable));
      LanConnection& c = **guard;
      if (c.generation == 0 && c.busy && !c.link) {
        c.generation += 1;
        (void)c.host_state.end_session();
        c.busy = false;
        c.operation_id.reset();
        c.sharing = false;
        c.end_reason = "lan_pairing_failed";
        emit_state(*context.shell, c);
      }
      co_return fail(std::string("lan_pairing_failed"));
    }
    // The limit only bounds a change that came without its emitted state.
    auto waiting = wake.wait(std::chrono::milliseconds(100));
    co_await std::move(waiting);
  }
  auto guard = context.primary->lock();
  if (!guard) co_return fail(std::string(kUnavailable));
  co_return snapshot(**guard);
}

boost::asio::awaitable<Status> stop(LanContext context, std::string window, StopRequest request) {
  auto reason = check_stop_reason(request.reason);
  if (!reason) co_return reason.failure();
  if (auto ok = main_window(window); !ok) co_return ok.failure();

  std::optional<std::string> connection_id = request.connection_id;
  if (request.operation_id) {
    auto found = LocalLanState::find_connection(context.primary, *request.operation_id);
    if (!found) co_return found.failure();
    auto guard = (*found)->lock();
    if (!guard) co_return fail(std::string(kUnavailable));
    LanConnection& c = **guard;
    if (c.share_settings || !c.operation_id || *c.operation_id != *request.operation_id) {
      co_return fail(std::string(kExpired));
    }
    if (c.busy && !c.link) {
      c.generation += 1;
      (void)c.host_state.end_session();
      c.busy = false;
      c.operation_id.reset();
      c.sharing = false;
      emit_state(*context.shell, c);
      co_return Status{};
    }
    const auto& session = c.host_state.session;
    if (c.link && session && session->role == LanRole::Controller &&
        (!connection_id || *connection_id == c.link->connection_id)) {
      connection_id = c.link->connection_id;
    } else {
      co_return fail(std::string(kExpired));
    }
  }

  if (connection_id) {
    auto found = LocalLanState::find_connection(context.primary, *connection_id);
    if (!found) co_return found.failure();
    {
      auto guard = (*found)->lock();
      if (!guard) co_return fail(std::string(kUnavailable));
      LanConnection& c = **guard;
      if (!c.link || c.link->connection_id != *connection_id) co_return fail(std::string(kExpired));
      if (request.share_id) {
        if (auto ok = stop_share(c, *connection_id, *request.share_id); !ok) co_return ok.failure();
        emit_state(*context.shell, c);
      }
    }
    end_connection(*context.shell, context.primary, *connection_id, std::nullopt, *reason);
    co_return Status{};
  }

  if (request.share_id && !request.share_id->empty()) {
    std::vector<std::string> sessions;
    {
      auto guard = context.primary->lock();
      if (!guard) co_return fail(std::string(kUnavailable));
      LanConnection& p = **guard;
      sessions = share_peer_session_ids(p);
      if (auto ok = stop_share(p, std::nullopt, *request.share_id); !ok) co_return ok.failure();
      emit_state(*context.shell, p);
    }
    for (const auto& id : sessions) release_session_resources(*context.shell, id);
    co_return Status{};
  }
  co_return fail(std::string(kExpired));
}

}  // namespace velto::local_lan
