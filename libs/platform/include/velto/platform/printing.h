#pragma once
// The CUPS command-line tools, run safely, and the readers of their answers.
//
// Every call here blocks the calling thread (callers use the blocking pool or a thread
// of their own); nothing is kept between calls and several runs may go on at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"

namespace velto::platform::printing {

// The tool could not be started or waited for, failed, wrote too much or wrote text
// that is not UTF-8.
inline constexpr const char* kCupsUnavailable = "print_cups_unavailable";
// The tool was still running at the time limit and was killed.
inline constexpr const char* kQueueTimeout = "print_queue_timeout";

// A print submission ended because its job was no longer wanted; `lp` was killed.
inline constexpr const char* kPrintCancelled = "print_cancelled";
// `lp` failed, or feeding it the document failed.
inline constexpr const char* kSubmitFailed = "print_submit_failed";

// Queues whose names begin with this belong to the controller side of printer sharing.
inline constexpr std::string_view kQueuePrefix = "Velto-";

inline constexpr std::size_t kMaxToolOutputBytes = 1048576;  // each of stdout, stderr
inline constexpr std::size_t kMaxListedQueues = 64;
inline constexpr std::size_t kMaxQueueNameBytes = 240;

// A tool by its bare name, found through the search path, and its arguments. It runs
// with the inherited environment plus LC_ALL=C, standard input on the null device, and
// no descriptor of ours beyond its standard output and error.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
};

// How long a tool may run (on the monotonic clock, from its start) and how often it is
// looked at. A tool found exited succeeds whatever the elapsed time; one found running
// after more than `time_limit` is killed.
struct ToolLimits {
  std::chrono::milliseconds time_limit{45000};
  std::chrono::milliseconds poll_period{100};
};

// Runs the tool to its end and answers its standard output, which must be valid UTF-8.
// Both pipes are read while the tool runs; more than kMaxToolOutputBytes on either kills
// it. The tool must exit with status 0, except that with `allow_no_destinations` (set
// only for `lpstat -a`) an exit status of 1 with no output and exactly
// "lpstat: No destinations added." on standard error answers the empty text. The tool's
// own messages never reach the caller. Errors: kCupsUnavailable, kQueueTimeout. The
// child is reaped on every path before this returns.
Result<std::string> run_cups_tool(const ToolCommand& command, bool allow_no_destinations,
                                  const ToolLimits& limits = {});

// The host's shareable queues from `lpstat -a`, in its order: at most kMaxListedQueues
// names, none longer than kMaxQueueNameBytes, none with a control character, none
// beginning with kQueuePrefix. Errors: those of run_cups_tool.
Result<std::vector<std::string>> list_queues(const ToolLimits& limits = {});

// The queue names of an `lpstat -a` output: the first word of every line that does not
// begin with white space (the indented lines under a queue give the reason it rejects
// jobs, never a name). Lines end at "\n", with a "\r" before it dropped. The views point
// into `output`.
std::vector<std::string_view> lpstat_queue_names(std::string_view output);

// list_queues' choice among the names of an `lpstat -a` output.
std::vector<std::string> shareable_queues(std::string_view output);

// Whether `name` is one of the queue names of an `lpstat -a` output.
bool lpstat_lists_queue(std::string_view output, std::string_view name);

// Whether an `lpstat -v <queue>` output, trailing white space trimmed, ends with ": "
// and the device URI `uri` (which must not be empty).
bool lpstat_device_is(std::string_view output, std::string_view uri);

// Whether a queue name and device URI have exactly the form of the queues the
// controller side creates: "Velto-" + label + "-" + id + "-" + id (or the plain form,
// without a label, optionally with a short suffix), and a device URI on
// ipp://127.0.0.1:<port> or http://127.0.0.1:<port> whose path is "/velto/", the two
// ids byte for byte as in the name, "/" and a token of 32 hexadecimal digits.
bool is_valid_queue_identity(std::string_view name, std::string_view uri);

// Whether the job being printed is still wanted; asked once per polling period.
using StillWanted = std::function<bool()>;

// Prints a PDF document on a queue: `lp -d QUEUE -t Velto -o fit-to-page` with LC_ALL=C,
// the document on its standard input, its output on a pipe and its errors on the null
// device, then wait_for_submission with that pipe. Errors: kCupsUnavailable (not
// started), those of wait_for_submission.
Status submit_document(const std::string& queue, std::vector<std::uint8_t> document,
                       const StillWanted& still_wanted, const ToolLimits& limits = {});

// Watches a started `lp` (process `pid`, leading its own process group) while a writer
// thread feeds `document` into `stdin_fd` (taken over, closed by the writer). Each round
// checks the job first (kPrintCancelled), then the time since `started` (kQueueTimeout),
// then whether `lp` exited (status 0: success, anything else kSubmitFailed), then sleeps
// one polling period. A killed `lp` is always waited for. A write error turns a success
// into kSubmitFailed. `output_fd` (taken over; -1 for none) is the read end of lp's
// standard output: when lp was killed after it reported the job's id, that job is
// cancelled with `cancel ID` before kPrintCancelled or kQueueTimeout is answered, and a
// failed cancel answers the errors of run_cups_tool instead.
Status wait_for_submission(int pid, int stdin_fd, std::vector<std::uint8_t> document,
                           const StillWanted& still_wanted, std::chrono::steady_clock::time_point started,
                           const ToolLimits& limits = {}, int output_fd = -1);

// The job id in lp's output ("request id is QUEUE-N (1 file(s))"): QUEUE-N, or none
// when the output holds no such well-formed id.
std::optional<std::string> lp_request_id(std::string_view output);

// Writes all of `bytes` to `fd` and closes it. SIGPIPE is blocked on the calling thread
// while it writes, and one raised by a reader that went away is cleared, so a closed pipe
// is the error "print_submit_failed" and never ends the process. Meant to run on a
// thread of its own: the signal mask of that thread is changed.
Status write_job_to_pipe(int fd, std::span<const std::uint8_t> bytes);

}  // namespace velto::platform::printing
