// The capture worker as its own process, run as an ordinary user against the test
// "pipewiresrc", driven byte by byte over its socket.
#include "velto/screen-capture/capture_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/worker_world.h"

namespace velto::screen_capture {
namespace {

using testing::kNobody;
using testing::WorkerWorld;

// Forks and execs a worker process, talks to it through a socket pair and checks its answers, its
// frame layout and its exit status. WorkerRun owns the process and the parent's socket ends;
// read_frame and request_until_final are built on its send and read. A test sends the four-byte
// node number first and in most cases waits for the ready byte. After that one request byte is
// followed by one answer, and a frame's header and pixels must be read completely before the next
// request. The steering string goes into the child's environment and selects how the test source
// behaves.
enum class Fd3 { stream_socket, datagram_socket, regular_file };

// One worker process and the parent's end of its socket.
class WorkerRun {
 public:
  WorkerRun(const WorkerWorld& world, const std::string& steering, uid_t uid = kNobody,
            Fd3 fd3 = Fd3::stream_socket) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int remote[2] = {-1, -1};
    int third = -1;
    if (fd3 == Fd3::regular_file) {
      // Here remote stays at -1, so peer_ becomes -1 and the destructor has no second socket to
      // close.
      third = ::open((world.dir() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, (fd3 == Fd3::stream_socket ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0,
                             remote),
                0);
      third = remote[0];
    }
    const std::string program = world.program();
    // The strings in env must outlive the fork, because envp holds bare pointers into them.
    // Everything the child passes to execve is built up here, which leaves little more than system
    // calls between fork and exec.
    const auto env = world.environment(steering);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char flag[] = "--wayland-capture-worker";
    char* argv[] = {const_cast<char*>(program.c_str()), flag, nullptr};
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    // The descriptors were opened close-on-exec, but the copies dup2 makes do not carry that flag,
    // so 0 to 3 survive the exec. Descriptor 0 and 1 are the same socket; close_range then drops
    // whatever else the test process had open.
    if (pid_ == 0) {
      ::dup2(pair[1], 0);
      ::dup2(pair[1], 1);
      ::dup2(null, 2);
      ::dup2(third, 3);
      ::close_range(4, ~0U, 0);
      // The group has to change first: after setuid to an ordinary user the process may no longer
      // change its group. Exit status 127 means the worker program never ran, which keeps it apart
      // from the 0 and 1 that the tests expect of it.
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(null);
    ::close(pair[1]);
    ::close(third);
    fd_ = pair[0];
    // Keeping the other end of descriptor 3 open means the worker's socket there stays connected
    // for the whole run.
    peer_ = remote[1];
  }
  ~WorkerRun() {
    // Once wait() has stored a status the process is reaped and its number may belong to another
    // process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
    if (peer_ >= 0) ::close(peer_);
  }

  pid_t pid() const { return pid_; }
  void send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns writing to a finished worker into a failed assertion instead of a SIGPIPE
    // that would end the test program. The assertion leaves this method, not the calling test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Lowest byte first: node 57 goes out as 57, 0, 0, 0.
  void send_node(uint32_t node) {
    send({static_cast<uint8_t>(node), static_cast<uint8_t>(node >> 8), static_cast<uint8_t>(node >> 16),
          static_cast<uint8_t>(node >> 24)});
  }
  // Exactly n bytes, or fewer when the worker ended or 10 s passed.
  std::vector<uint8_t> read(std::size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 s count starts again for each wait, so data arriving in pieces may take longer in
      // total.
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[65536];
      // Asking for no more than is still missing leaves the bytes of the next answer in the
      // socket.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // A send that may find the worker gone already.
  void send_stop() { (void)::send(fd_, "", 1, MSG_NOSIGNAL); }
  // Empty both when the worker closed its end and when nothing came in time; a test tells the two
  // apart through wait().
  std::optional<uint8_t> read_byte() {
    auto b = read(1);
    if (b.empty()) return std::nullopt;
    return b[0];
  }
  int wait() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    // A worker ended by a signal gives 128 plus its number, for example 137 for SIGKILL, so a
    // crash is not taken for exit status 0 or 1. Storing the status also tells the destructor that
    // the process is reaped.
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return *status_;
  }
  // Everything left on the socket once the worker has ended (the parent holds no copy
  // of the worker's end, so this ends).
  std::vector<uint8_t> rest() { return read(1 << 20); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int peer_ = -1;
  std::optional<int> status_;
};

// The bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Frame {
  uint32_t width = 0, height = 0, length = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> pixels;
};

// After the answer byte 2.
Frame read_frame(WorkerRun& run) {
  Frame f;
  auto head = run.read(kWorkerHeaderSize);
  EXPECT_EQ(head.size(), kWorkerHeaderSize);
  // The expectation above does not stop the function, so a short header must return here before
  // le32 reads past its end. The caller then sees a frame of zeros.
  if (head.size() != kWorkerHeaderSize) return f;
  f.width = le32(head.data());
  f.height = le32(head.data() + 4);
  f.timestamp = le32(head.data() + 8) | static_cast<uint64_t>(le32(head.data() + 12)) << 32;
  f.length = le32(head.data() + 16);
  // The header's length decides how much is read. If fewer bytes arrive, the vector is shorter and
  // the comparison with the pattern fails.
  f.pixels = run.read(f.length);
  return f;
}

// The expected image without row padding: blue holds x and green holds y, so a shifted row or
// leftover padding shows up. In a 37-pixel-wide image, pixel (1, 2) starts at byte (2 * 37 + 1) *
// 4 = 300.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 0x80;
      p[3] = 0xff;
    }
  return out;
}

// Requests until an answer other than a frame or "no frame"; that answer, or none when
// the worker ended without one.
std::optional<uint8_t> request_until_final(WorkerRun& run) {
  for (int i = 0; i < 400; ++i) {
    run.send({kWorkerRequest});
    auto b = run.read_byte();
    if (!b) return std::nullopt;
    // The frame has to be drained although nobody looks at it; otherwise the next read_byte would
    // take a header byte for an answer.
    if (*b == kWorkerFrame) {
      (void)read_frame(run);
      continue;
    }
    if (*b != kWorkerNoFrame) return b;
  }
  return std::nullopt;
}

TEST(CaptureWorker, RefusesToStartWithoutAFitProcessAndWritesNothing) {
  WorkerWorld world;
  WorkerWorld without_source(false);
  struct Case {
    const char* name;
    const WorkerWorld* world;
    uid_t uid;
    Fd3 fd3;
  };
  const Case cases[] = {
      {"root", &world, 0, Fd3::stream_socket},
      {"regular file on 3", &world, kNobody, Fd3::regular_file},
      {"datagram socket on 3", &world, kNobody, Fd3::datagram_socket},
      {"no pipewiresrc", &without_source, kNobody, Fd3::stream_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun run(*c.world, "", c.uid, c.fd3);
    run.send_node(57);
    // Status 1 rather than 127 shows that the program was executed and refused by itself.
    EXPECT_EQ(run.wait(), 1);
    EXPECT_TRUE(run.rest().empty());
  }
}

TEST(CaptureWorker, BothElementVariantsStartAndServePackedPatternFrames) {
  WorkerWorld world;
  for (const char* steering : {"", "no_on_disconnect=1"}) {
    SCOPED_TRACE(steering);
    WorkerRun run(world, steering);
    run.send_node(57);
    ASSERT_EQ(run.read_byte(), kWorkerReady);
    // The unsteered source pads each 256-byte row to 320 bytes.
    std::optional<Frame> frame;
    // Frames arrive on the source's own schedule, so the first requests may find none yet.
    for (int i = 0; i < 100 && !frame; ++i) {
      run.send({kWorkerRequest});
      auto b = run.read_byte();
      ASSERT_TRUE(b == kWorkerFrame || b == kWorkerNoFrame);
      if (b == kWorkerFrame) frame = read_frame(run);
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    // 12288 bytes; with the 320-byte source rows left in, it would be 15360.
    EXPECT_EQ(frame->length, 64u * 48 * 4);
    // Milliseconds since 1970 pass this bound, while seconds or a clock counting from boot stay
    // far below it.
    EXPECT_GT(frame->timestamp, 1'600'000'000'000u);
    EXPECT_TRUE(frame->pixels == pattern(64, 48));
    run.send({kWorkerStop});
    EXPECT_EQ(run.wait(), 0);
  }
}

TEST(CaptureWorker, OddSizesAndPaddingArriveRowsPacked) {
  WorkerWorld world;
  // A row holds 37 * 4 = 148 bytes of pixels, and the remaining 852 of the 1000 must not reach the
  // parent.
  WorkerRun run(world, "width=37,height=5,stride=1000");
  run.send_node(1);
  ASSERT_EQ(run.read_byte(), kWorkerReady);
  for (int i = 0; i < 100; ++i) {
    run.send({kWorkerRequest});
    auto b = run.read_byte();
    ASSERT_TRUE(b == kWorkerFrame || b == kWorkerNoFrame);
    if (b != kWorkerFrame) continue;
    Frame f = read_frame(run);
    EXPECT_EQ(f.width, 37u);
    EXPECT_EQ(f.height, 5u);
    EXPECT_TRUE(f.pixels == pattern(37, 5));
    break;
  }
}

TEST(CaptureWorker, ARequestBeforeAnyFrameIsAnsweredWithNoFrame) {
  WorkerWorld world;
  WorkerRun run(world, "stall=1");
  run.send_node(57);
  ASSERT_EQ(run.read_byte(), kWorkerReady);
  run.send({kWorkerRequest});
  EXPECT_EQ(run.read_byte(), kWorkerNoFrame);
  run.send({kWorkerRequest});
  // Asking again shows that "no frame" leaves the worker running and ready for another request.
  EXPECT_EQ(run.read_byte(), kWorkerNoFrame);
  run.send({kWorkerStop});
  EXPECT_EQ(run.wait(), 0);
}

TEST(CaptureWorker, StreamEndsAndPipelineErrorsAreAnsweredThenTheWorkerEnds) {
  WorkerWorld world;
  struct Case {
    const char* steering;
    uint8_t answer;
  };
  const Case cases[] = {
      {"error_after=2", kWorkerEnded},
      {"error_after=0", kWorkerEnded},
      {"eos_after=2", kWorkerEnded},
      {"other_error_after=1", kWorkerPipelineError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steering);
    WorkerRun run(world, c.steering);
    run.send_node(57);
    ASSERT_EQ(run.read_byte(), kWorkerReady);
    EXPECT_EQ(request_until_final(run), c.answer);
    // The answer seen at the start of a request ends the worker at once; one found
    // after an empty pull leaves it to the parent's stop byte. Either way in order.
    run.send_stop();
    // Stream ends and pipeline errors have been reported by an answer, so the worker still exits
    // with 0.
    EXPECT_EQ(run.wait(), 0);
  }
}

TEST(CaptureWorker, AFrameBeyondTheLimitsEndsTheWorkerWithoutAnswer) {
  WorkerWorld world;
  // The stride is exactly 8193 * 4, so the rows have no padding, and the image is refused for its
  // size alone.
  WorkerRun run(world, "width=8193,height=100,stride=32772");
  run.send_node(57);
  ASSERT_EQ(run.read_byte(), kWorkerReady);
  // Until the first frame exists the answer is "no frame"; the oversized frame itself
  // gets no answer at all.
  std::optional<uint8_t> b;
  for (int i = 0; i < 100; ++i) {
    run.send({kWorkerRequest});
    b = run.read_byte();
    if (b != kWorkerNoFrame) break;
  }
  EXPECT_EQ(b, std::nullopt);
  // A refused frame ends with status 1, unlike a stop or a reported stream end.
  EXPECT_EQ(run.wait(), 1);
}

TEST(CaptureWorker, AnyRequestByteOtherThanOneEndsItInOrder) {
  WorkerWorld world;
  // Zero and an arbitrary other value both count as a stop: no answer byte and status 0.
  for (uint8_t stop : {uint8_t{0}, uint8_t{7}}) {
    WorkerRun run(world, "");
    run.send_node(57);
    ASSERT_EQ(run.read_byte(), kWorkerReady);
    run.send({stop});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(run.rest().empty());
  }
}

TEST(CaptureWorker, RunsNotDumpableAndSeesOnlyItsOwnDescriptors) {
  WorkerWorld world;
  WorkerRun run(world, "");
  run.send_node(57);
  // Waiting for the ready byte means /proc shows the worker after its start-up, not the forked
  // copy of this test.
  ASSERT_EQ(run.read_byte(), kWorkerReady);
  const std::string proc = "/proc/" + std::to_string(run.pid());
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/fd").c_str(), &st), 0);
  // A process that is not dumpable has its /proc entries owned by root.
  EXPECT_EQ(st.st_uid, 0u);
  auto fds = testing::descriptor_targets(run.pid());
  // Both are copies of one end of the socket pair, so they name the same socket.
  EXPECT_EQ(fds[0], fds[1]);
  EXPECT_TRUE(fds[0].starts_with("socket:"));
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("socket:"));
  // Above 3 only what GStreamer opened itself: nothing the starting process holds.
  const auto ours = testing::descriptor_targets(::getpid());
  for (const auto& [fd, target] : fds) {
    if (fd < 4) continue;
    for (const auto& [own, own_target] : ours) EXPECT_NE(target, own_target) << fd;
  }
  run.send({kWorkerStop});
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
}  // namespace velto::screen_capture
