/*
 * Runs one LAN session over an already opened channel, on the host or the controller side, from
 * the first message to the teardown. start_connection_driver puts drive_connection on a blocking
 * thread, which exchanges the set-up messages, stores a link in the shared connection record,
 * starts a reader and a writer thread, and loops over the reader's reports. The record is unlocked
 * between steps and others may change it, so the run compares its generation, connection id and
 * session id again before it acts. When the loop ends, end_connection takes the link out of the
 * record, and a peer record is then retired into its owner.
 */
#include "local_lan/driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "local_lan/envelope.h"
#include "local_lan/lan_commands.h"
#include "local_lan/lan_error.h"
#include "local_lan/lan_threads.h"
#include "local_lan/snapshot.h"
#include "session_log/lan_event.h"
#include "session_topology.h"
#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::local_lan {
namespace {

using lan_session::Clock;
namespace lt = transport::lan_transport;

constexpr const char* kUnavailable = "lan_native_unavailable";
constexpr const char* kExpired = "lan_session_expired";
constexpr const char* kInvalid = "lan_message_invalid";

// The socket's own end as address and port text. A failed query or a socket that is not IPv4 gives
// nothing, and the session runs without it.
std::optional<std::string> local_address_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return std::nullopt;
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string peer_address_of(const transport::LanPeer& peer) {
  return peer.address_text() + ":" + std::to_string(peer.port);
}

// The code point at the front of valid UTF-8.
char32_t next_code_point(std::string_view& text) {
  const std::size_t n = utf8_sequence_length(text);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  char32_t cp = 0;
  switch (n) {
    // Each case strips the length marker from the lead byte and adds six bits per following byte.
    // For C3 A9 that is 3 << 6 = 192 plus 0x29 = 41, so 233, or U+00E9.
    case 1: cp = b(0); break;
    case 2: cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
    case 3: cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
    default: cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); break;
  }
  // check_device_name loops until the text is empty, so at least one byte has to go on each call.
  text.remove_prefix(n == 0 ? 1 : n);
  return cp;
}

