#include "file_transfer/staged_read.h"

#include <cerrno>
#include <unistd.h>

#include <vector>

#include "file_transfer/destination.h"
#include "file_transfer/session.h"
#include "velto/common/encoding.h"

namespace velto::file_transfer {

Result<std::size_t> staged_chunk_size(std::optional<std::uint64_t> asked) {
  const std::uint64_t n = asked.value_or(kDefaultStagedChunk);
  if (n != 49152 && n != 65536 && n != 131072) return fail("Invalid staged chunk size");
  return static_cast<std::size_t>(n);
}

Result<std::string> read_staged_file_chunk(FileTransferState& state, const std::string& transfer_id,
                                           std::uint64_t offset, std::size_t chunk) {
  auto slot = state.staged_file.lock();
  if (!slot) return fail(kPoisoned);
  if (!(*slot)->has_value()) return fail("No staged file");
  StagedFile& staged = ***slot;
  if (staged.session_id) VELTO_TRY(check_session_file_size(state, *staged.session_id, staged.size));
  if (staged.transfer_id != transfer_id || offset != staged.bytes_read || offset >= staged.size) {
    return fail("Invalid staged read");
  }
  if (!staged.file || !*staged.file) return fail(os_error_text(EBADF));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, staged.size - staged.bytes_read));
  std::vector<std::uint8_t> buffer(n);
  // pread positions the open file itself, so the path is never opened again.
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(staged.file->get(), buffer.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (r == 0) return fail("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  if (staged.session_id) VELTO_TRY(check_session_file_size(state, *staged.session_id, staged.size));
  staged.hasher.update(buffer);
  staged.bytes_read += n;
  return base64_encode(buffer);
}

Status clear_staged_file(FileTransferState& state, const std::string& transfer_id) {
  std::optional<StagedFile> dropped;
  {
    auto slot = state.staged_file.lock();
    if (!slot) return fail(kPoisoned);
    if ((*slot)->has_value() && (**slot)->transfer_id == transfer_id) {
      dropped = std::move(**slot);
      (*slot)->reset();
    }
  }
  return {};  // the file closes here, outside the lock
}

}  // namespace velto::file_transfer
