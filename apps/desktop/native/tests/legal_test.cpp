#include "legal/legal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "velto/common/json.h"

namespace velto::legal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json embedded() { return json::parse(embedded_catalog()); }

// The shipped catalog with every document marked published: acceptance in force.
std::string in_force_catalog(const std::function<void(json&)>& change = {}) {
  json c = embedded();
  for (auto& doc : c["documents"]) doc["status"] = "published";
  if (change) change(c);
  return c.dump(2) + "\n";
}

class Legal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-legal-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root / "velto";
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path file() const { return dir / "legal-acceptances.json"; }
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void store(const std::string& text) const {
    fs::create_directories(dir);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  void store_agreements(const json& agreements, int schema = 1) const {
    store(json{{"schemaVersion", schema}, {"agreements", agreements}, {"notices", json::array()}}.dump());
  }
  // An entry the in-force catalog accepts.
  json valid_entry() const {
    LegalStore s(in_force_catalog(), dir);
    return json(s.catalog_entries(1'700'000'000'000).value().to_json());
  }

  fs::path root, dir;
};

TEST_F(Legal, TheShippedCatalogIsADraftSoNothingIsDemanded) {
  const json c = embedded();
  ASSERT_EQ(c["schemaVersion"], 1);
  std::vector<std::string> keys;
  for (const auto& doc : c["documents"]) {
    keys.push_back(doc["key"]);
    EXPECT_EQ(doc["status"], "draft");
    EXPECT_EQ(doc["locale"], "tr");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"terms", "privacy", "kvkk", "safety"}));
  EXPECT_EQ(embedded_catalog().back(), '\n');

  LegalGate gate(std::string(embedded_catalog()), dir);
  EXPECT_FALSE(gate.store().acceptance_required());
  for (auto name : {"start_host_input", "no_such_command", "legal_status"}) EXPECT_FALSE(gate.refusal(name)) << name;
  EXPECT_FALSE(gate.open());
  EXPECT_FALSE(fs::exists(file()));  // the gate read nothing and wrote nothing
  EXPECT_EQ(gate.status("main").dump(),
            R"({"accepted":true,"canAccept":true,"platform":"linux","preview":true,"required":false})");
  EXPECT_EQ(gate.accept("main", true).error(), "legal_acceptance_required");

  auto entry = gate.store().catalog_entries(5);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->preview);
  EXPECT_EQ(entry->document_key, "terms");
  EXPECT_EQ(entry->app_version, "0.1.165");
}

TEST_F(Legal, OnlyFourPublishedDocumentsPutAcceptanceInForce) {
  const std::pair<std::string, bool> cases[] = {
      {in_force_catalog(), true},
      {in_force_catalog([](json& c) { c["documents"].erase(3); }), false},
      {in_force_catalog([](json& c) { c["documents"].push_back(c["documents"][0]); }), false},
      {in_force_catalog([](json& c) { c["documents"][2]["status"] = "draft"; }), false},
      {in_force_catalog([](json& c) { c["documents"][1]["status"] = "Published"; }), false},
      {in_force_catalog([](json& c) { c["documents"][1] = "published"; }), false},
      {in_force_catalog([](json& c) { c["documents"] = json::object(); }), false},
      {"{\"documents\":", false},
      {"[]", false},
  };
  for (const auto& [text, required] : cases) {
    EXPECT_EQ(LegalStore(text, dir).acceptance_required(), required) << text.substr(0, 80);
  }
}