bool unicode_space(char32_t cp) {
  // Tab, line feed and U+0085 are not listed because check_device_name refuses them as control
  // characters before it asks here.
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The session link of the run: its ids, with the record's generation unchanged.
bool run_link_holds(const LanConnection& c, std::uint64_t generation, const std::string& connection_id,
                    const std::string& session_id) {
  // The generation alone is not enough: end_connection removes the link without changing the
  // generation, and this must be false from then on.
  return c.generation == generation && c.link && c.link->connection_id == connection_id &&
         c.link->session_id == session_id;
}

// A std::thread destroyed while joinable terminates the process, so once a thread has started,
// each way out of drive_connection joins or detaches. The joinable checks allow for a thread that
// was not started.
struct Threads {
  std::thread reader;
  std::thread writer;
  void join() {
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
  void detach() {
    if (reader.joinable()) reader.detach();
    if (writer.joinable()) writer.detach();
  }
};

// What the set-up established.
struct SetUp {
  std::string connection_id;
  std::string session_id;
  // Filled on the host only; auto_approve compares it with the share the record holds at that
  // moment.
  std::string share_id;
  bool request_mode = false;
};

Result<std::string> own_login(const SharedConnection& connection, std::uint64_t generation,
                              const std::optional<std::string>& verification_code, std::string& name) {
  auto guard = connection->lock();
  if (!guard) return fail(kUnavailable);
  LanConnection& c = **guard;
  // A channel carries a verification code exactly when its record is in request mode; either one
  // without the other is refused. The code is kept for check_confirmation_code.
  if (verification_code.has_value() != c.request_mode) return fail("lan_permission_denied");
  c.request_code = verification_code;
  if (c.generation != generation) return fail(kExpired);
  name = c.name;
  return c.login_id;
}

// Reads directly from the socket half, which is possible only before the reader thread takes it
// over. A failed receive is reported as a closed connection, while a decoding error keeps its own
// code.
Result<Wire> first_message(transport::LanReceiveHalf& half) {
  auto record = lt::recv_record(half);
  if (!record) return fail("lan_connection_closed");
  return decode_wire(record->span());
}

// The controller speaks first: it sends its login id and name, then accepts either a refusal,
// whose code becomes its own error, or the pending answer that names the session. Other answers
// are invalid.
Result<SetUp> controller_set_up(const LanShell& shell, const SessionStates& states, transport::LanSendHalf& send,
                                transport::LanReceiveHalf& receive, const SharedConnection& connection,
                                std::uint64_t generation, const std::string& login_id, const std::string& name,
                                bool request_mode) {
  VELTO_TRY(send_wire_now(send, WireHello{login_id, name}));
  VELTO_TRY_ASSIGN(Wire answer, first_message(receive));
  if (const auto* refused = answer.as<WireFailure>()) return fail(std::string(LanError::code(refused->code)));
  const auto* pending = answer.as<WirePending>();
  if (pending == nullptr) return fail(kInvalid);
  VELTO_TRY(check_device_name(pending->host_name));
  // The host must echo the login id sent in the hello, which ties the answer to this controller.
  if (pending->controller_login_id != login_id || !Uuid::parse(pending->connection_id)) return fail(kInvalid);
  SetUp out;
  // The host's connection id is checked for its form only. This side makes its own, so the two
  // ends share the session id but not the connection id.
  out.connection_id = Uuid::random_v4().to_string();
  out.session_id = pending->session_id;
  out.request_mode = request_mode;
  {
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    LanConnection& c = **guard;
    // note_issued adds nothing to a full set, so the room is checked first: with 255 ids one more
    // fits, with 256 the set-up fails. An id this record already knows is refused as well, so a
    // session cannot be joined twice.
    if (c.generation != generation || c.issued_sessions.size() >= kMaxIssuedSessions) return fail(kExpired);
    if (LocalLanState::knows_session(c, pending->session_id)) return fail(kExpired);
    // If a later set-up step fails, the joined session is still in the record;
    // start_connection_driver ends it there, since no link exists yet.
    VELTO_TRY(c.host_state.join_session(pending->session_id, out.connection_id, pending->host_login_id,
                                        pending->controller_login_id, Clock::now(), epoch_millis()));
    if (!Uuid::parse(pending->session_id)) return fail("lan_session_invalid");
    c.note_issued(pending->session_id);
    c.peer_name = pending->host_name;
  }
  {
    // The lock was released after the join, so the session is looked up again. The topology is
    // then called with the record locked, which follows the order of connection before topology.
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    const auto& session = (**guard).host_state.session;
    if (!session || session->session_id != out.session_id) return fail(kExpired);
    if (!states.topology) return fail(kUnavailable);
    const Instant now = Clock::now();
    VELTO_TRY(states.topology->set_link(session->session_id, session->host_login_id, session->controller_login_id,
                                        now + (request_mode ? kRequestTopologyLease : kTopologyLease)));
  }
  (void)shell;
  return out;
}

// The host waits for the hello, accepts the session into its record and registers it in the
// topology, and only then sends the pending answer. The controller therefore never joins a session
// that the host's topology has refused.
Result<SetUp> host_set_up(const SessionStates& states, transport::LanSendHalf& send,
                          transport::LanReceiveHalf& receive, const SharedConnection& connection,
                          std::uint64_t generation, const std::string& share_id, const std::string& login_id,
                          const std::string& name) {
  auto first = first_message(receive);
  if (!first) return first.failure();
  const auto* hello = first->as<WireHello>();
  if (hello == nullptr) return fail(kInvalid);
  VELTO_TRY(check_device_name(hello->name));
  SetUp out;
  out.share_id = share_id;
  {
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    LanConnection& c = **guard;
    // The same bound as on the controller: a set of 255 ids takes one more, a set of 256 refuses.
    if (c.generation != generation || c.issued_sessions.size() > kMaxIssuedSessions - 1) return fail(kExpired);
    VELTO_TRY_ASSIGN(auto session,
                     c.host_state.accept_session(share_id, login_id, hello->login_id, Clock::now(), epoch_millis()));
    if (!Uuid::parse(session.session_id)) return fail("lan_session_invalid");
    c.note_issued(session.session_id);
    c.peer_name = hello->name;
    out.connection_id = session.connection_id;
    out.session_id = session.session_id;
  }
  {
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    out.request_mode = (**guard).request_mode;
  }
  if (!states.topology) return fail(kUnavailable);
  const Instant now = Clock::now();
  auto linked = states.topology->set_link(out.session_id, login_id, hello->login_id,
                                          now + (out.request_mode ? kRequestTopologyLease : kTopologyLease));
  // A topology refusal is sent to the controller, so that controller_set_up can end with its code
  // instead of a plain closed connection.
  if (!linked) return fail(send_failure(linked.error(), send));
  VELTO_TRY(send_wire_now(send, WirePending{out.connection_id, out.session_id, login_id, hello->login_id, name,
                                            hello->name}));
  return out;
}

}  // namespace

// The limit counts bytes, not characters: 26 characters of three bytes make 78 and pass, 27 make
// 81 and fail. The UTF-8 check must come before the loop, because next_code_point relies on valid
// input.
Status check_device_name(std::string_view name) {
  constexpr const char* kBadName = "lan_device_name_invalid";
  if (name.empty() || name.size() > 80 || !is_valid_utf8(name)) return fail(kBadName);
  bool only_space = true;
  std::string_view rest = name;
  while (!rest.empty()) {
    const char32_t cp = next_code_point(rest);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return fail(kBadName);
    if (!unicode_space(cp)) only_space = false;
  }
  if (only_space) return fail(kBadName);
  return {};
}

// Locks the record, so the caller must not hold it. A record without a living owner counts as its
// own primary, and so does a poisoned one.
SharedConnection primary_of(const SharedConnection& record) {
  auto guard = record->lock();
  if (!guard) return record;
  if (auto owner = (**guard).owner.lock()) return owner;
  return record;
}

// Sending is best effort, and its result is ignored. The peer gets the code as mapped by
// LanError::code, while the caller gets the original text back to return as its own error.
std::string send_failure(std::string_view code, transport::LanSendHalf& half) {
  (void)send_wire_now(half, WireFailure{std::string(LanError::code(code))});
  return std::string(code);
}

// Success keeps the session running, even when the message was ignored; a failure makes
// drive_connection end the session with that code. Approval, ready and permission messages count
// only on the controller. On a host they match no branch and fall through to
// "lan_message_invalid".
Status handle_wire(Wire message, const SharedConnection& connection, std::uint64_t generation,
                   const std::string& connection_id, const std::string& session_id, Instant received_at,
                   const LanShell& shell, bool is_controller) {
  auto guard = connection->lock();
  if (!guard) return fail(kUnavailable);
  LanConnection& c = **guard;
  if (!run_link_holds(c, generation, connection_id, session_id)) return fail(kExpired);
  const std::string* id = message.session_id();
  // A message that carries no session id is refused just like one with a foreign id.
  if (id == nullptr || *id != session_id) return fail(kInvalid);
  const Instant now = Clock::now();

  if (const auto* m = message.as<WireApproved>(); m && is_controller) {
    VELTO_TRY(c.host_state.record_approval(connection_id, m->permissions, now, epoch_millis()));
    emit_state(shell, c);
    return {};
  }
  if (message.is<WireReady>() && is_controller) {
    VELTO_TRY(c.host_state.activate(connection_id, now, epoch_millis()));
    emit_state(shell, c);
    return {};
  }
  if (message.is<WireHeartbeat>()) {
    const auto& session = c.host_state.session;
    // A heartbeat that arrives before the session is active is ignored rather than treated as an
    // error.
    if (!session || session->state != LanSessionState::Active) return {};
    // Liveness is tested before the keepalive, so a late heartbeat cannot revive an expired
    // session. The keepalive takes the time that came with the report, not the time of handling.
    if (!c.host_state.session_live(now)) return fail(kExpired);
    return c.host_state.keepalive(connection_id, received_at);
  }
  if (const auto* m = message.as<WirePermissions>(); m && is_controller) {
    VELTO_TRY(c.host_state.set_permission(connection_id, m->permissions, LanRole::Controller, now));
    emit_state(shell, c);
    return {};
  }
  if (auto* m = message.as<WireData>()) {
    VELTO_TRY_ASSIGN(bool deliver, check_envelope(c, m->envelope, Direction::incoming, now));
    // The envelope check can also ask for a silent drop: the message is not delivered and the
    // session goes on.
    if (!deliver) return {};
    nlohmann::json event = std::move(m->envelope);
    // Overwrites whatever the peer put under this key, so the event's type is set on this side.
    event["type"] = "data";
    return queue_channel_event(c, event);
  }
  if (message.is<WireEnd>()) return fail("lan_connection_closed");
  return fail(kInvalid);
}

// Does nothing unless the record still holds this link, so a second call for the same connection
// has no effect. With `expected` the call is also limited to one run, and a newer link or
// generation is left alone.
void end_connection(const LanShell& shell, const SharedConnection& primary, std::string_view connection_id,
                    const std::optional<ExpectedSession>& expected, std::string_view reason) {
  // An unknown id yields the primary record instead of an error, so the link comparison below
  // decides whether the connection was really found.
  auto found = LocalLanState::find_connection(primary, connection_id);
  if (!found) return;
  std::optional<std::string> ended;
  {
    auto guard = (*found)->lock();
    if (!guard) return;
    LanConnection& c = **guard;
    if (!c.link || c.link->connection_id != connection_id) return;
    if (expected && (c.generation != expected->generation || c.link->session_id != expected->session_id)) return;

    std::optional<LanRole> role;
    // Read before end_session changes the session, because the log entry below needs the role.
    if (c.host_state.session) role = c.host_state.session->role;
    ended = c.host_state.end_session(connection_id);

    LanSessionLink link = std::move(*c.link);
    c.link.reset();
    link.reader_stop.signal();
    // Wakes a poll that waits on this link; no more events will reach it.
    link.notifier->set(link.notifier->get() + 1);
    shell.emit_to_main("lan-channel", nlohmann::json{{"connectionId", std::string(connection_id)},
                                                     {"sessionId", link.session_id},
                                                     {"kind", "closed"}});
    const std::string_view stored = LanError::end_reason(reason);
    c.end_reason = stored;
    // An end by the user is not logged, nor is one where the record had no session.
    if (role && stored != "lan_user_closed") {
      session_log::append_lan_event(*role == LanRole::Controller, "ended", stored);
    }
    c.busy = false;
    c.operation_id.reset();
    // A host that still has share settings goes on sharing after one connection ends.
    if (!c.share_settings) c.sharing = false;
    emit_state(shell, c);
  }
  // Runs after the block, so the record is unlocked while the session's resources are released.
  if (ended) release_session_resources(shell, *ended);
}

// Blocks its thread for the whole session. Once the loop has run, even an abnormal end returns
// success, and the cause goes into the record through end_connection; failures are returned mainly
// from the set-up.
Status drive_connection(const LanShell& shell, transport::LanChannel channel, bool is_controller,
                        std::uint64_t generation, const SharedConnection& connection) {
  // These values are copied out first because split() consumes the channel.
  const std::optional<std::string> local_address = local_address_of(channel.socket.get());
  const std::string peer_address = peer_address_of(channel.peer);
  const std::optional<std::string> verification_code = channel.verification_code;
  const std::string share_id = channel.id;
  auto halves = std::move(channel).split();
  if (!halves) return fail(std::string(lt::error_code(halves.error())));
  transport::LanSendHalf send = std::move(halves->first);
  transport::LanReceiveHalf receive = std::move(halves->second);

  std::string name;
  VELTO_TRY_ASSIGN(const std::string login_id, own_login(connection, generation, verification_code, name));
  const SessionStates states = shell.session_states();
  VELTO_TRY_ASSIGN(const SetUp set_up,
                   is_controller ? controller_set_up(shell, states, send, receive, connection, generation, login_id,
                                                     name, verification_code.has_value())
                                 : host_set_up(states, send, receive, connection, generation, share_id, login_id,
                                               name));
  const std::string& connection_id = set_up.connection_id;
  const std::string& session_id = set_up.session_id;

  // Session start.
  ReportChannel reports = make_report_channel();
  // Bytes reported but not yet handled: the counter is shared with the reader, and the loop below
  // subtracts each report's share when it takes the report.
  auto incoming = std::make_shared<std::atomic<std::uint64_t>>(0);
  WriterQueue queue = make_writer_queue();
  auto queued_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopSender stop;
  // Subscribed before `stop` moves into the link; a moved-from sender has no watch to hand out.
  StopReceiver reader_stop = stop.subscribe();
  {
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    LanConnection& c = **guard;
    if (c.generation != generation) return fail(kExpired);
    c.busy = false;
    c.end_reason.reset();
    c.local_address = local_address;
    c.peer_address = peer_address;
    LanSessionLink link;
    link.connection_id = connection_id;
    link.session_id = session_id;
    link.writer = queue.sender->clone();
    link.writer_bytes = queued_bytes;
    // From here on the record owns the stop signal, so whoever drops the link also stops this
    // run's reader and writer.
    link.reader_stop = std::move(stop);
    // The moved-from local link signals in its destructor too, but its watch has moved away, so
    // that does not stop the run.
    c.link.emplace(std::move(link));
    // Outside request mode the host approves at once with the share's permissions. This has to
    // follow the storing of the link, which auto_approve checks. The approval waits in the queue
    // until the writer thread starts.
    if (!is_controller && !c.request_mode) {
      VELTO_TRY_ASSIGN(LocalPermissions granted,
                       auto_approve(c, set_up.share_id, connection_id, Clock::now(), epoch_millis()));
      if (!queue.sender->try_push(WireApproved{session_id, granted})) return fail("lan_queue_full");
    }
    emit_state(shell, c);
  }

  // Called after the block above has released the record, because primary_of locks it again.
  const SharedConnection primary = primary_of(connection);
  Threads threads;
  try {
    threads.reader = std::thread(lan_reader_thread,
                                 ReaderStart{reports.sender, std::move(receive), reader_stop, incoming});
    threads.writer = std::thread(lan_writer_thread,
                                 WriterStart{reports.sender, std::move(send), connection_id, session_id,
                                             std::move(queue.receiver), reader_stop, connection, queued_bytes,
                                             generation, is_controller});
  } catch (const std::system_error&) {
    // The reader may already be running when the writer fails to start. end_connection signals its
    // stop through the link, so the join can finish.
    end_connection(shell, primary, connection_id, ExpectedSession{generation, session_id}, kUnavailable);
    queue.sender.reset();
    threads.join();
    return {};
  }
  {
    // Only the threads send reports from now on, so the channel closes when both end.
    ReportSender dropped(std::move(reports.sender));
  }

  Instant last_heartbeat = Clock::now();
  std::string reason;
  // For causes that arrive through the reports. Those found on this side, such as expiry or a full
  // queue, set `reason` directly and write no receive entry.
  auto log_receive = [&](std::string_view code) {
    reason = std::string(code);
    session_log::append_lan_event(is_controller, "receive", code);
  };
  while (reason.empty()) {
    // The wait is bounded, so the expiry check and the heartbeat below also run while the peer is
    // silent.
    auto report = reports.receiver.recv_for(kDriverPoll);
    if (report) {
      incoming->fetch_sub(report->counted_bytes, std::memory_order_acq_rel);
      if (!report->result) {
        log_receive(LanError::code(report->result.error()));
        break;
      }
      auto handled = handle_wire(std::move(report->result).value(), connection, generation, connection_id, session_id,
                                 report->taken_at, shell, is_controller);
      if (!handled) {
        log_receive(LanError::code(handled.error()));
        break;
      }
      // Resources whose permission the host withdrew are let go after every message.
      std::optional<LocalPermissions> permissions;
      {
        auto guard = connection->lock();
        if (!guard) {
          // end_connection could not lock a poisoned record to signal the stop, so a join here
          // might wait forever.
          threads.detach();
          return fail(kUnavailable);
        }
        if ((**guard).host_state.session) permissions = (**guard).host_state.session->permissions;
      }
      // Repeats after each handled message for as long as file access is not granted, not just at
      // the moment it is withdrawn.
      if (permissions && !permissions->file && states.close_file_session) states.close_file_session(session_id);
    } else if (report.error() == ReportWait::disconnected) {
      log_receive("lan_connection_closed");
      break;
    }

    auto guard = connection->lock();
    if (!guard) {
      threads.detach();
      return fail(kUnavailable);
    }
    LanConnection& c = **guard;
    const Instant now = Clock::now();
    // Another thread may have ended or replaced the link since the last pass, and the session may
    // have expired without a message.
    if (!run_link_holds(c, generation, connection_id, session_id) || !c.host_state.session_live(now)) {
      reason = kExpired;
      break;
    }
    if (now - last_heartbeat >= kHeartbeatEvery) {
      // try_push does not wait for room, which matters with the record locked. A queue with no
      // room for a heartbeat ends the session.
      if (!queue.sender->try_push(WireHeartbeat{session_id})) {
        reason = "lan_queue_full";
        break;
      }
      last_heartbeat = now;
      // The topology entry lives as long as the heartbeats do, so loop and
      // self-connection protection holds for the whole session.
      const auto& session = *c.host_state.session;
      // A request that still waits for approval renews with the request lease; the first heartbeat
      // after it becomes active switches to the normal one.
      const bool waiting_request = c.request_mode && session.state != LanSessionState::Active;
      if (states.topology) {
        auto renewed = states.topology->set_link(session.session_id, session.host_login_id,
                                                 session.controller_login_id,
                                                 now + (waiting_request ? kRequestTopologyLease : kTopologyLease));
        if (!renewed) {
          reason = std::string(LanError::code(renewed.error()));
          break;
        }
      }
    }
  }

  // The order matters: end_connection stops the reader and drops the link's writer end, the reset
  // drops the driver's own, and only then can the writer see that its queue is finished and the
  // join return.
  end_connection(shell, primary, connection_id, ExpectedSession{generation, session_id}, reason);
  queue.sender.reset();
  threads.join();
  return {};
}

// The record must be locked and already hold the link. The share must still be the one the channel
// was opened for, and the exact instant of expiry already counts as expired.
Result<LocalPermissions> auto_approve(LanConnection& record, std::string_view share_id,
                                      std::string_view connection_id, Instant now, std::uint64_t now_ms) {
  const auto& share = record.host_state.share;
  if (!record.share_settings || record.share_settings->id != share_id || !share || share->id != share_id ||
      !(now < share->expires_at)) {
    return fail("lan_share_expired");
  }
  const auto& session = record.host_state.session;
  if (!session || !record.link || record.link->connection_id != connection_id ||
      record.link->session_id != session->session_id) {
    return fail(kExpired);
  }
  const LocalPermissions granted = record.share_settings->permissions;
  VELTO_TRY(record.host_state.approve(connection_id, granted, now, now_ms));
  return granted;
}

// Tests the share in request mode only; in the other mode auto_approve has already tested it on
// the host at the start of the session.
Status check_share(const LanConnection& record, Instant now) {
  if (!record.request_mode) return {};
  const auto& share = record.host_state.share;
  if (!record.share_settings || !share || share->id != record.share_settings->id || !(now < share->expires_at)) {
    return fail("lan_share_expired");
  }
  return {};
}

Status check_confirmation_code(const LanConnection& record, std::optional<std::string_view> code) {
  if (!record.request_mode) return {};
  // Compares with the code own_login stored from the channel. A code missing on either side is
  // refused, so an absent one cannot match another absent one.
  if (!code || !record.request_code || *code != *record.request_code) return fail("lan_permission_denied");
  return {};
}

boost::asio::awaitable<Status> start_connection_driver(Runtime& runtime, std::shared_ptr<const LanShell> shell,
                                                       transport::LanChannel channel, SharedConnection record,
                                                       std::uint64_t generation, bool controller) {
  // The lambda is not mutable, so a channel captured by value would be const and could not be
  // moved out; through the shared pointer it can.
  auto job = runtime.run_blocking(
      [shell, channel = std::make_shared<transport::LanChannel>(std::move(channel)), record, generation,
       controller]() { return drive_connection(*shell, std::move(*channel), controller, generation, record); });
  auto joined = co_await std::move(job);
  // A failed join is reported as "lan_native_unavailable"; other errors keep their code.
  Status result = joined ? Status{} : Status(fail(joined.error() == kJoinFailed ? std::string(kUnavailable)
                                                                                  : joined.error()));

  if (!result) {
    session_log::append_lan_event(controller, "handshake", result.error());
    auto guard = record->lock();
    if (!guard) co_return fail(kUnavailable);
    LanConnection& c = **guard;
    // Cleans up only what is still this run's: a changed generation or an existing link means the
    // fields belong to someone else or to end_connection.
    if (c.generation == generation && !c.link) {
      (void)c.host_state.end_session();
      c.busy = false;
      c.operation_id.reset();
      if (!c.share_settings) c.sharing = false;
      c.end_reason = LanError::end_reason(LanError::code(result.error()));
      emit_state(*shell, c);
    }
  }

  // This part follows a failed and a finished run alike, and retires the record if it is a peer.
  std::optional<std::string> ended;
  std::unordered_set<Uuid> sessions;
  std::optional<std::string_view> reason;
  std::shared_ptr<ConnectionCell> owner;
  {
    auto guard = record->lock();
    if (!guard) co_return fail(kUnavailable);
    LanConnection& c = **guard;
    if (auto& session = c.host_state.session; session && is_peer_record(c)) {
      ended = session->session_id;
      // The session is marked ended and loses its permissions under the lock, before its resources
      // are released, so nobody finds rights on it in between.
      session->state = LanSessionState::Ended;
      session->permissions = LocalPermissions{};
    }
    if (is_peer_record(c)) c.link.reset();
    // Copied so that the peer can be unlocked before its owner is locked; taking the owner while
    // holding the peer would reverse the order of primary before peer.
    sessions = c.issued_sessions;
    reason = c.end_reason;
    owner = c.owner.lock();
  }
  if (ended) release_session_resources(*shell, *ended);
  // A primary record has no owner, so there is nothing to retire it from.
  if (owner) {
    auto guard = owner->lock();
    if (!guard) co_return fail(kUnavailable);
    LocalLanState::remember_sessions(**guard, record, sessions, reason);
    emit_state(*shell, **guard);
  }
  co_return result;
}

boost::asio::awaitable<void> run_outgoing_connection(Runtime& runtime, std::shared_ptr<const LanShell> shell,
                                                     transport::LanChannel channel, SharedConnection record,
                                                     std::uint64_t generation) {
  // The connecting side runs as controller. The result is dropped, as start_connection_driver
  // itself logs a failed handshake.
  auto started = start_connection_driver(runtime, std::move(shell), std::move(channel), std::move(record),
                                         generation, true);
  (void)co_await std::move(started);
}

}  // namespace velto::local_lan
