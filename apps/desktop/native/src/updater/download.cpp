#include "updater/download.h"

#include "updater/child_process.h"
#include "updater/preconditions.h"
#include "updater/system_paths.h"
#include "updater/update_state.h"

#include "velto/common/uuid.h"
#include "velto/platform/data_dir.h"
#include "velto/platform/fd.h"

#include "velto/crypto/sha256.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velto::updater {
namespace {

constexpr const char* kDownloadFailed = "update_download_failed";
constexpr const char* kInvalid = "update_invalid";
constexpr std::size_t kReadBlock = 64 * 1024;

using platform::UniqueFd;

// Kills and reaps a download that must not go on.
void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait_child(pid);
}

// Moves up to `want` bytes from the pipe into the file at `offset`: the count moved,
// 0 at the end of the stream, -1 on a read error, -2 when the file refused them.
ssize_t move_block(int pipe_fd, int file_fd, off_t& offset, std::size_t want, bool& use_splice,
                   std::vector<char>& buf) {
  if (use_splice) {
    for (;;) {
      ssize_t n = ::splice(pipe_fd, nullptr, file_fd, &offset, want, SPLICE_F_MOVE);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        use_splice = false;  // a file system without splice: plain copies
        break;
      }
      // splice does not tell which side failed; an error on the pipe is one of these.
      return errno == EPIPE || errno == EBADF ? -1 : -2;
    }
  }
  ssize_t n;
  do {
    n = ::read(pipe_fd, buf.data(), std::min(want, buf.size()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t w = ::pwrite(file_fd, bytes.data() + done, bytes.size() - done, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -2;
    done += static_cast<std::size_t>(w);
    offset += w;
  }
  return n;
}

// Removes the attempt's package and folder; failures are of no consequence.
struct Attempt {
  std::filesystem::path folder;
  std::filesystem::path file;
  bool keep = false;
  ~Attempt() {
    if (keep) return;
    if (!file.empty()) (void)::unlink(file.c_str());
    if (!folder.empty()) (void)::rmdir(folder.c_str());
  }
};

// This process's environment for curl, with CURL_CA_BUNDLE naming the update host's CA
// file when the build has one, so the download trusts exactly what the release check
// trusted; none (the environment as it is) when the system's CAs are the ones.
std::optional<std::vector<std::string>> download_environment(const std::string& ca_file) {
  if (ca_file.empty()) return std::nullopt;
  constexpr std::string_view kBundle = "CURL_CA_BUNDLE=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kBundle)) env.emplace_back(*e);
  }
  env.push_back(std::string(kBundle) + ca_file);
  return env;
}

Status start_finisher(const std::filesystem::path& package) {
  constexpr const char* kLaunchFailed = "update_launch_failed";
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!pidfd.valid()) return fail(kLaunchFailed);
  ChildSpec finisher;
  finisher.program = system_paths().packaged_program;
  finisher.args = {"--finish-approved-update", package.string()};
  finisher.in = pidfd.get();
  finisher.new_session = true;
  // Never waited for: the finisher outlives this process and is reaped by init.
  if (start_child(finisher) < 0) return fail(kLaunchFailed);
  return {};
}

}  // namespace

std::string package_url(const Descriptor& release) {
  return "https://" + system_paths().update_host + "/downloads/" + release.version + "/" + release.name;
}

std::vector<std::string> download_arguments(const std::string& url, std::uint64_t size) {
  return {"--fail",
          "--silent",
          "--show-error",
          "--proto",
          "=https",
          "--tlsv1.2",
          "--connect-timeout",
          "5",
          "--max-time",
          size <= kSmallPackageBytes ? "15" : "180",
          "--max-filesize",
          std::to_string(size),
          url};
}

Status fetch_package(const std::string& url, std::uint64_t size, int fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(kDownloadFailed);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ChildSpec curl;
  curl.program = system_paths().curl;
  curl.args = download_arguments(url, size);
  curl.environment = download_environment(system_paths().ca_file);
  curl.out = write_end.get();
  const pid_t pid = start_child(curl);
  write_end.reset();
  if (pid < 0) return fail(kDownloadFailed);

  // curl honours --max-filesize only when the reply announces its length; a chunked or
  // unannounced body is cut here, one byte past the size, so no more than that ever
  // reaches the disk.
  const std::uint64_t cap = size + 1;
  std::uint64_t copied = 0;
  off_t offset = 0;
  bool use_splice = true;
  std::vector<char> buf(kReadBlock * 16);
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - copied, 1u << 20));
    const ssize_t n = move_block(read_end.get(), fd, offset, want, use_splice, buf);
    if (n == 0) break;
    if (n < 0) {
      stop_child(pid);
      return fail(kDownloadFailed);
    }
    copied += static_cast<std::uint64_t>(n);
    if (copied >= cap) {
      stop_child(pid);
      return fail(kInvalid);
    }
  }
  const int status = wait_child(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kDownloadFailed);
  return {};
}

Status verify_package(int fd, const Descriptor& release) {
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(kReadBlock);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kDownloadFailed);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > release.size) return fail(kInvalid);
    sha.update({buf.data(), static_cast<std::size_t>(n)});
  }
  if (total != release.size || sha.hex_digest() != release.sha256) return fail(kInvalid);
  return {};
}

std::filesystem::path download_area() { return platform::data_dir() / "updates"; }

Status download_update_package(const UpdateOffer& offer, const shell::AppHandle& app) {
  VELTO_TRY(check_installed_package());
  VELTO_TRY(check_relaunch_available());

  const std::filesystem::path area = download_area();
  std::error_code ec;
  std::filesystem::create_directories(area, ec);  // 0777 before the umask
  if (ec) return fail(kDownloadFailed);

  Attempt attempt;
  const std::filesystem::path folder = area / Uuid::random_v4().to_string();
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(kDownloadFailed);
  attempt.folder = folder;

  // Created here and never opened again by name: whatever is put at that name later
  // (a FIFO, a link) is not what gets written or checked.
  const std::filesystem::path file = folder / offer.release.name;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(kDownloadFailed);
  attempt.file = file;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kDownloadFailed);

  VELTO_TRY(fetch_package(package_url(offer.release), offer.release.size, fd.get()));
  VELTO_TRY(verify_package(fd.get(), offer.release));
  fd.reset();

  const auto update = app.try_state<UpdateState>();
  const auto now = update && update->steady_now ? update->steady_now() : std::chrono::steady_clock::now();
  if (now >= offer.expiry) return fail("update_expired");
  VELTO_TRY(check_update_idle(app));
  if (update && update->idle.lan_stop_for_update) VELTO_TRY(update->idle.lan_stop_for_update());

  VELTO_TRY(start_finisher(file));
  attempt.keep = true;
  return {};
}

}  // namespace velto::updater
