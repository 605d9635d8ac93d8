// test-env: display
// Removal of users' data as root: the removal of one home in place, and the whole
// removal prompt run as the built executable, on a pseudo-terminal or as a dialog on
// the X server, inside a mount namespace whose /etc/passwd and /home are fixtures.
#include "embedded_translations.h"
#include "local_data_removal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace velto::app {
namespace {

// VELTO_BINARY_DIR has to expand to a quoted string, because the compiler joins it with the
// literal that follows.
const char* kVelto = VELTO_BINARY_DIR "/apps/desktop/native/velto";

// Parents are created on the way, so callers can name a deep path directly. An existing file is
// replaced, and the temporary stream is flushed and closed before the function returns.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The root is changed on its own first, because the recursive iterator yields only what lies below
// it. lchown changes a link itself and not its target. The uid doubles as the gid, and a failed
// assertion returns from this helper only, not from the calling test.
void chown_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// Fills a home with the five folders (each with a nested file) and with neighbours
// that must survive, all owned by the user.
void populate_home(const fs::path& home, uid_t uid) {
  for (auto rel : kLocalDataFolders) write_text(home / rel / "sub" / "file.json", "{}");
  // These neighbours share .local/share, .config and .cache with the removed folders, so a removal
  // that took a whole parent would be noticed.
  write_text(home / ".local/share/other/keep.txt", "keep");
  write_text(home / ".config/keep/settings", "keep");
  write_text(home / ".cache/other-app/blob", "keep");
  write_text(home / "Documents/report.pdf", "keep");
  // This comes last because everything above was created by root, and the removal refuses entries
  // that are not the user's.
  chown_tree(home, uid);
}

// Uses symlink_status so that a link is counted as itself: a dangling link still counts as
// present, where plain exists() on the path would call it absent.
int count_present(const fs::path& home) {
  int n = 0;
  for (auto rel : kLocalDataFolders) n += fs::exists(fs::symlink_status(home / rel)) ? 1 : 0;
  return n;
}

bool neighbours_intact(const fs::path& home) {
  return fs::exists(home / ".local/share/other/keep.txt") && fs::exists(home / ".config/keep/settings") &&
         fs::exists(home / ".cache/other-app/blob") && fs::exists(home / "Documents/report.pdf");
}

// Owns one temporary directory for the lifetime of a fixture. mkdtemp creates it with mode 0700,
// and the constructor widens that to 0755 so that users other than root can pass through it.
class TempRoot {
 public:
  TempRoot() {
    // Has to be a writable array, since mkdtemp replaces the X characters in place and returns the
    // same pointer.
    char tmpl[] = "/tmp/velto-removal-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempRoot() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Calls remove_local_data directly in the test process, on a home below a temporary directory.
// googletest builds a new fixture for each test, so no test sees the files of another.
class RemoveLocalData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving files to uids 1000 and 1001 needs root. A skip in SetUp also keeps the test body from
    // running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directories(root_.path() / "home");
    home_ = root_.path() / "home" / "alice";
    outside_ = root_.path() / "outside";
    write_text(outside_ / "precious.txt", "precious");
    // so that a link to the outside makes the folders there exist
    write_text(outside_ / "com.velto.desktop" / "precious.txt", "precious");
    // The home starts empty and owned by root; each test decides what goes in and who owns it.
    fs::create_directories(home_);
  }
  // A home that holds the five folders again, whatever an earlier case left.
  void refill_home() {
    // remove_all deletes a link without following it, so a link planted by the previous case goes
    // away while the outside folder it points to stays.
    fs::remove_all(home_);
    fs::create_directories(home_);
    populate_home(home_, 1000);
  }
  // A link of the user at `at`, pointing to `target`.
  void plant_link(const fs::path& at, const fs::path& target) {
    fs::create_directory_symlink(target, at);
    // The link gets the same owner as the rest of the home, so a refusal comes from its being a
    // link and not from a foreign owner.
    ASSERT_EQ(::lchown(at.c_str(), 1000, 1000), 0);
  }
  TempRoot root_;
  fs::path home_;
  fs::path outside_;
};

TEST_F(RemoveLocalData, RemovesExactlyTheFiveFolders) {
  populate_home(home_, 1000);
  // Proves that the setup really made all five folders; without it the zero count below could pass
  // on an empty home.
  ASSERT_EQ(count_present(home_), 5);
  ASSERT_TRUE(remove_local_data(home_.string(), 1000));
  EXPECT_EQ(count_present(home_), 0);
  EXPECT_TRUE(neighbours_intact(home_));
  EXPECT_TRUE(fs::exists(home_ / ".local/share"));
}

// Covers two kinds of absence: a home that exists without any of the folders, and a home that does
// not exist at all. Both count as success, so a removal can be repeated.
TEST_F(RemoveLocalData, NothingToRemoveIsSuccess) {
  chown_tree(home_, 1000);
  EXPECT_TRUE(remove_local_data(home_.string(), 1000));
  EXPECT_TRUE(remove_local_data((root_.path() / "home" / "nobody-here").string(), 1000));
}

// Refusal is all or nothing. In the first case the link sits deep in the last folder, so the whole
// tree has to be checked before the first folder is deleted; deleting while walking would already
// have lost the earlier ones.
TEST_F(RemoveLocalData, ALinkAnywhereLeavesEverythingInPlace) {
  struct Case {
    const char* name;
    fs::path link;  // relative to the home
  };
  const std::vector<Case> cases = {
      {"deep inside the last folder", ".cache/velto/sub/escape"},
      {"the first folder itself", ".local/share/velto"},
      {"a folder on the way", ".config"},
      {"pointing into the same tree", ".cache/velto/sub/loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refill_home();
    fs::path at = home_ / c.link;
    // Clears the place for the link. For the two paths below sub nothing is there yet, and
    // remove_all then simply returns zero.
    fs::remove_all(at);
    // The loop case points back at its own ancestor, so following it would never end; the other
    // links lead to the outside folder.
    plant_link(at, c.link == ".cache/velto/sub/loop" ? home_ / ".cache/velto" : outside_);
    auto r = remove_local_data(home_.string(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "local_data_removal_failed");
    EXPECT_TRUE(fs::is_symlink(at));
    EXPECT_TRUE(fs::exists(outside_ / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside_ / "com.velto.desktop" / "precious.txt"));
    // None of the cases replaces this folder or the next one checked, so their files show that
    // nothing was removed before the refusal.
    EXPECT_TRUE(fs::exists(home_ / ".local/share/com.velto.desktop/sub/file.json"));
    EXPECT_TRUE(fs::exists(home_ / ".cache/com.velto.desktop/sub/file.json"));
  }
}

// The third argument of remove_local_data is a callback that changes the tree in the middle of the
// call, which stands in for a user racing the removal. The result may be failure or success
// depending on the case, but the outside files have to survive in each.
TEST_F(RemoveLocalData, FolderSwappedForALinkAfterTheChecksIsNotFollowed) {
  struct Case {
    const char* name;
    fs::path swapped;  // relative to the home, replaced by a link to the outside
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a folder inside the last target", ".cache/velto/sub", true},
      {"the first target itself", ".local/share/velto", true},
      // the verified folder is removed where it now lies, through its own descriptor
      {"a folder on the way to a target", ".config", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refill_home();
    fs::path at = home_ / c.swapped;
    auto swap = [&] {
      // A rename inside one file system keeps the same inode, so a descriptor opened before the
      // swap still refers to the moved folder and not to the link now at its old name.
      fs::rename(at, home_ / "moved-away");
      plant_link(at, outside_);
    };
    auto r = remove_local_data(home_.string(), 1000, swap);
    // The result converts to true on success, so its negation is compared with the expected
    // failure.
    EXPECT_EQ(!r, c.fails);
    EXPECT_TRUE(fs::is_symlink(at));
    EXPECT_TRUE(fs::exists(outside_ / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside_ / "com.velto.desktop" / "precious.txt"));
  }
}

// The target is never created, so the link leads nowhere. Unlike a link to an existing folder, it
// does not make the call fail: the other folders are removed and the link itself stays.
TEST_F(RemoveLocalData, DanglingLinkCountsAsAbsent) {
  populate_home(home_, 1000);
  fs::remove_all(home_ / ".cache/velto");
  fs::create_directory_symlink(root_.path() / "gone", home_ / ".cache/velto");
  EXPECT_TRUE(remove_local_data(home_.string(), 1000));
  EXPECT_TRUE(fs::is_symlink(home_ / ".cache/velto"));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/velto"));
}

// Nothing is refilled between the calls, so the single count at the end proves that not one of the
// refused calls removed a folder.
TEST_F(RemoveLocalData, RefusedHomesAndOwners) {
  populate_home(home_, 1000);
  fs::path linked_home = root_.path() / "home" / "linked";
  fs::create_directory_symlink(home_, linked_home);
  // Several of these spellings lead to the same valid home. Joining paths does not normalise them,
  // so the dot parts reach the function as written, and the refusal depends on the form of the
  // path and not on what it resolves to.
  const std::vector<std::string> refused = {
      "/home", "home/alice", "", (root_.path() / "home" / ".." / "home" / "alice").string(),
      (root_.path() / "home" / "." / "alice").string(), linked_home.string()};
  for (const auto& home : refused) {
    SCOPED_TRACE(home);
    EXPECT_FALSE(remove_local_data(home, 1000));
  }
  // a home of another user, and an entry that belongs to someone else
  EXPECT_FALSE(remove_local_data(home_.string(), 1001));
  // One file deep in one folder is enough to refuse the home, although the home itself and
  // everything else still belong to uid 1000.
  ASSERT_EQ(::lchown((home_ / ".cache/velto/sub/file.json").c_str(), 1001, 1001), 0);
  EXPECT_FALSE(remove_local_data(home_.string(), 1000));
  EXPECT_EQ(count_present(home_), 5);
}

// ---- the whole prompt on a pseudo-terminal -------------------------------------------

struct PromptRun {
  // The exit code, or 128 plus the signal number when the child was killed; -1 until the child has
  // been waited for.
  int status = -1;
  std::string shown;  // what the terminal showed
};

// Collects output until `until` appears, the limit passes or the other side closes. With an empty
// `until` it reads to the end. Reaching the limit is not reported; the caller gets whatever had
// arrived.
std::string read_available(int master, std::chrono::milliseconds limit, const std::string& until = "") {
  std::string text;
  // One deadline covers the whole call. The wait is recomputed in each round, so a child that
  // keeps printing cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches all the text gathered so far, because the terminal may deliver the awaited phrase
    // split over several reads.
    if (!until.empty() && text.find(until) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child closed its side
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text;
}

// Runs the real executable as a child and inspects the homes from outside the child's namespace. A
// test writes passwd_ and adds its users first, then calls run or run_dialog, then checks the
// status, the text and the folders.
class RemovalPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A private copy of the executable, so that other tests running the build's own
    // executable at the same time do not count as the application in use.
    fs::create_directories(root_.path() / "bin");
    exe_ = root_.path() / "bin" / "velto";
    fs::copy_file(kVelto, exe_);
    ::chmod(exe_.c_str(), 0755);
    homes_ = root_.path() / "home";
    fs::create_directories(homes_);
    // Only the name is set here. Each test that runs the prompt writes the file first, since a
    // bind mount needs an existing source.
    passwd_ = root_.path() / "passwd";
    write_text(root_.path() / "outside" / "precious.txt", "precious");
  }

  // Runs "--remove-local-data" on a new pseudo-terminal in a mount namespace where
  // /etc/passwd and /home are the fixtures, answers `answer` when asked.
  // In the child: the fixtures in place of /etc/passwd and /home, then the prompt with
  // exactly these environment entries besides the package context.
  [[noreturn]] void exec_prompt(std::vector<std::string> env) {
    // Each failing step has its own exit code, 120 to 123 for the mounts and 127 for the exec, so
    // a broken setup can be told from the prompt's own status 0 or 1.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    // Has to come before the bind mounts. Where mounts are shared by default, they would otherwise
    // spread to the parent namespace and cover the machine's real /etc/passwd and /home.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    if (::mount(passwd_.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    // A bind mount shows the same files under a second name: /home/alice in the child is alice
    // below homes_ in the parent, so deletions are visible to the test afterwards.
    if (::mount(homes_.c_str(), "/home", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("VELTO_PACKAGE_REMOVE=1");
    char* argv[] = {const_cast<char*>(exe_.c_str()), const_cast<char*>("--remove-local-data"), nullptr};
    // Holds pointers into the strings of `env`, so it is filled only after the last push_back; a
    // later one could move the strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(exe_.c_str(), argv, envp.data());
    ::_exit(127);
  }

  PromptRun run(const std::string& lang, const std::optional<std::string>& answer) {
    int master = -1;
    // The child gets the new terminal as its standard input, output and error; the parent keeps
    // the master side, where it reads the output and types the answer.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // exec_prompt never returns, so everything below runs in the parent only.
    if (pid == 0) exec_prompt({"LANG=" + lang});
    PromptRun r;
    if (answer) {
      // Answer only once the whole question is on the terminal.
      const Language language = lang.starts_with("tr") ? Language::turkish : Language::english;
      r.shown = read_available(master, std::chrono::seconds(20),
                               catalog_text(language, "installer", "removeDataPrompt") + " ");
      // The terminal hands input to the program line by line, so the line feed is what submits the
      // answer, even an empty one.
      std::string line = *answer + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Reads to the end before waiting for the child, since a child with more to print than the
    // terminal buffers would otherwise block and never exit.
    r.shown += read_available(master, std::chrono::seconds(20));
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::close(master);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
  }

  // The prompt under the test's X server; `answer` gets the dialog's window id (empty
  // when none appeared) and answers it. Returns the exit status.
  int run_dialog(const std::function<void(const std::string&)>& answer) {
    // Without an X server there is nothing to show the dialog on; -1 cannot be mistaken for an
    // exit status.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      // With /dev/null as standard input and output the child has no terminal there to ask on.
      // Standard error stays that of the test, so its messages still reach the test's output.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      exec_prompt({"LANG=C.UTF-8", std::string("DISPLAY=") + display});
    }
    answer(xdotool("search --sync --onlyvisible --classname velto"));
    int wstatus = 0;
    // The 30 seconds start once `answer` has returned. WNOHANG keeps each check from blocking, so
    // a dialog that nobody closed ends in a kill and the status 128 + 9 = 137 instead of a hanging
    // test.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);  // left unanswered
        ::waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // Runs xdotool with `args` (bounded, so a missing window cannot hang the test) and
  // answers its first output line.
  static std::string xdotool(const std::string& args) {
    // The arguments pass through the shell, so they have to be plain words. Error output is
    // dropped, and a timeout or a missing tool both show up as an empty answer.
    std::string command = "timeout 30 xdotool " + args + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Creates the folders only; the passwd entry is up to the test. The name may contain a slash, as
  // in "shared/dan", and the parents made on the way stay owned by root. The path returned is the
  // one seen from outside the namespace.
  fs::path add_user(const std::string& name, uid_t uid) {
    fs::path home = homes_ / name;
    fs::create_directories(home);
    populate_home(home, uid);
    return home;
  }

  TempRoot root_;
  fs::path exe_, homes_, passwd_;
};

TEST_F(RemovalPrompt, TerminalAnswersInBothLanguages) {
  write_text(passwd_, "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n");
  struct Case {
    std::string lang;
    std::string answer;
    bool deletes;
  };
  // The accepted letter depends on the language: y in English, e in Turkish. Blanks around it and
  // its case do not matter, but a whole word such as "yes" or "evet" keeps the data, as does the
  // letter of the other language.
  const std::vector<Case> cases = {
      {"C.UTF-8", "y", true},     {"en_US.UTF-8", " Y ", true}, {"C.UTF-8", "yes", false},
      {"C.UTF-8", "n", false},    {"C.UTF-8", "", false},       {"C.UTF-8", "e", false},
      {"tr_TR.UTF-8", "e", true}, {"tr", " E", true},           {"tr_TR.UTF-8", "y", false},
      {"tr_TR.UTF-8", "evet", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " answer '" + c.answer + "'");
    fs::remove_all(homes_ / "alice");
    fs::path home = add_user("alice", 1000);
    PromptRun r = run(c.lang, c.answer);
    // Declining is a normal outcome, so the status is 0 whether or not anything was deleted.
    EXPECT_EQ(r.status, 0) << r.shown;
    const Language language = c.lang.starts_with("tr") ? Language::turkish : Language::english;
    // The terminal turns each newline into CR LF.
    const std::string expected = catalog_text(language, "installer", "removeDataBody") + "\r\n" +
                                 catalog_text(language, "installer", "removeDataPrompt") + " ";
    // rfind with position 0 matches only at the start, so nothing may be printed before the
    // question.
    EXPECT_EQ(r.shown.rfind(expected, 0), 0u) << r.shown;
    EXPECT_EQ(count_present(home), c.deletes ? 0 : 5);
    EXPECT_TRUE(neighbours_intact(home));
  }
}

TEST_F(RemovalPrompt, DialogDeletesOnlyWithTheDeleteButton) {
  write_text(passwd_, "alice:x:1000:1000::/home/alice:/bin/bash\n");
  struct Case {
    const char* name;
    const char* keys;  // once the dialog has the focus
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"the default answer", "Return", false},
      {"closing the dialog", "Escape", false},
      {"the delete button, the second one", "Tab Return", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(homes_ / "alice");
    fs::path home = add_user("alice", 1000);
    int status = run_dialog([&](const std::string& window) {
      // This leaves only the lambda. run_dialog then still waits for the child and kills it if
      // needed, so no process is left behind.
      ASSERT_FALSE(window.empty()) << "no dialog appeared";
      // Waits until the window has the focus; keys sent earlier could go to another window.
      xdotool("windowfocus --sync " + window);
      xdotool(std::string("key --delay 100 ") + c.keys);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_present(home), c.deletes ? 0 : 5);
    EXPECT_TRUE(neighbours_intact(home));
  }
}

// Pins the English wording, and shows that Turkish has its own text and does not fall back to
// English. An unknown key gives back the fourth argument.
TEST_F(RemovalPrompt, CatalogTextsAreTheFrontEndsOwn) {
  EXPECT_EQ(catalog_text(Language::english, "installer", "removeDataPrompt"), "Delete saved data? [y/N]");
  EXPECT_EQ(catalog_text(Language::english, "installer", "removeDataTitle"), "Your Velto data");
  EXPECT_NE(catalog_text(Language::turkish, "installer", "removeDataPrompt"), "");
  EXPECT_NE(catalog_text(Language::turkish, "installer", "removeDataPrompt"),
            catalog_text(Language::english, "installer", "removeDataPrompt"));
  EXPECT_EQ(catalog_text(Language::english, "installer", "noSuchKey", "Velto"), "Velto");
}

TEST_F(RemovalPrompt, RootRunRemovesEveryOrdinaryUsersFolders) {
  // Entries at the edges of what counts as an ordinary user: svc has uid 999, just below 1000, and
  // nobody has 65534. dave's line has six fields and frank's has eight instead of seven. erin's
  // ends in a carriage return and bob's has no final line feed, yet both are still handled.
  write_text(passwd_,
             "root:x:0:0:root:/root:/bin/bash\n"
             "alice:x:1000:1000::/home/alice:/bin/bash\n"
             "svc:x:999:999::/home/svc:/usr/sbin/nologin\n"
             "nobody:x:65534:65534::/home/nobody:/usr/sbin/nologin\n"
             "dave:x:1003:1003::/home/dave\n"
             "frank:x:1005:1005::/home/frank:/bin/sh:extra\n"
             "erin:x:1004:1004::/home/erin:/bin/bash\r\n"
             "bob:x:1001:1001::/home/bob:/bin/bash");
  auto alice = add_user("alice", 1000);
  auto bob = add_user("bob", 1001);
  auto erin = add_user("erin", 1004);
  auto svc = add_user("svc", 999);
  auto nobody = add_user("nobody", 65534);
  auto dave = add_user("dave", 1003);
  auto frank = add_user("frank", 1005);
  PromptRun r = run("C.UTF-8", "y");
  EXPECT_EQ(r.status, 0) << r.shown;
  for (const auto& h : {alice, bob, erin}) {
    EXPECT_EQ(count_present(h), 0) << h;
    EXPECT_TRUE(neighbours_intact(h)) << h;
  }
  for (const auto& h : {svc, nobody, dave, frank}) EXPECT_EQ(count_present(h), 5) << h;
}

TEST_F(RemovalPrompt, ARefusedHomeIsLeftAndTheOthersAreStillHandled) {
  write_text(passwd_,
             "alice:x:1000:1000::/home/alice:/bin/bash\n"
             "bob:x:1001:1001::/home/bob:/bin/bash\n"
             "carol:x:1002:1002::/home/carol:/bin/bash\n");
  auto alice = add_user("alice", 1000);
  auto bob = add_user("bob", 1001);
  auto carol = add_user("carol", 1002);
  // The link leads out of bob's home and belongs to bob, so its being a link is the only reason to
  // refuse. The target lies below /tmp, which the child's mounts do not cover, so it resolves
  // there as well.
  fs::path link = bob / ".config/com.velto.desktop/sub/escape";
  fs::create_directory_symlink(root_.path() / "outside", link);
  ASSERT_EQ(::lchown(link.c_str(), 1001, 1001), 0);
  PromptRun r = run("C.UTF-8", "y");
  // One refused home makes the whole run report 1, even though the other homes were handled.
  EXPECT_EQ(r.status, 1);
  // The message names the home as /etc/passwd lists it, not by its place in the temporary
  // directory.
  EXPECT_NE(r.shown.find("local_data_removal_failed: /home/bob"), std::string::npos) << r.shown;
  EXPECT_EQ(count_present(alice), 0);
  EXPECT_EQ(count_present(bob), 5);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(count_present(carol), 0);  // handled after the refusal
  EXPECT_TRUE(neighbours_intact(carol));
  EXPECT_TRUE(fs::exists(root_.path() / "outside" / "precious.txt"));
}

// The same for an entry of another user and for a home below a folder root does not own.
TEST_F(RemovalPrompt, AnotherOwnersEntryOrParentRefusesOnlyThatHome) {
  write_text(passwd_,
             "alice:x:1000:1000::/home/alice:/bin/bash\n"
             "bob:x:1001:1001::/home/bob:/bin/bash\n"
             "carol:x:1002:1002::/home/carol:/bin/bash\n"
             "dan:x:1003:1003::/home/shared/dan:/bin/bash\n"
             "erin:x:1004:1004::/home/erin:/bin/bash\n");
  auto alice = add_user("alice", 1000);
  auto bob = add_user("bob", 1001);
  auto carol = add_user("carol", 1002);
  auto dan = add_user("shared/dan", 1003);
  auto erin = add_user("erin", 1004);
  fs::path foreign = bob / ".cache/velto/planted";
  write_text(foreign, "alice's");
  ASSERT_EQ(::lchown(foreign.c_str(), 1000, 1000), 0);
  // Changes just this one folder, which add_user had left with root. dan's own home is in order,
  // so the refusal comes from its parent alone: whoever owns the parent can swap the home for
  // something else.
  ASSERT_EQ(::chown((homes_ / "shared").c_str(), 1003, 1003), 0);
  PromptRun r = run("C.UTF-8", "y");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.shown.find("local_data_removal_failed: /home/bob"), std::string::npos) << r.shown;
  EXPECT_NE(r.shown.find("local_data_removal_failed: /home/shared/dan"), std::string::npos) << r.shown;
  EXPECT_EQ(count_present(alice), 0);
  EXPECT_EQ(count_present(bob), 5);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(count_present(carol), 0);
  EXPECT_EQ(count_present(dan), 5);
  // erin comes after both refused homes in the passwd file, so this shows the run went on past
  // each of them.
  EXPECT_EQ(count_present(erin), 0);
}

TEST_F(RemovalPrompt, SecondProcessOfTheExecutableKeepsEverything) {
  write_text(passwd_, "alice:x:1000:1000::/home/alice:/bin/bash\n");
  auto alice = add_user("alice", 1000);
  // The wallpaper guard waits on its standard input for a few seconds: long enough to
  // be seen running this executable.
  int in[2];
  // The parent keeps the write end open until the prompt has finished, so the guard does not see
  // the end of its input and exit too early.
  ASSERT_EQ(::pipe(in), 0);
  pid_t guard = ::fork();
  if (guard == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    char* argv[] = {const_cast<char*>(exe_.c_str()), const_cast<char*>("--wallpaper-guard"), nullptr};
    char* envp[] = {nullptr};
    ::execve(exe_.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  // Between fork and execve this link still names the test program. The prompt may start only once
  // it names the copied executable, or it could miss the guard; the loop gives up after 2000 tries
  // of at least a millisecond.
  const std::string exe_link = "/proc/" + std::to_string(guard) + "/exe";
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (fs::read_symlink(exe_link, ec) == exe_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PromptRun r = run("C.UTF-8", "y");
  ::close(in[1]);
  ::waitpid(guard, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  // The other tests succeed with the prompt as the only process of this executable, so what is
  // reported here is the guard and not the prompt itself.
  EXPECT_NE(r.shown.find("local_data_application_in_use"), std::string::npos) << r.shown;
  EXPECT_EQ(count_present(alice), 5);
}

}  // namespace
}  // namespace velto::app
