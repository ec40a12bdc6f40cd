#include "internal/guardian/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::guardian::store {
namespace {
// The package's testdata folder, found from where the test binary is.
std::string TestDataDir() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}
}  // namespace
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::Context ctx() {
  return base::Context::Background();
}

cryptobox::FieldCipher testCipher() {
  auto aead = cryptobox::NewAEAD(std::string(cryptobox::kKeySize, 'k'));
  return cryptobox::FieldCipher(*aead);
}

base::Time at(int64_t secs, int64_t nanos = 0) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

core::LLMProvider provider(std::string id, std::string key = "sk-provider-key-123456") {
  core::LLMProvider p;
  p.ID = id;
  p.Name = " Provider " + id + " ";
  p.Kind = " OpenAI ";
  p.BaseURL = "https://example.test/v1/";
  p.APIKey = std::move(key);
  return p;
}

ConfigModel model(std::string id, std::string providerID, std::string name) {
  ConfigModel m;
  m.ID = std::move(id);
  m.Name = " Model " + m.ID + " ";
  m.ProviderID = std::move(providerID);
  m.ModelName = std::move(name);
  return m;
}

// A record with every field set.
Config fullConfig() {
  Config c = NewConfig();
  c.CreatedAt = at(1700000000, 5);
  c.UpdatedAt = at(1700000001, 120000000);
  c.LLMProviders = {provider("p1"), provider("p2", "")};
  c.LLMProviders[1].Managed = true;
  c.LLMProviders[1].Kind = "";
  c.LLMModels = {model("m1", "p1", "gpt-x"), model("m2", "p2", "gpt-y")};
  c.LLMModels[1].Managed = true;
  c.LLMModels[1].SupportsVision = true;
  c.DefaultModelID = "m1";
  c.AppIntelligenceModelID = "m2";
  c.AgentModelIDs = {{"coder", "m1"}, {"weird: key", "m2"}};
  c.PreferredCLIModelID = "m1";
  c.CLIAgentProfiles = {{"codex/openai", {"custom", "m1"}}, {"claude/x", {"none", ""}}};
  c.RecolloAPIKey = "rk-secret-recollo";
  c.RecolloAPIURL = "https://memory.test";
  c.GithubToken = "ghp-secret-token";
  c.BraveSearchKey = "brave-secret-key";
  c.Gateway.Enabled = true;
  c.Gateway.ListenAddress = "127.0.0.1:0";
  c.Gateway.APIKey = "gw-secret-client-key";
  c.Gateway.APIKeyLabel = "label";
  c.Gateway.UserID = "u";
  c.Gateway.UserEmail = "u@example.test";
  c.Gateway.UserName = "User \"quoted\"\nnext line";
  c.Gateway.TeamID = "t";
  c.Gateway.ProviderID = "p1";
  c.Gateway.ModelID = "m1";
  c.Gateway.ModelName = "gpt-x";
  c.Gateway.ProviderName = "P";
  c.Gateway.Repository = "repo";
  c.Gateway.DefaultWorkingDirectory = "/work";
  c.Gateway.TraceDBPath = "/work/trace.db";
  c.Gateway.MemoryFile = "/work/memory.md";
  c.Gateway.Enforcement = {"block", "allow"};
  AgentLoopRef loop{"loop-1", "Loop", "flow", 3, true, true, "/specs/loop.json", at(1600000000, 7)};
  c.AgentLoops = {loop, AgentLoopRef{.ID = "loop-2"}};
  return c;
}

const std::vector<std::string> kSecrets = {"sk-provider-key-123456", "rk-secret-recollo",
                                           "ghp-secret-token", "brave-secret-key",
                                           "gw-secret-client-key"};

