// The privileged installer as root, as CI runs it: the root check, the release
// verified again from a signed repository served on 127.0.0.1, the package checked
// through its descriptor, the root-owned copy and apt-get (a stand-in that records what
// it was given). The path table points the store and the cache into a root-owned 0700
// folder under /run; the stand-ins live in a temporary folder.

#include "updater/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/update_repository.h"
#include "updater/system_paths.h"
#include "version.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/tuf/client.h"

extern char** environ;

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::UpdateRepository;
using testing::write_file;

// libcurl is set up before the test's threads exist, as the program does at its start.
const bool g_curl_ready = [] {
  tuf::global_init();
  return true;
}();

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
  // `bytes`, when given, is the package in place of the made-up one, offered as release
  // `version`.
  explicit InstallerWorld(bool with_repository, const std::string& version = kVersion,
                          const std::optional<std::string>& bytes = std::nullopt) {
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

    if (bytes) {
      package_bytes_ = *bytes;
    } else {
      package_bytes_.resize(200000);
      for (std::size_t i = 0; i < package_bytes_.size(); ++i) {
        package_bytes_[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
      }
    }
    user_ = tmp_ / "user";
    fs::create_directories(user_);
    (void)::chown(user_.c_str(), kUser, kUser);
    package_ = user_ / ("Velto_" + version + "_amd64.deb");
    place_package(package_, package_bytes_);

    std::string lines;
    if (with_repository) {
      repo_ = std::make_unique<UpdateRepository>(tmp_ / "repository");
      if (repo_->ready() && repo_->publish_release(version, package_bytes_)) lines = repo_->path_lines();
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
    write_file(fakes_ / "paths",
               "id=" + (fakes_ / "id").string() + "\n" + paths_text("packaged_program=" + self.string() + "\n" + more));
    ::setenv("VELTO_TEST_PATHS", (fakes_ / "paths").c_str(), 1);
#ifdef VELTO_TEST_SEAMS
    reload_system_paths();
#endif
  }

  // The table's lines but for the root check, which stays the system's.
  std::string paths_text(const std::string& more) const {
    return "dpkg_query=" + (fakes_ / "dpkg-query").string() + "\napt_get=" + (fakes_ / "apt-get").string() +
           "\nroot_store=" + store_.string() + "\npackage_cache=" + cache_.string() + "\n" + extra_paths_ + more;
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
  // The repository is on 127.0.0.1: no proxy of the machine stands between.
  testing::ScopedEnv no_proxy_[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                     {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},
                                     {"all_proxy", std::nullopt},   {"no_proxy", std::nullopt}};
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

// Runs the installer on a thread of its own and waits at most `limit` for it.
std::optional<Status> install_within(InstallerWorld& w, const std::string& path, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<Status>>();
  auto outcome = done->get_future();
  std::thread([&w, path, done] { done->set_value(w.install(path)); }).detach();
  if (outcome.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return outcome.get();
}

TEST(Installer, RefusesAPackageFileThatIsNotTheVerifiedOneOfTheUser) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(true);
  ASSERT_TRUE(w.repository_ready());
  const std::string name = w.package().filename().string();
  const std::string bytes = w.package_bytes();
  const fs::path elsewhere = w.user() / "elsewhere";
  fs::create_directories(elsewhere);

  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // the path to install
    const char* uid = "1000";
  };
  const Case cases[] = {
      {"a relative path",
       [&] {
         ::chdir(w.user().parent_path().c_str());
         return "user/" + name;
       }},
      {"another name", [&] {
         w.place_package(w.user() / "Velto_98.0.0_amd64.deb", bytes);
         return (w.user() / "Velto_98.0.0_amd64.deb").string();
       }},
      {"the name in another case", [&] {
         w.place_package(w.user() / "velto_99.0.0_amd64.deb", bytes);
         return (w.user() / "velto_99.0.0_amd64.deb").string();
       }},
      {"a symbolic link to the package", [&] {
         w.place_package(elsewhere / name, bytes);
         fs::remove(w.package());
         fs::create_symlink(elsewhere / name, w.package());
         return w.package().string();
       }},
      {"a folder", [&] {
         fs::remove(w.package());
         fs::create_directory(w.package());
         return w.package().string();
       }},
      {"another owner", [&] {
         w.place_package(w.package(), bytes, 65534);
         return w.package().string();
       }},
      {"root as owner", [&] {
         w.place_package(w.package(), bytes, 0);
         return w.package().string();
       }},
      {"two links", [&] {
         w.place_package(w.package(), bytes);
         fs::create_hard_link(w.package(), elsewhere / "second");
         return w.package().string();
       }},
      {"one byte more", [&] {
         w.place_package(w.package(), bytes + "x");
         return w.package().string();
       }},
      {"one byte less", [&] {
         w.place_package(w.package(), bytes.substr(1));
         return w.package().string();
       }},
      {"changed after the finisher's check", [&] {
         std::string changed = bytes;
         changed[changed.size() / 2] ^= 1;
         w.place_package(w.package(), changed);
         return w.package().string();
       }},
      {"no PKEXEC_UID", [&] { return w.package().string(); }, nullptr},
      {"empty PKEXEC_UID", [&] { return w.package().string(); }, ""},
      {"PKEXEC_UID +", [&] { return w.package().string(); }, "+"},
      {"PKEXEC_UID -1", [&] { return w.package().string(); }, "-1"},
      {"PKEXEC_UID -1000", [&] { return w.package().string(); }, "-1000"},
      {"PKEXEC_UID 4294967296", [&] { return w.package().string(); }, "4294967296"},
      {"PKEXEC_UID with a space", [&] { return w.package().string(); }, " 1000"},
      {"PKEXEC_UID ++1000", [&] { return w.package().string(); }, "++1000"},
      {"PKEXEC_UID of another user", [&] { return w.package().string(); }, "1001"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(w.package(), ec);
    fs::remove_all(elsewhere, ec);
    fs::create_directories(elsewhere);
    w.place_package(w.package(), bytes);
    const std::string path = c.prepare();
    if (c.uid == nullptr) {
      ::unsetenv("PKEXEC_UID");
    } else {
      ::setenv("PKEXEC_UID", c.uid, 1);
    }
    EXPECT_EQ(w.install(path).error(), "update_invalid") << c.what;
    EXPECT_FALSE(w.apt_ran()) << c.what;
    EXPECT_TRUE(w.cache_clean()) << c.what;
    w.forget_runs();
  }

  // A FIFO at the package's name ends the installer at once, with nobody writing to it.
  ::setenv("PKEXEC_UID", "1000", 1);
  fs::remove(w.package());
  ASSERT_EQ(::mkfifo(w.package().c_str(), 0644), 0);
  (void)::chown(w.package().c_str(), kUser, kUser);
  const auto fifo = install_within(w, w.package().string(), 30s);
  if (!fifo) {
    // Let the stuck open go before the world is taken down.
    const int unblock = ::open(w.package().c_str(), O_RDWR | O_NONBLOCK);
    std::this_thread::sleep_for(1s);
    ::close(unblock);
  }
  ASSERT_TRUE(fifo.has_value()) << "the installer waits on a FIFO";
  EXPECT_EQ(fifo->error(), "update_invalid");
  EXPECT_TRUE(w.cache_clean());

  // And the same package, put right, installs.
  fs::remove(w.package());
  w.place_package(w.package(), bytes);
  EXPECT_TRUE(w.install(w.package().string()));
  EXPECT_TRUE(w.cache_clean());
}

TEST(Installer, RefusesAStoreOrCacheThatIsNotRootsAlone) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(true);
  ASSERT_TRUE(w.repository_ready());
  ASSERT_TRUE(w.install(w.package().string()));
  w.forget_runs();
  fs::create_directories(w.cache());

  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
  };
  const fs::path meta = w.store().parent_path();
  const Case cases[] = {
      {"a group-writable store", [&] { ::chmod(w.store().c_str(), 0770); }, [&] { ::chmod(w.store().c_str(), 0700); }},
      {"an other-writable folder above the store", [&] { ::chmod(meta.c_str(), 0703); },
       [&] { ::chmod(meta.c_str(), 0700); }},
      {"a store of another user", [&] { (void)::chown(w.store().c_str(), kUser, 0); },
       [&] { (void)::chown(w.store().c_str(), 0, 0); }},
      {"a store that is a link to a root-owned folder",
       [&] {
         fs::rename(w.store(), meta / "real");
         fs::create_directory_symlink(meta / "real", w.store());
       },
       [&] {
         fs::remove(w.store());
         fs::rename(meta / "real", w.store());
       }},
      {"a group-writable cache", [&] { ::chmod(w.cache().c_str(), 0770); }, [&] { ::chmod(w.cache().c_str(), 0700); }},
      {"a cache of another user", [&] { (void)::chown(w.cache().c_str(), kUser, kUser); },
       [&] { (void)::chown(w.cache().c_str(), 0, 0); }},
      {"a cache under the world-writable temporary folder",
       [&] { w.write_paths("package_cache=" + (w.tmp() / "cache").string() + "\n"); }, [&] { w.write_paths(); }},
      {"a store under the world-writable temporary folder",
       [&] { w.write_paths("root_store=" + (w.tmp() / "store").string() + "\n"); }, [&] { w.write_paths(); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(w.install(w.package().string()).error(), "update_invalid") << c.what;
    EXPECT_FALSE(w.apt_ran()) << c.what;
    c.mend();
    EXPECT_TRUE(w.cache_clean()) << c.what;
    w.forget_runs();
  }
  EXPECT_TRUE(w.install(w.package().string()));
}

TEST(Installer, EndsWithTheRepositorysAndAptGetsVerdict) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(true);
  ASSERT_TRUE(w.repository_ready());

  w.apt_status(100);
  EXPECT_EQ(w.install(w.package().string()).error(), "update_install_failed");
  EXPECT_TRUE(w.apt_ran());
  EXPECT_TRUE(w.cache_clean());
  w.forget_runs();
  w.write_paths("apt_get=" + (w.tmp() / "no-such-apt-get").string() + "\n");
  EXPECT_EQ(w.install(w.package().string()).error(), "update_install_failed");
  EXPECT_TRUE(w.cache_clean());
  w.write_paths();
  w.apt_status(0);

  // A package that is not the packaged program's is never installed.
  w.write_paths("packaged_program=/usr/bin/env\n");
  EXPECT_EQ(w.install(w.package().string()).error(), "update_installed_required");
  w.write_paths();

  // The release was withdrawn: the repository now offers only the running version.
  ASSERT_TRUE(w.repository().publish_release(std::string(app_version()), "the running release"));
  OpenWatch watch(w.package());
  EXPECT_EQ(w.install(w.package().string()).error(), "update_expired");
  EXPECT_FALSE(watch.opened());
  EXPECT_FALSE(w.apt_ran());

  // A repository that cannot be reached is no verified release.
  w.write_paths("update_host=127.0.0.1:1\n");
  EXPECT_EQ(w.install(w.package().string()).error(), "update_invalid");
  EXPECT_TRUE(w.cache_clean());
}

TEST(Installer, MakesMissingFoldersAndChecksEveryOneFromTheTop) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(false);
  const fs::path deep = w.root() / "a" / "b" / "c";
  ASSERT_TRUE(ensure_root_owned_dir(deep));
  for (fs::path p = deep; p != w.root(); p = p.parent_path()) EXPECT_EQ(testing::mode_of(p), 0700u) << p;
  EXPECT_TRUE(ensure_root_owned_dir(deep.string() + "/"));
  ::chmod((w.root() / "a").c_str(), 0755);
  EXPECT_TRUE(ensure_root_owned_dir(deep));

  write_file(w.root() / "file", "x");
  struct Case {
    fs::path dir;
    const char* what;
  } refused[] = {
      {"run/velto", "a relative path"},
      {"", "an empty path"},
      {w.root() / "file", "a file"},
      {w.root() / "file" / "below", "a folder below a file"},
      {w.tmp() / "x", "below the world-writable temporary folder"},
  };
  for (const auto& c : refused) EXPECT_EQ(ensure_root_owned_dir(c.dir).error(), "update_invalid") << c.what;

  fs::create_directory_symlink(w.root() / "a", w.root() / "link");
  EXPECT_EQ(ensure_root_owned_dir(w.root() / "link" / "b").error(), "update_invalid");
  EXPECT_EQ(ensure_root_owned_dir(w.root() / "link").error(), "update_invalid");
  ::chmod((w.root() / "a" / "b").c_str(), 0720);
  EXPECT_EQ(ensure_root_owned_dir(deep).error(), "update_invalid");
}

TEST(Installer, ReadsTheRequestingUsersIdStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"1000", 1000u}, {"+1000", 1000u}, {"0", 0u}, {"+0", 0u}, {"4294967295", 4294967295u}, {"007", 7u},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"1000 ", std::nullopt},
      {" 1000", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt},
      {"+-1", std::nullopt}, {"１", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid(c.text), c.uid) << c.text;
}

