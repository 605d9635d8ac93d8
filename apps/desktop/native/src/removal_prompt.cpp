/*
 * Asks once whether to delete users' local data and deletes it on a clear yes. run_removal_prompt
 * checks that it runs as root inside a package removal, picks the language and the confirming
 * letter, then asks in a dialog or on the terminal. A closed dialog, end of input or no place to
 * ask all count as keeping the data. Deletion first makes sure no other process is found running
 * this executable, then walks /etc/passwd and hands each qualifying home directory with its uid to
 * remove_local_data.
 */
#include "removal_prompt.h"

#include "embedded_translations.h"
#include "local_data_removal.h"

#include "velto/common/encoding.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::app {
namespace {

// read_passwd gives up on a larger file instead of working from a cut-off list of users.
constexpr std::size_t kMaxPasswdBytes = 1048576;

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void report(const char* code) {
  std::fputs(code, stderr);
  std::fputc('\n', stderr);
}

struct PromptTexts {
  std::string title, body, keep, remove, prompt;
};

PromptTexts load_texts(Language language) {
  auto text = [&](const char* key, const char* fallback) {
    return catalog_text(language, "installer", key, fallback);
  };
  return {text("removeDataTitle", "Velto"), text("removeDataBody", ""), text("removeDataKeep", ""),
          text("removeDataDelete", ""), text("removeDataPrompt", "")};
}

enum class Answer { keep, remove };

// GTK must be initialised before this runs; run_removal_prompt calls it only after gtk_init_check
// succeeded.
Answer ask_in_dialog(const PromptTexts& t) {
  // The texts are passed through "%s" so that a percent sign in a translation is not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "%s", t.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", t.body.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), t.keep.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), t.remove.c_str(), GTK_RESPONSE_YES);
  // Pressing Enter at once picks keeping the data.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop runs after this, so the pending events are handled here to let the dialog leave
  // the screen before the deletion occupies the thread.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the window gives yet another response code, which counts as keep.
  return response == GTK_RESPONSE_YES ? Answer::remove : Answer::keep;
}

Answer ask_on_terminal(const PromptTexts& t, char letter) {
  std::fputs(t.body.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fputs(t.prompt.c_str(), stdout);
  std::fputc(' ', stdout);
  std::fflush(stdout);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&line, &cap, stdin);
  // getline may have allocated the buffer even when it fails, so it is freed on this path too.
  if (n < 0) {
    std::free(line);
    return Answer::keep;
  }
  std::string answer(line, static_cast<std::size_t>(n));
  std::free(line);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (!is_valid_utf8(answer)) return Answer::keep;
  return removal_answer_confirms(answer, letter) ? Answer::remove : Answer::keep;
}

// Accepts digits only, without sign or spaces. The limit of ten digits keeps the 64-bit sum from
// overflowing, and the last check does the rest: "4294967295" passes, "4294967296" does not.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::filesystem::path> canonical_executable() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Another process running this very executable (the application, a helper) would
// keep writing the data we are about to delete.
enum class InUse { no, yes, failed };
InUse executable_in_use(const std::filesystem::path& exe) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return InUse::failed;
  const auto self = static_cast<std::uint32_t>(::getpid());
  InUse result = InUse::no;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells the two
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(proc);
    if (e == nullptr) {
      if (errno != 0) result = InUse::failed;
      break;
    }
    auto pid = parse_u32(e->d_name);
    // Entries that are not process numbers, such as "self" or "meminfo", fail to parse and are
    // skipped, as is this process.
    if (!pid || *pid == self) continue;
    char buf[PATH_MAX];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // A link that can't be read, for instance because the process has just ended, is skipped.
    // readlink neither terminates its result nor reports truncation, so a completely filled buffer
    // can't be trusted to hold the whole path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    if (std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))) == exe) {
      result = InUse::yes;
      break;
    }
  }
  ::closedir(proc);
  return result;
}

