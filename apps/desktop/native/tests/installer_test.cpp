// The privileged installer as root, as CI runs it: the root check, the release
// verified again from a signed repository served on 127.0.0.1, the package checked
// through its descriptor, the root-owned copy and apt-get (a stand-in that records what
// it was given). The path table points the store and the cache into a root-owned 0700
// folder under /run; the stand-ins live in a temporary folder.

#include "updater/installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/update_repository.h"
#include "updater/system_paths.h"
#include "version.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::UpdateRepository;
using testing::write_file;

constexpr uid_t kUser = 1000;
const std::string kVersion = "99.0.0";

#ifdef VELTO_TEST_SEAMS
#define REQUIRE_ROOT_AND_SEAMS() ASSERT_EQ(::geteuid(), 0u) << "the installer runs as root"
#else
#define REQUIRE_ROOT_AND_SEAMS() GTEST_SKIP() << "needs a build with VELTO_TEST_SEAMS"
#endif

void write_program(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/bash\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> nul_separated(const std::string& all) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (auto nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
    out.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Everything the installer meets: the root-owned folder for its store and cache, the
// stand-ins for id, dpkg-query and apt-get, the user's package, and (when asked) the
// signed repository offering release 99.0.0 with that package.
class InstallerWorld {
 public:
  explicit InstallerWorld(bool with_repository) {
    char name[] = "/run/velto-installer-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp under /run");
    root_ = name;
    store_ = root_ / "update-metadata" / "linux";
    cache_ = root_ / "cache";
    const fs::path d = tmp_ / "fakes";
    fs::create_directories(d);
    fakes_ = d;
    write_program(d / "id", "touch \"" + d.string() + "/id-ran\"\n. \"" + d.string() + "/id-behaviour\"");
    id_behaviour("printf '0\\n'");
    write_program(d / "dpkg-query", "touch \"" + d.string() + "/dpkg-ran\"\nprintf 'velto: %s\\n' \"$2\"");
    write_program(d / "apt-get", "d=" + d.string() +
                                     "\nprintf '%s\\0' \"$@\" > \"$d/apt-argv\""
                                     "\ntr '\\0' '\\n' < /proc/$$/environ > \"$d/apt-env\""
                                     "\nsha256sum \"$3\" | cut -c1-64 | tr -d '\\n' > \"$d/apt-hash\""
                                     "\nstat -c '%a %u %h' \"$3\" > \"$d/apt-stat\""
                                     "\nstat -c '%a %u' \"${3%/*}\" >> \"$d/apt-stat\""
                                     "\nexit \"$(cat \"$d/apt-status\" 2>/dev/null || echo 0)\"");

    package_bytes_.resize(200000);
    for (std::size_t i = 0; i < package_bytes_.size(); ++i) {
      package_bytes_[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    }
    user_ = tmp_ / "user";
    fs::create_directories(user_);
    (void)::chown(user_.c_str(), kUser, kUser);
    package_ = user_ / ("Velto_" + kVersion + "_amd64.deb");
    place_package(package_, package_bytes_);

    std::string lines;
    if (with_repository) {
      repo_ = std::make_unique<UpdateRepository>(tmp_ / "repository");
      if (repo_->ready() && repo_->publish_release(kVersion, package_bytes_)) lines = repo_->path_lines();
    }
    extra_paths_ = lines;
    write_paths();
    ::setenv("PKEXEC_UID", std::to_string(kUser).c_str(), 1);
  }

  ~InstallerWorld() {
    ::unsetenv("VELTO_TEST_PATHS");
    ::unsetenv("PKEXEC_UID");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool repository_ready() const { return repo_ && !extra_paths_.empty(); }
  UpdateRepository& repository() { return *repo_; }

  // The table: the stand-ins, this program as the packaged one, the folders under /run
  // and the repository; `more` replaces entries (a later line wins).
  void write_paths(const std::string& more = "") {
    const fs::path self = fs::canonical("/proc/self/exe");
    write_file(fakes_ / "paths", "id=" + (fakes_ / "id").string() + "\ndpkg_query=" + (fakes_ / "dpkg-query").string() +
                                     "\napt_get=" + (fakes_ / "apt-get").string() + "\npackaged_program=" +
                                     self.string() + "\nroot_store=" + store_.string() + "\npackage_cache=" +
                                     cache_.string() + "\n" + extra_paths_ + more);
    ::setenv("VELTO_TEST_PATHS", (fakes_ / "paths").c_str(), 1);
#ifdef VELTO_TEST_SEAMS
    reload_system_paths();
#endif
  }

  void id_behaviour(const std::string& body) { write_file(fakes_ / "id-behaviour", body + "\n"); }
  void apt_status(int status) { write_file(fakes_ / "apt-status", std::to_string(status)); }

  // A file of the user's with `bytes`, mode 0644.
  void place_package(const fs::path& path, const std::string& bytes, uid_t owner = kUser) const {
    write_file(path, bytes);
    (void)::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), 0644);
  }

  Status install(const std::string& path) {
    return install_verified_update({"/usr/bin/velto-desktop", "--install-verified-update", path});
  }

  bool id_ran() const { return fs::exists(fakes_ / "id-ran"); }
  bool dpkg_ran() const { return fs::exists(fakes_ / "dpkg-ran"); }
  bool apt_ran() const { return fs::exists(fakes_ / "apt-argv"); }
  std::vector<std::string> apt_argv() const { return nul_separated(read_file(fakes_ / "apt-argv")); }
  std::string apt_file(const char* name) const { return read_file(fakes_ / name); }
  void forget_runs() const {
    for (const char* f : {"id-ran", "dpkg-ran", "apt-argv", "apt-env", "apt-hash", "apt-stat"}) fs::remove(fakes_ / f);
  }

  // No attempt's folder is ever left in the cache.
  bool cache_clean() const { return !fs::exists(cache_) || fs::is_empty(cache_); }

  const fs::path& root() const { return root_; }
  const fs::path& store() const { return store_; }
  const fs::path& cache() const { return cache_; }
  const fs::path& user() const { return user_; }
  const fs::path& package() const { return package_; }
  const std::string& package_bytes() const { return package_bytes_; }
  const fs::path& tmp() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  fs::path root_, store_, cache_, fakes_, user_, package_;
  std::string package_bytes_;
  std::unique_ptr<UpdateRepository> repo_;
  std::string extra_paths_;
};

// Watches a file for being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  bool opened() const {
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

TEST(Installer, RefusesACallerThatIsNotRootAndWrongArgumentsBeforeAnythingElse) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(false);
  struct Case {
    std::string id;
    const char* code;
  } cases[] = {
      {"printf '1000\\n'", "update_permission_denied"},
      {"printf '0'", "update_permission_denied"},
      {"printf '0\\n\\n'", "update_permission_denied"},
      {"printf ' 0\\n'", "update_permission_denied"},
      {"printf '0\\n'; exit 1", "update_permission_denied"},
      {"kill -KILL $$", "update_permission_denied"},
  };
  for (const auto& c : cases) {
    w.id_behaviour(c.id);
    OpenWatch watch(w.package());
    EXPECT_EQ(w.install(w.package().string()).error(), c.code) << c.id;
    EXPECT_FALSE(watch.opened()) << c.id;
    EXPECT_FALSE(w.dpkg_ran()) << c.id;
    EXPECT_FALSE(fs::exists(w.store())) << c.id;
    w.forget_runs();
  }

  // A root check that cannot start.
  w.write_paths("id=" + (w.tmp() / "no-such-id").string() + "\n");
  EXPECT_EQ(w.install(w.package().string()).error(), "update_invalid");
  w.write_paths();

  w.id_behaviour("printf '0\\n'");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"velto", "--install-verified-update"},
        std::vector<std::string>{"velto", "--install-verified-update", w.package().string(), "more"}}) {
    EXPECT_EQ(install_verified_update(args).error(), "update_invalid") << args.size();
    EXPECT_FALSE(w.id_ran());
  }
  EXPECT_TRUE(w.cache_clean());
}


