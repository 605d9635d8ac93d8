#pragma once
// The record of the part files a receive has open in users' folders, kept in a private
// record of the data directory, so that a receiver killed at any point leaves nothing a
// later start cannot put right: a part file is listed before its first byte is written,
// again with the user's file it is about to be exchanged with, and forgotten once its
// name is gone. The next start puts exchanged originals back and deletes the rest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velto/common/result.h"

namespace velto::file_transfer {

// The folder of the record: data dir / "file-transfer"; the record "receive-parts-v1".
std::filesystem::path part_record_dir();

// The user's file that an approved overwrite exchanges with the part file: after the
// exchange the part name holds it.
struct ExchangedOriginal {
  std::string name;  // its own name in the folder
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct PartEntry {
  std::filesystem::path folder;  // canonical
  std::string name;              // ".{transfer id}.part"
  std::uint64_t device = 0;      // of the part file written
  std::uint64_t inode = 0;
  std::optional<ExchangedOriginal> original;
};

// Adds the entry, or replaces the one of the same folder and name; durable before it
// returns. "private_record_unavailable" when the record cannot be written.
Status record_part_file(const std::filesystem::path& record_dir, const PartEntry& entry);
// Drops the entry of that folder and name, if any. A failure is of no consequence to
// the caller: a start that finds the entry finds its name gone or another file there.
void forget_part_file(const std::filesystem::path& record_dir, const std::filesystem::path& folder,
                      const std::string& name);

// What a start did with the entries an earlier run left.
struct PartRecovery {
  int deleted = 0;    // part files of unfinished receives
  int restored = 0;   // originals put back under their own name
  int recovered = 0;  // originals kept as "<name> (recovered)" beside what holds the name now
  int left = 0;       // entries whose name holds no file of ours any more
};

// At start, before any receive can begin: for every entry, a part file still at its
// name (the same file, looked at without following links) is deleted; an exchanged
// original found there is renamed back to its name when that is free, else to
// "<name> (recovered)" (or the first free numbered form of it); anything else at the
// name is left alone. Then the record is forgotten, but for an original that could not
// be moved: it stays listed for the next start.
PartRecovery recover_interrupted_receives(const std::filesystem::path& record_dir);

// "<name> (recovered)", its name cut by whole characters to fit 255 bytes; `n` > 0
// gives "<name> (recovered) (n)".
std::string recovered_name(const std::string& name, unsigned n = 0);

}  // namespace velto::file_transfer
