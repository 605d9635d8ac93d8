// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "printers/peer_queues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "printers/ipp_endpoint.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/common/uuid.h"
#include "velto/platform/data_dir.h"
#include "velto/platform/fd.h"

namespace velto::printers {
namespace {

namespace fs = std::filesystem;
namespace printing = platform::printing;

// Creates, records and removes the CUPS queues that stand for a session's remote printers.
// Installing runs in a fixed order: reserve the printer in the session map, write a journal file,
// create the queue with the CUPS tools, write the journal again, then attach the queue to the
// reservation. The journal comes before the queue so that a crash in between still leaves a trace,
// which the sweep uses to remove leftovers. The sessions lock is held only for the map steps and
// not across the tools or file writes, so each later step must expect the session or the
// reservation to be gone.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using platform::UniqueFd;
using platform::write_all;

// The whole file, opened without following a link; nothing for anything that is not a
// regular file under the journal size limit or cannot be read.
std::optional<std::string> read_journal_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO planted under a journal's name. The type and
  // size are then checked on the open descriptor, so they describe the very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) >= kMaxJournalBytes) {
    return std::nullopt;
  }
  std::string text;
  char buf[kMaxJournalBytes];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= kMaxJournalBytes) return std::nullopt;  // grew since the check
  }
  return text;
}

// Whether `lpstat -a` lists the queue, in any letter case.
bool lpstat_lists(std::string_view output, std::string_view name) {
  const auto names = printing::lpstat_queue_names(output);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_queue_name(n, name); });
}

// The flag lets a listing succeed when CUPS has no queues at all, a case the callers treat as an
// empty list.
Result<std::string> run_tool(const printing::ToolLimits& limits, std::string program, std::vector<std::string> args,
                             bool allow_no_destinations = false) {
  return printing::run_cups_tool({std::move(program), std::move(args)}, allow_no_destinations, limits);
}

// A random UUID without its four hyphens: 32 hex digits, which need no escaping in the URI path.
std::string fresh_token() {
  std::string text = Uuid::random_v4().to_string();
  std::erase(text, '-');
  return text;
}

// Whether some session already reserved a queue of this name, in any letter case.
bool name_reserved(const SessionMap& sessions, std::string_view name) {
  for (const auto& [session_id, session] : sessions) {
    for (const auto& [printer_id, peer] : session.peer_printers) {
      // A reservation has no queue yet, so its name is derived again the same way the installation
      // derives it. This is what makes a name count as taken while its queue is still being
      // created.
      const std::string taken = peer.queue ? peer.queue->name : peer_queue_name(peer.name, session_id, peer.id);
      if (same_queue_name(taken, name)) return true;
    }
  }
  return false;
}

// Takes a reservation back, unless someone already replaced it by an installed queue.
void drop_reservation(PrinterState& state, const std::string& session_id, const std::string& printer_id) {
  // Takes the sessions lock itself; the installer calls it after its own hold has ended. A session
  // or printer that is already gone leaves nothing to do.
  auto sessions = state.sessions.lock();
  if (!sessions) return;
  auto it = (*sessions)->find(session_id);
  if (it == (*sessions)->end()) return;
  auto peer = it->second.peer_printers.find(printer_id);
  if (peer != it->second.peer_printers.end() && !peer->second.queue) it->second.peer_printers.erase(peer);
}

// The outcome goes unreported, but a removal that fails leaves the journal file, so a later sweep
// can try again.
void remove_in_background(PrinterState& state, QueueIdentity identity) {
  auto slot = spawn_queue_removal(state, {std::move(identity)});
  (void)slot;  // not awaited
}

}  // namespace

std::string queue_label(std::string_view printer_name) {
  std::string label;
  for (char c : printer_name) {
    // The limit counts the characters kept, not those read. "Front Desk 2" becomes "FrontDesk2",
    // and a name without any ASCII letter or digit becomes "Printer".
    if (label.size() == kMaxLabelChars) break;
    if (is_ascii_alnum(c)) label.push_back(c);
  }
  return label.empty() ? std::string("Printer") : label;
}

// The label is only for the reader; the two ids keep printers with equal labels apart, within a
// session and between sessions.
std::string peer_queue_name(std::string_view printer_name, std::string_view session_id, std::string_view printer_id) {
  std::string name(printing::kQueuePrefix);
  name += queue_label(printer_name);
  name += '-';
  name += session_id;
  name += '-';
  name += printer_id;
  return name;
}

// The path has the four segments that process_ipp_request expects. The token is part of the URI,
// so comparing device URIs also tells one installation of a printer from another.
std::string peer_device_uri(std::uint16_t port, std::string_view session_id, std::string_view printer_id,
                            std::string_view token) {
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/velto/";
  uri += session_id;
  uri += '/';
  uri += printer_id;
  uri += '/';
  uri += token;
  return uri;
}

