#pragma once
// The controller's peer printer queues: one local CUPS queue per printer the host
// shares, printing into the loopback IPP endpoint. Every queue is written to a journal
// file in "printer-queues" before `lpadmin` creates it, so that a crash never leaves a
// queue nobody knows about, and a queue is removed only once `lpstat -v` proves that it
// still prints where this program pointed it.
//
// CUPS treats queue names without regard to ASCII case: `lpadmin -p` with a case
// variant re-points the existing queue. Every presence check here therefore compares
// names ignoring ASCII case.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "printers/state.h"
#include "velto/common/oneshot.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"
#include "velto/platform/printing.h"

namespace velto::printers {

inline constexpr const char* kQueueInvalid = "print_queue_invalid";
inline constexpr const char* kQueueExists = "print_queue_exists";
inline constexpr const char* kQueueUnavailable = "print_queue_unavailable";
inline constexpr const char* kQueueJournalFailed = "print_queue_journal_failed";
inline constexpr const char* kQueueIdentityChanged = "print_queue_identity_changed";
inline constexpr std::string_view kQueueDriver = "cups-everywhere";

inline constexpr std::size_t kMaxPeerPrinters = 16;
inline constexpr std::size_t kMaxPeerNameBytes = 240;
inline constexpr std::size_t kMaxLabelChars = 24;
// Journal files of this size or more are never read.
inline constexpr std::uintmax_t kMaxJournalBytes = 4096;

// The ASCII letters and digits of the name in order, at most 24; "Printer" when none.
std::string queue_label(std::string_view printer_name);
// "Velto-" + label + "-" + session id + "-" + printer id.
std::string peer_queue_name(std::string_view printer_name, std::string_view session_id, std::string_view printer_id);
// "ipp://127.0.0.1:PORT/velto/SID/PID/TOKEN".
std::string peer_device_uri(std::uint16_t port, std::string_view session_id, std::string_view printer_id,
                            std::string_view token);
// 1..240 bytes of UTF-8 without a control character (U+0000..U+001F, U+007F..U+009F).
bool is_valid_printer_name(std::string_view name);
bool same_queue_name(std::string_view a, std::string_view b);

// The journal folder: "printer-queues" in the data folder.
std::filesystem::path queue_journal_dir();
// The journal folder, "/", the queue name and ".json", joined as text: a name holding
// "/" or ".." never names a file of that folder.
std::filesystem::path queue_journal_path(std::string_view queue_name);
// {"name":…,"port":…,"driver":…}, compact, keys in that order, no newline.
std::string queue_journal_text(const QueueIdentity& identity);
// The journal text back; unknown keys are ignored, the three must be strings.
std::optional<QueueIdentity> parse_queue_identity(std::string_view text);
// Whether a journal read from `file` may be settled: the identity's own journal path
// is exactly `file`.
bool journal_path_matches(const std::filesystem::path& file, const QueueIdentity& identity);
// Writes "<name>.pending" (mode 0600), syncs it, renames it over "<name>.json" and syncs
// the folder. Errors: "print_permission_denied", "print_queue_journal_failed".
Status write_queue_journal(const QueueIdentity& identity);

// Blocking. Creates one queue: the identity check, `lpstat -a` (no queue of that name,
// in any letter case), `id -un`, `lpadmin -p Q -E -v URI -m everywhere -u allow:USER`.
Result<QueueIdentity> ensure_print_queue(const std::string& name, const std::string& uri,
                                         const platform::printing::ToolLimits& limits = {});

// Blocking, the removal body: for each identity the checks, `lpstat -a`, `lpstat -v Q`
// and `lpadmin -x Q`; the journal goes once the queue is gone. The slot gets ok or the
// last error.
void remove_print_queues(std::vector<QueueIdentity> queues, OneshotSender<Status> done,
                         const platform::printing::ToolLimits& limits = {});

// The identities of the journal folder that the start-up sweep settles: "<stem>.json"
// regular files (links not followed) under 4096 bytes that parse and whose identity's
// journal path is the file's. Everything else stays where it is.
std::vector<QueueIdentity> journaled_queues(const std::filesystem::path& dir);
// The start-up sweep: hands every journaled queue to one removal, not awaited by the
// shell (the slot is for tests).
OneshotReceiver<Status> sweep_queue_journal(PrinterState& state);

// The bodies of `install_peer_printers` and `sync_peer_printers`, window check done.
// The state must be owned by a shared pointer.
boost::asio::awaitable<Result<std::uint32_t>> install_peer_printers(Runtime& runtime,
                                                                    std::shared_ptr<PrinterState> state,
                                                                    std::string session_id,
                                                                    std::vector<Printer> printers);
// Blocking: waits for the removal of the dropped printers' queues.
Status sync_peer_printers(PrinterState& state, const std::string& session_id,
                          const std::vector<std::string>& keep_ids);

}  // namespace velto::printers