std::optional<std::string> read_passwd() {
  int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPasswdBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

int delete_all_users_data() {
  auto exe = canonical_executable();
  if (!exe) {
    report("local_data_removal_failed");
    return 1;
  }
  switch (executable_in_use(*exe)) {
    case InUse::yes: report("local_data_application_in_use"); return 1;
    case InUse::failed: report("local_data_removal_failed"); return 1;
    case InUse::no: break;
  }
  auto passwd = read_passwd();
  if (!passwd) {
    report("local_data_removal_failed");
    return 1;
  }
  // A refused home is left as it is and the run goes on with the other users; the
  // failure status comes once every user was handled.
  bool refused = false;
  std::string_view rest(*passwd);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline the last line takes everything left, and the empty view ends the
    // loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      auto colon = line.find(':', start);
      // Empty fields are kept, so positions stay fixed: "u:x:1000:1000::/home/u:/bin/sh" gives
      // seven fields, with the uid at index 2 and the home at index 5.
      fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() != 7) continue;
    auto uid = parse_u32(fields[2]);
    // Both ends are included: 1000 and 65533 are handled, 999 and 65534 are skipped.
    if (!uid || *uid < 1000 || *uid > 65533) continue;
    if (!fields[5].starts_with("/home/")) continue;
    if (auto removed = remove_local_data(fields[5], static_cast<uid_t>(*uid)); !removed) {
      // The field is a view into the file's text with no terminator of its own, so its length is
      // given as the precision.
      std::fprintf(stderr, "%s: %.*s\n", removed.error().c_str(), static_cast<int>(fields[5].size()),
                   fields[5].data());
      refused = true;
    }
  }
  return refused ? 1 : 0;
}

}  // namespace

RemovalEnvironment RemovalEnvironment::from_process() {
  RemovalEnvironment env;
  env.euid = ::geteuid();
  env.package_remove = env_bytes("VELTO_PACKAGE_REMOVE");
  env.debian_frontend = env_bytes("DEBIAN_FRONTEND");
  env.lang = env_bytes("LANG");
  // Presence alone counts: a variable set to an empty string still makes this true.
  env.display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  return env;
}

// With the letter 'y', " Y\r" confirms because trimming leaves one character, while "yes" and an
// empty line do not.
bool removal_answer_confirms(const std::string& answer, char letter) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  std::size_t e = answer.size();
  while (b < e && is_space(answer[b])) ++b;
  while (e > b && is_space(answer[e - 1])) --e;
  if (e - b != 1) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(answer[b]) == lower(letter);
}

int run_removal_prompt(const std::vector<std::string>& args, const RemovalEnvironment& env) {
  if (env.euid != 0 || !env.package_remove || !is_valid_utf8(*env.package_remove) || *env.package_remove != "1" ||
      args.size() != 2) {
    report("local_data_package_context_required");
    return 1;
  }
  // Nobody can be asked here, so the data stays and the status is success.
  if (env.debian_frontend && *env.debian_frontend == "noninteractive") return 0;

  // "tr_TR.UTF-8" selects Turkish and the letter 'e'; an unset or other LANG selects English and
  // 'y'.
  const bool turkish = env.lang && is_valid_utf8(*env.lang) && env.lang->size() >= 2 && env.lang->starts_with("tr");
  const Language language = turkish ? Language::turkish : Language::english;
  const char letter = turkish ? 'e' : 'y';
  const PromptTexts texts = load_texts(language);

  Answer answer = Answer::keep;
  // gtk_init_check returns false when the display can't be opened, where gtk_init would end the
  // process, so the terminal can still be tried. That needs both standard input and output to be
  // terminals.
  if (env.display && gtk_init_check(nullptr, nullptr)) {
    answer = ask_in_dialog(texts);
  } else if (::isatty(0) && ::isatty(1)) {
    answer = ask_on_terminal(texts, letter);
  }
  if (answer != Answer::remove) return 0;
  return delete_all_users_data();
}

}  // namespace velto::app
