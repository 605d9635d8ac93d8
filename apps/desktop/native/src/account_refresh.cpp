#include "account_refresh.h"

#include "velto/common/json.h"
#include "velto/common/secret.h"
#include "velto/platform/data_dir.h"
#include "velto/platform/file_helpers.h"
#include "velto/platform/private_record.h"

namespace velto::account {
namespace {

constexpr std::string_view kRecord = "refresh-v1";

bool is_token(std::string_view t) {
  if (t.size() != 43) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<AccountRefreshSecret> parse_record(const nlohmann::json& v) {
  if (!v.is_object()) return fail("account_persistence_failed");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "server" && it.key() != "refresh_token" && it.key() != "next_refresh_token") {
      return fail("account_persistence_failed");
    }
  }
  auto server = v.find("server");
  auto token = v.find("refresh_token");
  if (server == v.end() || !server->is_string() || token == v.end() || !token->is_string()) {
    return fail("account_persistence_failed");
  }
  AccountRefreshSecret s{server->get<std::string>(), token->get<std::string>(), std::nullopt};
  if (auto next = v.find("next_refresh_token"); next != v.end() && !next->is_null()) {
    if (!next->is_string()) return fail("account_persistence_failed");
    s.next_refresh_token = next->get<std::string>();
  }
  return s;
}

}  // namespace

bool AccountRefreshSecret::is_valid() const {
  bool known = false;
  for (auto url : service_base_urls()) known = known || url == server;
  return known && is_token(refresh_token) && (!next_refresh_token || is_token(*next_refresh_token));
}

nlohmann::ordered_json AccountRefreshSecret::to_json() const {
  nlohmann::ordered_json j;
  j["server"] = server;
  j["refresh_token"] = refresh_token;
  j["next_refresh_token"] = next_refresh_token ? nlohmann::ordered_json(*next_refresh_token) : nullptr;
  return j;
}

std::filesystem::path account_dir() { return platform::data_dir() / "account"; }

Status save_account_refresh(const AccountRefreshSecret& secret, const std::filesystem::path& dir) {
  if (!secret.is_valid()) return fail("account_persistence_failed");
  std::string text = secret.to_json().dump();
  auto written = platform::write_private_record(dir, kRecord, bytes_of(text));
  secure_wipe(text.data(), text.size());
  if (!written) return fail("account_persistence_failed");
  return {};
}

Result<std::optional<AccountRefreshSecret>> load_account_refresh(const std::filesystem::path& dir) {
  auto record = platform::read_private_record(dir, kRecord);
  if (!record) return fail("account_persistence_failed");
  if (!*record) return std::optional<AccountRefreshSecret>{};
  std::string_view text(reinterpret_cast<const char*>((*record)->data()), (*record)->size());
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail("account_persistence_failed");
  if (parsed->is_null()) return std::optional<AccountRefreshSecret>{};
  auto secret = parse_record(*parsed);
  if (!secret || !secret->is_valid()) return fail("account_persistence_failed");
  return std::optional<AccountRefreshSecret>{std::move(*secret)};
}

Status clear_account_refresh(const std::filesystem::path& dir) {
  if (!platform::write_private_record(dir, kRecord, bytes_of("null"))) return fail("account_logout_failed");
  return {};
}

Status save_host_refresh(bool host_only, bool from_main, std::string_view server, std::string_view refresh_token) {
  if (!host_only || !from_main) return fail("host_main_window_required");
  if (server.size() > 512 || refresh_token.size() < 20 || refresh_token.size() > 512) {
    return fail("Invalid Host refresh secret");
  }
  return fail(std::string(platform::windows_only_error()));
}

Status load_host_refresh(bool host_only, bool from_main) {
  if (!host_only || !from_main) return fail("host_main_window_required");
  return fail(std::string(platform::windows_only_error()));
}

Status clear_host_refresh(bool from_main) {
  if (!from_main) return fail("host_main_window_required");
  return fail(std::string(platform::windows_only_error()));
}

}  // namespace velto::account
