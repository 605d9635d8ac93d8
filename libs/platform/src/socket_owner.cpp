#include "velto/platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::platform {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90": the address words as the kernel holds them, printed natively.
std::optional<TcpAddress> parse_table_address(std::string_view text, bool v6) {
  const std::size_t hex_len = v6 ? 32 : 8;
  if (text.size() != hex_len + 5 || text[hex_len] != ':') return std::nullopt;
  TcpAddress a;
  a.v6 = v6;
  for (std::size_t w = 0; w < hex_len / 8; ++w) {
    auto word = parse_hex32(text.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(a.bytes.data() + w * 4, &*word, 4);
  }
  auto port = parse_hex32(text.substr(hex_len + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

bool same(const TcpAddress& a, const TcpAddress& b) {
  const std::size_t n = a.v6 ? 16 : 4;
  return a.v6 == b.v6 && a.port == b.port && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// TCP states as the kernel numbers them.
constexpr unsigned kEstablished = 1;
constexpr unsigned kCloseWait = 8;

// Only a socket some process still holds tells who that process is. One its owner closed
// lives on as an orphan (inode 0) that the kernel reports as root's, and a listener or a
// closing socket says nothing about the client either.
bool owned_and_connected(unsigned state, unsigned long inode) {
  return inode != 0 && (state == kEstablished || state == kCloseWait);
}

}  // namespace

std::optional<uid_t> tcp_owner_from_table(std::string_view table, const TcpAddress& local, const TcpAddress& remote) {
  std::size_t at = table.find('\n');  // the column titles
  while (at != std::string_view::npos && at < table.size()) {
    std::size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    std::vector<std::string_view> fields;
    for (std::size_t p = 0; p < line.size();) {
      while (p < line.size() && line[p] == ' ') ++p;
      std::size_t q = line.find(' ', p);
      if (q == std::string_view::npos) q = line.size();
      if (q > p) fields.push_back(line.substr(p, q - p));
      p = q;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10) continue;
    auto own = parse_table_address(fields[1], local.v6);
    auto peer = parse_table_address(fields[2], local.v6);
    if (!own || !peer || !same(*own, local) || !same(*peer, remote)) continue;
    auto state = parse_hex32(fields[3]);
    unsigned long inode = 0;
    auto [inode_end, inode_ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (!state || inode_ec != std::errc() || inode_end != fields[9].data() + fields[9].size()) return std::nullopt;
    if (!owned_and_connected(*state, inode)) return std::nullopt;
    uid_t uid = 0;
    auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

namespace {

// What the kernel's socket diagnostics said of one connection.
struct KernelAnswer {
  enum Kind {
    found,    // a socket with these addresses: `owner` is its user when it is owned and connected
    missing,  // no such socket, or no TCP diagnostics in this kernel: the two read alike
    unknown,  // no answer (no netlink, a failed send, a time-out, another error)
  } kind = unknown;
  std::optional<uid_t> owner;
};

KernelAnswer ask_kernel(const TcpAddress& local, const TcpAddress& remote) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return {};
  timeval limit{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  auto& r = message.request;
  r.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = (1u << kEstablished) | (1u << kCloseWait);
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  std::memcpy(r.id.idiag_src, local.bytes.data(), local.v6 ? 16 : 4);
  std::memcpy(r.id.idiag_dst, remote.bytes.data(), remote.v6 ? 16 : 4);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return {};
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return {};
  // One answer is expected: the socket, or an error when there is none.
  const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
  const auto received = static_cast<std::size_t>(n);
  if (received < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received) return {};
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    return {error->error == -ENOENT ? KernelAnswer::missing : KernelAnswer::unknown, std::nullopt};
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  KernelAnswer answer{KernelAnswer::found, std::nullopt};
  // The kernel matched the four addresses itself; check them again all the same.
  if (ntohs(found->id.idiag_sport) != local.port || ntohs(found->id.idiag_dport) != remote.port) return answer;
  if (owned_and_connected(found->idiag_state, found->idiag_inode)) answer.owner = static_cast<uid_t>(found->idiag_uid);
  return answer;
}

// Set once the kernel has named any socket: from then on its "no such socket" is
// believed without asking again.
std::atomic<bool> g_kernel_knows_tcp{false};

}  // namespace

std::optional<uid_t> tcp_owner_from_netlink(const TcpAddress& local, const TcpAddress& remote) {
  return ask_kernel(local, remote).owner;
}

std::optional<uid_t> tcp_socket_owner(const TcpAddress& local, const TcpAddress& remote) {
  const KernelAnswer asked = ask_kernel(local, remote);
  if (asked.kind == KernelAnswer::found) {
    g_kernel_knows_tcp.store(true, std::memory_order_relaxed);
    return asked.owner;
  }
  if (asked.kind == KernelAnswer::missing) {
    // The kernel answers the same when it has no TCP diagnostics at all; the other end
    // of the connection, which the asking server holds, tells the two apart. Believed,
    // the answer saves reading the whole table: beside the 9,000 closing sockets a
    // flood of connections leaves behind, a question took 11 us and the table 25 ms.
    if (g_kernel_knows_tcp.load(std::memory_order_relaxed)) return std::nullopt;
    if (ask_kernel(remote, local).kind == KernelAnswer::found) {
      g_kernel_knows_tcp.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  auto table = read_table(local.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::nullopt;
  return tcp_owner_from_table(*table, local, remote);
}

}  // namespace velto::platform
