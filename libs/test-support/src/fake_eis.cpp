#include "velto/test-support/fake_eis.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace velto::testing {

namespace {
constexpr std::uint64_t kBase = 0xff00000000000000ull;

// Server-side event encoding: the same framing as the client's, written separately so
// the fake checks the client rather than sharing its mistakes.
class Ev {
 public:
  Ev(std::uint64_t object, std::uint32_t opcode) {
    put(&object, 8);
    std::uint32_t z = 0;
    put(&z, 4);
    put(&opcode, 4);
  }
  Ev& u32(std::uint32_t v) { return put(&v, 4); }
  Ev& u64(std::uint64_t v) { return put(&v, 8); }
  Ev& f32(float v) { return put(&v, 4); }
  Ev& str(const std::optional<std::string>& s) {
    if (!s) return u32(0);
    u32(static_cast<std::uint32_t>(s->size() + 1));
    put(s->data(), s->size());
    static const char zeros[4] = {};
    return put(zeros, 4 - s->size() % 4);
  }
  std::vector<std::uint8_t> done() {
    auto len = static_cast<std::uint32_t>(b_.size());
    std::memcpy(b_.data() + 8, &len, 4);
    return std::move(b_);
  }

 private:
  Ev& put(const void* p, std::size_t n) {
    auto c = static_cast<const std::uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
  }
  std::vector<std::uint8_t> b_;
};

const std::map<std::string, std::vector<const char*>>& request_names() {
  static const std::map<std::string, std::vector<const char*>> m = {
      {"ei_handshake", {"handshake_version", "finish", "context_type", "name", "interface_version"}},
      {"ei_connection", {"sync", "disconnect"}},
      {"ei_pingpong", {"done"}},
      {"ei_seat", {"release", "bind"}},
      {"ei_device", {"release", "start_emulating", "stop_emulating", "frame", "ready"}},
      {"ei_pointer", {"release", "motion_relative"}},
      {"ei_pointer_absolute", {"release", "motion_absolute"}},
      {"ei_scroll", {"release", "scroll", "scroll_discrete", "scroll_stop"}},
      {"ei_button", {"release", "button"}},
      {"ei_keyboard", {"release", "key"}},
      {"ei_touchscreen", {"release", "down", "motion", "up", "cancel"}},
      {"ei_text", {"release", "keysym", "utf8"}},
  };
  return m;
}
}  // namespace

std::uint32_t EisRequest::u32(std::size_t word) const {
  std::uint32_t v = 0;
  if (16 + word * 4 + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + 16 + word * 4, 4);
  return v;
}
std::uint64_t EisRequest::u64(std::size_t word) const {
  std::uint64_t v = 0;
  if (16 + word * 4 + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + 16 + word * 4, 8);
  return v;
}
float EisRequest::f32(std::size_t word) const {
  float v = 0;
  if (16 + word * 4 + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + 16 + word * 4, 4);
  return v;
}
std::optional<std::string> EisRequest::str(std::size_t word) const {
  std::uint32_t len = u32(word);
  std::size_t at = 16 + word * 4 + 4;
  if (len == 0 || at + len > bytes.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data() + at), len - 1);
}

struct FakeEisServer::Impl {
  int fd;
  FakeEisConfig config;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::atomic<bool> stop{false};
  std::deque<std::function<void()>> steps;  // guarded by mu
  std::size_t steps_run = 0, steps_queued = 0;
  std::vector<EisRequest> requests;
  std::vector<std::uint8_t> raw;
  bool connected = false;
  bool stalled = false;
  std::size_t pongs = 0;
  std::uint64_t next_id = kBase + 1;
  std::uint32_t serial = 0;
  std::map<std::uint64_t, std::string> objects{{0, "ei_handshake"}};
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> device_ifaces;
  std::map<std::string, std::uint32_t> client_versions;
  std::vector<std::uint8_t> in;

