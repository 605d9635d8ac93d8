/*
 * Jobs live in two maps of a session in PrinterState, and the functions here look them up again on
 * each call instead of keeping pointers between calls. Outgoing documents are listed, read slice
 * by slice and then closed with a final state. Incoming ones go from an offer through chunks in
 * strict order to a digest check, after which the bytes are moved out and printed with no lock
 * held. A shared cancel flag is the link that outlives the map entry, so a print already under way
 * can still learn that its job was dropped.
 */
#include "printers/print_jobs.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"
#include "velto/platform/printing.h"

namespace velto::printers {
namespace {

namespace printing = platform::printing;

bool is_pdf(const std::vector<std::uint8_t>& document) {
  static constexpr std::string_view kSignature = "%PDF-";
  // The length test must come first, because std::equal reads five bytes from the document without
  // checking its end.
  return document.size() > 4 && std::equal(kSignature.begin(), kSignature.end(), document.begin());
}

Failure<std::string> denied() { return fail(kPermissionDenied); }

// The session named exactly `session_id` while it is alive, else nullptr.
PrinterSession* alive_session(PrinterState& state, SessionMap& sessions, const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end() || !session_alive(state, it->second)) return nullptr;
  return &it->second;
}

// An incoming job of a live session that may still take chunks or be finished.
PrintJob* open_incoming_job(PrinterState& state, PrinterSession& session, const std::string& job_id) {
  auto it = session.incoming_jobs.find(job_id);
  if (it == session.incoming_jobs.end()) return nullptr;
  PrintJob& job = it->second;
  // A deadline equal to the current time already counts as expired. Requiring the pending state
  // means a job that begin_print_job has set to processing takes no more chunks and cannot be
  // begun twice.
  if (!printer_shared(session, job.printer_id) || job.cancel->load() || state.clock().now() >= job.deadline ||
      job.state != job_state::pending) {
    return nullptr;
  }
  return &job;
}

}  // namespace

std::string print_jobs_json(const std::vector<PrintJobInfo>& jobs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PrintJobInfo& j : jobs) {
    nlohmann::ordered_json o;
    o["jobId"] = j.job_id;
    o["printerId"] = j.printer_id;
    o["size"] = j.size;
    o["sha256"] = j.sha256;
    o["cancelled"] = j.cancelled;
    list.push_back(std::move(o));
  }
  // With the replace handler, invalid UTF-8 in an id or digest becomes a replacement character;
  // the default handler would throw out of this function.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<PrintJobInfo>> list_print_jobs(PrinterState& state, const std::string& session_id) {
  auto sessions = state.sessions.lock();
  if (!sessions) return denied();
  PrinterSession* session = alive_session(state, **sessions, session_id);
  if (!session) return denied();
  std::vector<PrintJobInfo> out;
  for (const auto& [id, job] : session->outgoing_jobs) {
    // Completed and aborted jobs have had their documents dropped, so they vanish from the list
    // here, while a canceled one stays visible with size 0.
    if (job.document.empty() && job.state != job_state::canceled) continue;
    out.push_back({job.job_id, job.printer_id, job.document.size(), job.sha256, job.cancel->load()});
  }
  return out;
}

Result<std::string> read_print_chunk(PrinterState& state, const std::string& session_id, const std::string& job_id,
                                     std::uint64_t offset) {
  auto sessions = state.sessions.lock();
  if (!sessions) return denied();
  PrinterSession* session = alive_session(state, **sessions, session_id);
  if (!session) return denied();
  auto it = session->outgoing_jobs.find(job_id);
  if (it == session->outgoing_jobs.end()) return denied();
  const PrintJob& job = it->second;
  if (job.state != job_state::pending || job.cancel->load() || state.clock().now() >= job.deadline ||
      offset >= job.document.size()) {
    return denied();
  }
  const std::size_t start = static_cast<std::size_t>(offset);
  // The subtraction cannot wrap because an offset at or past the end was refused above. A
  // 100000-byte document is read as 49152 bytes at 0, 49152 at 49152 and 1696 at 98304; a further
  // read at 100000 is refused, so the reader has to stop by the listed size.
  const std::size_t length = std::min(kMaxChunkBytes, job.document.size() - start);
  return base64_encode(std::span<const std::uint8_t>(job.document.data() + start, length));
}

