#pragma once
// The legal documents carried in the executable, whether their acceptance is in force,
// the user's acceptance and the notices of documents made available, kept in
// "legal-acceptances.json" of the data directory; and the command gate built on them.
//
// Acceptance is in force only when the embedded catalog holds exactly four documents
// and all of them are published. The program uses one LegalGate on the embedded
// catalog (process_legal_gate); tests build their own on a catalog of their choosing,
// so no setting, variable or argument of the running program can change the answer.
//
// Errors: "legal_catalog_invalid", "legal_storage_failed", "legal_acceptance_required",
// "legal_main_required".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::legal {

inline constexpr std::string_view kAcceptancesFile = "legal-acceptances.json";
inline constexpr std::size_t kAcceptancesMaxBytes = 1048576;
inline constexpr std::string_view kChannel = "first_run";

// The catalog text compiled into the executable.
std::string_view embedded_catalog() noexcept;

struct Acceptance {
  std::string document_key;
  std::string locale;
  std::string version;
  std::string content_sha256;
  std::string acceptance_revision;
  std::uint64_t accepted_at = 0;
  std::string channel;
  std::string app_version;
  bool preview = false;

  // The nine members in their declared order.
  nlohmann::ordered_json to_json() const;
  // Exactly the nine members: seven texts, a non-negative integer `acceptedAt` and a
  // boolean `preview`.
  static std::optional<Acceptance> from_json(const nlohmann::json& value);
};

// The `acceptanceRevision` of one catalog document; it must be text.
Result<std::string> acceptance_revision(const nlohmann::json& document);

// Wall-clock Unix milliseconds; nothing when the clock reads before 1970.
std::optional<std::uint64_t> wall_clock_ms();

// The catalog and the acceptance file. `dir` empty: the data directory, looked up at
// each use.
class LegalStore {
 public:
  explicit LegalStore(std::string catalog_text, std::filesystem::path dir = {});

  bool acceptance_required() const noexcept { return required_; }
  // The parsed catalog; "legal_catalog_invalid" when it does not parse.
  Result<nlohmann::json> catalog() const;
  // The acceptance that a user accepting at `now_ms` would store.
  Result<Acceptance> catalog_entries(std::uint64_t now_ms) const;
  // The stored acceptance that is valid now. Every problem (no file, a link, a file of
  // another owner or with other names, oversize, malformed, for other documents) is
  // simply none.
  std::optional<Acceptance> load_acceptance() const;
  // The whole record for a change, unknown members and entries included; a fresh one
  // when there is no file. "legal_storage_failed".
  Result<nlohmann::json> read_acceptances() const;
  // Replaces the file whole with `value` (compact, keys in ascending order).
  // "legal_storage_failed".
  Status write_acceptances(const nlohmann::json& value) const;

  std::filesystem::path file_path() const;
  // Held by the two writing commands across their read-modify-write.
  PoisonMutex<>& store_lock() noexcept { return lock_; }

 private:
  std::string text_;
  std::optional<nlohmann::json> parsed_;
  bool required_ = false;
  std::filesystem::path dir_;
  PoisonMutex<> lock_;
};

// The gate in front of the command router and the three legal commands. Once a valid
// acceptance has been seen the gate stays open for the life of this object.
class LegalGate {
 public:
  explicit LegalGate(std::string catalog_text, std::filesystem::path dir = {}) : store_(std::move(catalog_text), std::move(dir)) {}

  // The ten commands the legal screen and the start-up, update and exit paths need.
  static bool always_allowed(std::string_view command) noexcept;

  // Nothing: hand the call to the router. Otherwise the error to answer instead.
  std::optional<std::string> refusal(std::string_view command);

  // `legal_status`: {accepted, canAccept, platform, preview, required}.
  nlohmann::json status(std::string_view window_label);
  // `accept_legal_documents`.
  Status accept(std::string_view window_label, bool checked);
  // `legal_documents_presented`.
  Status documents_presented(std::string_view window_label);

  bool open() const noexcept { return accepted_.load(std::memory_order_acquire); }
  LegalStore& store() noexcept { return store_; }

 private:
  LegalStore store_;
  std::atomic<bool> accepted_{false};
};

// The program's gate: the embedded catalog and the data directory.
LegalGate& process_legal_gate();

}  // namespace velto::legal
