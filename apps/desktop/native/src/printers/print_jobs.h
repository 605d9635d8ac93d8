#pragma once
// Moving print jobs between the two ends of a printer session. The controller lists its
// outgoing jobs, reads their documents in base64 chunks and records how the host dealt
// with each; the host takes an offer, appends the chunks in order, verifies the whole
// document and prints it with `lp`.
//
// Every check and change of a job happens under the sessions lock; no CUPS tool runs
// under it or under the local-printers lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printers/state.h"
#include "velto/common/result.h"

namespace velto::printers {

inline constexpr const char* kSpoolFull = "print_spool_full";
inline constexpr const char* kIntegrityFailed = "print_integrity_failed";

inline constexpr std::size_t kMaxChunkBytes = 49152;
// The base64 text of one chunk the host takes; a full chunk is 65536 characters.
inline constexpr std::size_t kMaxChunkText = 65540;
inline constexpr std::uint64_t kMaxOfferBytes = 52428800;
// Incoming jobs a session may already hold when a new offer arrives: fewer than this.
inline constexpr std::size_t kMaxIncomingJobs = 2;
inline constexpr auto kIncomingJobLifetime = std::chrono::seconds(120);
// How long a completed outgoing job keeps reporting its final state.
inline constexpr auto kCompletedJobRetention = std::chrono::seconds(30);

// An outgoing job as list_print_jobs answers it.
struct PrintJobInfo {
  std::string job_id;
  std::string printer_id;
  std::uint64_t size = 0;  // the length of the document it holds now
  std::string sha256;
  bool cancelled = false;
  bool operator==(const PrintJobInfo&) const = default;
};
// [{"jobId":…,"printerId":…,"size":…,"sha256":…,"cancelled":…},…], compact, keys in
// that order.
std::string print_jobs_json(const std::vector<PrintJobInfo>& jobs);

// Controller side. Every refusal is "print_permission_denied" and changes nothing.
// The jobs that still hold document bytes or were cancelled, of a session whose lease
// is ahead (role not checked).
Result<std::vector<PrintJobInfo>> list_print_jobs(PrinterState& state, const std::string& session_id);
// Base64 of the document from `offset`, at most kMaxChunkBytes; an offset at or past
// the end is refused.
Result<std::string> read_print_chunk(PrinterState& state, const std::string& session_id, const std::string& job_id,
                                     std::uint64_t offset);
// "queued", "failed" or "cancelled" give states 9, 8 and 7: the job's flag is set, its
// document and size dropped, and it is kept kCompletedJobRetention. An incoming job of
// that id is removed and cancelled. Ok also when no such job exists; again and again.
Status complete_print_job(PrinterState& state, const std::string& session_id, const std::string& job_id,
                          std::string_view status);

// Host side.
struct PrintOffer {
  std::string session_id;
  std::string job_id;
  std::string printer_id;
  std::uint64_t size = 0;
  std::string sha256;
};
// 64 characters, each a decimal digit or a letter a-f in either case.
bool is_digest_text(std::string_view text);
// Errors: "print_permission_denied", "print_spool_full" (checked over all sessions
// before anything about the session).
Status receive_print_offer(PrinterState& state, const PrintOffer& offer);
// Whether `data` is a chunk the host takes: at most kMaxChunkText characters of
// canonical base64 of 1 to kMaxChunkBytes bytes. The decoded bytes, or refused.
Result<std::vector<std::uint8_t>> decode_print_chunk(std::string_view data);
// Appends a chunk at exactly the bytes received so far, within the offered size.
Status write_print_chunk(PrinterState& state, const std::string& session_id, const std::string& job_id,
                         std::uint64_t offset, std::string_view data);

// A verified job handed to printing: the document moved out of it.
struct PrintSubmission {
  std::string printer_id;
  std::string queue;
  std::vector<std::uint8_t> document;
  CancelFlag cancel;
};
// The checks of finish_print_job up to printing: the job is verified, set processing
// and its document moved out; then its printer's queue is looked up.
Result<PrintSubmission> begin_print_job(PrinterState& state, const std::string& session_id, const std::string& job_id);
// Blocking: job_still_wanted, the queue still listed, a PDF of 5 bytes to 50 MiB, then
// `lp` (platform::printing::submit_document).
Status submit_print_job(PrinterState& state, const std::string& session_id, const std::string& printer_id,
                        const std::string& queue, std::vector<std::uint8_t> document, const CancelFlag& cancel);
// Blocking: begin, submit, then the incoming job removed whatever the outcome.
Status finish_print_job(PrinterState& state, const std::string& session_id, const std::string& job_id);

// The flag is clear and, under the sessions lock, the session is alive and still
// shares the printer. A poisoned lock is not wanted.
bool job_still_wanted(PrinterState& state, const std::string& session_id, const std::string& printer_id,
                      const CancelFlag& cancel);

}  // namespace velto::printers
