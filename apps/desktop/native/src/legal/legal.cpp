#include "legal/legal.h"
#include "velto/platform/atomic_file.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velto/legal_catalog_data.h>

#include "velto/common/json.h"
#include "velto/common/uuid.h"
#include "velto/platform/data_dir.h"
#include "version.h"

namespace velto::legal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStorageFailed = "legal_storage_failed";
constexpr std::string_view kCatalogInvalid = "legal_catalog_invalid";

std::optional<json> parse_catalog(std::string_view text) {
  auto parsed = velto::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool in_force(const std::optional<json>& catalog) {
  if (!catalog || !catalog->is_object()) return false;
  auto docs = catalog->find("documents");
  if (docs == catalog->end() || !docs->is_array() || docs->size() != 4) return false;
  for (const auto& doc : *docs) {
    if (!doc.is_object()) return false;
    auto status = doc.find("status");
    if (status == doc.end() || !status->is_string() || status->get<std::string>() != "published") return false;
  }
  return true;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

enum class Read { missing, refused };

// The file's bytes, read through a descriptor opened without following a link and
// checked on that descriptor: a regular file of the effective user with no other name,
// at most kAcceptancesMaxBytes long.
Result<std::string, Read> read_acceptances_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno == ENOENT ? Read::missing : Read::refused);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Read::refused);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kAcceptancesMaxBytes) {
    return fail(Read::refused);
  }
  std::string bytes;
  bytes.resize(kAcceptancesMaxBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Read::refused);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew past the limit after the check is refused all the same.
  if (got > kAcceptancesMaxBytes) return fail(Read::refused);
  bytes.resize(got);
  return bytes;
}

bool json_equal_or_null(const json& object, std::string_view key, const json& expected) {
  const json* v = member(object, key);
  return v == nullptr ? expected.is_null() : *v == expected;
}

json member_or_null(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v == nullptr ? json(nullptr) : *v;
}

}  // namespace

std::string_view embedded_catalog() noexcept {
  return {reinterpret_cast<const char*>(generated::kCatalog), generated::kCatalogSize};
}

nlohmann::ordered_json Acceptance::to_json() const {
  nlohmann::ordered_json j;
  j["documentKey"] = document_key;
  j["locale"] = locale;
  j["version"] = version;
  j["contentSha256"] = content_sha256;
  j["acceptanceRevision"] = acceptance_revision;
  j["acceptedAt"] = accepted_at;
  j["channel"] = channel;
  j["appVersion"] = app_version;
  j["preview"] = preview;
  return j;
}

std::optional<Acceptance> Acceptance::from_json(const json& value) {
  if (!value.is_object() || value.size() != 9) return std::nullopt;
  Acceptance a;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"documentKey", &a.document_key}, {"locale", &a.locale},   {"version", &a.version},
      {"contentSha256", &a.content_sha256}, {"acceptanceRevision", &a.acceptance_revision},
      {"channel", &a.channel},          {"appVersion", &a.app_version},
  };
  for (const auto& [key, out] : texts) {
    auto t = text_member(value, key);
    if (!t) return std::nullopt;
    *out = std::move(*t);
  }
  const json* at = member(value, "acceptedAt");
  if (at == nullptr) return std::nullopt;
  auto ms = velto::json::read_as<std::uint64_t>(*at);
  if (!ms) return std::nullopt;
  a.accepted_at = *ms;
  const json* preview = member(value, "preview");
  if (preview == nullptr || !preview->is_boolean()) return std::nullopt;
  a.preview = preview->get<bool>();
  return a;
}

Result<std::string> acceptance_revision(const json& document) {
  auto t = text_member(document, "acceptanceRevision");
  if (!t) return fail(std::string(kCatalogInvalid));
  return std::move(*t);
}

std::optional<std::uint64_t> wall_clock_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