TEST(Installer, InstallsTheVerifiedRootOwnedCopyWithAFixedCommandAndEnvironment) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(true);
  ASSERT_TRUE(w.repository_ready());
  // Nothing of this process's environment may reach apt-get.
  ::setenv("LANGUAGE", "tr", 1);
  ::setenv("PATH", (w.tmp() / "fakes").c_str(), 1);
  for (const char* uid : {"1000", "+1000", "0001000"}) {
    ::setenv("PKEXEC_UID", uid, 1);
    OpenWatch watch(w.package());
    ASSERT_TRUE(w.install(w.package().string())) << uid;
    EXPECT_TRUE(watch.opened());
    const auto argv = w.apt_argv();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "install");
    EXPECT_EQ(argv[1], "-y");
    const fs::path copy = argv[2];
    EXPECT_EQ(copy.filename(), w.package().filename());
    EXPECT_EQ(copy.parent_path().parent_path(), w.cache());
    EXPECT_TRUE(Uuid::parse(copy.parent_path().filename().string()));
    EXPECT_EQ(copy.parent_path().filename().string(), Uuid::parse(copy.parent_path().filename().string())->to_string());
    EXPECT_EQ(w.apt_file("apt-hash"), w.repository().release().sha256);
    // The copy: 0600, root's, one link; its folder 0700, root's.
    EXPECT_EQ(w.apt_file("apt-stat"), "600 0 1\n700 0\n");
    EXPECT_EQ(w.apt_file("apt-env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nDEBIAN_FRONTEND=noninteractive\nLC_ALL=C\n");
    EXPECT_TRUE(w.cache_clean());
    w.forget_runs();
  }
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  // The store and every folder made on the way belong to root alone.
  for (fs::path p = w.store(); p != w.root(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  EXPECT_FALSE(fs::is_empty(w.store()));
  // The user's package is left as it was.
  EXPECT_EQ(read_file(w.package()), w.package_bytes());
}

}  // namespace
}  // namespace velto::updater