Status complete_print_job(PrinterState& state, const std::string& session_id, const std::string& job_id,
                          std::string_view status) {
  // The word is mapped before the lock is taken, so an unknown status is refused with no job
  // touched.
  std::int32_t final_state = 0;
  if (status == "queued") {
    final_state = job_state::completed;
  } else if (status == "failed") {
    final_state = job_state::aborted;
  } else if (status == "cancelled") {
    final_state = job_state::canceled;
  } else {
    return denied();
  }
  auto sessions = state.sessions.lock();
  if (!sessions) return denied();
  // This is a plain lookup without the liveness test, so an outcome can still be recorded for a
  // session that is present but no longer alive.
  auto it = (*sessions)->find(session_id);
  if (it == (*sessions)->end()) return denied();
  PrinterSession& session = it->second;
  if (auto out = session.outgoing_jobs.find(job_id); out != session.outgoing_jobs.end()) {
    PrintJob& job = out->second;
    job.cancel->store(true);
    job.state = final_state;
    // Swapping with a temporary releases the memory at once, whereas clear() would keep the
    // capacity for as long as the entry is retained.
    std::vector<std::uint8_t>().swap(job.document);
    job.size = 0;
    // The deadline now measures retention instead of transfer time, and repeating the call starts
    // the 30 seconds anew.
    job.deadline = state.clock().now() + kCompletedJobRetention;
  }
  if (auto in = session.incoming_jobs.find(job_id); in != session.incoming_jobs.end()) {
    // The flag is set before the erase because a running print holds a copy of it and sees the
    // cancellation through job_still_wanted after the entry is gone.
    in->second.cancel->store(true);
    session.incoming_jobs.erase(in);
  }
  return {};
}

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status receive_print_offer(PrinterState& state, const PrintOffer& offer) {
  // Bounding the size here also keeps the spool sum below from wrapping on a huge offered value.
  if (!Uuid::parse(offer.job_id) || offer.size < 1 || offer.size > kMaxOfferBytes || !is_digest_text(offer.sha256)) {
    return denied();
  }
  auto sessions = state.sessions.lock();
  if (!sessions) return denied();
  if (spooled_bytes(**sessions) + offer.size > kSpoolLimitBytes) return fail(kSpoolFull);
  PrinterSession* session = alive_session(state, **sessions, offer.session_id);
  // A repeated job id is refused, so a second offer cannot reset a transfer in progress.
  if (!session || !printer_shared(*session, offer.printer_id) || session->incoming_jobs.size() >= kMaxIncomingJobs ||
      session->incoming_jobs.count(offer.job_id) != 0) {
    return denied();
  }
  PrintJob job;
  job.job_id = offer.job_id;
  job.printer_id = offer.printer_id;
  job.sha256 = offer.sha256;
  job.size = offer.size;
  job.deadline = state.clock().now() + kIncomingJobLifetime;
  job.state = job_state::pending;
  session->incoming_jobs.emplace(offer.job_id, std::move(job));
  return {};
}

Result<std::vector<std::uint8_t>> decode_print_chunk(std::string_view data) {
  // Checking the text length first bounds the decoding work. The decoded size is tested again
  // below, since 65540 characters can hold slightly more than 49152 bytes.
  if (data.size() > kMaxChunkText) return fail(kPermissionDenied);
  auto bytes = base64_decode(data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxChunkBytes) return fail(kPermissionDenied);
  return std::move(bytes).value();
}