LegalStore::LegalStore(std::string catalog_text, fs::path dir)
    : text_(std::move(catalog_text)), parsed_(parse_catalog(text_)), required_(in_force(parsed_)), dir_(std::move(dir)) {}

Result<json> LegalStore::catalog() const {
  if (!parsed_) return fail(std::string(kCatalogInvalid));
  return *parsed_;
}

fs::path LegalStore::file_path() const { return (dir_.empty() ? platform::data_dir() : dir_) / kAcceptancesFile; }

Result<Acceptance> LegalStore::catalog_entries(std::uint64_t now_ms) const {
  if (!parsed_ || !parsed_->is_object()) return fail(std::string(kCatalogInvalid));
  const json* docs = member(*parsed_, "documents");
  if (docs == nullptr || !docs->is_array()) return fail(std::string(kCatalogInvalid));
  const json* terms = nullptr;
  for (const auto& doc : *docs) {
    if (doc.is_object() && text_member(doc, "key") == "terms") {
      terms = &doc;
      break;
    }
  }
  if (terms == nullptr) return fail(std::string(kCatalogInvalid));
  auto key = text_member(*terms, "key");
  auto locale = text_member(*terms, "locale");
  auto version = text_member(*terms, "version");
  auto sha = text_member(*terms, "contentSha256");
  auto revision = acceptance_revision(*terms);
  if (!key || !locale || !version || !sha || !revision) return fail(std::string(kCatalogInvalid));
  return Acceptance{*key, *locale, *version, *sha, *revision, now_ms, std::string(kChannel),
                    std::string(app_version()), !required_};
}

std::optional<Acceptance> LegalStore::load_acceptance() const {
  auto bytes = read_acceptances_file(file_path());
  if (!bytes) return std::nullopt;
  auto root = velto::json::parse_strict(*bytes);
  if (!root) return std::nullopt;
  const auto now = wall_clock_ms();
  if (!now) return std::nullopt;
  const json* agreements = member(*root, "agreements");
  if (agreements == nullptr || !agreements->is_array()) return std::nullopt;
  auto expected = catalog_entries(*now);
  if (!expected) return std::nullopt;
  for (auto it = agreements->rbegin(); it != agreements->rend(); ++it) {
    auto a = Acceptance::from_json(*it);
    if (!a) continue;
    if (a->document_key != expected->document_key || a->locale != expected->locale ||
        a->version != expected->version || a->content_sha256 != expected->content_sha256 ||
        a->acceptance_revision != expected->acceptance_revision) {
      continue;
    }
    if (a->preview != expected->preview) continue;
    if (a->accepted_at < 1 || a->accepted_at > *now) continue;
    if (a->channel != kChannel) continue;
    if (a->app_version.empty() || a->app_version.size() > 32) continue;
    return a;
  }
  return std::nullopt;
}

Result<json> LegalStore::read_acceptances() const {
  auto bytes = read_acceptances_file(file_path());
  if (!bytes) {
    if (bytes.error() == Read::missing) {
      return json{{"schemaVersion", 1}, {"agreements", json::array()}, {"notices", json::array()}};
    }
    return fail(std::string(kStorageFailed));
  }
  auto root = velto::json::parse_strict(*bytes);
  if (!root || !root->is_object()) return fail(std::string(kStorageFailed));
  const json* schema = member(*root, "schemaVersion");
  // The integer 1 only: 1.0 is a float to the parser and fails like 2 does.
  if (schema == nullptr || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) {
    return fail(std::string(kStorageFailed));
  }
  const json* agreements = member(*root, "agreements");
  const json* notices = member(*root, "notices");
  if (agreements == nullptr || !agreements->is_array() || notices == nullptr || !notices->is_array()) {
    return fail(std::string(kStorageFailed));
  }
  return std::move(root).value();
}

Status LegalStore::write_acceptances(const json& value) const {
  // Written whole beside the target, synced and renamed over it, so a crash leaves
  // either the old acceptances or the new ones.
  if (!platform::write_file_atomic(file_path(), velto::json::write_sorted(value), 0600)) {
    return fail(std::string(kStorageFailed));
  }
  return {};
}

