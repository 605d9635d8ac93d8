#include "local_data_removal.h"
#include "velto/platform/fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velto::app {
namespace {

using platform::UniqueFd;

constexpr const char* kFailed = "local_data_removal_failed";

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `name` below `parent` as a directory, refusing links, and checks on the
// descriptor that it is the directory `expected` described (when given) and belongs
// to one of the allowed owners.
UniqueFd open_dir_at(int parent, const std::string& name, uid_t owner_a, uid_t owner_b,
               const struct stat* expected = nullptr) {
  UniqueFd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd.valid()) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return UniqueFd();
  if (st.st_uid != owner_a && st.st_uid != owner_b) return UniqueFd();
  if (expected != nullptr && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) return UniqueFd();
  return fd;
}

struct Entry {
  std::string name;
  struct stat st;
};

// Lists `dir` without following anything; fails on a listing error.
bool list_dir(int dir, std::vector<Entry>& out) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  ::rewinddir(d);
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, {}};
    if (::fstatat(dir, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return ok;
}

// Walks the tree below `dir`: with `remove` false only checks it, with `remove` true
// deletes it bottom-up. Links, entries of another owner and directories that change
// under us make it fail.
bool walk_tree(int dir, uid_t uid, bool remove, int depth = 0) {
  if (depth > 4096) return false;
  std::vector<Entry> entries;
  if (!list_dir(dir, entries)) return false;
  for (const auto& e : entries) {
    if (S_ISLNK(e.st.st_mode)) return false;
    if (e.st.st_uid != uid && e.st.st_uid != 0) return false;
    if (S_ISDIR(e.st.st_mode)) {
      UniqueFd child = open_dir_at(dir, e.name, uid, 0, &e.st);
      if (!child.valid()) return false;
      if (!walk_tree(child.get(), uid, remove, depth + 1)) return false;
      child.reset();
      if (remove && ::unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else if (remove && ::unlinkat(dir, e.name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

enum class Lookup { absent, found, failed };

// Opens the parent of `relative` below the home descriptor, component by component,
// and stats the target's own entry without following it.
Lookup find_target(int home, uid_t uid, const std::string& home_path, std::string_view relative,
                   UniqueFd& parent, std::string& leaf, struct stat& st) {
  // Existence follows links, so a dangling link counts as absent; any link that does
  // lead somewhere is refused below.
  struct stat followed {};
  std::string full = home_path + "/" + std::string(relative);
  if (::stat(full.c_str(), &followed) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? Lookup::absent : Lookup::failed;
  }
  auto parts = split_components(relative);
  leaf = parts.back();
  parts.pop_back();
  UniqueFd current(::fcntl(home, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return Lookup::failed;
  for (const auto& p : parts) {
    UniqueFd next = open_dir_at(current.get(), p, uid, 0);
    if (!next.valid()) return Lookup::failed;
    current = std::move(next);
  }
  if (::fstatat(current.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Lookup::failed;
  if (S_ISLNK(st.st_mode)) return Lookup::failed;
  if (st.st_uid != uid && st.st_uid != 0) return Lookup::failed;
  parent = std::move(current);
  return Lookup::found;
}

// Removes one verified target: its contents through its own descriptor, then the
// entry itself from its parent's descriptor.
bool remove_target(int parent, const std::string& leaf, const struct stat& verified, uid_t uid) {
  struct stat st {};
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_dev != verified.st_dev || st.st_ino != verified.st_ino) return false;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir = open_dir_at(parent, leaf, uid, 0, &st);
    if (!dir.valid() || !walk_tree(dir.get(), uid, true)) return false;
    dir.reset();
    return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
  }
  return ::unlinkat(parent, leaf.c_str(), 0) == 0;
}

}  // namespace

Status remove_local_data(std::string_view home, uid_t uid) { return remove_local_data(home, uid, {}); }

Status remove_local_data(std::string_view home, uid_t uid, const std::function<void()>& between_passes) {
  if (home.empty() || home.front() != '/' || home.find('\0') != std::string_view::npos) return fail(kFailed);
  auto parts = split_components(home);
  // The root counts as a component: "/home/name" has three.
  if (parts.size() < 2) return fail(kFailed);
  for (const auto& p : parts) {
    if (p == "." || p == "..") return fail(kFailed);
  }

  // A user whose home does not exist has nothing to remove.
  struct stat home_st {};
  if (::stat(std::string(home).c_str(), &home_st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(kFailed);
  }
  // From the root down: every ancestor belongs to root, the home to its user.
  UniqueFd current(::open("/", kDirFlags));
  if (!current.valid()) return fail(kFailed);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool is_home = i + 1 == parts.size();
    UniqueFd next = is_home ? open_dir_at(current.get(), parts[i], uid, 0) : open_dir_at(current.get(), parts[i], 0, 0);
    if (!next.valid()) return fail(kFailed);
    current = std::move(next);
  }
  const UniqueFd home_fd = std::move(current);
  std::string home_path;
  for (const auto& p : parts) home_path += "/" + p;

  struct Verified {
    UniqueFd parent;
    std::string leaf;
    struct stat st;
  };
  std::vector<Verified> verified;
  for (auto relative : kLocalDataFolders) {
    Verified v{UniqueFd(), {}, {}};
    switch (find_target(home_fd.get(), uid, home_path, relative, v.parent, v.leaf, v.st)) {
      case Lookup::absent: continue;
      case Lookup::failed: return fail(kFailed);
      case Lookup::found: break;
    }
    if (S_ISDIR(v.st.st_mode)) {
      UniqueFd dir = open_dir_at(v.parent.get(), v.leaf, uid, 0, &v.st);
      if (!dir.valid() || !walk_tree(dir.get(), uid, false)) return fail(kFailed);
    }
    verified.push_back(std::move(v));
  }
  if (between_passes) between_passes();
  for (auto& v : verified) {
    if (!remove_target(v.parent.get(), v.leaf, v.st, uid)) return fail(kFailed);
  }
  return {};
}

}  // namespace velto::app