TEST_F(Legal, GateRefusesAllButTheTenUntilAcceptedThenStaysOpen) {
  LegalGate gate(in_force_catalog(), dir);
  ASSERT_TRUE(gate.store().acceptance_required());
  const char* allowed[] = {"legal_status",          "accept_legal_documents",   "legal_documents_presented",
                           "open_about_link",       "reveal_main_window",       "startup_animation_ready",
                           "finish_startup_animation", "prepare_application_exit", "check_release_update",
                           "install_release_update"};
  for (auto name : allowed) EXPECT_FALSE(gate.refusal(name)) << name;
  // Unknown names are refused too rather than answered as unknown.
  for (auto name : {"start_host_input", "get_platform_info", "no_such_command", "Legal_Status", "legal_status "}) {
    EXPECT_EQ(gate.refusal(name), "legal_acceptance_required") << name;
  }
  EXPECT_EQ(gate.status("main")["accepted"], false);
  EXPECT_EQ(gate.status("main")["required"], true);
  EXPECT_EQ(gate.status("main")["preview"], false);
  EXPECT_EQ(gate.status("remote-1")["canAccept"], false);

  EXPECT_EQ(gate.accept("remote-1", false).error(), "legal_main_required");
  EXPECT_EQ(gate.accept("main", false).error(), "legal_acceptance_required");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(gate.accept("main", true));
  EXPECT_FALSE(gate.open());  // the next gated command opens it
  EXPECT_FALSE(gate.refusal("start_host_input"));
  EXPECT_TRUE(gate.open());

  const json record = json::parse(stored());
  ASSERT_EQ(record["agreements"].size(), 1u);
  const auto& a = record["agreements"][0];
  EXPECT_EQ(a["documentKey"], "terms");
  EXPECT_EQ(a["channel"], "first_run");
  EXPECT_EQ(a["preview"], false);
  EXPECT_EQ(a["appVersion"], "0.1.165");
  EXPECT_GE(a["acceptedAt"].get<std::uint64_t>(), 1'700'000'000'000u);
  EXPECT_EQ(stored(), velto::json::write_sorted(record));  // compact, sorted keys

  // A second acceptance finds the stored one and writes nothing.
  const std::string before = stored();
  ASSERT_TRUE(gate.accept("main", true));
  EXPECT_EQ(stored(), before);

  // Open for the rest of the process, even once the file is gone.
  fs::remove(file());
  EXPECT_FALSE(gate.refusal("start_host_input"));
  EXPECT_EQ(gate.status("main")["accepted"], true);
}

TEST_F(Legal, StatusOpensTheGateWhenItFindsAnAcceptance) {
  store_agreements(json::array({valid_entry()}));
  LegalGate gate(in_force_catalog(), dir);
  EXPECT_EQ(gate.status("startup")["accepted"], true);
  EXPECT_TRUE(gate.open());
  fs::remove(file());
  EXPECT_FALSE(gate.refusal("list_local_printers"));
}

TEST_F(Legal, StoredAcceptanceValidity) {
  LegalStore s(in_force_catalog(), dir);
  const json good = valid_entry();
  auto with = [&](const char* key, json value) {
    json e = good;
    e[key] = std::move(value);
    return e;
  };
  json tenth = good;
  tenth["extra"] = 1;
  json missing = good;
  missing.erase("locale");
  const std::pair<const char*, json> invalid[] = {
      {"tenth member", tenth},
      {"missing member", missing},
      {"acceptedAt 0", with("acceptedAt", 0)},
      {"acceptedAt in the future", with("acceptedAt", 99'999'999'999'999u)},
      {"acceptedAt negative", with("acceptedAt", -5)},
      {"acceptedAt fractional", with("acceptedAt", 1.7e12)},
      {"channel", with("channel", "settings")},
      {"empty appVersion", with("appVersion", "")},
      {"33-byte appVersion", with("appVersion", std::string(33, '1'))},
      {"preview while in force", with("preview", true)},
      {"preview not boolean", with("preview", 0)},
      {"other terms text", with("contentSha256", std::string(64, '0'))},
      {"other revision", with("acceptanceRevision", "2020-01-01-preview.9")},
      {"other document", with("documentKey", "privacy")},
      {"locale", with("locale", "en")},
      {"version as number", with("version", 1)},
  };
  for (const auto& [name, entry] : invalid) {
    store_agreements(json::array({entry}));
    EXPECT_FALSE(s.load_acceptance()) << name;
    // An earlier valid entry still counts behind an invalid later one.
    store_agreements(json::array({good, entry}));
    EXPECT_TRUE(s.load_acceptance()) << name;
  }
  store_agreements(json::array({with("appVersion", std::string(32, '9'))}));
  EXPECT_TRUE(s.load_acceptance());

  // The schema is not looked at when loading, but a change refuses it.
  store_agreements(json::array({good}), 2);
  EXPECT_TRUE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");

  // The same entry is no acceptance once the terms text changes.
  store_agreements(json::array({good}));
  LegalStore changed(in_force_catalog([](json& c) { c["documents"][0]["contentSha256"] = std::string(64, 'a'); }), dir);
  EXPECT_FALSE(changed.load_acceptance());
  LegalStore no_hash(in_force_catalog([](json& c) { c["documents"][0].erase("contentSha256"); }), dir);
  EXPECT_EQ(no_hash.catalog_entries(1).error(), "legal_catalog_invalid");
  EXPECT_FALSE(no_hash.load_acceptance());
}

