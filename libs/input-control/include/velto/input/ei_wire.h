#pragma once
// Wire format of the emulated-input (EI) protocol, as a client speaks it.
//
// A message is a 16-byte header (object id u64, total length u32, opcode u32) in
// native byte order, followed by arguments, each 4-byte aligned. A string is a u32
// length counting its NUL (0 for a null string), the bytes, the NUL, and padding to 4.
// File descriptors travel beside the bytes (SCM_RIGHTS) and are taken in the order the
// messages name them.
//
// EiTransport owns the socket: reading (only ever by one thread) and a queue of
// whole outgoing messages behind a write lock, so that messages written by several
// threads never interleave, even across partial writes.

#include "velto/common/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::input::ei {

inline constexpr std::size_t kHeaderSize = 16;
// No event this client consumes comes near this; a larger stated length is a fault.
inline constexpr std::size_t kMaxMessageSize = 16384;
inline constexpr std::uint64_t kServerIdBase = 0xff00000000000000ull;
inline constexpr const char* kProtocolError = "input_wayland_protocol_error";

// An owned file descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One outgoing message; the descriptors are duplicates owned until sent.
struct OutMessage {
  std::vector<std::uint8_t> bytes;
  std::vector<OwnedFd> fds;
};

class MessageWriter {
 public:
  MessageWriter(std::uint64_t object, std::uint32_t opcode);
  MessageWriter& u32(std::uint32_t v);
  MessageWriter& i32(std::int32_t v);
  MessageWriter& u64(std::uint64_t v);
  MessageWriter& f32(float v);
  // nullopt encodes the null string.
  MessageWriter& str(std::optional<std::string_view> s);
  // The message with its length filled in; the writer is left empty.
  OutMessage finish();

 private:
  void put(const void* p, std::size_t n);
  OutMessage m_;
};

// One decoded incoming message: header fields and its argument bytes.
struct InMessage {
  std::uint64_t object = 0;
  std::uint32_t opcode = 0;
  std::vector<std::uint8_t> args;
};

// Reads the arguments of one message. Every getter fails with the protocol error
// when the arguments run out or are malformed.
class ArgReader {
 public:
  ArgReader(const InMessage& m, std::deque<OwnedFd>& fds) : m_(m), fds_(fds) {}
  Result<std::uint32_t> u32();
  Result<std::int32_t> i32();
  Result<std::uint64_t> u64();
  Result<float> f32();
  Result<std::optional<std::string>> str();
  Result<OwnedFd> fd();

 private:
  const InMessage& m_;
  std::deque<OwnedFd>& fds_;
  std::size_t at_ = 0;
};

// Incoming bytes and descriptors, kept until whole messages can be taken.
class InBuffer {
 public:
  void append(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void append_fd(OwnedFd fd) { fds_.push_back(std::move(fd)); }
  // The next whole message; nothing when incomplete; the protocol error when the
  // header is impossible (length under 16, not a multiple of 4, over the cap).
  Result<std::optional<InMessage>> next();
  std::deque<OwnedFd>& fds() { return fds_; }
  std::size_t pending_bytes() const { return bytes_.size() - start_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  std::deque<OwnedFd> fds_;
};

enum class ReadOutcome { data, would_block };

class EiTransport {
 public:
  explicit EiTransport(OwnedFd socket) : socket_(std::move(socket)) {}

  // What the socket has now, appended to `in`. End of stream or an error other than
  // EAGAIN fails with "input_wayland_transport_closed"; truncated control data (more
  // descriptors than the buffer takes) with the protocol error.
  Result<ReadOutcome> read(InBuffer& in);

  // Queues one whole message.
  void queue(OutMessage m);
  // Writes what is queued. EAGAIN waits for the socket to drain up to 100 ms;
  // any other failure (or the wait running out) is "input_wayland_unavailable".
  Status flush();
  // queue + flush under one hold of the write lock.
  Status send(OutMessage m);
  Status send(std::vector<OutMessage> ms);

  int fd() const { return socket_.get(); }

 private:
  Status flush_locked();
  OwnedFd socket_;
  std::mutex write_mu_;
  std::deque<OutMessage> out_;
  std::size_t out_offset_ = 0;  // bytes of out_.front() already written
};

}  // namespace velto::input::ei
