// The rules of the signed release document: the strict reader, the file list against
// the verified targets, the descriptor and the version comparison, each case read from
// the JSON text as the release check reads it.

#include "updater/release_check.h"
#include "updater/release_document.h"
#include "updater/release_version.h"
#include "updater/system_paths.h"
#include "updater/update_root.h"

#include "velto/tuf/metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace velto::updater {
namespace {

using Json = nlohmann::json;

std::string hex_of(char c, std::size_t n = 64) { return std::string(n, c); }

// A release of `version` whose three files the repository lists as the document does.
Json release(const std::string& version = "0.1.166") {
  const auto names = release_file_names(version);
  return Json{{"schemaVersion", 1},
              {"platform", "linux-x86_64"},
              {"version", version},
              {"sourceCommit", "0123456789abcdef0123456789abcdef01234567"},
              {"name", names[0]},
              {"size", 1000},
              {"sha256", hex_of('a')},
              {"files",
               {{{"name", names[0]}, {"size", 1000}, {"sha256", hex_of('a')}},
                {{"name", names[1]}, {"size", 20}, {"sha256", hex_of('b')}},
                {{"name", names[2]}, {"size", 3000}, {"sha256", hex_of('c')}}}}};
}

// The verified targets of the repository that published `doc` unchanged.
std::map<std::string, TargetFacts> targets_of(const Json& doc) {
  std::map<std::string, TargetFacts> out;
  for (const auto& f : doc["files"]) {
    out[doc["version"].get<std::string>() + "/" + f["name"].get<std::string>()] =
        TargetFacts{f["size"].get<std::uint64_t>(), f["sha256"].get<std::string>()};
  }
  return out;
}

// What the check makes of the document text: "offer <version>", "null" or the code.
std::string verdict(const std::string& text, const std::map<std::string, TargetFacts>& targets,
                    std::string_view running = "0.1.165", std::string_view platform = kReleasePlatform) {
  auto doc = read_release_document(text);
  if (!doc) return doc.error();
  auto lookup = [&targets](std::string_view name) -> std::optional<TargetFacts> {
    auto it = targets.find(std::string(name));
    if (it == targets.end()) return std::nullopt;
    return it->second;
  };
  if (auto files = check_release_files(*doc, lookup); !files) return files.error();
  auto evaluated = evaluate_release_descriptor(doc->descriptor, running, platform);
  if (!evaluated) return evaluated.error();
  return *evaluated ? "offer " + (*evaluated)->version : "null";
}

std::string verdict(const Json& doc, std::string_view running = "0.1.165") {
  return verdict(doc.dump(), targets_of(doc), running);
}

TEST(ReleaseDocument, VersionsCompareAsNumbers) {
  EXPECT_EQ(verdict(release("0.1.166")), "offer 0.1.166");
  EXPECT_EQ(verdict(release("0.1.165")), "null");  // equal
  EXPECT_EQ(verdict(release("0.1.164")), "null");  // older
  EXPECT_EQ(verdict(release("0.0.999"), "0.1.0"), "null");
  EXPECT_EQ(verdict(release("0.1.165"), "0.1.99"), "offer 0.1.165");  // not text order
  EXPECT_EQ(verdict(release("1.0.0"), "0.65535.65535"), "offer 1.0.0");
  EXPECT_EQ(verdict(release("0.2.0"), "0.1.65535"), "offer 0.2.0");
  for (const char* bad : {"1.02.3", "1.2", "1.2.3.4", "1..3", "+1.2.3", "1.2.70000", "", "1.2.3 ", "01.2.3",
                          "1.2.-3", "1.2.65536", "a.b.c"}) {
    EXPECT_FALSE(parse_release_version(bad)) << bad;
    EXPECT_EQ(verdict(release(bad)), "update_invalid") << "offered " << bad;
    EXPECT_EQ(verdict(release("0.1.166"), bad), "update_invalid") << "running " << bad;
  }
  EXPECT_TRUE(parse_release_version("0.0.0"));
  EXPECT_TRUE(parse_release_version("65535.65535.65535"));
}

TEST(ReleaseDocument, TheFileListNamesTheThreeFilesOnce) {
  const Json good = release();
  const auto targets = targets_of(good);
  struct Case {
    const char* what;
    Json files;
  };
  Json fourth = good["files"];
  fourth.push_back({{"name", "Velto_0.1.166_amd64.zip"}, {"size", 5}, {"sha256", hex_of('d')}});
  Json no_archive = good["files"];
  no_archive.erase(2);
  Json twice_run = good["files"];
  twice_run[2] = twice_run[1];
  Json three_debs = good["files"];
  three_debs[1] = three_debs[0];
  three_debs[2] = three_debs[0];
  for (const Case& c : {Case{"a fourth file", fourth}, Case{"no .tar.gz", no_archive},
                        Case{"a duplicated .run", twice_run}, Case{"the package three times", three_debs}}) {
    Json doc = good;
    doc["files"] = c.files;
    EXPECT_EQ(verdict(doc.dump(), targets), "update_invalid") << c.what;
  }
  // Order does not matter; the package itself is fine in every case above.
  Json reordered = good;
  std::swap(reordered["files"][0], reordered["files"][2]);
  EXPECT_EQ(verdict(reordered.dump(), targets), "offer 0.1.166");
}

TEST(ReleaseDocument, EveryFileMatchesItsVerifiedTarget) {
  const Json good = release();
  auto with = [&](auto change) {
    auto targets = targets_of(good);
    change(targets);
    return verdict(good.dump(), targets);
  };
  EXPECT_EQ(with([](auto&) {}), "offer 0.1.166");
  EXPECT_EQ(with([](auto& t) { t.erase("0.1.166/Velto_0.1.166_amd64_setup.run"); }), "update_invalid");
  EXPECT_EQ(with([](auto& t) { t["0.1.166/Velto_0.1.166_amd64_setup.run"].length = 21; }), "update_invalid");
  EXPECT_EQ(with([](auto& t) { t["0.1.166/Velto_0.1.166_amd64_setup.tar.gz"].sha256_hex = hex_of('e'); }),
            "update_invalid");

  // The package's own entry must be the descriptor's package, size and hash alike.
  Json doc = good;
  doc["size"] = 1001;
  EXPECT_EQ(verdict(doc.dump(), targets_of(good)), "update_invalid");
  doc = good;
  doc["files"][0]["size"] = 1001;
  EXPECT_EQ(verdict(doc), "update_invalid");  // the targets agree with the list, not the package
  doc = good;
  doc["sha256"] = hex_of('f');
  EXPECT_EQ(verdict(doc.dump(), targets_of(good)), "update_invalid");

  for (std::uint64_t size : {0ull, 268435457ull}) {
    doc = good;
    doc["files"][1]["size"] = size;
    EXPECT_EQ(verdict(doc), "update_invalid") << size;
  }
  doc = good;
  doc["files"][1]["size"] = 268435456;
  EXPECT_EQ(verdict(doc), "offer 0.1.166");
}

TEST(ReleaseDocument, TheDescriptorsOwnRules) {
  const Json good = release();
  struct Case {
    const char* member;
    Json value;
    const char* outcome;
  };
  const std::string upper_commit = "0123456789ABCDEF0123456789ABCDEF01234567";
  for (const Case& c : {
           Case{"sha256", "A" + hex_of('a', 63), "update_invalid"},
           Case{"sha256", hex_of('a', 63), "update_invalid"},
           Case{"sourceCommit", upper_commit, "offer 0.1.166"},
           Case{"sourceCommit", upper_commit.substr(1), "update_invalid"},
           Case{"sourceCommit", "g" + upper_commit.substr(1), "update_invalid"},
           Case{"schemaVersion", 2, "update_invalid"},
           Case{"schemaVersion", 0, "update_invalid"},
           Case{"schemaVersion", 256, "update_invalid"},
           Case{"platform", "linux-aarch64", "update_invalid"},
           Case{"name", "Velto_0.1.166_arm64.deb", "update_invalid"},
           Case{"size", 0, "update_invalid"},
           Case{"size", 268435457, "update_invalid"},
           Case{"size", -1, "update_invalid"},
           Case{"size", 1000.0, "update_invalid"},
           Case{"version", 166, "update_invalid"},
       }) {
    Json doc = good;
    doc[c.member] = c.value;
    if (std::string(c.member) == "sha256") doc["files"][0]["sha256"] = c.value;
    if (std::string(c.member) == "size" && c.value.is_number_unsigned()) doc["files"][0]["size"] = c.value;
    EXPECT_EQ(verdict(doc.dump(), targets_of(std::string(c.member) == "version" ? good : doc)), c.outcome)
        << c.member << " = " << c.value.dump();
  }
  // A package of the largest size passes.
  Json big = good;
  big["size"] = 268435456;
  big["files"][0]["size"] = 268435456;
  EXPECT_EQ(verdict(big), "offer 0.1.166");
  // The build's platform is the only one this build evaluates for.
  Json arm = good;
  arm["platform"] = "linux-aarch64";
  EXPECT_EQ(verdict(arm.dump(), targets_of(arm), "0.1.165", "linux-aarch64"), "update_invalid");
}

TEST(ReleaseDocument, TheReaderIsStrict) {
  const Json good = release();
  const auto targets = targets_of(good);
  const std::string text = good.dump();
  Json missing = good;
  missing.erase("sourceCommit");
  Json no_files = good;
  no_files.erase("files");
  Json file_not_object = good;
  file_not_object["files"][2] = "Velto_0.1.166_amd64_setup.tar.gz";
  Json file_size_text = good;
  file_size_text["files"][1]["size"] = "20";
  Json extra = good;
  extra["notes"] = {{"any", "thing"}};
  extra["files"][0]["mirror"] = "ignored";
  for (const auto& [what, doc, outcome] : std::initializer_list<std::tuple<const char*, std::string, const char*>>{
           {"a duplicate member", text.substr(0, text.size() - 1) + R"(,"size":1000})", "update_invalid"},
           {"a duplicate member in a file", [&] {
              Json d = good;
              std::string t = d.dump();
              const auto at = t.find(R"("sha256":")" + hex_of('b'));
              return t.insert(at, R"("size":20,)");
            }(), "update_invalid"},
           {"a missing member", missing.dump(), "update_invalid"},
           {"no files", no_files.dump(), "update_invalid"},
           {"a file that is no object", file_not_object.dump(), "update_invalid"},
           {"a size as text", file_size_text.dump(), "update_invalid"},
           {"an array", "[" + text + "]", "update_invalid"},
           {"trailing bytes", text + "{}", "update_invalid"},
           {"not JSON", "release", "update_invalid"},
           {"members not listed", extra.dump(), "offer 0.1.166"},
       }) {
    EXPECT_EQ(verdict(doc, targets), outcome) << what;
  }
}

TEST(BuiltInRoot, IsASignedVersionOneRootWithOneKeyPerRole) {
  const std::string_view bytes = built_in_update_root();
  EXPECT_EQ(bytes.size(), 1568u);
  EXPECT_TRUE(bytes.ends_with("}\r\n"));
  EXPECT_EQ(system_paths().root_document, bytes);  // no seam file in this test

  auto metadata = tuf::detail::parse_metadata(bytes, "root");
  ASSERT_TRUE(metadata) << metadata.error();
  const Json& signed_part = metadata->signed_part();
  EXPECT_EQ(signed_part["spec_version"], "1.0.0");
  EXPECT_EQ(signed_part["version"], 1);
  EXPECT_EQ(signed_part["consistent_snapshot"], true);
  EXPECT_EQ(metadata->document["signatures"].size(), 1u);
  auto root = tuf::detail::read_root(*metadata);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->keys.size(), 4u);
  std::set<std::string> keyids;
  for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
    ASSERT_TRUE(root->roles.count(role)) << role;
    EXPECT_EQ(root->roles.at(role).threshold, 1u) << role;
    ASSERT_EQ(root->roles.at(role).keyids.size(), 1u) << role;
    keyids.insert(root->roles.at(role).keyids[0]);
  }
  EXPECT_EQ(keyids.size(), 4u);
  for (const auto& [id, key] : signed_part["keys"].items()) {
    EXPECT_EQ(key["keytype"], "ed25519") << id;
    EXPECT_EQ(key["scheme"], "ed25519") << id;
    EXPECT_EQ(key["keyval"]["public"].get<std::string>().size(), 64u) << id;
  }
  EXPECT_TRUE(tuf::detail::verify_role(*root, "root", *metadata));
}

}  // namespace
}  // namespace velto::updater