  void write(const std::vector<std::uint8_t>& b, int pass_fd = -1) {
    iovec iov{const_cast<std::uint8_t*>(b.data()), b.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    std::size_t off = 0;
    while (off < b.size() && !stop) {
      iov = iovec{const_cast<std::uint8_t*>(b.data()) + off, b.size() - off};
      ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 5);
          continue;
        }
        return;
      }
      off += static_cast<std::size_t>(n);
      mh.msg_control = nullptr;
      mh.msg_controllen = 0;
    }
  }
  std::uint32_t next_serial() { return ++serial; }

  void on_request(EisRequest r) {
    auto obj = objects.find(r.object);
    std::string iface = obj == objects.end() ? "" : obj->second;
    auto names = request_names().find(iface);
    if (names != request_names().end() && r.opcode < names->second.size())
      r.name = iface + "." + names->second[r.opcode];
    else
      r.name = "?";
    if (r.name == "ei_handshake.interface_version") {
      if (auto n = r.str(0)) client_versions[*n] = r.u32(1 + (n->size() + 4) / 4);
    } else if (r.name == "ei_handshake.finish") {
      for (const auto& [name, v] : client_versions) {
        auto mine = config.versions.find(name);
        if (mine == config.versions.end()) continue;
        write(Ev(0, 1).str(name).u32(std::min(v, mine->second)).done());
      }
      objects.erase(0);
      objects[kBase] = "ei_connection";
      write(Ev(0, 2).u32(next_serial()).u64(kBase).u32(1).done());
      std::lock_guard lk(mu);
      connected = true;
    } else if (r.name == "ei_connection.sync") {
      objects[r.u64(0)] = "ei_callback";
      if (config.answer_sync) write(Ev(r.u64(0), 0).u64(0).done());
    } else if (r.name == "ei_pingpong.done") {
      objects.erase(r.object);
      std::lock_guard lk(mu);
      ++pongs;
    }
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  void read_some() {
    std::uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    {
      std::lock_guard lk(mu);
      raw.insert(raw.end(), buf, buf + n);
    }
    in.insert(in.end(), buf, buf + n);
    std::size_t at = 0;
    while (in.size() - at >= 16) {
      std::uint32_t len;
      std::memcpy(&len, in.data() + at + 8, 4);
      if (len < 16) {  // the client broke the framing: log it whole and stop parsing
        EisRequest r;
        r.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
        r.name = "?";
        std::lock_guard lk(mu);
        requests.push_back(std::move(r));
        at = in.size();
        break;
      }
      if (in.size() - at < len) break;
      EisRequest r;
      std::memcpy(&r.object, in.data() + at, 8);
      std::memcpy(&r.opcode, in.data() + at + 12, 4);
      r.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      on_request(std::move(r));
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void run() {
    if (config.send_handshake) write(Ev(0, 0).u32(1).done());
    while (!stop) {
      bool st;
      {
        std::lock_guard lk(mu);
        st = stalled;
      }
      pollfd p{fd, static_cast<short>(st ? 0 : POLLIN), 0};
      ::poll(&p, 1, 2);
      if (!st && (p.revents & (POLLIN | POLLHUP))) read_some();
      for (;;) {
        std::function<void()> step;
        {
          std::lock_guard lk(mu);
          if (!connected || steps.empty()) break;
          step = std::move(steps.front());
          steps.pop_front();
        }
        step();
        std::lock_guard lk(mu);
        ++steps_run;
        cv.notify_all();
      }
    }
  }

  void queue(std::function<void()> f) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(f));
    ++steps_queued;
  }
};

FakeEisServer::FakeEisServer(int fd, FakeEisConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->fd = fd;
  impl_->config = std::move(config);
  thread_ = std::thread([impl = impl_] { impl->run(); });
}

FakeEisServer::~FakeEisServer() {
  impl_->stop = true;
  thread_.join();
  ::close(impl_->fd);
}

std::uint64_t FakeEisServer::add_seat(std::map<std::string, std::uint64_t> caps, std::string name) {
  std::uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
  }
  impl_->queue([impl = impl_.get(), id, caps = std::move(caps), name = std::move(name)] {
    impl->objects[id] = "ei_seat";
    impl->write(Ev(kBase, 1).u64(id).u32(2).done());
    impl->write(Ev(id, 1).str(name).done());
    for (const auto& [iface, mask] : caps) impl->write(Ev(id, 2).u64(mask).str(iface).done());
    impl->write(Ev(id, 3).done());
  });
  return id;
}

