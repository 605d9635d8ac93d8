#pragma once
// The account's refresh token, kept on the native side so a sign-in survives a
// restart: the owner-only private record "refresh-v1" in the folder "account" of the
// data directory. The host identity's refresh secret exists on another platform only.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service_origins.h"
#include "velto/common/result.h"

namespace velto::account {

struct AccountRefreshSecret {
  std::string server;
  std::string refresh_token;
  std::optional<std::string> next_refresh_token;

  bool is_valid() const;
  // {"server", "refresh_token", "next_refresh_token"} in that order.
  nlohmann::ordered_json to_json() const;
};

std::filesystem::path account_dir();

// "account_persistence_failed" for an invalid record or any failure of the store.
Status save_account_refresh(const AccountRefreshSecret& secret, const std::filesystem::path& dir = account_dir());
// Nothing when the record was never written or has been cleared.
Result<std::optional<AccountRefreshSecret>> load_account_refresh(const std::filesystem::path& dir = account_dir());
// Overwrites the record with "null"; "account_logout_failed" when that fails.
Status clear_account_refresh(const std::filesystem::path& dir = account_dir());

// The host variants keep their checks and then answer "Windows only".
Status save_host_refresh(bool host_only, bool from_main, std::string_view server, std::string_view refresh_token);
Status load_host_refresh(bool host_only, bool from_main);
Status clear_host_refresh(bool from_main);

}  // namespace velto::account
