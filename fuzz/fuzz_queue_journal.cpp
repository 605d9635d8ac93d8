// The start-up sweep's reading of one journal file: the QueueIdentity reader, the
// match of the identity's journal path against the file it was read from, and the
// identity check that removal applies. An input is the file name, a NUL byte, then
// the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "printers/peer_queues.h"
#include "velto/platform/printing.h"

namespace printers = velto::printers;
namespace printing = velto::platform::printing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string filename(input.substr(0, cut));
  const std::string_view text = input.substr(cut + 1);
  if (text.size() >= printers::kMaxJournalBytes) return 0;

  auto identity = printers::parse_queue_identity(text);
  if (!identity) return 0;
  // What the reader took, the writer gives back, and the reader takes again.
  if (printers::parse_queue_identity(printers::queue_journal_text(*identity)) != identity) __builtin_trap();

  // A file of the journal folder is settled only under its identity's own name.
  if (!filename.empty() && filename.find('/') == std::string::npos) {
    const auto file = printers::queue_journal_dir() / filename;
    if (printers::journal_path_matches(file, *identity) && filename != identity->name + ".json") __builtin_trap();
  }

  // An identity that removal would act on names a file directly inside the folder.
  if (printing::is_valid_queue_identity(identity->name, identity->port)) {
    const auto path = printers::queue_journal_path(identity->name);
    if (path.parent_path() != printers::queue_journal_dir() || path.filename() != identity->name + ".json" ||
        !printers::journal_path_matches(path, *identity)) {
      __builtin_trap();
    }
  }
  return 0;
}
