// The release program's service origins: what the updater, the policy and the account
// store take from them.
#include "service_origins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "account_refresh.h"
#include "app.h"
#include "updater/system_paths.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceOrigins, HostOfStripsTheSchemeAndPathButKeepsThePort) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"https://s1.velto.invalid", "s1.velto.invalid"},
      {"https://s1.velto.invalid:8443/v2?x#y", "s1.velto.invalid:8443"},
      {"http://127.0.0.1:47801", "127.0.0.1:47801"},
      {"updates.velto.invalid", "updates.velto.invalid"},
      {"updates.velto.invalid:4443", "updates.velto.invalid:4443"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(host_of(url), host) << url;
}

// The probe's servers by index (primary, secondary, web) and the update host come from
// the origins, as host[:port].
TEST(ServiceOrigins, TheUpdaterTakesItsHostsFromThem) {
  const auto& paths = updater::system_paths();
  const ServiceOrigins& o = service_origins();
  EXPECT_EQ(paths.servers[0], host_of(o.primary));
  EXPECT_EQ(paths.servers[1], host_of(o.secondary));
  EXPECT_EQ(paths.servers[2], host_of(o.web));
  EXPECT_EQ(paths.update_host, host_of(o.update));
  for (const auto& host : paths.servers) EXPECT_TRUE(host.ends_with(".invalid")) << host;
}

// The release program admits no loopback service: a refresh secret for the page-test
// server is refused, and its policy names loopback only as "http://127.0.0.1:*" (the
// loopback endpoints), with no ws: source at all.
TEST(ServiceOrigins, TheReleaseBlockAdmitsNoLoopbackServer) {
  char tmpl[] = "/tmp/velto-origins-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  account::AccountRefreshSecret secret{"http://127.0.0.1:47801", std::string(43, 'A'), std::nullopt};
  auto saved = account::save_account_refresh(secret, dir / "account");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "account_persistence_failed");
  EXPECT_FALSE(fs::exists(dir / "account" / "refresh-v1"));
  fs::remove_all(dir);

  const std::string policy = app::content_security_policy();
  EXPECT_EQ(policy.find("ws:"), std::string::npos) << policy;
  std::size_t loopbacks = 0;
  for (auto at = policy.find("127.0.0.1"); at != std::string::npos; at = policy.find("127.0.0.1", at + 1)) {
    ++loopbacks;
    EXPECT_EQ(policy.compare(at - 7, 18, "http://127.0.0.1:*"), 0) << policy;
  }
  EXPECT_EQ(loopbacks, 1u) << policy;
}

}  // namespace
}  // namespace velto::service