TEST(FileStore, RoundTripSealsKeys) {
  for (FileFormat format : {FileFormat::Binary, FileFormat::YAML}) {
    SCOPED_TRACE(format == FileFormat::YAML ? "yaml" : "binary");
    base::TempDir dir;
    std::string path = dir.Join("nested/guardian/config");
    FileStore fs(path, format, testCipher());
    Config saved = fullConfig();
    saved.SchemaVersion = 0;
    saved.CreatedAt = base::Time{};
    ASSERT_TRUE(fs.Save(ctx(), &saved));
    // The caller's copy carries the stamps.
    EXPECT_EQ(saved.SchemaVersion, 2);
    EXPECT_NE(saved.UpdatedAt, base::Time{});
    EXPECT_EQ(saved.CreatedAt, saved.UpdatedAt);

    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes);
    for (const auto& secret : kSecrets) EXPECT_THAT(*bytes, Not(HasSubstr(secret)));
    EXPECT_THAT(*bytes, HasSubstr("kx.enc.v1:"));
    EXPECT_EQ(base::Stat(path)->perm(), 0600u);
    EXPECT_EQ(base::Stat(dir.Join("nested/guardian"))->perm(), 0700u);

    auto loaded = fs.Load(ctx());
    ASSERT_TRUE(loaded) << loaded.error().message();
    Config want = saved;
    // YAML never carries the models' managed flag.
    if (format == FileFormat::YAML) want.LLMModels[1].Managed = false;
    EXPECT_EQ(*loaded, want);

    // Another machine's key cannot open the keys.
    FileStore other(path, format, cryptobox::FieldCipher());
    auto refused = other.Load(ctx());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("guardian/file-store: open sealed keys in"));
  }
}

TEST(FileStore, YAMLLayout) {
  Config c = fullConfig();
  auto text = MarshalYAML(c);
  ASSERT_TRUE(text);
  // Fixed-width fractions keep stored times in text order.
  EXPECT_THAT(*text, HasSubstr("createdAt: 2023-11-14T22:13:20.000000005Z"));
  EXPECT_THAT(*text, HasSubstr("updatedAt: 2023-11-14T22:13:21.120000000Z"));
  // Providers carry their lower-cased field names, every one present.
  EXPECT_THAT(*text, HasSubstr("baseurl:"));
  EXPECT_THAT(*text, HasSubstr("apikey: \"\""));
  EXPECT_THAT(*text, HasSubstr("managed: true"));
  EXPECT_THAT(*text, Not(HasSubstr("baseUrl")));

  // Empty members are left out; the gateway and zero times too.
  auto empty = MarshalYAML(NewConfig());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "schemaVersion: 2\n");
}

TEST(FileStore, ReadsOlderClearTextFile) {
  base::TempDir dir;
  std::string path = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFile(path, *base::ReadFile(TestDataDir() + "/clear.yaml")));
  FileStore fs(path, FileFormat::YAML, testCipher());
  auto cfg = fs.Load(ctx());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SchemaVersion, 2);
  ASSERT_EQ(cfg->LLMProviders.size(), 1u);
  EXPECT_EQ(cfg->LLMProviders[0].BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(cfg->LLMProviders[0].APIKey, "sk-clear-text-key-0001");
  EXPECT_EQ(cfg->RecolloAPIKey, "rk-clear");
  EXPECT_EQ(cfg->Gateway.APIKey, "gw-clear");
  EXPECT_TRUE(cfg->Gateway.Enabled);
  EXPECT_TRUE(cfg->LLMModels.at(0).SupportsVision);

  // Saving it again seals the keys.
  ASSERT_TRUE(fs.Save(ctx(), &*cfg));
  EXPECT_THAT(*base::ReadFile(path), Not(HasSubstr("sk-clear-text-key-0001")));
}

TEST(FileStore, MissingEmptyAndBrokenFiles) {
  base::TempDir dir;
  for (FileFormat format : {FileFormat::Binary, FileFormat::YAML}) {
    FileStore missing(dir.Join("absent"), format);
    EXPECT_EQ(missing.Load(ctx()).value(), NewConfig());
    FileStore empty(dir.Write("empty", ""), format);
    EXPECT_EQ(empty.Load(ctx()).value(), NewConfig());
  }
  std::string broken = dir.Write("broken", "llmModels: [unclosed");
  auto yaml = FileStore(broken, FileFormat::YAML).Load(ctx());
  ASSERT_FALSE(yaml);
  EXPECT_THAT(yaml.error().message(),
              HasSubstr("guardian/file-store: parse yaml " + base::Quote(broken) + ": "));
  auto gob = FileStore(broken, FileFormat::Binary).Load(ctx());
  ASSERT_FALSE(gob);
  EXPECT_THAT(gob.error().message(),
              HasSubstr("guardian/file-store: parse gob " + base::Quote(broken) + ": "));
}

