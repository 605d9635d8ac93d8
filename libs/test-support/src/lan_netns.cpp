/*
 * Builds two network namespaces joined by a veth pair and runs functions, programs and sockets
 * inside either of them. create() needs root, removes namespaces left by dead processes, then runs
 * a list of ip commands; the destructor deletes both namespaces. setns() moves just the calling
 * thread, so work is done on a new thread that enters the namespace first, or under an Entered
 * guard that puts the current thread back. A socket stays in the namespace where it was created,
 * which lets listen_in() and connect_in() hand descriptors back to a caller outside.
 */
#include "velto/test-support/lan_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace velto::testing {
namespace {

// The creating process's pid follows this prefix in the name, and sweep_leftovers() reads it back
// from there.
constexpr const char kPrefix[] = "velto-lan-";
// Tells apart the namespaces made by one process.
std::atomic<unsigned> g_sequence{0};

bool process_alive(long pid) {
  // A pid of zero or less counts as dead, so a prefixed name without a readable pid is treated as
  // a leftover.
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

void join_namespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("lan_netns: cannot open " + path + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved first because close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("lan_netns: setns " + name + ": " + std::strerror(error));
}

// Takes the port in host byte order and returns false unless the text is a dotted IPv4 address.
bool parse_ipv4(const std::string& text, sockaddr_in& out, unsigned short port) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

}  // namespace

// Returns the program's exit status, or -1 if it could not be started or waited for, or was ended
// by a signal. argv must hold at least the program name, which is looked up in PATH.
int run_program(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would lose the status and leave a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void LanNetns::sweep_leftovers() {
  std::error_code ec;
  // With an error code passed in, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // For "velto-lan-4321-0-h" the offset is 10, and strtol reads 4321 and stops at the dash.
    const long pid = std::strtol(name.c_str() + sizeof(kPrefix) - 1, nullptr, 10);
    // Namespaces of this process or another running one may still be in use.
    if (pid == ::getpid() || process_alive(pid)) continue;
    ::velto::testing::run_program({"ip", "netns", "delete", name});
  }
}

Result<std::unique_ptr<LanNetns>> LanNetns::create() {
  if (::geteuid() != 0) return fail("lan_netns: network namespaces need root; run the tests as root");
  sweep_leftovers();
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned seq = g_sequence.fetch_add(1);
  // Owned from here on, so a failing step returns through the destructor, which deletes the
  // namespaces already made.
  std::unique_ptr<LanNetns> ns(new LanNetns());
  const std::string tag = std::to_string(pid) + "-" + std::to_string(seq);
  ns->host_ns_ = kPrefix + tag + "-h";
  ns->controller_ns_ = kPrefix + tag + "-c";
  // Interface names hold at most 15 characters: "v" pid (up to 7) "s" seq "h|c".
  ns->host_link_ = "v" + std::to_string(pid) + "s" + std::to_string(seq % 1000) + "h";
  ns->controller_link_ = "v" + std::to_string(pid) + "s" + std::to_string(seq % 1000) + "c";
  // 10.16.0.0 to 10.215.255.0: never 10.0.0.0/16, which tests use for extra addresses.
  const unsigned subnet = (pid * 7 + seq) % (200 * 256);
  const std::string net = "10." + std::to_string(16 + subnet / 256) + "." + std::to_string(subnet % 256) + ".";
  ns->host_address_ = net + "1";
  ns->controller_address_ = net + "2";

  // Order matters: the namespaces must exist before the link, and the link before its addresses
  // and its "up" steps.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns->host_ns_},
      {"ip", "netns", "add", ns->controller_ns_},
      // Made inside the namespaces: neither end ever exists in the caller's namespace.
      {"ip", "-n", ns->host_ns_, "link", "add", ns->host_link_, "type", "veth", "peer", "name",
       ns->controller_link_, "netns", ns->controller_ns_},
      {"ip", "-n", ns->host_ns_, "address", "add", ns->host_address_ + "/24", "dev", ns->host_link_},
      {"ip", "-n", ns->controller_ns_, "address", "add", ns->controller_address_ + "/24", "dev",
       ns->controller_link_},
      {"ip", "-n", ns->host_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", ns->controller_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", ns->host_ns_, "link", "set", ns->host_link_, "up"},
      {"ip", "-n", ns->controller_ns_, "link", "set", ns->controller_link_, "up"},
  };
  for (const auto& step : steps) {
    if (::velto::testing::run_program(step) != 0) {
      std::string line;
      for (const auto& a : step) line += (line.empty() ? "" : " ") + a;
      return fail("lan_netns: `" + line + "` failed (needs root and the ip tool)");
    }
  }
  return ns;
}