bool is_valid_printer_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPeerNameBytes || !is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool same_queue_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

fs::path queue_journal_dir() { return platform::data_dir() / "printer-queues"; }

// The name goes into the path as it is, so it has to be validated before a file is written or
// removed through this path.
fs::path queue_journal_path(std::string_view queue_name) {
  std::string path = queue_journal_dir().native();
  path += '/';
  path += queue_name;
  path += ".json";
  return fs::path(std::move(path));
}

// The "port" field holds the queue's whole device URI, not a TCP port number.
std::string queue_journal_text(const QueueIdentity& identity) {
  nlohmann::ordered_json object = {{"name", identity.name}, {"port", identity.port}, {"driver", identity.driver}};
  return json::write_ordered(object);
}

std::optional<QueueIdentity> parse_queue_identity(std::string_view text) {
  auto value = json::parse_strict(text, {.max_depth = 8, .max_bytes = kMaxJournalBytes});
  if (!value) return std::nullopt;
  // Additional keys are tolerated, but the three known ones must be present as strings, or the
  // file counts as unreadable.
  auto reader = json::ObjectReader::open(*value, json::UnknownKeys::allow);
  if (!reader) return std::nullopt;
  auto name = reader->required<std::string>("name");
  auto port = reader->required<std::string>("port");
  auto driver = reader->required<std::string>("driver");
  if (!name || !port || !driver) return std::nullopt;
  return QueueIdentity{std::move(name).value(), std::move(port).value(), std::move(driver).value()};
}

// Compares the text without normalizing it. A name such as "../x" in a journal therefore matches
// no file found in the directory, and a renamed or copied journal is ignored.
bool journal_path_matches(const fs::path& file, const QueueIdentity& identity) {
  return queue_journal_path(identity.name).native() == file.native();
}

// Writes a sibling file, syncs it and renames it over the final name, so a reader sees the old
// journal or the complete new one, not a partial text.
Status write_queue_journal(const QueueIdentity& identity) {
  const fs::path path = queue_journal_path(identity.name);
  if (!path.has_parent_path()) return fail(kPermissionDenied);
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(kQueueJournalFailed);

  fs::path pending = path;
  // Only the last extension changes, from ".json" to ".pending", and journaled_queues skips such
  // names. A file left half-written by a crash is therefore not taken for a journal.
  pending.replace_extension("pending");
  const std::string text = queue_journal_text(identity);
  {
    UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(kQueueJournalFailed);
    // A pending file left by an earlier run keeps its mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.reset()) {
      return fail(kQueueJournalFailed);
    }
  }
  if (::rename(pending.c_str(), path.c_str()) != 0) return fail(kQueueJournalFailed);
  // Without this a power loss can drop the new name of a queue that exists.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is reported although the file already has its final name.
  if (!folder.valid() || ::fsync(folder.get()) != 0) return fail(kQueueJournalFailed);
  return {};
}

Result<QueueIdentity> ensure_print_queue(const std::string& name, const std::string& uri,
                                         const printing::ToolLimits& limits) {
  if (!printing::is_valid_queue_identity(name, uri)) return fail(kQueueInvalid);
  VELTO_TRY_ASSIGN(const std::string listed, run_tool(limits, "lpstat", {"-a"}, true));
  // An existing queue is refused, not adopted: `lpadmin -p` on a known name would change that
  // queue instead of failing.
  if (lpstat_lists(listed, name)) return fail(kQueueExists);
  VELTO_TRY_ASSIGN(std::string user, run_tool(limits, "id", {"-un"}));
  while (!user.empty() && (user.back() == '\n' || user.back() == '\r' || user.back() == ' ' || user.back() == '\t')) {
    user.pop_back();
  }
  while (!user.empty() && (user.front() == ' ' || user.front() == '\t' || user.front() == '\n')) user.erase(0, 1);
  // The name becomes part of lpadmin's "allow:" list, where a comma separates users and "@" marks
  // a group. Limiting the characters keeps it a single user.
  const bool user_ok = !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-';
  });
  if (!user_ok) return fail(kQueueUnavailable);
  // `-E` must follow `-p` to enable the queue and make it accept jobs; ahead of it, the option
  // asks for encryption. `-m everywhere` queries the device URI, so the endpoint must be serving
  // and must already know this printer and token.
  VELTO_TRY(run_tool(limits, "lpadmin",
                     {"-p", name, "-E", "-v", uri, "-m", "everywhere", "-u", "allow:" + user}));
  return QueueIdentity{name, uri, std::string(kQueueDriver)};
}