TEST(FileStore, BinaryPrefixesNeverDecode) {
  std::string data = MarshalBinary(fullConfig());
  ASSERT_EQ(UnmarshalBinary(data).value(), fullConfig());
  for (size_t n = 0; n < data.size(); ++n) {
    ASSERT_FALSE(UnmarshalBinary(std::string_view(data).substr(0, n))) << n;
  }
}

TEST(FileStore, FailedSaveKeepsOldFile) {
  base::TempDir dir;
  std::string path = dir.Join("config.gob");
  Config first = NewConfig();
  first.DefaultModelID = "kept";
  // Without a machine key nothing with a key is written in the clear.
  FileStore keyless(path, FileFormat::Binary);
  ASSERT_TRUE(keyless.Save(ctx(), &first));
  Config withKey = fullConfig();
  auto st = keyless.Save(ctx(), &withKey);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("guardian/file-store: marshal: "));
  EXPECT_EQ(keyless.Load(ctx())->DefaultModelID, "kept");

  // A failing rename removes the scratch file.
  std::string blocked = dir.Join("taken");
  ASSERT_TRUE(base::MkdirAll(blocked + "/inside"));
  auto renamed = FileStore(blocked, FileFormat::Binary).Save(ctx(), &first);
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), HasSubstr("guardian/file-store: rename "));
  auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_THAT(e.name, Not(HasSubstr(".tmp")));

  EXPECT_EQ(keyless.Save(ctx(), nullptr).error().message(),
            "guardian/file-store: cannot save nil config");
}

TEST(FileStore, ConcurrentSavesReplaceWholeFiles) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    FileStore fs(path, FileFormat::YAML, testCipher());
    while (!done) {
      if (!base::Exists(path)) continue;
      // Once the file exists, every load sees one whole record.
      auto cfg = fs.Load(ctx());
      ASSERT_TRUE(cfg) << cfg.error().message();
      ASSERT_FALSE(cfg->DefaultModelID.empty());
      ASSERT_EQ(cfg->AgentLoops.size(), 2u);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      FileStore fs(path, FileFormat::YAML, testCipher());
      for (int i = 0; i < 10; ++i) {
        Config c = fullConfig();
        c.DefaultModelID = "w" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_TRUE(fs.Save(ctx(), &c));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no scratch file left behind
}

TEST(SelectBackend, ChoosesByEnvironment) {
  struct Case {
    std::string store, file, format;
    std::string kind;      // expected kind, empty when an error is expected
    std::string location;  // relative to the temp folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", "", "file-gob", "g/config.gob", ""},
      {" File ", "", "", "file-gob", "g/config.gob", ""},
      {"", "", "YAML", "file-yaml", "g/config.yaml", ""},
      {"", "other/conf.YML", "gob", "file-yaml", "other/conf.YML", ""},
      {"", "other/conf.bin", " yaml ", "file-yaml", "other/conf.bin", ""},
      {"", "other/conf.bin", "", "file-gob", "other/conf.bin", ""},
      {"file-yaml", "other/conf.bin", "", "file-yaml", "g/config.yaml", ""},
      {"keychain", "", "", "", "",
       "guardian/store: backend \"keychain\" is not yet implemented; set "
       "TESSIVANE_GUARDIAN_STORE=file or unset to use the default gob FileStore"},
      {"sqlite", "", "", "", "",
       "guardian/store: unknown TESSIVANE_GUARDIAN_STORE value \"sqlite\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store + "|" + c.file + "|" + c.format);
    base::TempDir dir;
    base::FakeSystem sys;
    sys.env.Set("TESSIVANE_GUARDIAN_DIR", " " + dir.Join("g/") + " ");
    if (!c.store.empty()) sys.env.Set("TESSIVANE_GUARDIAN_STORE", c.store);
    if (!c.file.empty()) sys.env.Set("TESSIVANE_GUARDIAN_FILE", dir.Join(c.file));
    if (!c.format.empty()) sys.env.Set("TESSIVANE_GUARDIAN_FORMAT", c.format);
    auto store = SelectBackend(sys, testCipher());
    if (!c.error.empty()) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    Description d = (*store)->Describe();
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.Location, dir.Join(c.location));
    EXPECT_EQ(d.Capabilities.HumanReadable, c.kind == "file-yaml");
    EXPECT_EQ(base::Stat(dir.Join("g"))->perm(), 0700u);
  }
}

TEST(SelectBackend, MachineKeySealsAndOpens) {
  base::TempDir dir;
  base::FakeSystem sys;
  sys.env.Set("TESSIVANE_DATA_DIR", dir.Join("data"));
  auto store = SelectBackend(sys);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->Describe().Location, dir.Join("data/guardian/config.gob"));
  Config c = fullConfig();
  ASSERT_TRUE((*store)->Save(ctx(), &c));
  EXPECT_EQ((*SelectBackend(sys))->Load(ctx()).value(), c);
}

