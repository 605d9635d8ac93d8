/*
 * Exercises socket preparation, frames, records and splitting over real TCP connections, and the
 * error tables without any. Most tests take a host and controller pair from the fixture; the
 * address test makes its own connections inside the host's namespace. Malformed or unfinished
 * input is written as raw bytes with write_all, while halves_on and channel_on put keys on a
 * socket for the record tests, with false for the host's side and true for the controller's.
 * Failure tests look at the error code and often also at the closed flag and at what the peer
 * sees.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/lan_pair.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::LanPairTest;
using test::Side;
using Bytes = std::vector<std::uint8_t>;

class LanFrames : public LanPairTest {
 protected:
  // A connection made inside the host's namespace from `source` (bound first when
  // given) to `target`, accepted on a listener of the given family.
  struct Local {
    LanSocket accepted;
    // Held by the caller so that the connection stays up while the accepted end is examined.
    LanSocket client;
  };
  // A failed ASSERT leaves only the lambda, so this can still return a Local with invalid sockets.
  // Callers must check accepted.valid() before using it.
  Local connect_locally(const std::string& source, const std::string& target, bool v6_listener) {
    Local local;
    // A socket belongs to the network namespace it was created in, so listener and client are both
    // made in here. They keep working after the lambda returns.
    ns_->run_in(Side::Host, [&] {
      const bool v6_client = target.find(':') != std::string::npos;
      LanSocket listener(::socket(v6_listener ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage any{};
      socklen_t any_len = 0;
      if (v6_listener) {
        // With V6ONLY off, the IPv6 listener also takes IPv4 clients and shows them as mapped
        // addresses, which one of the cases needs.
        const int off = 0;
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        any_len = sizeof(sockaddr_in6);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        // The zeroed structure stands for any address and port 0, so the kernel picks a free port
        // that getsockname reads back below.
        any_len = sizeof(sockaddr_in);
      }
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), any_len), 0) << std::strerror(errno);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &any_len);
      // The port stays in network order throughout and is copied into the target address without
      // conversion.
      const std::uint16_t port = v6_listener ? reinterpret_cast<sockaddr_in6*>(&any)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&any)->sin_port;
      local.client = LanSocket(::socket(v6_client ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage to{};
      socklen_t to_len = 0;
      if (v6_client) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        ASSERT_EQ(::inet_pton(AF_INET6, target.c_str(), &a->sin6_addr), 1);
        to_len = sizeof(sockaddr_in6);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = port;
        ASSERT_EQ(::inet_pton(AF_INET, target.c_str(), &a->sin_addr), 1);
        to_len = sizeof(sockaddr_in);
      }
      // Binding with port 0 fixes only the source address. It has to come before connect, which
      // would otherwise choose the address itself.
      if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1);
        ASSERT_EQ(::bind(local.client.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0)
            << source << ": " << std::strerror(errno);
      }
      // The kernel completes the connection into the listen queue, so connect returns before
      // accept4 is called and one thread is enough.
      ASSERT_EQ(::connect(local.client.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0)
          << target << ": " << std::strerror(errno);
      local.accepted = LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    return local;
  }
};

TEST_F(LanFrames, OnlyPrivateIpv4PeersAreAccepted) {
  ASSERT_TRUE(ns_->add_address(Side::Host, "172.31.255.255/32"));
  ASSERT_TRUE(ns_->add_address(Side::Host, "172.32.0.1/32"));
  ASSERT_TRUE(ns_->add_address(Side::Host, "169.253.0.1/32"));
  ASSERT_TRUE(ns_->add_address(Side::Host, "10.0.0.1/32", true));
  const std::string own = ns_->address(Side::Host);
  struct Case {
    std::string source, target;
    bool v6_listener;
    bool accepted;
  };
  const Case cases[] = {
      {"172.31.255.255", own, false, true},
      {"172.32.0.1", own, false, false},
      {"169.253.0.1", own, false, false},
      {"", "127.0.0.1", false, false},
      {"", "::1", true, false},
      {"10.0.0.1", own, true, false},  // seen as ::ffff:10.0.0.1
      {"10.0.0.1", own, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + (c.v6_listener ? " (IPv6 listener)" : ""));
    auto local = connect_locally(c.source, c.target, c.v6_listener);
    // Catches a failed setup in the helper, which would otherwise pass for a refusal.
    ASSERT_TRUE(local.accepted.valid());
    auto peer = lan_transport::prepare_socket(local.accepted.get());
    if (c.accepted) {
      ASSERT_TRUE(peer) << peer.error().code();
      // The peer of the accepted end is the client, so its address is the one the client was bound
      // to.
      EXPECT_EQ(peer->address_text(), c.source);
      int nodelay = 0;
      socklen_t len = sizeof(nodelay);
      ::getsockopt(local.accepted.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_EQ(nodelay, 1);
    } else {
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().code(), "lan_address_invalid");
    }
  }
}

// O_NONBLOCK is set beforehand, so finding it clear afterwards shows that prepare_socket removed
// it.
TEST_F(LanFrames, PrepareSocketMakesTheSocketBlockingAndNamesThePeer) {
  auto c = connect_pair();
  ::fcntl(c.host.get(), F_SETFL, ::fcntl(c.host.get(), F_GETFL) | O_NONBLOCK);
  auto peer = lan_transport::prepare_socket(c.host.get());
  ASSERT_TRUE(peer) << peer.error().code();
  EXPECT_EQ(peer->address_text(), ns_->address(Side::Controller));
  EXPECT_NE(peer->port, 0);
  EXPECT_EQ(::fcntl(c.host.get(), F_GETFL) & O_NONBLOCK, 0);
  // A socket that is not connected has no peer.
  LanSocket loose(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // getpeername fails with ENOTCONN here, which from_errno maps to a closed connection.
  EXPECT_EQ(lan_transport::prepare_socket(loose.get()).error().code(), "lan_connection_closed");
}

TEST_F(LanFrames, FramesRoundTripWithinTheirBounds) {
  auto c = connect_pair();
  const Bytes payload = {1, 2, 3, 4, 5};
  // Five bytes against a maximum of 5: the limit itself is allowed.
  ASSERT_TRUE(lan_transport::write_frame(c.controller.get(), payload, 5, lan_transport::after(2s)));
  // Puts only the four zero bytes of the header on the wire.
  ASSERT_TRUE(lan_transport::write_frame(c.controller.get(), {}, 5, lan_transport::after(2s)));
  auto first = lan_transport::read_frame(c.host.get(), 5, 5, lan_transport::after(2s));
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(*first, payload);
  // The minimum of 0 is what lets the empty frame through. It also shows that the first read
  // stopped exactly at the end of its frame.
  auto empty = lan_transport::read_frame(c.host.get(), 5, 0, lan_transport::after(2s));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(LanFrames, HeadersOutOfBoundsAreRefusedFromTheHeaderAlone) {
  auto c = connect_pair();
  // A zero-length frame where at least one byte is required.
  const Bytes zero = {0, 0, 0, 0};
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), zero, lan_transport::after(2s)));
  // The refused frame had no payload, so the stream is still at a frame boundary and the same
  // connection can serve the second part.
  auto empty = lan_transport::read_frame(c.host.get(), 256, 1, lan_transport::after(2s));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "lan_message_invalid");

  // A record header one byte over the largest record, with no payload behind it: the
  // receiver answers at once instead of waiting for 2 MiB that never come.
  auto [send, receive] = test::halves_on(std::move(c.host), false);
  // 0x00200000 is 2,097,152 and 0x19 adds 25.
  const Bytes too_large = {0x00, 0x20, 0x00, 0x19};  // 2,097,177
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), too_large, lan_transport::after(2s)));
  auto record = lan_transport::recv_record(receive);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code(), "lan_record_too_large");
  EXPECT_TRUE(receive.closed);
  // The failed receive shut the connection down, so the other end sees it finish although the
  // host's descriptors are still open.
  EXPECT_TRUE(test::sees_end_of_file(c.controller.get()));
}

TEST_F(LanFrames, AFrameOverItsWriteMaximumSendsNothing) {
  // One byte more than the maximum of 48 passed below.
  auto c = connect_pair();
  const Bytes payload(49, 7);
  auto sent = lan_transport::write_frame(c.host.get(), payload, 48, lan_transport::after(2s));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "lan_record_too_large");
  // The size is checked before the header is written, so not even those four bytes may arrive.
  EXPECT_TRUE(test::nothing_waiting(c.controller.get()));
}

TEST_F(LanFrames, RecordsCrossTheVethPairBothWays) {
  auto c = connect_pair();
  auto [host_send, host_receive] = test::halves_on(std::move(c.host), false);
  auto [controller_send, controller_receive] = test::halves_on(std::move(c.controller), true);
  // The largest plaintext a record may hold, so the upper limit is covered as well as the empty
  // record that follows.
  const Bytes big(crypto::kLanMaxPlaintext, 0xa5);
  // Sending needs its own thread. The socket buffers may not hold a record this large, and a
  // single thread would then block in send with nobody reading.
  std::thread sender([&] {
    EXPECT_TRUE(lan_transport::send_record(host_send, big));
    EXPECT_TRUE(lan_transport::send_record(host_send, Bytes{}));
  });
  auto first = lan_transport::recv_record(controller_receive);
  auto second = lan_transport::recv_record(controller_receive);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->equals(big));
  EXPECT_TRUE(second->empty());
  // Two bytes fit in the socket buffers, so this direction works without a second thread.
  ASSERT_TRUE(lan_transport::send_record(controller_send, Bytes{9, 9}));
  auto back = lan_transport::recv_record(host_receive);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(Bytes{9, 9}));
}

TEST_F(LanFrames, HalfAFrameThenCloseIsAClosedConnection) {
  auto c = connect_pair();
  auto [send, receive] = test::halves_on(std::move(c.host), false);
  // The header promises 100 bytes and only 10 follow.
  const Bytes half = {0, 0, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), half, lan_transport::after(2s)));
  // recv_exact first gets the 10 bytes and then 0 from recv, which it reports as a closed
  // connection rather than a short frame.
  c.controller.reset();
  auto record = lan_transport::recv_record(receive);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code(), "lan_connection_closed");
  EXPECT_TRUE(receive.closed);
}

// The controller's socket stays open and silent after 3 of 100 bytes, so only the receive deadline
// can end the wait.
TEST_F(LanFrames, AStallDuringARecordTimesOutAndClosesTheHalf) {
  auto c = connect_pair();
  auto [send, receive] = test::halves_on(std::move(c.host), false);
  const Bytes start = {0, 0, 0, 100, 1, 2, 3};
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), start, lan_transport::after(2s)));
  auto record = lan_transport::recv_record(receive);  // waits out the 8 s
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code(), "lan_connection_timeout");
  EXPECT_TRUE(receive.closed);
  EXPECT_TRUE(test::sees_end_of_file(c.controller.get()));
}

TEST_F(LanFrames, ACallerDeadlineThatPassedTimesOutAndClosesTheSendingHalf) {
  auto c = connect_pair();
  auto [send, receive] = test::halves_on(std::move(c.host), false);
  // A deadline 1 ms in the past is earlier than the send limit and therefore the one that counts.
  auto sent = lan_transport::send_record(send, Bytes{1}, std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "lan_connection_timeout");
  EXPECT_TRUE(send.closed);
  // Still at its starting value, because the deadline is checked before the record is sealed.
  EXPECT_EQ(send.keys.next_counter, 1u);
  // Shut down with nothing on the wire.
  EXPECT_TRUE(test::sees_end_of_file(c.controller.get()));
}

// Atomic because the handler runs in the receiving thread while the test's own thread reads the
// count.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST_F(LanFrames, ASignalDuringAReceiveDoesNotEndIt) {
  auto c = connect_pair();
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: recv returns EINTR
  struct sigaction old {};
  // The previous action is kept in old and put back once the receiver has finished, so later tests
  // are not affected.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  std::atomic<bool> receiving{false};
  // Starts out as a failure, so the check at the end passes only if the receiver has stored a
  // success.
  LanResult<void> received = fail(LanTransportError::ConnectionFailed);
  Bytes buffer(6);
  std::thread receiver([&] {
    // Set just before the call, so it shows that the thread is running but not that it is already
    // waiting. The sleeps below give it time to block in recv.
    receiving = true;
    received = lan_transport::recv_exact(c.host.get(), buffer, lan_transport::after(6s));
  });
  while (!receiving) std::this_thread::yield();
  // Interrupt the wait a few times, before and after the first bytes arrive.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(receiver.native_handle(), SIGUSR1);
  }
  // Only half of the buffer, so the signals that follow interrupt a receive already in progress.
  // The three bytes must survive the retries.
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), Bytes{1, 2, 3}, lan_transport::after(2s)));
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(receiver.native_handle(), SIGUSR1);
  }
  ASSERT_TRUE(lan_transport::write_all(c.controller.get(), Bytes{4, 5, 6}, lan_transport::after(2s)));
  // received and buffer are written by the other thread and may be read only after the join.
  receiver.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // Shows that a signal really was handled. The exact number is left open, since pending signals
  // of one kind can merge.
  EXPECT_GE(g_signals.load(), 1);
  ASSERT_TRUE(received) << received.error().code();
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(LanFrames, AfterAFailureEveryCallOnTheHalfIsClosed) {
  auto c = connect_pair();
  auto [host_send, host_receive] = test::halves_on(std::move(c.host), false);
  auto [controller_send, controller_receive] = test::halves_on(std::move(c.controller), true);
  // A record sealed under other keys fails to open and ends the receiving half.
  auto other = test::channel_on(LanSocket(), true);
  // Sealed with the keys of the receiving direction, which the host does not use to open what it
  // receives.
  auto stranger = crypto::lan_crypto::seal_record(other.keys.receive, Bytes{1});  // wrong label
  // Written as a bare frame because send_record would seal with the right keys. Its length is
  // within bounds, so the failure must come from opening the record.
  ASSERT_TRUE(lan_transport::write_frame(controller_send.socket.get(), *stranger, kLanRecordFrameMax,
                                         lan_transport::after(2s)));
  auto failed = lan_transport::recv_record(host_receive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "lan_authentication_failed");
  ASSERT_TRUE(host_receive.closed);
  // Its descriptor may even be gone: a closed half never touches it again.
  host_receive.socket.reset();
  // The closed flag is tested before the descriptor is used, so the answer is the same on each
  // call even with the socket gone.
  EXPECT_EQ(lan_transport::recv_record(host_receive).error().code(), "lan_connection_closed");
  EXPECT_EQ(lan_transport::recv_record(host_receive).error().code(), "lan_connection_closed");

  // The shutdown ended the connection for the other half as well.
  auto late = lan_transport::send_record(host_send, Bytes{2});
  // The closed flag belongs to one half, so the sending half learns of the shutdown only from its
  // own failed send. The test accepts a send that still succeeds and checks the flag only after a
  // failure.
  if (!late) {
    EXPECT_TRUE(host_send.closed);
    EXPECT_EQ(lan_transport::send_record(host_send, Bytes{3}).error().code(), "lan_connection_closed");
  }
  // The controller is left with no record to read, whichever way the late send went.
  auto seen = lan_transport::recv_record(controller_receive);
  EXPECT_FALSE(seen);
}

TEST_F(LanFrames, SplitKeepsTheDescriptorAndDuplicatesItWithCloseOnExec) {
  auto c = connect_pair();
  const int fd = c.host.get();
  auto halves = test::channel_on(std::move(c.host), false).split();
  ASSERT_TRUE(halves);
  auto& [send, receive] = *halves;
  // The sending half keeps the original descriptor and the receiving half gets the duplicate.
  EXPECT_EQ(send.socket.get(), fd);
  EXPECT_GE(receive.socket.get(), 3);
  EXPECT_NE(receive.socket.get(), fd);
  EXPECT_NE(::fcntl(receive.socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(send.closed || receive.closed);
  // The last letter is enough to tell the two labels apart, and so shows that the host sends and
  // receives with the right keys.
  EXPECT_EQ(send.keys.info.back(), 'r');     // "host-to-controller"
  EXPECT_EQ(receive.keys.info.back(), 't');  // "controller-to-host"
}

TEST_F(LanFrames, SplitOfAClosedChannelIsRefusedAndClosesTheSocket) {
  auto c = connect_pair();
  const int fd = c.host.get();
  auto channel = test::channel_on(std::move(c.host), false);
  // Set by hand to stand for a channel that was closed before the split.
  channel.closed = true;
  auto halves = std::move(channel).split();
  ASSERT_FALSE(halves);
  EXPECT_EQ(halves.error().code(), "lan_connection_closed");
  // F_GETFD fails on a number that is no longer open, so -1 shows that the refused split closed
  // the socket instead of leaking it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(test::sees_end_of_file(c.controller.get()));
}

// Needs no connection, so it runs without the network fixture.
TEST(LanTransportErrors, CodesAndErrnoMap) {
  const std::pair<LanTransportError, const char*> codes[] = {
      {LanTransportError::AddressInvalid, "lan_address_invalid"},
      {LanTransportError::ConnectionClosed, "lan_connection_closed"},
      {LanTransportError::ConnectionTimeout, "lan_connection_timeout"},
      {LanTransportError::ConnectionFailed, "lan_connection_failed"},
      {LanTransportError::AuthenticationFailed, "lan_authentication_failed"},
      {LanTransportError::MessageInvalid, "lan_message_invalid"},
      {LanTransportError::RecordTooLarge, "lan_record_too_large"},
      {LanTransportError::CounterExhausted, "lan_counter_exhausted"},
  };
  for (const auto& [error, code] : codes) EXPECT_EQ(lan_transport::error_code(error), code);
  // The rows expecting ConnectionFailed have no case of their own in from_errno and check its
  // default.
  const std::pair<int, LanTransportError> errnos[] = {
      {ECONNRESET, LanTransportError::ConnectionClosed},  {ECONNABORTED, LanTransportError::ConnectionClosed},
      {ENOTCONN, LanTransportError::ConnectionClosed},    {EPIPE, LanTransportError::ConnectionClosed},
      {EAGAIN, LanTransportError::ConnectionTimeout},     {ETIMEDOUT, LanTransportError::ConnectionTimeout},
      {ECONNREFUSED, LanTransportError::ConnectionFailed}, {EHOSTUNREACH, LanTransportError::ConnectionFailed},
      {ENETUNREACH, LanTransportError::ConnectionFailed}, {EBADF, LanTransportError::ConnectionFailed},
  };
  for (const auto& [e, error] : errnos) EXPECT_EQ(lan_transport::from_errno(e), error) << e;
  // Two crypto errors lead to MessageInvalid; the other three each keep a transport error of their
  // own.
  const std::pair<crypto::LanCryptoError, LanTransportError> crypto_map[] = {
      {crypto::LanCryptoError::AuthenticationFailed, LanTransportError::AuthenticationFailed},
      {crypto::LanCryptoError::MessageInvalid, LanTransportError::MessageInvalid},
      {crypto::LanCryptoError::BindingInvalid, LanTransportError::MessageInvalid},
      {crypto::LanCryptoError::TooLarge, LanTransportError::RecordTooLarge},
      {crypto::LanCryptoError::CounterExhausted, LanTransportError::CounterExhausted},
  };
  for (const auto& [from, to] : crypto_map) EXPECT_EQ(lan_transport::from_crypto(from), to);
}

}  // namespace
}  // namespace velto::transport
