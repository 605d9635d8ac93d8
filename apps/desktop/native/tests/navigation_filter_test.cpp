// The navigation filter of "local-navigation": which URLs a web view may go to, as the
// shell parses them from WebKit's requests.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "velto/webview-shell/url.h"
#include "window_hooks.h"

namespace {

struct Case {
  const char* url;
  bool allowed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.url << (c.allowed ? " allowed" : " refused"); }

class NavigationFilter : public ::testing::TestWithParam<Case> {};

TEST_P(NavigationFilter, AllowsOnlyTheOwnOrigin) {
  auto url = velto::shell::Url::parse(GetParam().url);
  ASSERT_TRUE(url.ok()) << GetParam().url;
  EXPECT_EQ(velto::app::is_local_navigation_allowed(*url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NavigationFilter,
    ::testing::Values(
        // The own scheme on "localhost", whatever the path, query or fragment.
        Case{"velto://localhost/index.html", true}, Case{"velto://localhost/", true},
        Case{"velto://localhost/?remote=4f7d0c3a-8e0b-4e0f-9a51-6b7c8d9e0f10#x", true},
        Case{"velto://localhost/../../etc/passwd", true},
        // Scheme and host are case-insensitive in URLs.
        Case{"VELTO://LocalHost/index.html", true},
        // A trailing dot names another host.
        Case{"velto://localhost./index.html", false},
        // User info of any kind, even an empty name with a password.
        Case{"velto://user@localhost/index.html", false}, Case{"velto://user:pw@localhost/", false},
        Case{"velto://:pw@localhost/", false},
        // Any port, the scheme's own included.
        Case{"velto://localhost:80/index.html", false}, Case{"velto://localhost:1/", false},
        // Other hosts of the own scheme.
        Case{"velto://evil.example/index.html", false}, Case{"velto://127.0.0.1/", false},
        Case{"velto://localhost.evil.example/", false}, Case{"velto://sub.localhost/", false},
        // http(s) only on "<scheme>.localhost", any path; a default port is no port.
        Case{"http://velto.localhost/anything?q=1", true}, Case{"https://velto.localhost/", true},
        Case{"https://VELTO.localhost/", true}, Case{"https://velto.localhost:443/", true},
        Case{"https://velto.localhost:8443/", false}, Case{"http://velto.localhost:8080/", false},
        Case{"https://user@velto.localhost/", false}, Case{"https://velto.localhost./", false},
        Case{"https://x.velto.localhost/", false}, Case{"https://velto.localhost.evil.example/", false},
        Case{"https://localhost/", false}, Case{"http://localhost/index.html", false},
        Case{"https://example.com/", false}, Case{"velto-ipc://localhost/", false},
        // Other schemes, and URLs without a host.
        Case{"file:///etc/passwd", false}, Case{"file://localhost/etc/passwd", false},
        Case{"about:blank", false}, Case{"data:text/html,hi", false}, Case{"javascript:alert(1)", false},
        Case{"ws://velto.localhost/", false}, Case{"ftp://velto.localhost/", false}));

}  // namespace