// ---- the record's lookups ----

TEST(Config, ResolveModel) {
  Config c = NewConfig();
  c.LLMProviders = {provider("p1")};
  c.LLMModels = {model("tessivane-coder-level-1", "p1", "coder"), model("plain", "p1", "vis"),
                 model("seeing", "p1", "vis"), model("orphan", "nope", "x")};
  c.LLMModels[2].SupportsVision = true;

  auto [p, m, ok] = c.ResolveModel(" swarm-coder ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.ID, "tessivane-coder-level-1");
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(m.Provider, p);
  // Vision comes from another entry with the same model name.
  EXPECT_TRUE(std::get<1>(c.ResolveModel("plain")).SupportsVision);
  EXPECT_FALSE(std::get<2>(c.ResolveModel("orphan")));
  EXPECT_FALSE(std::get<2>(c.ResolveModel("swarm-architect")));
  EXPECT_FALSE(std::get<2>(c.ResolveModel("PLAIN")));
  // A configured model named like an alias wins over the alias.
  c.LLMModels.push_back(model("swarm-coder", "p1", "own"));
  EXPECT_EQ(std::get<1>(c.ResolveModel("swarm-coder")).ModelName, "own");
}

TEST(Config, ModelIDForAgentRole) {
  Config c = NewConfig();
  c.LLMProviders = {provider("p1")};
  c.LLMModels = {model("first", "p1", "a"), model("mine", "p1", "b"),
                 model("tessivane-architect-level-1", "p1", "c"), model("dflt", "p1", "d")};
  c.AgentModelIDs = {{"coder", " mine "}, {"tester", "missing"}};
  c.DefaultModelID = " dflt ";
  EXPECT_EQ(c.ModelIDForAgentRole(" Coder "), "mine");
  EXPECT_EQ(c.ModelIDForAgentRole("tester"), "tessivane-architect-level-1");
  EXPECT_EQ(c.ModelIDForAgentRole("reviewer"), "dflt");
  c.DefaultModelID = "gone";
  EXPECT_EQ(c.ModelIDForAgentRole("reviewer"), "first");
  c.LLMProviders.clear();
  EXPECT_EQ(c.ModelIDForAgentRole("reviewer"), "");
}

TEST(Config, ValidateAndRedact) {
  EXPECT_EQ(Validate(nullptr),
            (std::vector<std::string>{"llm_provider", "llm_model", "default_model"}));
  EXPECT_EQ(NewConfig().Validate(), Validate(nullptr));
  EXPECT_TRUE(fullConfig().Validate().empty());
  EXPECT_EQ(Redact(nullptr), NewConfig());

  const std::vector<std::pair<std::string, std::string>> masks = {
      {"", ""}, {"12345678", "***"}, {"123456789", "***6789"}};
  for (const auto& [key, want] : masks) EXPECT_EQ(MaskSecret(key), want) << key;

  Config c = fullConfig();
  Config r = c.Redact();
  EXPECT_EQ(r.LLMProviders[0].APIKey, "***3456");
  EXPECT_EQ(r.LLMProviders[1].APIKey, "");
  EXPECT_EQ(r.RecolloAPIKey, "***ollo");
  EXPECT_EQ(r.GithubToken, "***oken");
  EXPECT_EQ(r.BraveSearchKey, "***-key");
  EXPECT_EQ(r.Gateway.APIKey, "***-key");
  EXPECT_EQ(r.RecolloAPIURL, c.RecolloAPIURL);
  EXPECT_EQ(c.LLMProviders[0].APIKey, "sk-provider-key-123456");
}

TEST(Config, GatewayEnforcement) {
  GatewayEnforcement e{"block", "Allow"};
  EXPECT_EQ(e.Mode("secrets"), "ask");
  EXPECT_EQ(e.Mode("malicious_commands"), "block");
  EXPECT_EQ(e.Mode("other"), "ask");
  EXPECT_EQ(e.WithMode("secrets", "allow").Secrets, "allow");
  EXPECT_EQ(e.WithMode("malicious_commands", "BLOCK").MaliciousCommands, "ask");
  EXPECT_EQ(e.WithMode("other", "allow"), e);
  EXPECT_TRUE(GatewayEnforcement{}.IsZero());
  EXPECT_FALSE(e.IsZero());
}

TEST(Config, CLIOverlay) {
  Config c = NewConfig();
  c.LLMProviders = {provider("p1"), provider("masked", "***3456"),
                    provider(std::string(kManagedProviderID))};
  c.LLMModels = {model("m1", "p1", " gpt-x "), model("mm", "masked", "y"),
                 model("tm", std::string(kManagedProviderID), "z")};
  c.PreferredCLIModelID = " m1 ";
  c.CLIAgentProfiles[CLIAgentProfileKey(" codex ", " openai ")] = {"custom", " mm "};
  c.CLIAgentProfiles["claude/anthropic"] = {"none", ""};
  EXPECT_EQ(CLIAgentProfileKey(" codex ", " openai "), "codex/openai");

  auto pref = c.BuildCLIProviderPreference(" m1 ");
  ASSERT_TRUE(pref);
  EXPECT_EQ(*pref,
            (CLIProviderPreference{"m1", "Model m1", "p1", "Provider p1", "openai",
                                   "https://example.test/v1", "gpt-x", "sk-provider-key-123456"}));
  EXPECT_FALSE(c.BuildCLIProviderPreference("mm"));  // a masked key
  EXPECT_FALSE(c.BuildCLIProviderPreference("tm"));  // the managed provider
  EXPECT_FALSE(c.BuildCLIProviderPreference(""));

  EXPECT_EQ(c.ResolvedCLIOverlayModelID("codex", "openai", "native"), "mm");
  EXPECT_EQ(c.ResolvedCLIOverlayModelID("other", "x", " native "), "");
  EXPECT_EQ(c.ResolvedCLIOverlayModelID("other", "x", "agnostic"), "m1");
  EXPECT_EQ(c.ResolvedCLIOverlayModelID("claude", "anthropic", "agnostic"), "");

  EXPECT_FALSE(c.ResolveCLIAgentOverlay("other", "x", "agnostic", " native ").ApplyOverlay);
  auto overlay = c.ResolveCLIAgentOverlay("other", "x", "agnostic", "");
  EXPECT_TRUE(overlay.ApplyOverlay);
  EXPECT_EQ(overlay.Preference, pref);
  // "overlay" falls back on the preferred model where the profile gives none.
  EXPECT_TRUE(c.ResolveCLIAgentOverlay("claude", "anthropic", "native", "overlay").ApplyOverlay);
  EXPECT_FALSE(c.ResolveCLIAgentOverlay("claude", "anthropic", "native", "x").ApplyOverlay);
  // A profile that points at a masked key gives no overlay.
  EXPECT_FALSE(c.ResolveCLIAgentOverlay("codex", "openai", "native", "overlay").ApplyOverlay);
}

TEST(Config, JSONForms) {
  base::OrderedJson j = ToJSON(NewConfig());
  EXPECT_EQ(base::Marshal(j).value(),
            "{\"schemaVersion\":2,\"createdAt\":\"0001-01-01T00:00:00Z\",\"updatedAt\":"
            "\"0001-01-01T00:00:00Z\",\"gateway\":{\"enabled\":false,\"enforcement\":{}}}");

  Config full = fullConfig();
  auto back = ConfigFromJSON(base::Json::parse(ToJSON(full).dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  auto legacy = ConfigFromJSON(
      base::Json::parse(R"({"llmModels":[{"id":"a","providerId":"p","modelId":"old"},)"
                        R"({"id":"b","providerId":"p","modelName":"new","modelId":"old"}]})"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->LLMModels[0].ModelName, "old");
  EXPECT_EQ(legacy->LLMModels[1].ModelName, "new");
  EXPECT_FALSE(ConfigFromJSON(base::Json::parse(R"({"llmModels":"x"})")));
}

}  // namespace
}  // namespace tessivane::guardian::store