Status write_print_chunk(PrinterState& state, const std::string& session_id, const std::string& job_id,
                         std::uint64_t offset, std::string_view data) {
  // Decoding happens before the sessions lock is taken, so malformed data never holds up other
  // calls.
  VELTO_TRY_ASSIGN(std::vector<std::uint8_t> chunk, decode_print_chunk(data));
  auto sessions = state.sessions.lock();
  if (!sessions) return denied();
  PrinterSession* session = alive_session(state, **sessions, session_id);
  if (!session) return denied();
  PrintJob* job = open_incoming_job(state, *session, job_id);
  // For an offer of 60000 bytes, after 49152 have arrived the next chunk must start at 49152 and
  // carry at most 10848. A resent chunk or a gap fails the offset test and leaves the document as
  // it was.
  if (!job || offset != job->document.size() || job->document.size() + chunk.size() > job->size) return denied();
  // Memory for the whole document is reserved with the first chunk, not at the offer, and later
  // inserts then need no reallocation.
  if (job->document.empty()) job->document.reserve(static_cast<std::size_t>(job->size));
  job->document.insert(job->document.end(), chunk.begin(), chunk.end());
  return {};
}

Result<PrintSubmission> begin_print_job(PrinterState& state, const std::string& session_id,
                                        const std::string& job_id) {
  PrintSubmission submission;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return denied();
    PrinterSession* session = alive_session(state, **sessions, session_id);
    if (!session) return denied();
    PrintJob* job = open_incoming_job(state, *session, job_id);
    if (!job) return denied();
    // The cheap length comparison runs first, so an incomplete document is rejected without being
    // hashed.
    if (job->document.size() != job->size || sha256_hex(job->document) != job->sha256 || !is_pdf(job->document)) {
      return fail(kIntegrityFailed);
    }
    // The state changes under the same lock as the checks, so of two concurrent calls only one
    // gets the document.
    job->state = job_state::processing;
    submission.document = std::move(job->document);
    job->document = {};
    submission.cancel = job->cancel;
    submission.printer_id = job->printer_id;
  }
  // The block above has released the sessions lock, so the two locks are never held together here.
  auto printers = state.local_printers.lock();
  if (!printers) return denied();
  auto it = (*printers)->find(submission.printer_id);
  if (it == (*printers)->end()) return denied();
  submission.queue = it->second;
  return submission;
}

bool job_still_wanted(PrinterState& state, const std::string& session_id, const std::string& printer_id,
                      const CancelFlag& cancel) {
  // A null flag counts as cancelled, and a set one answers without taking the lock.
  if (!cancel || cancel->load()) return false;
  auto sessions = state.sessions.lock();
  if (!sessions) return false;
  PrinterSession* session = alive_session(state, **sessions, session_id);
  return session && printer_shared(*session, printer_id);
}

Status submit_print_job(PrinterState& state, const std::string& session_id, const std::string& printer_id,
                        const std::string& queue, std::vector<std::uint8_t> document, const CancelFlag& cancel) {
  if (!job_still_wanted(state, session_id, printer_id, cancel)) return denied();
  const auto& list = state.options().list_queues;
  VELTO_TRY_ASSIGN(std::vector<std::string> queues, list ? list() : printing::list_queues());
  // The queue name was looked up earlier and may have disappeared since, so it is compared exactly
  // with a fresh listing.
  if (std::find(queues.begin(), queues.end(), queue) == queues.end()) return denied();
  if (document.size() < 5 || document.size() > kMaxOfferBytes || !is_pdf(document)) return denied();
  // The lambda captures by reference, so it must not be used after this call returns.
  auto wanted = [&state, &session_id, &printer_id, &cancel] {
    return job_still_wanted(state, session_id, printer_id, cancel);
  };
  return printing::submit_document(queue, std::move(document), wanted, state.options().submit_limits);
}

Status finish_print_job(PrinterState& state, const std::string& session_id, const std::string& job_id) {
  VELTO_TRY_ASSIGN(PrintSubmission submission, begin_print_job(state, session_id, job_id));
  Status printed = submit_print_job(state, session_id, submission.printer_id, submission.queue,
                                    std::move(submission.document), submission.cancel);
  // The session is looked up afresh because it may have gone while printing ran unlocked. Erasing
  // is harmless if complete_print_job already removed the job, and the print result is returned
  // either way.
  if (auto sessions = state.sessions.lock()) {
    if (auto it = (*sessions)->find(session_id); it != (*sessions)->end()) it->second.incoming_jobs.erase(job_id);
  }
  return printed;
}

}  // namespace velto::printers
