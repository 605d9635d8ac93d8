#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <velto/webview-shell/assets.h>
#include <velto/webview-shell/autostart.h>
#include <velto/webview-shell/url.h>

namespace velto::shell::fixture {
const AssetTable& assets();
}

namespace fs = std::filesystem;
using namespace velto::shell;

namespace {

const fs::path kPages = fs::path(VELTO_SOURCE_DIR) / "libs/webview-shell/tests/fixtures/pages";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetTable, EveryFileIsEmbeddedByteForByte) {
  const AssetTable& table = fixture::assets();
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(kPages)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(e.path(), kPages).generic_string();
    const Asset* a = table.find(path);
    ASSERT_NE(a, nullptr) << path;
    auto content = AssetTable::decompress(*a);
    ASSERT_TRUE(content.ok()) << path;
    EXPECT_EQ(*content, slurp(e.path())) << path;
  }
  EXPECT_EQ(table.entries().size(), files);
  // The empty file, the binary file and a name with a space are among them.
  ASSERT_NE(table.find("/empty.txt"), nullptr);
  ASSERT_NE(table.find("/sub/nested file.txt"), nullptr);
  EXPECT_LT(table.find("/data.bin")->compressed.size(), table.find("/data.bin")->size);
}

TEST(AssetTable, LookupIsExact) {
  const AssetTable& table = fixture::assets();
  for (const char* missing : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/sub", "/sub/../index.html",
                              "/missing.js", "/index.htm"})
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  Asset corrupt = *table.find("/app.js");
  std::string bad(corrupt.compressed);
  bad[bad.size() / 2] ^= 0x55;
  corrupt.compressed = bad;
  EXPECT_FALSE(AssetTable::decompress(corrupt).ok());
}

TEST(AssetTable, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/main-3f2a.js.map", "application/json"},
      {"/assets/main.CSS", "text/css; charset=utf-8"},
      {"/assets/velto-startup-compact-1.svg", "image/svg+xml"},
      {"/assets/velto-logo.png", "image/png"},
      {"/assets/NotoSans-Regular-1.ttf", "font/ttf"},
      {"/licenses/fonts.txt", "text/plain; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(AssetTable, PolicyCarriesInlineScriptHashesAndStyleNonce) {
  ASSERT_GE(sodium_init(), 0);
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  const Asset* index = fixture::assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  unsigned char digest[crypto_hash_sha256_BYTES];
  std::string inline_script = "window.inlineRan = true;";
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(inline_script.data()), inline_script.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  std::string hash = std::string("'sha256-") + b64 + "'";
  // Only the inline script is hashed, not the one loaded by src.
  EXPECT_EQ(index->script_hashes, hash);

  EXPECT_EQ(policy_for(policy, *index, "N0nce"),
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; object-src 'none'");
  const Asset* js = fixture::assets().find("/app.js");
  EXPECT_EQ(policy_for(policy, *js, "N0nce"), policy);
  EXPECT_EQ(fixture::assets().find("/startup.html")->script_hashes, "");
  EXPECT_EQ(policy_for("default-src 'self'", *index, "x"), "default-src 'self'");
}

TEST(AssetTable, StyleNonceGoesIntoStyleTagsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<style>a{}</style>", "<style nonce=\"n\">a{}</style>"},
      {"<STYLE media=x>a{}</STYLE>", "<style nonce=\"n\" media=x>a{}</STYLE>"},
      {"<styles><stylesheet>", "<styles><stylesheet>"},
      {"<div style=\"x\"><style>", "<div style=\"x\"><style nonce=\"n\">"},
      {"a < b <style", "a < b <style"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(add_style_nonce(c.in, "n"), c.out) << c.in;
}

TEST(Url, Parses) {
  auto u = Url::parse("HTTPS://User:pw@Velto.LocalHost:8443/p/a?q=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "velto.localhost");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  auto own = Url::parse("velto://localhost/index.html");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->scheme, "velto");
  EXPECT_EQ(own->host, "localhost");
  EXPECT_FALSE(own->port.has_value());
  EXPECT_TRUE(own->username.empty());
  EXPECT_FALSE(own->password.has_value());

  // A default port is no port, as browsers see it.
  EXPECT_FALSE(Url::parse("https://velto.localhost:443/")->port.has_value());
  EXPECT_EQ(Url::parse("velto://localhost:1/")->port, 1);
  EXPECT_EQ(Url::parse("https://:secret@velto.localhost/")->password, "secret");
  auto file = Url::parse("file:///etc/passwd");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->scheme, "file");
  EXPECT_EQ(file->host.value_or(""), "");
  auto blob = Url::parse("about:blank");
  ASSERT_TRUE(blob.ok());
  EXPECT_FALSE(blob->host.has_value());
  for (const char* bad : {"", "index.html", "/index.html", "://x", "http://[::1"})
    EXPECT_FALSE(Url::parse(bad).ok()) << bad;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-autostart-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_xdg_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
  }
  void TearDown() override {
    setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_xdg_, old_home_;
};

TEST_F(AutostartTest, EntryStartsTheProgramMinimized) {
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  Autostart a("com.velto.desktop", "Velto", AutostartConfig{{"--minimized"}}, "/usr/bin/velto-desktop");
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable().ok());
  fs::path entry = dir_ / "config/autostart/com.velto.desktop.desktop";
  ASSERT_TRUE(a.is_enabled());
  std::string text = slurp(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/usr/bin/velto-desktop --minimized\n"), std::string::npos);
  EXPECT_EQ((fs::status(dir_ / "config/autostart").permissions() & fs::perms::others_all), fs::perms::none);
  // Enabling again replaces the entry; no temporary file stays behind.
  ASSERT_TRUE(a.enable().ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config/autostart"), fs::directory_iterator()), 1);
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable().ok());

  // The own executable by default.
  Autostart self("com.velto.desktop", "Velto", AutostartConfig{{"--minimized"}});
  ASSERT_TRUE(self.enable().ok());
  EXPECT_NE(slurp(entry).find("_test --minimized\n"), std::string::npos);
}

TEST_F(AutostartTest, LocationFallsBackToHome) {
  Autostart a("com.velto.desktop", "Velto", AutostartConfig{{"--minimized"}}, "/usr/bin/velto-desktop");
  setenv("HOME", dir_.c_str(), 1);
  for (const char* xdg : {"", "relative/config"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    EXPECT_EQ(a.entry_path().value(), dir_ / ".config/autostart/com.velto.desktop.desktop") << xdg;
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(a.enable().ok());
  EXPECT_FALSE(a.is_enabled());
}

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* out;
  } cases[] = {
      {"/usr/bin/velto-desktop", "/usr/bin/velto-desktop"},
      {"--minimized", "--minimized"},
      {"/opt/My Apps/velto", "\"/opt/My Apps/velto\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.out) << c.arg;
  Autostart a("x", "X", AutostartConfig{{"--minimized"}}, "/opt/bad\nline");
  setenv("XDG_CONFIG_HOME", "/tmp", 1);
  EXPECT_FALSE(a.enable().ok());
}

}  // namespace
