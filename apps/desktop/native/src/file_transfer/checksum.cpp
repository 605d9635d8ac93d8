/*
 * Hashes a file that arrives in chunks and answers its SHA-256 digest. Begin fills the single
 * checksum slot, append feeds it in strict order, and finish or cancel empties it. Without an
 * active checksum transfer, finish answers from the staged file's hasher instead. The slots are
 * shared through FileTransferState and are used under their locks.
 */
#include "file_transfer/checksum.h"

#include "file_transfer/session.h"
#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::file_transfer {
namespace {

constexpr const char* kInvalidTransfer = "Invalid checksum transfer";
constexpr const char* kIncomplete = "Incomplete checksum transfer";

}  // namespace

Status hash_checksum_chunk(ChecksumTransfer& transfer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // The remaining room is found by subtraction, which cannot wrap because `hashed` never passes
  // `size` here. With size 10 and 8 hashed, 2 bytes remain and a chunk of 3 is refused. A repeated
  // or skipped chunk fails on its offset.
  if (bytes.empty() || bytes.size() > kMaxChecksumChunk || offset != transfer.hashed ||
      bytes.size() > transfer.size - transfer.hashed) {
    return fail("Unexpected checksum chunk");
  }
  transfer.hasher.update(bytes);
  transfer.hashed += bytes.size();
  return {};
}

std::string finish_sha256_hex(const crypto::Sha256& hasher) { return hasher.hex_digest(); }

Status begin_file_send_hash(FileTransferState& state, const std::string& transfer_id,
                            const std::string& session_id, std::uint64_t size) {
  // Taken before the checksum slot and held to the end, so the session check and the claim of the
  // slot happen under one operation lock.
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  VELTO_TRY(check_claim_session(state, session_id));
  if (size == 0 || size > kMaxBatchBytes || !Uuid::parse(transfer_id)) return fail(kInvalidTransfer);
  VELTO_TRY(check_session_file_size(state, session_id, size));
  auto slot = state.checksum_transfer.lock();
  if (!slot) return fail(kPoisoned);
  // A second begin is refused, even for the same transfer, until finish or cancel empties the
  // slot.
  if ((*slot)->has_value()) return fail("Checksum already active");
  ChecksumTransfer record;
  record.session_id = session_id;
  record.transfer_id = transfer_id;
  record.size = size;
  **slot = std::move(record);
  return {};
}

Status append_file_send_hash(FileTransferState& state, const std::string& transfer_id, std::uint64_t offset,
                             std::string_view data) {
  // The text's length is tested before anything is decoded.
  if (data.size() > kMaxChecksumChunkText) return fail("Checksum chunk too large");
  // Decoded before the slot is locked, so malformed base64 is reported even when no transfer is
  // active.
  VELTO_TRY_ASSIGN(auto bytes, base64_decode_detailed(data));
  auto slot = state.checksum_transfer.lock();
  if (!slot) return fail(kPoisoned);
  if (!(*slot)->has_value()) return fail("No checksum transfer");
  ChecksumTransfer& record = ***slot;
  VELTO_TRY(check_session_file_size(state, record.session_id, record.size));
  if (record.transfer_id != transfer_id) return fail(kInvalidTransfer);
  return hash_checksum_chunk(record, offset, bytes);
}

Result<std::string> finish_file_send_hash(FileTransferState& state, const std::string& transfer_id) {
  {
    auto slot = state.checksum_transfer.lock();
    if (!slot) return fail(kPoisoned);
    if ((*slot)->has_value()) {
      ChecksumTransfer& record = ***slot;
      VELTO_TRY(check_session_file_size(state, record.session_id, record.size));
      // A refusal here keeps the record, so the missing chunks can still be appended and finish
      // called again.
      if (record.transfer_id != transfer_id || record.hashed < record.size) return fail(kIncomplete);
      // Taken before the reset, which destroys the record that `record` refers to.
      std::string digest = finish_sha256_hex(record.hasher);
      (*slot)->reset();
      return digest;
    }
  }
  // No checksum transfer: the digest of the staged file, which stays staged. The slot
  // is held only for the copy of its state, never across a disk read.
  auto staged = state.staged_file.lock();
  if (!staged) return fail(kPoisoned);
  if (!(*staged)->has_value()) return fail("No staged file");
  const StagedFile& file = ***staged;
  if (file.session_id) VELTO_TRY(check_session_file_size(state, *file.session_id, file.size));
  if (file.transfer_id != transfer_id || file.bytes_read < file.size) return fail(kIncomplete);
  // Works on a copy of the hasher, so the staged file's own hash state stays as it is and finish
  // can be repeated.
  return finish_sha256_hex(crypto::Sha256(file.hasher));
}

Status cancel_file_send_hash(FileTransferState& state, const std::string& transfer_id) {
  auto slot = state.checksum_transfer.lock();
  if (!slot) return fail(kPoisoned);
  // An unknown or already finished transfer id is no error: the slot is left alone and the call
  // succeeds.
  if ((*slot)->has_value() && (**slot)->transfer_id == transfer_id) (*slot)->reset();
  return {};
}

}  // namespace velto::file_transfer