void remove_print_queues(std::vector<QueueIdentity> queues, OneshotSender<Status> done,
                         const printing::ToolLimits& limits) {
  // One failure does not stop the rest. The last one is what gets reported, and later successes do
  // not clear it.
  Status last;
  for (const QueueIdentity& q : queues) {
    // Identities may come from journal files, so they are checked before any of their text reaches
    // a command line or a path.
    if (!printing::is_valid_queue_identity(q.name, q.port) || q.driver != kQueueDriver) {
      last = fail(kQueueInvalid);
      continue;
    }
    auto listed = run_tool(limits, "lpstat", {"-a"}, true);
    if (!listed) {
      last = listed.failure();
      continue;
    }
    std::error_code ec;
    // The queue is already gone, for example after a crash between journal and creation. Only the
    // journal is left to clear, and that counts as success.
    if (!lpstat_lists(*listed, q.name)) {
      fs::remove(queue_journal_path(q.name), ec);
      continue;
    }
    auto device = run_tool(limits, "lpstat", {"-v", q.name});
    if (!device) {
      last = device.failure();
      continue;
    }
    // The name alone does not prove the queue is ours: one that now points to another device is
    // left in place and reported.
    if (!printing::lpstat_device_is(*device, q.port)) {
      last = fail(kQueueIdentityChanged);
      continue;
    }
    auto removed = run_tool(limits, "lpadmin", {"-x", q.name});
    if (!removed) {
      last = removed.failure();
      continue;
    }
    // Deleted only after the queue is gone. A crash in between leaves a journal whose queue is no
    // longer listed, which the next pass clears.
    fs::remove(queue_journal_path(q.name), ec);
  }
  (void)done.send(std::move(last));
}

// Unreadable, malformed or mismatched files are skipped without an error, and a missing directory
// gives an empty list.
std::vector<QueueIdentity> journaled_queues(const fs::path& dir) {
  std::vector<QueueIdentity> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path();
    const std::string filename = file.filename().native();
    // ".json" by itself has five characters and would mean an empty queue name.
    if (filename.size() <= 5 || !filename.ends_with(".json")) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped even when it leads to a
    // regular file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) >= kMaxJournalBytes) {
      continue;
    }
    auto text = read_journal_file(file);
    if (!text) continue;
    auto identity = parse_queue_identity(*text);
    if (!identity || !journal_path_matches(file, *identity)) continue;
    found.push_back(std::move(*identity));
  }
  return found;
}

// Takes each valid journal entry without comparing it with the live sessions, so queues still in
// use would be removed as well.
OneshotReceiver<Status> sweep_queue_journal(PrinterState& state) {
  return spawn_queue_removal(state, journaled_queues(queue_journal_dir()));
}

