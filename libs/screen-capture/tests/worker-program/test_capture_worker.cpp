// The capture worker program of the tests. Without VELTO_TEST_WORKER_SCRIPT it is the
// real worker, run as the user VELTO_TEST_WORKER_UID names when started as root (the
// worker refuses root). With a script it is a scripted stand-in speaking the worker's
// protocol; the script is a space-separated list of steps:
//   ready=N        after reading the node id, answer the byte N
//   silent         after reading the node id, answer nothing and wait for the stop
//   exit           end at once (status 0)
//   frame=WxH      on the next request, a frame of that size (pattern as the test source)
//   badlen=WxH     on the next request, a frame header whose length is one byte short
//   byte=N         on the next request, the single byte N
//   short          on the next request, the frame byte and half a header, then end
//   reader         hand the socket to a child that records what arrives in
//                  VELTO_TEST_WORKER_LOG, and end
//   deaf           ignore the stop byte and the end of input; run until killed
// With --capturing-host instead it is a host process (see capturing_host).
// When the script runs out the stand-in answers 3 to every request and ends on any
// other byte.
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "velto/screen-capture/capture_worker.h"
#include "velto/screen-capture/wayland_capturer.h"

namespace {

bool read_exact(void* buf, std::size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::read(0, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(const void* buf, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::write(1, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void put_le(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void send_frame(uint32_t w, uint32_t h, int64_t length_delta) {
  uint8_t head[21];
  head[0] = 2;
  put_le(head + 1, w, 4);
  put_le(head + 5, h, 4);
  put_le(head + 9, 1234, 8);
  const uint64_t length = static_cast<uint64_t>(w) * h * 4;
  put_le(head + 17, static_cast<uint64_t>(static_cast<int64_t>(length) + length_delta), 4);
  write_all(head, sizeof head);
  std::vector<uint8_t> pixels(length);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 0x80;
      p[3] = 0xff;
    }
  write_all(pixels.data(), pixels.size());
}

int scripted(const std::string& script) {
  std::istringstream in(script);
  std::vector<std::string> steps;
  for (std::string s; in >> s;) steps.push_back(s);
  std::size_t next = 0;
  bool deaf = false;
  uint8_t node[4];
  if (!read_exact(node, 4)) return 1;
  // Start-up steps.
  while (next < steps.size()) {
    const std::string& s = steps[next];
    if (s.rfind("ready=", 0) == 0) {
      uint8_t b = static_cast<uint8_t>(std::atoi(s.c_str() + 6));
      write_all(&b, 1);
      ++next;
      break;
    }
    if (s == "silent") {
      ++next;
      uint8_t b;
      while (read_exact(&b, 1)) {
      }
      return 0;
    }
    if (s == "exit") return 0;
    if (s == "deaf") {
      deaf = true;
      ++next;
      continue;
    }
    break;
  }
  for (;;) {
    uint8_t request = 0;
    const bool got = read_exact(&request, 1);
    if (!got || request != 1) {
      if (deaf)
        for (;;) ::pause();
      return 0;
    }
    if (next >= steps.size()) {
      uint8_t b = 3;
      write_all(&b, 1);
      continue;
    }
    const std::string s = steps[next++];
    unsigned w = 0, h = 0;
    if (std::sscanf(s.c_str(), "frame=%ux%u", &w, &h) == 2) {
      send_frame(w, h, 0);
    } else if (std::sscanf(s.c_str(), "badlen=%ux%u", &w, &h) == 2) {
      send_frame(w, h, -1);
    } else if (s.rfind("byte=", 0) == 0) {
      uint8_t b = static_cast<uint8_t>(std::atoi(s.c_str() + 5));
      write_all(&b, 1);
    } else if (s == "short") {
      uint8_t head[11] = {2, 4, 0, 0, 0, 4};
      write_all(head, sizeof head);
      return 0;
    } else if (s == "exit") {
      return 0;
    }
    // "reader" and "exit" between requests are handled after the answer.
    if (next < steps.size() && steps[next] == "exit") return 0;
    if (next < steps.size() && steps[next] == "reader") {
      if (::fork() == 0) {
        ::close(1);
        uint8_t b;
        struct timeval tv = {1, 0};
        ::setsockopt(0, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::read(0, &b, 1);
        if (const char* log = std::getenv("VELTO_TEST_WORKER_LOG")) {
          FILE* f = std::fopen(log, "w");
          if (f) {
            // The stop byte may follow; a request byte must not.
            std::fprintf(f, "%s", n > 0 && b == 1 ? "request" : "no request");
            std::fclose(f);
          }
        }
        ::_exit(0);
      }
      return 0;
    }
  }
}

}  // namespace

// --capturing-host: a host process that starts one Wayland capture with this program as
// its worker, prints the worker's pid and waits to be killed.
int capturing_host(const char* self) {
  velto::screen_capture::set_capture_worker_program_for_testing(self);
  velto::screen_capture::WaylandCapturer capturer(true);
  if (!capturer.start("wayland:57") || !capturer.worker_pid()) return 1;
  std::printf("%d\n", static_cast<int>(*capturer.worker_pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--capturing-host") == 0) return capturing_host(argv[0]);
  if (argc != 2 || std::strcmp(argv[1], "--wayland-capture-worker") != 0) return 2;
  if (const char* script = std::getenv("VELTO_TEST_WORKER_SCRIPT")) return scripted(script);
  if (const char* uid = std::getenv("VELTO_TEST_WORKER_UID"); uid && ::geteuid() == 0) {
    const auto id = static_cast<uid_t>(std::atoi(uid));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 127;
  }
  return velto::screen_capture::run_wayland_capture_worker() ? 0 : 1;
}
