// The service origins a program carries equal the block of service-origins.json it was
// built with (VELTO_ORIGINS_BLOCK), and the page-test block's loopback servers are what
// the shell's policy and the account store admit in that program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app.h"
#include "account_refresh.h"
#include "service_origins.h"

namespace velto::service {
namespace {

nlohmann::json block() {
  std::ifstream in(VELTO_SERVICE_ORIGINS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at(VELTO_ORIGINS_BLOCK);
}

TEST(OriginsBlock, EqualsItsBlockOfTheFile) {
  const nlohmann::json b = block();
  const ServiceOrigins& o = service_origins();
  const std::vector<std::pair<const char*, std::string_view>> fields = {
      {"primary", o.primary},
      {"secondary", o.secondary},
      {"web", o.web},
      {"legacy", o.legacy},
      {"update", o.update},
      {"crashReports", o.crash_reports},
      {"aboutDeveloper", o.about_developer},
      {"aboutWebsite", o.about_website},
      {"aboutEmail", o.about_email},
      {"aboutDownloads", o.about_downloads},
      {"stun", o.stun},
  };
  EXPECT_EQ(b.size(), fields.size()) << "a key of the file is not carried";
  for (const auto& [key, value] : fields) EXPECT_EQ(b.at(key).get<std::string>(), value) << key;
}

#ifdef VELTO_PAGES_ORIGINS_TEST
// The stand-in servers sit on loopback ports: each is its own connect source, with a
// ws: source for its sockets, and a refresh secret may name them.
TEST(OriginsBlock, PageTestServersAreReachableAndMayHoldARefreshSecret) {
  const std::string policy = app::content_security_policy();
  for (std::string_view url : {service_origins().primary, service_origins().secondary, service_origins().web,
                               service_origins().legacy}) {
    const std::string origin(url);
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    EXPECT_NE(policy.find(" " + origin + " ") , std::string::npos) << policy;
    EXPECT_NE(policy.find(" ws://" + origin.substr(7)), std::string::npos) << policy;
  }
  EXPECT_EQ(policy.find("ws://127.0.0.1:*"), std::string::npos);
  account::AccountRefreshSecret secret{std::string(service_origins().primary), std::string(43, 'A'), std::nullopt};
  EXPECT_TRUE(secret.is_valid());
}
#endif

}  // namespace
}  // namespace velto::service
