#pragma once
// The public form of LAN error codes: what a peer is sent, what the LAN log keeps and
// what a connection stores as its end reason. Only codes of the fixed list pass
// through unchanged; every other text, whatever it says, becomes "lan_pairing_failed".

#include <string_view>

namespace velto::local_lan {

struct LanError {
  // The matching code of the list (a static text), else "lan_pairing_failed". The
  // comparison is exact: other letter case or extra characters do not match.
  static std::string_view code(std::string_view error) noexcept;
};

}  // namespace velto::local_lan