bool LegalGate::always_allowed(std::string_view command) noexcept {
  constexpr std::string_view kAllowed[] = {
      "legal_status",           "accept_legal_documents",   "legal_documents_presented", "open_about_link",
      "reveal_main_window",     "startup_animation_ready",  "finish_startup_animation",  "prepare_application_exit",
      "check_release_update",   "install_release_update",
  };
  for (auto name : kAllowed) {
    if (name == command) return true;
  }
  return false;
}

std::optional<std::string> LegalGate::refusal(std::string_view command) {
  if (always_allowed(command)) return std::nullopt;
  if (store_.acceptance_required() && !open()) {
    if (!store_.load_acceptance()) return std::string("legal_acceptance_required");
    accepted_.store(true, std::memory_order_release);
  }
  return std::nullopt;
}

json LegalGate::status(std::string_view window_label) {
  const bool required = store_.acceptance_required();
  bool accepted = !required || open();
  if (!accepted && store_.load_acceptance()) {
    accepted_.store(true, std::memory_order_release);
    accepted = true;
  }
  return json{{"accepted", accepted},
              {"canAccept", window_label == "main"},
              {"platform", "linux"},
              {"preview", !required},
              {"required", required}};
}

Status LegalGate::accept(std::string_view window_label, bool checked) {
  if (window_label != "main") return fail("legal_main_required");
  if (!checked || !store_.acceptance_required()) return fail("legal_acceptance_required");
  auto guard = store_.store_lock().lock_or(std::string(kStorageFailed));
  if (!guard) return guard.failure();
  if (store_.load_acceptance()) return {};
  VELTO_TRY_ASSIGN(json record, store_.read_acceptances());
  VELTO_TRY_ASSIGN(Acceptance entry, store_.catalog_entries(wall_clock_ms().value_or(0)));
  auto agreements = record.find("agreements");
  if (agreements == record.end() || !agreements->is_array()) return fail(std::string(kStorageFailed));
  agreements->push_back(json(entry.to_json()));
  return store_.write_acceptances(record);
}

Status LegalGate::documents_presented(std::string_view window_label) {
  if (window_label != "main") return fail("legal_main_required");
  auto guard = store_.store_lock().lock_or(std::string(kStorageFailed));
  if (!guard) return guard.failure();
  VELTO_TRY_ASSIGN(json record, store_.read_acceptances());
  auto catalog = store_.catalog();
  if (!catalog || !catalog->is_object()) return fail(std::string(kCatalogInvalid));
  const json* docs = member(*catalog, "documents");
  if (docs == nullptr || !docs->is_array()) return fail(std::string(kCatalogInvalid));
  auto notices = record.find("notices");
  if (notices == record.end() || !notices->is_array()) return fail(std::string(kStorageFailed));
  const std::uint64_t now = wall_clock_ms().value_or(0);
  const bool preview = !store_.acceptance_required();
  for (const auto& doc : *docs) {
    const json key = member_or_null(doc, "key");
    const json sha = member_or_null(doc, "contentSha256");
    bool noted = false;
    for (const auto& notice : *notices) {
      if (json_equal_or_null(notice, "documentKey", key) && json_equal_or_null(notice, "contentSha256", sha)) {
        noted = true;
        break;
      }
    }
    if (noted) continue;
    notices->push_back(json{{"documentKey", key},
                            {"locale", member_or_null(doc, "locale")},
                            {"version", member_or_null(doc, "version")},
                            {"contentSha256", sha},
                            {"shownAt", now},
                            {"channel", kChannel},
                            {"event", "made_available"},
                            {"preview", preview}});
  }
  return store_.write_acceptances(record);
}

LegalGate& process_legal_gate() {
  static LegalGate gate{std::string(embedded_catalog())};
  return gate;
}

}  // namespace velto::legal
