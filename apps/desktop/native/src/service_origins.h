#pragma once
// The service's addresses: the servers, the web site, the update and crash-report
// hosts, the about links and the STUN host. They come from one file,
// apps/desktop/service-origins.json, which the front end's build reads as well: the
// program `velto` carries its "release" block (the velto_service_origins library), the
// page-test program its "pages" block (velto_service_origins_pages). velto_app itself
// holds none of them, so a program takes exactly the block it links.

#include <array>
#include <string>
#include <string_view>

namespace velto::service {

struct ServiceOrigins {
  // Origins: "https://host[:port]" (or "http://127.0.0.1:port" in the page tests).
  std::string_view primary;
  std::string_view secondary;
  std::string_view web;
  std::string_view legacy;
  // Hosts, "host[:port]".
  std::string_view update;
  std::string_view crash_reports;
  // The about screen's outbound links.
  std::string_view about_developer;
  std::string_view about_website;
  std::string_view about_email;
  std::string_view about_downloads;
  std::string_view stun;
};

// The block this program was linked with.
const ServiceOrigins& service_origins();

// "https://s1.example:8443/x" -> "s1.example:8443"; a text without a scheme keeps its
// host[:port] part.
std::string host_of(std::string_view url);

}  // namespace velto::service

namespace velto::account {

// The origins a refresh secret may name: the web site, the primary and the secondary
// server, in that order.
const std::array<std::string_view, 3>& service_base_urls();

}  // namespace velto::account
