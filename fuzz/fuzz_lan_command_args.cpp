// The input rules of the LAN commands on one text: the permissions reader (on the text
// read as JSON), the address rule, the device-name rule, the stop-reason check, and
// lan_send of the text as wire text on an active session. Properties: nothing crashes;
// an accepted address is its own canonical dotted quad; an accepted name is 1 to 80
// bytes of UTF-8; an accepted reason is a code or "lan_user_closed"; every refusal is
// one of the commands' codes; a queued message fits one sealed record and the queued
// bytes never pass the writer's budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "local_lan/lan_commands.h"
#include "local_lan/lan_error.h"
#include "local_lan/lan_threads.h"
#include "local_lan/wire.h"
#include "velto/common/encoding.h"
#include "velto/crypto/lan_records.h"

namespace {

using namespace velto;
using namespace velto::local_lan;

void require(bool holds) {
  if (!holds) std::abort();
}

struct Session {
  SharedConnection primary = LocalLanState().primary();
  WriterQueue queue = make_writer_queue();
  std::string connection_id;

  Session() {
    auto guard = primary->lock();
    LanConnection& p = **guard;
    const Instant now = lan_session::Clock::now();
    const std::uint64_t ms = 1'700'000'000'000ULL;
    const std::string share = *p.host_state.new_share(now);
    auto s = *p.host_state.accept_session(share, p.login_id, "0b7d6a2e-1f43-4c8e-a1d2-9e8f7a6b5c44", now, ms);
    (void)p.host_state.approve(s.connection_id, {true, true, true, true}, now, ms);
    (void)p.host_state.activate(s.connection_id, now, ms);
    p.link.emplace();
    p.link->connection_id = s.connection_id;
    p.link->session_id = s.session_id;
    p.link->writer = queue.sender;
    connection_id = s.connection_id;
  }
  // Renews the session (the fuzzer may run past its heartbeat window) and empties the
  // queue as the writer would.
  void refresh() {
    auto guard = primary->lock();
    LanConnection& p = **guard;
    (void)p.host_state.keepalive(connection_id, lan_session::Clock::now());
    p.link->writer_bytes->store(0);
    p.link->last_sent_sequence = 0;
  }
  // The text with "@SID@" standing for the session id, so envelopes can reach the
  // checks behind the session match.
  std::string wire_text(std::string_view text) const {
    std::string out(text);
    auto guard = primary->lock();
    const std::string& id = (**guard).link->session_id;
    for (std::size_t at = out.find("@SID@"); at != std::string::npos; at = out.find("@SID@", at + id.size())) {
      out.replace(at, 5, id);
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) (void)read_permissions(parsed);

  if (auto address = check_lan_address(text)) {
    const auto& a = *address;
    require(text == std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                        std::to_string(a[3]));
  } else {
    require(address.error() == "lan_address_invalid");
  }

  if (auto named = check_device_name(text); named) {
    require(!text.empty() && text.size() <= 80 && is_valid_utf8(text));
  } else {
    require(named.error() == "lan_device_name_invalid");
  }

  if (auto reason = check_stop_reason(text)) {
    require(*reason == "lan_user_closed" ? text.empty() : (*reason == text && LanError::code(text) == text));
  } else {
    require(reason.error() == "lan_message_invalid");
  }

  static Session session;
  session.refresh();
  auto sent = send_wire("main", session.primary, session.connection_id, session.wire_text(text));
  if (sent) {
    {
      auto guard = session.primary->lock();
      require((**guard).link->writer_bytes->load() <= kQueuedBudget);
    }
    // Queued or dropped for its permissions; a queued message must go out as one record.
    bool queued = false;
    {
      auto guard = session.primary->lock();
      queued = (**guard).link->writer_bytes->load() > 0;
    }
    if (queued) {
      auto message = session.queue.receiver.take();
      require(message.ok() && message->is<WireData>());
      auto written = write_wire(*message);
      require(written.ok() && written->size() <= crypto::kLanMaxPlaintext);
    }
  } else {
    const std::string& code = sent.error();
    require(code == "lan_message_invalid" || code == "lan_queue_full" || code == "lan_session_expired" ||
            code == "lan_permission_denied" || code == "lan_connection_closed");
  }
  return 0;
}
