#include "service_origins.h"

// Compiled once per block: the build defines each VELTO_ORIGIN_* from that block of
// apps/desktop/service-origins.json.
#if !defined(VELTO_ORIGIN_PRIMARY) || !defined(VELTO_ORIGIN_SECONDARY) || !defined(VELTO_ORIGIN_WEB) ||     \
    !defined(VELTO_ORIGIN_LEGACY) || !defined(VELTO_ORIGIN_UPDATE) || !defined(VELTO_ORIGIN_CRASH_REPORTS) ||  \
    !defined(VELTO_ORIGIN_ABOUT_DEVELOPER) || !defined(VELTO_ORIGIN_ABOUT_WEBSITE) ||                          \
    !defined(VELTO_ORIGIN_ABOUT_EMAIL) || !defined(VELTO_ORIGIN_ABOUT_DOWNLOADS) || !defined(VELTO_ORIGIN_STUN)
#error "service_origins.cpp is compiled by the build with one block of service-origins.json"
#endif

namespace velto::service {

const ServiceOrigins& service_origins() {
  static constexpr ServiceOrigins origins{
      .primary = VELTO_ORIGIN_PRIMARY,
      .secondary = VELTO_ORIGIN_SECONDARY,
      .web = VELTO_ORIGIN_WEB,
      .legacy = VELTO_ORIGIN_LEGACY,
      .update = VELTO_ORIGIN_UPDATE,
      .crash_reports = VELTO_ORIGIN_CRASH_REPORTS,
      .about_developer = VELTO_ORIGIN_ABOUT_DEVELOPER,
      .about_website = VELTO_ORIGIN_ABOUT_WEBSITE,
      .about_email = VELTO_ORIGIN_ABOUT_EMAIL,
      .about_downloads = VELTO_ORIGIN_ABOUT_DOWNLOADS,
      .stun = VELTO_ORIGIN_STUN,
  };
  return origins;
}

std::string host_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

}  // namespace velto::service

namespace velto::account {

const std::array<std::string_view, 3>& service_base_urls() {
  static const std::array<std::string_view, 3> urls = {service::service_origins().web, service::service_origins().primary,
                                                       service::service_origins().secondary};
  return urls;
}

}  // namespace velto::account
