/*
 * Tests the listing of LAN IPv4 addresses against a scripted `ip` command and a made-up network
 * class folder. The fixture points PATH at a folder that holds just the fake script; a test
 * prepares the script's answer and then calls run(), which passes the made-up folder along. Order,
 * filtering, duplicates, tool failures and output size are checked this way. A final test outside
 * the fixture uses the machine's own tool.
 */
#include "velto/platform/lan_addresses.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velto/test-support/temp_dir.h"

namespace velto::platform {
namespace {

using velto::testing::read_file;
using velto::testing::TempDir;
using velto::testing::write_file;

using Addresses = std::vector<std::string>;

// A fake `ip` first on the search path: it records its arguments and prints the
// prepared output (or does what `behaviour` says), and a fake /sys/class/net.
class LanAddresses : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(net_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (tmp_ / "bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Replaces the script, which first writes its arguments to "args" and then runs `body`, so the
  // last call before run() decides the answer.
  void fake_ip(const std::string& body) {
    const auto script = tmp_ / "bin" / "ip";
    write_file(script, "#!/bin/sh\necho \"$@\" > '" + (tmp_ / "args").string() + "'\n" + body);
    ::chmod(script.c_str(), 0755);
  }
  // The JSON goes through a file, so its quotes need no shell escaping. cat has its full path
  // because PATH leads to the fake's folder alone.
  void prints(const std::string& json) {
    write_file(tmp_ / "out.json", json);
    fake_ip("/bin/cat '" + (tmp_ / "out.json").string() + "'\n");
  }
  void physical(const std::string& ifname) {
    std::filesystem::create_directories(tmp_ / "devices" / ifname);
    std::filesystem::create_directories(net_ / ifname);
    // As in sysfs, "device" is a link to the device's folder.
    std::filesystem::create_symlink(tmp_ / "devices" / ifname, net_ / ifname / "device");
  }
  Result<Addresses> run() { return lan_ipv4_addresses(net_); }

  // Must stay above net_, whose initialiser uses it.
  TempDir tmp_;
  std::filesystem::path net_ = tmp_ / "net";
  std::string saved_path_;
};

// Texts are inserted unescaped, so they must not hold quotes or backslashes.
std::string link(const std::string& ifname, const std::vector<std::string>& locals) {
  std::string out = "{\"ifindex\":2,\"ifname\":\"" + ifname + "\",\"flags\":[\"UP\"],\"addr_info\":[";
  for (std::size_t i = 0; i < locals.size(); ++i) {
    if (i) out += ",";
    out += "{\"family\":\"inet\",\"local\":\"" + locals[i] + "\",\"prefixlen\":24}";
  }
  return out + "]}";
}

TEST_F(LanAddresses, OrdersPhysicalFirstLinkLocalLastThenByValue) {
  physical("eth0");
  prints("[" + link("br0", {"10.0.0.1"}) + "," + link("eth0", {"169.254.3.4", "192.168.1.20"}) +
         "]\n");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Addresses{"192.168.1.20", "169.254.3.4", "10.0.0.1"}));
  EXPECT_EQ(read_file(tmp_ / "args"), "-j -4 address show up\n");
}

TEST_F(LanAddresses, FiltersAndDeduplicates) {
  physical("eth1");
  prints("  [" + link("lo", {"127.0.0.1"}) + "," +
         link("wan", {"8.8.8.8", "100.64.0.1", "172.32.0.1", "172.31.255.254"}) + "," +
         link("eth1", {"10.1.2.3", "172.16.0.9"}) + "," +
         link("docker0", {"10.1.2.3", "10.0.0.2"}) + "," +
         link("odd", {"192.168.001.1", "192.168.1", "192.168.1.1.", " 192.168.1.2", "192.168.1.256",
                      "0192.168.1.3", "192.168.10.100x"}) + "," +
         // No ifname: a virtual interface whose addresses still count.
         R"({"addr_info":[{"local":"192.168.7.7"},{"local":5},"text",{"prefixlen":8}]})" + "," +
         R"({"ifname":"empty","addr_info":[]})" + "," + R"({"ifname":"none"})" + "," +
         R"(17, "x", null, [])" + "]\n\t");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Addresses{"10.1.2.3", "172.16.0.9", "10.0.0.2", "172.31.255.254", "192.168.7.7"}));
}

// Two cases print a valid `[]` and must fail all the same, because the way the tool ended counts
// too.
TEST_F(LanAddresses, ToolFailuresAreUnavailable) {
  const struct {
    const char* label;
    std::string script;  // empty: no `ip` on the path at all
  } cases[] = {
      {"not on the path", ""},
      {"exit status 1", "echo '[]'; exit 1\n"},
      {"killed by a signal", "echo '[]'; kill -9 $$\n"},
      {"unterminated array", "echo '[{\"ifname\":\"eth0\"'\n"},
      {"an object, not an array", "echo '{\"ifname\":\"eth0\"}'\n"},
      {"trailing text", "echo '[] []'\n"},
      {"not JSON", "echo 'Object \"address\" is unknown'\n"},
      {"over 1 MiB", "/usr/bin/head -c 1048577 /dev/zero | /usr/bin/tr '\\0' ' '; echo '[]'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Leaves the first case, which has no script, without any tool to find.
    std::filesystem::remove(tmp_ / "bin" / "ip");
    if (!c.script.empty()) fake_ip(c.script);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lan_addresses_unavailable");
  }
}

TEST_F(LanAddresses, EmptyAndNoisyAnswersAreNotFailures) {
  fake_ip("echo 'warning' >&2; echo '[]'\n");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Exactly 1 MiB of output is still accepted.
  fake_ip("/usr/bin/head -c 1048573 /dev/zero | /usr/bin/tr '\\0' ' '; echo '[]'\n");
  // 1048573 spaces plus the three bytes of `[]` and its newline make 1048576.
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(LanAddressesSystem, RealToolAnswers) {
  // The machine's own `ip`: whatever it lists, the call succeeds and keeps to its rules.
  auto r = lan_ipv4_addresses();
  ASSERT_TRUE(r) << r.error();
  // With start 0, rfind can match at the front alone, so it returns 0 just for a 127. prefix.
  for (const auto& a : *r) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace velto::platform
