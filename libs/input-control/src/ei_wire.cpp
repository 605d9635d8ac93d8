#include "velto/input/ei_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velto::input::ei {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

MessageWriter::MessageWriter(std::uint64_t object, std::uint32_t opcode) {
  std::uint32_t len = 0;
  put(&object, 8);
  put(&len, 4);
  put(&opcode, 4);
}

void MessageWriter::put(const void* p, std::size_t n) {
  auto b = static_cast<const std::uint8_t*>(p);
  m_.bytes.insert(m_.bytes.end(), b, b + n);
}

MessageWriter& MessageWriter::u32(std::uint32_t v) {
  put(&v, 4);
  return *this;
}
MessageWriter& MessageWriter::i32(std::int32_t v) {
  put(&v, 4);
  return *this;
}
MessageWriter& MessageWriter::u64(std::uint64_t v) {
  put(&v, 8);
  return *this;
}
MessageWriter& MessageWriter::f32(float v) {
  put(&v, 4);
  return *this;
}

MessageWriter& MessageWriter::str(std::optional<std::string_view> s) {
  if (!s) return u32(0);
  u32(static_cast<std::uint32_t>(s->size() + 1));
  put(s->data(), s->size());
  std::size_t pad = 4 - (s->size() % 4);  // the NUL and the padding together
  static const std::uint8_t zeros[4] = {};
  put(zeros, pad);
  return *this;
}

OutMessage MessageWriter::finish() {
  auto len = static_cast<std::uint32_t>(m_.bytes.size());
  std::memcpy(m_.bytes.data() + 8, &len, 4);
  return std::move(m_);
}

namespace {
template <class T>
Result<T> take(const InMessage& m, std::size_t& at) {
  if (m.args.size() - at < sizeof(T)) return fail(kProtocolError);
  T v;
  std::memcpy(&v, m.args.data() + at, sizeof(T));
  at += sizeof(T);
  return v;
}
}  // namespace

Result<std::uint32_t> ArgReader::u32() { return take<std::uint32_t>(m_, at_); }
Result<std::int32_t> ArgReader::i32() { return take<std::int32_t>(m_, at_); }
Result<std::uint64_t> ArgReader::u64() { return take<std::uint64_t>(m_, at_); }
Result<float> ArgReader::f32() { return take<float>(m_, at_); }

Result<std::optional<std::string>> ArgReader::str() {
  VELTO_TRY_ASSIGN(std::uint32_t len, u32());
  if (len == 0) return std::optional<std::string>{};
  std::size_t padded = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
  if (m_.args.size() - at_ < padded) return fail(kProtocolError);
  const auto* p = m_.args.data() + at_;
  if (p[len - 1] != 0) return fail(kProtocolError);
  std::string s(reinterpret_cast<const char*>(p), len - 1);
  at_ += padded;
  return std::optional<std::string>(std::move(s));
}

Result<OwnedFd> ArgReader::fd() {
  if (fds_.empty()) return fail(kProtocolError);
  OwnedFd f = std::move(fds_.front());
  fds_.pop_front();
  return f;
}

Result<std::optional<InMessage>> InBuffer::next() {
  std::size_t have = bytes_.size() - start_;
  if (have < kHeaderSize) {
    if (start_ > 0 && have == 0) {
      bytes_.clear();
      start_ = 0;
    }
    return std::optional<InMessage>{};
  }
  const std::uint8_t* p = bytes_.data() + start_;
  InMessage m;
  std::uint32_t len = 0;
  std::memcpy(&m.object, p, 8);
  std::memcpy(&len, p + 8, 4);
  std::memcpy(&m.opcode, p + 12, 4);
  if (len < kHeaderSize || len % 4 != 0 || len > kMaxMessageSize) return fail(kProtocolError);
  if (have < len) return std::optional<InMessage>{};
  m.args.assign(p + kHeaderSize, p + len);
  start_ += len;
  // Compact once the consumed prefix dominates, so the buffer never grows unbounded.
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<InMessage>(std::move(m));
}

Result<ReadOutcome> EiTransport::read(InBuffer& in) {
  bool any = false;
  for (;;) {
    std::uint8_t buf[8192];
    // Room for the most descriptors one message may carry (SCM_MAX_FD), so the
    // kernel never has to cut the control data short.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_.get(), &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return any ? ReadOutcome::data : ReadOutcome::would_block;
      return fail("input_wayland_transport_closed");
    }
    bool truncated = (mh.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        in.append_fd(OwnedFd(fd));
      }
    }
    if (truncated) return fail(kProtocolError);
    if (n == 0) return fail("input_wayland_transport_closed");
    in.append(buf, static_cast<std::size_t>(n));
    any = true;
  }
}

void EiTransport::queue(OutMessage m) {
  std::lock_guard lk(write_mu_);
  out_.push_back(std::move(m));
}

Status EiTransport::flush() {
  std::lock_guard lk(write_mu_);
  return flush_locked();
}

Status EiTransport::send(OutMessage m) {
  std::lock_guard lk(write_mu_);
  out_.push_back(std::move(m));
  return flush_locked();
}

Status EiTransport::send(std::vector<OutMessage> ms) {
  std::lock_guard lk(write_mu_);
  for (auto& m : ms) out_.push_back(std::move(m));
  return flush_locked();
}

Status EiTransport::flush_locked() {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> wait_until;
  while (!out_.empty()) {
    // Gather consecutive messages into one write; a message with descriptors starts
    // a write of its own, so its descriptors go with its first byte.
    iovec iov[64];
    int n_iov = 0;
    std::vector<int> fds;
    for (std::size_t i = 0; i < out_.size() && n_iov < 64; ++i) {
      auto& m = out_[i];
      bool first = i == 0;
      if (!first && !m.fds.empty()) break;
      std::size_t off = first ? out_offset_ : 0;
      if (first && off == 0)
        for (auto& f : m.fds) fds.push_back(f.get());
      iov[n_iov++] = iovec{m.bytes.data() + off, m.bytes.size() - off};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(n_iov);
    if (!fds.empty()) {
      if (fds.size() > 253) return fail("input_wayland_unavailable");
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t w = ::sendmsg(socket_.get(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("input_wayland_unavailable");
      auto now = clock::now();
      if (!wait_until) wait_until = now + std::chrono::milliseconds(100);
      if (now >= *wait_until) return fail("input_wayland_unavailable");
      pollfd p{socket_.get(), POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wait_until - now).count();
      ::poll(&p, 1, static_cast<int>(left) + 1);
      continue;
    }
    auto written = static_cast<std::size_t>(w);
    if (written > 0 && out_offset_ == 0) out_.front().fds.clear();  // sent with the first byte
    while (written > 0 && !out_.empty()) {
      auto& m = out_.front();
      std::size_t left = m.bytes.size() - out_offset_;
      if (written >= left) {
        written -= left;
        out_.pop_front();
        out_offset_ = 0;
      } else {
        out_offset_ += written;
        written = 0;
      }
    }
  }
  return {};
}

}  // namespace velto::input::ei