// From end to end -------------------------------------------------------------------

// The built executable as the finisher of user 1000, the stand-in pkexec (setuid root)
// that runs the same executable as the installer, the stand-in apt-get, and the
// relaunch. The executable (a link), the stand-in and the seam file share a root-owned
// folder every user can enter; the download lies in the user's data folder.
class EndToEnd {
 public:
  explicit EndToEnd(InstallerWorld& w) : w_(w), bin_(w.tmp() / "bin"), data_(w.tmp() / "data") {
    ::chmod(w.tmp().c_str(), 0755);
    fs::create_directory(bin_);
    ::chmod(bin_.c_str(), 0755);
    std::error_code ec;
    fs::create_hard_link(VELTO_BINARY_DIR "/apps/desktop/native/velto", bin_ / "velto", ec);
    if (ec) fs::copy_file(VELTO_BINARY_DIR "/apps/desktop/native/velto", bin_ / "velto");
    fs::copy_file(VELTO_TEST_PKEXEC, bin_ / "pkexec");
    (void)::chown((bin_ / "pkexec").c_str(), 0, 0);
    ::chmod((bin_ / "pkexec").c_str(), 04755);
    write_file(bin_ / "paths",
               w.paths_text("pkexec=" + (bin_ / "pkexec").string() + "\npackaged_program=" + (bin_ / "velto").string() +
                            "\n"));
    ::chmod((bin_ / "paths").c_str(), 0644);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // The download of the release as the finisher expects it: updates/<uuid>/<name>, all
  // the user's.
  fs::path place_download() const {
    const fs::path folder = data_ / "velto" / "updates" / Uuid::random_v4().to_string();
    fs::create_directories(folder);
    for (fs::path p = folder; p != w_.tmp(); p = p.parent_path()) (void)::chown(p.c_str(), kUser, kUser);
    const fs::path package = folder / w_.package().filename();
    w_.place_package(package, w_.package_bytes());
    return package;
  }

  // Runs the finisher as the user on a session bus of the user's, with standard input a
  // pidfd of a process that has exited; its exit status.
  int run_finisher(const fs::path& package) const {
    const pid_t parent = ::fork();
    if (parent == 0) ::_exit(0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    EXPECT_GE(pidfd, 0);
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser),
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + data_.string(),
                                     "XDG_DATA_HOME=" + data_.string(),
                                     "VELTO_TEST_PATHS=" + (bin_ / "paths").string(),
                                     "/usr/bin/dbus-run-session",
                                     "--",
                                     (bin_ / "velto").string(),
                                     "--finish-approved-update",
                                     package.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pidfd, 0);
    const std::string log = (w_.tmp() / "finisher.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = -1;
    for (int i = 0; rc == 0 && i < 12000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(10ms);
    }
    ::close(pidfd);
    int ignored = 0;
    ::waitpid(parent, &ignored, 0);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "the finisher did not end: " << read_file(log);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WEXITSTATUS(status);
  }

  // Waits for the relaunched application's run record (it then ends on its own, no
  // display being there) and reaps it.
  bool relaunched(std::size_t runs_before) const {
    for (int i = 0; i < 3000; ++i) {
      if (lifecycle_records() > runs_before) {
        for (int j = 0; j < 100; ++j) {
          int status = 0;
          while (::waitpid(-1, &status, WNOHANG) > 0) {
          }
          std::this_thread::sleep_for(10ms);
        }
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::size_t lifecycle_records() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "velto" / "logs" / "lifecycle", ec)) {
      if (e.path().extension() == ".json") ++n;
    }
    return n;
  }

  std::vector<std::string> pkexec_argv() const { return nul_separated(read_file(bin_ / "pkexec-argv")); }
  fs::path update_log() const { return data_ / "velto" / "logs" / "update.jsonl"; }
  const fs::path& bin() const { return bin_; }

 private:
  InstallerWorld& w_;
  fs::path bin_, data_;
};

TEST(UpdateEndToEnd, FinisherPkexecInstallerAptGetAndRelaunch) {
  REQUIRE_ROOT_AND_SEAMS();
  InstallerWorld w(true);
  ASSERT_TRUE(w.repository_ready());
  EndToEnd e(w);

  const fs::path package = e.place_download();
  ASSERT_EQ(e.run_finisher(package), 0) << read_file(w.tmp() / "finisher.log");
  EXPECT_EQ(e.pkexec_argv(), (std::vector<std::string>{(e.bin() / "velto").string(), "--install-verified-update",
                                                        package.string()}));
  ASSERT_TRUE(w.apt_ran());
  EXPECT_EQ(w.apt_argv()[0], "install");
  EXPECT_EQ(w.apt_file("apt-hash"), w.repository().release().sha256);
  EXPECT_TRUE(w.cache_clean());
  // The finisher removed the download and its folder.
  EXPECT_FALSE(fs::exists(package.parent_path()));
  EXPECT_TRUE(e.relaunched(0));
  EXPECT_FALSE(fs::exists(e.update_log()));
  w.forget_runs();

  // apt-get fails: the finisher logs one line, still relaunches, and ends with 22.
  w.apt_status(100);
  const std::size_t runs = e.lifecycle_records();
  const fs::path again = e.place_download();
  EXPECT_EQ(e.run_finisher(again), 22) << read_file(w.tmp() / "finisher.log");
  EXPECT_TRUE(w.apt_ran());
  EXPECT_TRUE(w.cache_clean());
  EXPECT_FALSE(fs::exists(again.parent_path()));
  EXPECT_TRUE(e.relaunched(runs));
  const std::string log = read_file(e.update_log());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  const auto line = nlohmann::json::parse(log);
  EXPECT_EQ(line["code"], "update_install_failed");
  EXPECT_EQ(line["stage"], "install");
  EXPECT_EQ(line["version"], std::string(app_version()));
}


// The package of this very build, offered by the signed repository and installed by the
// installer with the system's apt-get from its root-owned cache. It runs only when
// packaging/tests/update_test.sh names the package in VELTO_TEST_PACKAGE: that script
// runs it as root with CI set, without network, and checks and purges what apt-get
// installed. The release must be newer than the installer's own version, and it is this
// build's version, which is the installer's too: the installer stands for the older
// installed program it replaces, through the table's "own_version".
TEST(PackageUpdate, TheSystemAptGetInstallsTheServedPackageFromTheCache) {
  const char* deb = std::getenv("VELTO_TEST_PACKAGE");
  if (deb == nullptr || *deb == '\0') GTEST_SKIP() << "packaging/tests/update_test.sh runs it with the package";
  REQUIRE_ROOT_AND_SEAMS();
  const std::string version(app_version());
  ASSERT_EQ(fs::path(deb).filename().string(), "Velto_" + version + "_amd64.deb");
  const std::string bytes = read_file(deb);
  ASSERT_FALSE(bytes.empty());
  InstallerWorld w(true, version, bytes);
  ASSERT_TRUE(w.repository_ready());
  // The system's root check and apt-get; the installed program stays the stand-in's.
  w.write_paths("id=/usr/bin/id\napt_get=/usr/bin/apt-get\nown_version=0.0.0\n");
  const auto outcome = w.install(w.package().string());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(w.cache_clean());
  EXPECT_FALSE(w.id_ran());
  EXPECT_EQ(read_file(w.package()), bytes);

  // The same package offered as the release of the installer's own version is no update.
  w.write_paths("id=/usr/bin/id\napt_get=/usr/bin/apt-get\n");
  EXPECT_EQ(w.install(w.package().string()).error(), "update_expired");
  EXPECT_TRUE(w.cache_clean());
}

}  // namespace
}  // namespace velto::updater