LanNetns::~LanNetns() {
  // Deleting a namespace removes the veth end in it, and with it the pair.
  ::velto::testing::run_program({"ip", "netns", "delete", host_ns_});
  ::velto::testing::run_program({"ip", "netns", "delete", controller_ns_});
}

// A colon in cidr selects IPv6: "fd00::1/64" becomes "ip -n <name> -6 address add fd00::1/64 dev
// <device> nodad".
Status LanNetns::add_address(Side side, const std::string& cidr, bool on_loopback) {
  const std::string device = on_loopback ? "lo" : link(side);
  const bool v6 = cidr.find(':') != std::string::npos;
  std::vector<std::string> argv = {"ip", "-n", name(side)};
  if (v6) argv.push_back("-6");
  argv.insert(argv.end(), {"address", "add", cidr, "dev", device});
  // An IPv6 address must be usable at once, not after duplicate detection.
  if (v6) argv.push_back("nodad");
  if (::velto::testing::run_program(argv) != 0) return fail("lan_netns: cannot add " + cidr + " to " + device);
  return {};
}

// Blocks until fn has finished, so fn may capture the caller's locals by reference. An exception
// that leaves fn ends the process, since it runs on another thread.
void LanNetns::run_in(Side side, const std::function<void()>& fn) const {
  std::thread t = spawn_in(side, fn);
  t.join();
}

// The caller must join or detach the returned thread. The namespace name is copied into it, so the
// thread does not refer to this object.
std::thread LanNetns::spawn_in(Side side, std::function<void()> fn) const {
  return std::thread([ns = name(side), fn = std::move(fn)] {
    join_namespace(ns);
    fn();
  });
}

// Opens the current namespace before switching, since that descriptor is the way back. The guard
// must be destroyed on the thread that created it.
LanNetns::Entered::Entered(const LanNetns& ns, Side side)
    : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (previous_ < 0) throw std::runtime_error("lan_netns: cannot open this thread's namespace");
  join_namespace(ns.name(side));
}

LanNetns::Entered::~Entered() {
  if (::setns(previous_, CLONE_NEWNET) != 0) std::abort();  // a thread left in a test namespace
  ::close(previous_);
}

// Runs the program through "ip netns exec" with its output left visible; the result follows the
// same rules as the free run_program().
int LanNetns::run_program(Side side, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name(side)};
  full.insert(full.end(), argv.begin(), argv.end());
  return ::velto::testing::run_program(full, false);
}

// Pass port 0 to let the kernel choose; the port actually bound is written back. Returns a
// listening descriptor the caller must close, or -1 with errno set.
int listen_in(const LanNetns& ns, LanNetns::Side side, const std::string& address, unsigned short& port) {
  int fd = -1;
  int error = 0;
  ns.run_in(side, [&] {
    sockaddr_in sa{};
    if (!parse_ipv4(address, sa, port)) {
      error = EINVAL;
      return;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR must be set before bind() to have its effect there, which is to allow a port
    // with old connections still in TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
      error = errno;
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  });
  // errno belongs to a thread, so the value is carried over from the one that did the work.
  if (fd < 0) errno = error;
  return fd;
}

// Returns a connected descriptor the caller must close, or -1 with errno set. A non-empty source
// fixes the local address.
int connect_in(const LanNetns& ns, LanNetns::Side side, const std::string& address, unsigned short port,
               const std::string& source) {
  int fd = -1;
  int error = 0;
  ns.run_in(side, [&] {
    sockaddr_in sa{};
    if (!parse_ipv4(address, sa, port)) {
      error = EINVAL;
      return;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      return;
    }
    if (!source.empty()) {
      sockaddr_in from{};
      // Port 0 leaves the choice of local port to the kernel.
      if (!parse_ipv4(source, from, 0) || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        error = errno ? errno : EINVAL;
        ::close(fd);
        fd = -1;
        return;
      }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace velto::testing
