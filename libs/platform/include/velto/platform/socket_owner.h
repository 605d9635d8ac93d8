#pragma once
// The user owning a local TCP socket, found by the connection's four addresses: the
// kernel's socket diagnostics over netlink, or, only when those give no answer, the
// tables /proc/net/tcp and /proc/net/tcp6. A server uses it to learn which user holds the other end of a
// loopback connection.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::platform {

struct TcpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
  std::uint16_t port = 0;
};

// The owner of the socket whose own address is `local` and whose peer is `remote`;
// nothing when no such socket exists, when it is not connected (ESTABLISHED or
// CLOSE-WAIT) or no process holds it any more (inode 0: its owner closed it, and the
// kernel would name root), or when neither source answers. Blocks briefly.
std::optional<uid_t> tcp_socket_owner(const TcpAddress& local, const TcpAddress& remote);

// The same looked up in the text of /proc/net/tcp (or tcp6 when the addresses are).
std::optional<uid_t> tcp_owner_from_table(std::string_view table, const TcpAddress& local, const TcpAddress& remote);

// The netlink lookup alone.
std::optional<uid_t> tcp_owner_from_netlink(const TcpAddress& local, const TcpAddress& remote);

}  // namespace velto::platform