std::uint64_t FakeEisServer::add_device(std::uint64_t seat, EisDeviceSpec spec) {
  std::uint64_t id;
  std::map<std::string, std::uint64_t> ifaces;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
    for (const auto& i : spec.interfaces) ifaces[i] = impl_->next_id++;
    impl_->device_ifaces[id] = ifaces;
  }
  impl_->queue([impl = impl_.get(), seat, id, ifaces, spec = std::move(spec)] {
    impl->objects[id] = "ei_device";
    impl->write(Ev(seat, 4).u64(id).u32(spec.version).done());
    impl->write(Ev(id, 1).str(spec.name).done());
    impl->write(Ev(id, 2).u32(1).done());  // virtual
    for (const auto& name : spec.interfaces) {
      std::uint64_t oid = ifaces.at(name);
      impl->objects[oid] = name;
      impl->write(Ev(id, 5).u64(oid).str(name).u32(1).done());
    }
    for (const auto& r : spec.regions) {
      if (r.mapping_id) impl->write(Ev(id, 12).str(r.mapping_id).done());
      impl->write(Ev(id, 4).u32(r.x).u32(r.y).u32(r.width).u32(r.height).f32(r.scale).done());
    }
    if (spec.keymap && ifaces.count("ei_keyboard")) {
      int mfd = ::memfd_create("fake-keymap", MFD_CLOEXEC);
      // Written and left at its end, as a server that never rewinds would.
      std::size_t off = 0;
      while (off < spec.keymap->size()) {
        ssize_t n = ::write(mfd, spec.keymap->data() + off, spec.keymap->size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      auto size = spec.keymap_size.value_or(static_cast<std::uint32_t>(spec.keymap->size()));
      impl->write(Ev(ifaces.at("ei_keyboard"), 1).u32(1).u32(size).done(), mfd);
      if (spec.keymap_truncated_to) (void)::ftruncate(mfd, static_cast<off_t>(*spec.keymap_truncated_to));
      ::close(mfd);
    }
    impl->write(Ev(id, 6).done());
  });
  return id;
}

void FakeEisServer::resume(std::uint64_t device) {
  impl_->queue([impl = impl_.get(), device] { impl->write(Ev(device, 7).u32(impl->next_serial()).done()); });
}
void FakeEisServer::pause(std::uint64_t device) {
  impl_->queue([impl = impl_.get(), device] { impl->write(Ev(device, 8).u32(impl->next_serial()).done()); });
}
void FakeEisServer::remove_device(std::uint64_t device) {
  impl_->queue([impl = impl_.get(), device] { impl->write(Ev(device, 0).u32(impl->next_serial()).done()); });
}
void FakeEisServer::modifiers(std::uint64_t device, std::uint32_t depressed, std::uint32_t locked,
                              std::uint32_t latched, std::uint32_t group) {
  std::uint64_t kb = object_of(device, "ei_keyboard");
  impl_->queue([impl = impl_.get(), kb, depressed, locked, latched, group] {
    impl->write(Ev(kb, 3).u32(impl->next_serial()).u32(depressed).u32(locked).u32(latched).u32(group).done());
  });
}
void FakeEisServer::ping() {
  std::uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
  }
  impl_->queue([impl = impl_.get(), id] {
    impl->objects[id] = "ei_pingpong";
    impl->write(Ev(kBase, 3).u64(id).u32(1).done());
  });
}
void FakeEisServer::disconnect() {
  impl_->queue([impl = impl_.get()] {
    impl->write(Ev(kBase, 0).u32(impl->serial).u32(1).str(std::string("bye")).done());
  });
}
void FakeEisServer::send_raw(std::vector<std::uint8_t> bytes) {
  impl_->queue([impl = impl_.get(), bytes = std::move(bytes)] { impl->write(bytes); });
}
void FakeEisServer::stall(bool stalled) {
  std::lock_guard lk(impl_->mu);
  impl_->stalled = stalled;
}

std::uint64_t FakeEisServer::object_of(std::uint64_t device, const std::string& iface) const {
  std::lock_guard lk(impl_->mu);
  auto d = impl_->device_ifaces.find(device);
  if (d == impl_->device_ifaces.end()) return 0;
  auto i = d->second.find(iface);
  return i == d->second.end() ? 0 : i->second;
}

std::vector<EisRequest> FakeEisServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
std::vector<EisRequest> FakeEisServer::requests_named(const std::string& name) const {
  std::vector<EisRequest> out;
  for (auto& r : requests())
    if (r.name == name) out.push_back(r);
  return out;
}
std::vector<std::uint8_t> FakeEisServer::raw() const {
  std::lock_guard lk(impl_->mu);
  return impl_->raw;
}
bool FakeEisServer::wait_for(const std::function<bool(const std::vector<EisRequest>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->requests); });
}
bool FakeEisServer::wait_for_request(const std::string& name, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<EisRequest>& rs) {
        std::size_t n = 0;
        for (auto& r : rs) n += r.name == name;
        return n >= count;
      },
      timeout);
}
bool FakeEisServer::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connected;
}
bool FakeEisServer::drain(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  std::size_t target = impl_->steps_queued;
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->steps_run >= target; });
}
std::size_t FakeEisServer::pongs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pongs;
}

}  // namespace velto::testing
