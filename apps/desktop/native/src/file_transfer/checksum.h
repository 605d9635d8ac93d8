#pragma once
// The sender's checksum transfer: the front end streams the bytes of a file it holds
// itself, chunk by chunk in base64, only to have them hashed; the digest is answered
// as 64 lower-case hexadecimal digits. The digest of a staged file read to its end is
// answered the same way.

#include <cstdint>
#include <span>
#include <string>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr std::size_t kMaxChecksumChunk = 131072;
inline constexpr std::size_t kMaxChecksumChunkText = 174770;  // base64 of kMaxChecksumChunk

// Feeds a chunk of 1 to kMaxChecksumChunk bytes at exactly `hashed` that stays within
// `size`; anything else leaves the record as it was: "Unexpected checksum chunk".
Status hash_checksum_chunk(ChecksumTransfer& transfer, std::uint64_t offset, std::span<const std::uint8_t> bytes);
std::string finish_sha256_hex(const crypto::Sha256& hasher);

// The four commands' bodies, on the GTK main thread.
Status begin_file_send_hash(FileTransferState& state, const std::string& transfer_id,
                            const std::string& session_id, std::uint64_t size);
Status append_file_send_hash(FileTransferState& state, const std::string& transfer_id, std::uint64_t offset,
                             std::string_view data);
Result<std::string> finish_file_send_hash(FileTransferState& state, const std::string& transfer_id);
Status cancel_file_send_hash(FileTransferState& state, const std::string& transfer_id);

}  // namespace velto::file_transfer
