#pragma once
// Two private network namespaces joined only by a veth pair, for LAN tests: the host
// side holds 10.x.y.1/24, the controller side 10.x.y.2/24, both have `lo` up, and
// neither has any other link or route. Namespaces and links are named after the pid
// (and a sequence number) so parallel test programs never meet; leftovers of dead
// programs are swept when a pair is made, and the pair is deleted when dropped.
//
// Needs root. create() fails with a message saying so; it never skips.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velto/common/result.h"

namespace velto::testing {

class LanNetns {
 public:
  enum class Side { Host, Controller };

  static Result<std::unique_ptr<LanNetns>> create();
  ~LanNetns();
  LanNetns(const LanNetns&) = delete;
  LanNetns& operator=(const LanNetns&) = delete;

  const std::string& name(Side side) const { return side == Side::Host ? host_ns_ : controller_ns_; }
  const std::string& link(Side side) const { return side == Side::Host ? host_link_ : controller_link_; }
  // "10.x.y.1" on the host side, "10.x.y.2" on the controller side.
  const std::string& address(Side side) const { return side == Side::Host ? host_address_ : controller_address_; }

  // Adds an address ("127.0.0.2/8", "172.31.255.255/32", "fd00::1/128") to the side's
  // veth end, or to its `lo` when `on_loopback`.
  Status add_address(Side side, const std::string& cidr, bool on_loopback = false);

  // Runs `fn` on a fresh thread joined to the side's namespace and waits for it.
  // Sockets made there stay in that namespace and may be used from any thread.
  void run_in(Side side, const std::function<void()>& fn) const;
  // The same without waiting: the caller joins the thread.
  std::thread spawn_in(Side side, std::function<void()> fn) const;
  // Runs a program in the side's namespace (`ip netns exec`); its exit status, or -1.
  int run_program(Side side, const std::vector<std::string>& argv) const;

  // Joins the calling thread to the side's namespace for its lifetime, then back to the
  // namespace it was in (for a loop that must run on its own thread, a benchmark's).
  class Entered {
   public:
    Entered(const LanNetns& ns, Side side);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    int previous_ = -1;
  };

  // Deletes the namespaces of programs that are no longer running.
  static void sweep_leftovers();

 private:
  LanNetns() = default;
  std::string host_ns_, controller_ns_, host_link_, controller_link_, host_address_, controller_address_;
};

// Runs a program (no shell); its exit status, or -1 when it could not run.
int run_program(const std::vector<std::string>& argv, bool quiet = true);

// A TCP socket made in `side`'s namespace: a listener bound to `address`:`port` (0 picks
// one; the bound port is written back), or -1 with errno.
int listen_in(const LanNetns& ns, LanNetns::Side side, const std::string& address, unsigned short& port);
// A TCP socket of `side`'s namespace connected to address:port, bound first to
// `source` when given; -1 with errno on failure.
int connect_in(const LanNetns& ns, LanNetns::Side side, const std::string& address, unsigned short port,
               const std::string& source = "");

}  // namespace velto::testing
