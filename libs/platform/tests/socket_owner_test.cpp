// The owner of a loopback connection's other end, through netlink and through the
// /proc table, against a real connection of this process.
#include "velto/platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace velto::platform {
namespace {

TcpAddress address_of(const sockaddr_in& in) {
  TcpAddress a;
  std::memcpy(a.bytes.data(), &in.sin_addr, 4);
  a.port = ntohs(in.sin_port);
  return a;
}

struct Pair {
  int listener = -1, client = -1, server = -1;
  TcpAddress client_side, server_side;
  Pair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(listener, 1);
    socklen_t len = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any);
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_in own{}, peer{};
    len = sizeof own;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&own), &len);
    len = sizeof peer;
    ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &len);
    server_side = address_of(own);
    client_side = address_of(peer);
  }
  ~Pair() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
};

TEST(SocketOwner, TheClientsSocketBelongsToThisUserByEitherSource) {
  Pair p;
  ASSERT_GE(p.server, 0);
  EXPECT_EQ(tcp_socket_owner(p.client_side, p.server_side), geteuid());
  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  EXPECT_EQ(tcp_owner_from_table(table.str(), p.client_side, p.server_side), geteuid());
  // Netlink may be missing from a kernel; when it answers, it agrees.
  if (auto uid = tcp_owner_from_netlink(p.client_side, p.server_side)) {
    EXPECT_EQ(*uid, geteuid());
  }

  TcpAddress stranger = p.client_side;
  stranger.port = static_cast<std::uint16_t>(stranger.port == 1 ? 2 : 1);
  EXPECT_EQ(tcp_socket_owner(stranger, p.server_side), std::nullopt);
}

// A client that closed its socket before the look-up leaves an orphan that the kernel
// reports as root's: it has no owner to tell, whoever closed it.
TEST(SocketOwner, AClosedClientHasNoOwner) {
  auto table = [] {
    std::ifstream in("/proc/net/tcp");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  {
    Pair p;
    ASSERT_GE(p.server, 0);
    ::close(p.client);
    p.client = -1;
    EXPECT_EQ(tcp_socket_owner(p.client_side, p.server_side), std::nullopt);
    EXPECT_EQ(tcp_owner_from_netlink(p.client_side, p.server_side), std::nullopt);
    EXPECT_EQ(tcp_owner_from_table(table(), p.client_side, p.server_side), std::nullopt);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The same from another user's process that has ended: its socket outlives it.
  Pair p;
  ASSERT_GE(p.server, 0);
  ::close(p.client);
  p.client = -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(p.server_side.port);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
    const std::uint16_t port = ntohs(own.sin_port);
    ::close(fd);
    (void)::write(pipe_fds[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TcpAddress gone = p.server_side;
  gone.port = port;
  EXPECT_EQ(tcp_socket_owner(gone, p.server_side), std::nullopt);
  EXPECT_EQ(tcp_owner_from_table(table(), gone, p.server_side), std::nullopt);
}

TEST(SocketOwner, TableRowsAreMatchedOnBothAddressesStateAndInode) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    7x       0 3 1\n"
      "   3: 0100007F:D434 0100007F:1F90 08 00000000:00000000 00:00000000 00000000  1001        0 4 1\n"
      "   4: 0100007F:D435 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   5: 0100007F:D436 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   6: 0100007F:D437 0100007F:1F90 04 00000000:00000000 00:00000000 00000000  1002        0 5 1\n";
  TcpAddress local, remote;
  local.bytes = {127, 0, 0, 1};
  remote.bytes = {127, 0, 0, 1};
  remote.port = 0x1F90;
  local.port = 0xD431;
  EXPECT_EQ(tcp_owner_from_table(table, local, remote), 1000u);
  local.port = 0xD432;
  EXPECT_EQ(tcp_owner_from_table(table, local, remote), std::nullopt);  // malformed uid
  local.port = 0xD433;
  EXPECT_EQ(tcp_owner_from_table(table, local, remote), std::nullopt);
  local.port = 0xD434;  // CLOSE-WAIT, still held
  EXPECT_EQ(tcp_owner_from_table(table, local, remote), 1001u);
  for (std::uint16_t refused : {0xD435, 0xD436, 0xD437}) {  // orphans, and a closing socket
    local.port = refused;
    EXPECT_EQ(tcp_owner_from_table(table, local, remote), std::nullopt) << std::hex << refused;
  }
}

}  // namespace
}  // namespace velto::platform
