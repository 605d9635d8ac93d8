#pragma once
// The error of LAN mode: an owned snake_case code text. Before a code reaches a peer,
// the LAN log or a connection's end reason it is narrowed to the fixed list below, so
// that nothing a peer sends or a caller makes up travels further as free text.

#include <string>
#include <string_view>

namespace velto::local_lan {

class LanError {
 public:
  explicit LanError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }

  // The code of the list that equals `text` exactly (length, then bytes), else
  // "lan_pairing_failed". This is the form for "failure" messages to and from a peer
  // and for the reasons a caller passes to a stop.
  static std::string_view code(std::string_view text) noexcept;

  // code(), and besides it the two reasons a session ends with that are no failure:
  // "lan_user_closed" (someone stopped it) and "lan_connection_rejected" (the host
  // refused the request). They stay as they are in end reasons, snapshots and the LAN
  // log, so the front end does not show a failure where a user closed or refused.
  static std::string_view end_reason(std::string_view text) noexcept;

 private:
  std::string text_;
};

}  // namespace velto::local_lan
