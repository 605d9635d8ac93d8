#include "velto/webview-shell/url.h"

#include <glib.h>

namespace velto::shell {

namespace {
std::string ascii_lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

Result<Url> Url::parse(std::string_view text) {
  std::string owned(text);
  // c_str() ends at the first NUL, so GLib would judge only the text before it.
  if (owned.find('\0') != std::string::npos) return fail("url_invalid");
  // Default ports are dropped as browsers drop them, so "https://h:443/" has no port.
  GUri* uri = g_uri_parse(owned.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED |
                                                 G_URI_FLAGS_SCHEME_NORMALIZE),
                          nullptr);
  if (!uri) return fail("url_invalid");
  Url url;
  url.scheme = ascii_lower(g_uri_get_scheme(uri));
  if (const char* u = g_uri_get_user(uri)) url.username = u;
  if (const char* p = g_uri_get_password(uri)) url.password = p;
  if (const char* h = g_uri_get_host(uri)) url.host = ascii_lower(h);
  int port = g_uri_get_port(uri);
  if (port >= 0 && port <= 65535) url.port = static_cast<uint16_t>(port);
  if (url.port) {
    const std::string& s = url.scheme;
    bool default_port = ((s == "http" || s == "ws") && *url.port == 80) ||
                        ((s == "https" || s == "wss") && *url.port == 443) || (s == "ftp" && *url.port == 21);
    if (default_port) url.port.reset();
  }
  // G_URI_FLAGS_ENCODED keeps percent escapes, so "/a%20b" stays as written and a reader of the
  // path decodes it.
  url.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) url.query = q;
  if (const char* f = g_uri_get_fragment(uri)) url.fragment = f;
  g_uri_unref(uri);
  if (url.scheme.empty()) return fail("url_invalid");
  return url;
}

}  // namespace velto::shell