TEST_F(Legal, StoredFilesThatAreNotPlainOwnFilesAreRefused) {
  LegalStore s(in_force_catalog(), dir);
  const std::string good = json{{"schemaVersion", 1}, {"agreements", json::array({valid_entry()})}, {"notices", json::array()}}.dump();
  store(good);
  ASSERT_TRUE(s.load_acceptance());
  ASSERT_TRUE(s.read_acceptances());

  // A symbolic link, even to a valid file.
  const fs::path elsewhere = root / "elsewhere.json";
  fs::rename(file(), elsewhere);
  fs::create_symlink(elsewhere, file());
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");
  fs::remove(file());

  // A second name for the file.
  fs::create_hard_link(elsewhere, file());
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");
  fs::remove(file());
  fs::remove(elsewhere);

  // Another user's file.
  store(good);
  ASSERT_EQ(::chown(file().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");
  fs::remove(file());

  // A directory or a FIFO in its place (the FIFO must not block the reader).
  fs::create_directories(file());
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");
  fs::remove(file());

  // Exactly 1 MiB is read; one byte more is refused.
  std::string padded = good;
  padded.resize(kAcceptancesMaxBytes, ' ');
  store(padded);
  EXPECT_TRUE(s.load_acceptance());
  EXPECT_TRUE(s.read_acceptances());
  store(padded + " ");
  EXPECT_FALSE(s.load_acceptance());
  EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed");

  // Malformed contents.
  const char* malformed[] = {"", "{", "null", "[]", R"({"agreements":{}})", "\xef\xbb\xbf{\"agreements\":[]}",
                             R"({"agreements":[],"agreements":[]})"};
  for (auto text : malformed) {
    store(text);
    EXPECT_FALSE(s.load_acceptance()) << text;
    EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed") << text;
  }
}

TEST_F(Legal, ReadingForAChangeChecksTheRecordShape) {
  LegalStore s(in_force_catalog(), dir);
  auto fresh = s.read_acceptances();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dump(), R"({"agreements":[],"notices":[],"schemaVersion":1})");

  const char* refused[] = {
      R"({"schemaVersion":1.0,"agreements":[],"notices":[]})", R"({"schemaVersion":2,"agreements":[],"notices":[]})",
      R"({"schemaVersion":"1","agreements":[],"notices":[]})", R"({"schemaVersion":1,"agreements":[]})",
      R"({"schemaVersion":1,"agreements":{},"notices":[]})",
  };
  for (auto text : refused) {
    store(text);
    EXPECT_EQ(s.read_acceptances().error(), "legal_storage_failed") << text;
  }
}

TEST_F(Legal, NoticesAreRecordedOncePerDocumentTextAndUnknownMembersSurvive) {
  store(R"({"zeta":{"b":1,"a":[true]},"schemaVersion":1,"agreements":["not an entry"],"notices":[]})");
  LegalGate gate(std::string(embedded_catalog()), dir);
  EXPECT_EQ(gate.documents_presented("remote-x").error(), "legal_main_required");
  ASSERT_TRUE(gate.documents_presented("main"));
  json record = json::parse(stored());
  EXPECT_EQ(record["zeta"], json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(record["agreements"], json::array({"not an entry"}));
  ASSERT_EQ(record["notices"].size(), 4u);
  const json docs = embedded()["documents"];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& n = record["notices"][i];
    EXPECT_EQ(n["documentKey"], docs[i]["key"]);
    EXPECT_EQ(n["contentSha256"], docs[i]["contentSha256"]);
    EXPECT_EQ(n["version"], docs[i]["version"]);
    EXPECT_EQ(n["event"], "made_available");
    EXPECT_EQ(n["channel"], "first_run");
    EXPECT_EQ(n["preview"], true);
    EXPECT_GT(n["shownAt"].get<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(stored(), velto::json::write_sorted(record));

  ASSERT_TRUE(gate.documents_presented("main"));
  EXPECT_EQ(json::parse(stored())["notices"].size(), 4u);

  // A new terms text gets one notice of its own; a document without a key or hash is
  // noted with nulls.
  LegalGate changed(in_force_catalog([](json& c) {
                      c["documents"][0]["contentSha256"] = std::string(64, 'b');
                      c["documents"].push_back(json::object());
                    }),
                    dir);
  ASSERT_TRUE(changed.documents_presented("main"));
  record = json::parse(stored());
  ASSERT_EQ(record["notices"].size(), 6u);
  EXPECT_EQ(record["notices"][4]["contentSha256"], std::string(64, 'b'));
  EXPECT_EQ(record["notices"][4]["preview"], true);  // five documents: not in force
  EXPECT_TRUE(record["notices"][5]["documentKey"].is_null());
  EXPECT_TRUE(record["notices"][5]["locale"].is_null());
}

TEST_F(Legal, FailuresLeaveTheFileAsItWas) {
  LegalGate gate(in_force_catalog(), dir);
  store(R"({"schemaVersion":2,"agreements":[],"notices":[]})");
  EXPECT_EQ(gate.accept("main", true).error(), "legal_storage_failed");
  EXPECT_EQ(gate.documents_presented("main").error(), "legal_storage_failed");
  EXPECT_EQ(stored(), R"({"schemaVersion":2,"agreements":[],"notices":[]})");

  LegalGate bad_catalog("{", dir);
  fs::remove(file());
  EXPECT_EQ(bad_catalog.documents_presented("main").error(), "legal_catalog_invalid");
  EXPECT_FALSE(fs::exists(file()));
  LegalGate no_terms(in_force_catalog([](json& c) { c["documents"][0]["key"] = "eula"; }), dir);
  EXPECT_EQ(no_terms.accept("main", true).error(), "legal_catalog_invalid");
  EXPECT_FALSE(fs::exists(file()));

  // A rename that cannot replace the target removes its temporary file.
  LegalStore s(in_force_catalog(), dir);
  fs::create_directories(file() / "occupied");
  EXPECT_EQ(s.write_acceptances(json::object()).error(), "legal_storage_failed");
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path(), file());
}

TEST_F(Legal, APoisonedStoreLockIsNeverUsedAgain) {
  LegalGate gate(in_force_catalog(), dir);
  gate.store().store_lock().poison_for_test();
  EXPECT_EQ(gate.accept("main", true).error(), "legal_storage_failed");
  EXPECT_EQ(gate.documents_presented("main").error(), "legal_storage_failed");
  // Window and argument checks still come first.
  EXPECT_EQ(gate.accept("startup", true).error(), "legal_main_required");
  EXPECT_EQ(gate.accept("main", false).error(), "legal_acceptance_required");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Legal, WritesAreCompactSortedAndPrivate) {
  LegalStore s(in_force_catalog(), dir / "deeper");
  ASSERT_TRUE(s.write_acceptances(json::parse(R"({"b":{"y":1,"x":2},"a":"é"})")));
  std::ifstream in(dir / "deeper" / "legal-acceptances.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\"a\":\"\xc3\xa9\",\"b\":{\"x\":2,\"y\":1}}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "deeper" / "legal-acceptances.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velto::legal