boost::asio::awaitable<Result<std::uint32_t>> install_peer_printers(Runtime& runtime,
                                                                    std::shared_ptr<PrinterState> state,
                                                                    std::string session_id,
                                                                    std::vector<Printer> printers) {
  if (printers.size() > kMaxPeerPrinters) co_return fail(kPermissionDenied);
  // The whole list is checked before anything is created, so one bad entry refuses the call
  // without side effects.
  for (const Printer& p : printers) {
    if (!Uuid::parse(p.id) || !is_valid_printer_name(p.name)) co_return fail(kPermissionDenied);
  }
  // Before any queue: `lpadmin -m everywhere` asks the device URI for its attributes.
  auto port = start_ipp_endpoint(runtime, *state);
  if (!port) co_return port.failure();

  const printing::ToolLimits limits = state->options().tool_limits;
  std::uint32_t created = 0;
  // Printers are installed one after another. A failure ends the call, but those finished before
  // it stay installed.
  for (const Printer& printer : printers) {
    QueueIdentity expected;
    {
      auto sessions = state->sessions.lock();
      if (!sessions) co_return fail(kPermissionDenied);
      auto& map = **sessions;
      auto it = map.find(session_id);
      if (it == map.end() || !session_alive(*state, it->second)) co_return fail(kPermissionDenied);
      // Already reserved or installed: skipped and not counted, so three printers of which one is
      // known give a result of 2.
      if (it->second.peer_printers.count(printer.id) != 0) continue;
      const std::string token = fresh_token();
      expected = {peer_queue_name(printer.name, session_id, printer.id),
                  peer_device_uri(*port, session_id, printer.id, token), std::string(kQueueDriver)};
      // Checked before the journal: an identity no removal would accept must never
      // reach the journal, or every start would retry it.
      if (!printing::is_valid_queue_identity(expected.name, expected.port)) co_return fail(kQueueInvalid);
      if (name_reserved(map, expected.name)) co_return fail(kQueueExists);
      // The reservation keeps the name taken once the lock is released. It also makes the token
      // valid at the endpoint, which has to answer lpadmin's query while the queue is being
      // created.
      it->second.peer_printers.emplace(printer.id, PeerPrinter{printer.id, printer.name, token, std::nullopt});
    }

    auto write_op = runtime.run_blocking([expected] { return write_queue_journal(expected); });
    Status written = co_await std::move(write_op);
    if (!written) {
      // No queue exists yet, so giving back the reservation is enough.
      drop_reservation(*state, session_id, printer.id);
      co_return fail(written.error() == kJoinFailed ? std::string(kQueueJournalFailed) : written.error());
    }

    auto ensure_op = runtime.run_blocking([expected, limits] {
      return ensure_print_queue(expected.name, expected.port, limits);
    });
    Result<QueueIdentity> made = co_await std::move(ensure_op);
    if (!made) {
      drop_reservation(*state, session_id, printer.id);
      // The journal stays for the next start's sweep.
      if (made.error() == kJoinFailed) co_return fail(kQueueUnavailable);
      // After a timeout only the journal is kept for the sweep. The other errors start a removal,
      // even when the name was already taken: the device URI carries a token made for this
      // attempt, so a queue belonging to someone else does not match and stays.
      if (made.error() != printing::kQueueTimeout) remove_in_background(*state, expected);
      co_return made.failure();
    }

    // The identity is the same as before, but a removal pass running before the queue was listed
    // would have deleted the first journal. Writing it again ensures that the existing queue has
    // one.
    auto rewrite_op = runtime.run_blocking([identity = *made] { return write_queue_journal(identity); });
    Status rewritten = co_await std::move(rewrite_op);
    if (!rewritten) {
      drop_reservation(*state, session_id, printer.id);
      remove_in_background(*state, *made);
      co_return fail(kQueueJournalFailed);
    }

    bool stored = false;
    {
      auto sessions = state->sessions.lock();
      if (sessions) {
        auto it = (*sessions)->find(session_id);
        // The session may have ended, or sync_peer_printers may have dropped the reservation,
        // while the tools ran. The queue is attached only if its reservation is still there and
        // still empty; otherwise it is removed again.
        if (it != (*sessions)->end() && session_alive(*state, it->second)) {
          auto peer = it->second.peer_printers.find(printer.id);
          if (peer != it->second.peer_printers.end() && !peer->second.queue) {
            peer->second.queue = *made;
            stored = true;
          }
        }
      }
    }
    if (!stored) {
      remove_in_background(*state, *made);
      co_return fail(kPermissionDenied);
    }
    ++created;
  }
  co_return created;
}

Status sync_peer_printers(PrinterState& state, const std::string& session_id,
                          const std::vector<std::string>& keep_ids) {
  if (keep_ids.size() > kMaxPeerPrinters) return fail(kPermissionDenied);
  for (const std::string& id : keep_ids) {
    if (!Uuid::parse(id)) return fail(kPermissionDenied);
  }
  std::vector<QueueIdentity> dropped;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return fail(kPermissionDenied);
    auto it = (*sessions)->find(session_id);
    // An unknown session has nothing to drop, which counts as success.
    if (it == (*sessions)->end()) return {};
    PrinterSession& session = it->second;
    // Ids are collected first because erasing from the map inside the loop over it would
    // invalidate the iteration.
    std::vector<std::string> gone;
    for (auto& [id, peer] : session.peer_printers) {
      if (std::find(keep_ids.begin(), keep_ids.end(), id) != keep_ids.end()) continue;
      gone.push_back(id);
      // A reservation without a queue leaves nothing to remove here; its installer finds it
      // missing and removes the queue it made.
      if (peer.queue) dropped.push_back(*peer.queue);
    }
    for (const std::string& id : gone) {
      // From this point the endpoint no longer finds the printer, even while its CUPS queue still
      // exists.
      session.peer_printers.erase(id);
      for (auto& [job_id, job] : session.outgoing_jobs) {
        if (job.printer_id != id) continue;
        // The printer's jobs stay in the table as canceled and empty, and the raised flag tells
        // code holding it to stop.
        job.state = job_state::canceled;
        job.document = {};
        job.size = 0;
        job.cancel->store(true, std::memory_order_release);
      }
    }
  }
  if (dropped.empty()) return {};
  // Started after the lock is released, since removal runs several CUPS tools per queue. Its
  // outcome becomes the result of this call.
  auto slot = spawn_queue_removal(state, std::move(dropped));
  return wait_for_removal(slot);
}

}  // namespace velto::printers
