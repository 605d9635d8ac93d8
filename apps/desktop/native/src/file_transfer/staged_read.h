#pragma once
// Reads of the staged file: the front end takes it chunk by chunk at the offset where
// the last chunk ended, as base64, while the bytes handed out are hashed in order.

#include <cstdint>
#include <optional>
#include <string>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr std::uint64_t kDefaultStagedChunk = 49152;

// 49152 when absent; 49152, 65536 or 131072, else "Invalid staged chunk size".
Result<std::size_t> staged_chunk_size(std::optional<std::uint64_t> asked);
// The next chunk of the staged file `transfer_id` at `offset`, base64; the staged-file
// slot is held for this one chunk only.
Result<std::string> read_staged_file_chunk(FileTransferState& state, const std::string& transfer_id,
                                           std::uint64_t offset, std::size_t chunk);
// Drops the staged file when it is `transfer_id`, closing it.
Status clear_staged_file(FileTransferState& state, const std::string& transfer_id);

}  // namespace velto::file_transfer
