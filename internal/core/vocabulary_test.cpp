#include "internal/core/vocabulary.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/core/codec.h"

namespace tessivane::core {
namespace {

TEST(Vocabulary, ProviderKindAndAliases) {
  EXPECT_EQ(ProviderKind(" Anthropic ").Normalized(), "anthropic");
  EXPECT_EQ(ProviderKind("").String(), "openai_compatible");
  EXPECT_EQ(ProviderKind(" \t").String(), "openai_compatible");
  EXPECT_EQ(ProviderKind("OpenAI").String(), "openai");
  EXPECT_EQ(ProviderKind("ollama_cloud").String(), "ollama_cloud");
  EXPECT_EQ(ProviderKind("Mystery").String(), "mystery");

  EXPECT_EQ(LookupModelAlias("swarm-coder"), "tessivane-coder-level-1");
  EXPECT_EQ(LookupModelAlias("tessivane-verifier-gptoss"), "tessivane-verifier-level-2");
  EXPECT_FALSE(LookupModelAlias("tessivane-coder-level-1").has_value());
  EXPECT_EQ(BuiltinModelAliases().size(), 4u);
}

TEST(Vocabulary, TaskDisplayName) {
  struct Case {
    std::string id, name;
    int ordinal;
    std::string want;
  } cases[] = {
      {"t7", " Build it ", 3, "Build it"},
      {"t7", "  ", 3, "Task 3"},
      {"t7", "", 0, "Task 7"},
      {" t+7 ", "", 0, "Task 7"},
      {"t0", "", 0, "t0"},
      {"t", "", 0, "t"},
      {"task", "", 0, "task"},
      {" T7 ", "", 0, "T7"},
      {"t-3", "", 0, "t-3"},
      {"t99999999999999999999", "", 0, "t99999999999999999999"},
      {" ", " ", 0, "Task"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TaskDisplayName(c.id, c.name, c.ordinal), c.want) << c.id << "|" << c.name;
}

TEST(Vocabulary, ShortDescription) {
  EXPECT_EQ(TaskShortDescription("## \n- Adds the cache. Then wires it up.", "d", "g"),
            "Adds the cache.");
  EXPECT_EQ(TaskShortDescription("  ", "Bump to 1.2 now! More.", "g"), "Bump to 1.2 now!");
  EXPECT_EQ(TaskShortDescription("", "", "\u2022 *Goal*   with\tspaces"), "Goal* with spaces");
  EXPECT_EQ(TaskShortDescription("", "", ""), "");
  EXPECT_EQ(TaskShortDescription("#\n-\n", "", ""), "");

  const std::string solid(200, 'x');
  EXPECT_EQ(TaskShortDescription(solid, "", ""), std::string(120, 'x') + "\u2026");

  std::string words;
  for (int i = 0; i < 22; ++i) words += "word ";
  const std::string kept = words + "done";
  words += "done, tailwordthatrunspastthelimit and more";
  EXPECT_EQ(TaskShortDescription(words, "", ""), kept + "\u2026");

  // Clipped by code points, never inside a character.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\u00e9";
  EXPECT_EQ(TaskShortDescription(wide, "", ""), wide.substr(0, 120 * 2) + "\u2026");
}

TEST(Vocabulary, EnsureDisplay) {
  std::vector<TaskNode> tasks(2);
  tasks[0].ID = "t9";
  tasks[0].Rationale = "Because.";
  tasks[1].DisplayName = "Kept";
  tasks[1].ShortDescription = "Also kept";
  tasks[1].Goal = "ignored";
  EnsureTaskDisplay(tasks);
  EXPECT_EQ(tasks[0].DisplayName, "Task 1");
  EXPECT_EQ(tasks[0].ShortDescription, "Because.");
  EXPECT_EQ(tasks[1].DisplayName, "Kept");
  EXPECT_EQ(tasks[1].ShortDescription, "Also kept");

  TaskNode blank;
  blank.DisplayName = "   ";
  blank.ShortDescription = " ";
  blank.ID = "t4";
  EnsureDisplay(&blank, 0);
  EXPECT_EQ(blank.DisplayName, "Task 4");
  EXPECT_EQ(blank.ShortDescription, "");
  EnsureDisplay(nullptr, 1);

  EXPECT_TRUE(ManifestStatusIsTerminal(""));
  EXPECT_TRUE(ManifestStatusIsTerminal("interrupted"));
  EXPECT_FALSE(ManifestStatusIsTerminal("Ready"));
  EXPECT_FALSE(ManifestStatusIsTerminal("indexing"));
}

TEST(Vocabulary, TokenUsageAndFacts) {
  TokenUsage u;
  u.Add("", 5, 7);
  EXPECT_EQ(u.Total(), 12);
  EXPECT_FALSE(u.ByModel.has_value());
  u.Add("m", 1, -2);
  u.Add("m", 1, 1);
  ASSERT_TRUE(u.ByModel.has_value());
  EXPECT_EQ(u.ByModel->at("m"), (ModelTokens{2, -1}));
  EXPECT_EQ(u.TotalOutput, 6);

  TokenUsage c = u.Clone();
  (*c.ByModel)["m"].Input = 100;
  EXPECT_EQ(u.ByModel->at("m").Input, 2);
  TokenUsage empty;
  empty.ByModel.emplace();
  EXPECT_FALSE(empty.Clone().ByModel.has_value());

  // Huge counts reported by a model reply stop at the limits instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  TokenUsage huge;
  huge.Add("m", kMax, kMin);
  huge.Add("m", 1, -1);
  EXPECT_EQ(huge.TotalInput, kMax);
  EXPECT_EQ(huge.TotalOutput, kMin);
  EXPECT_EQ(huge.ByModel->at("m"), (ModelTokens{kMax, kMin}));
  huge.TotalOutput = kMax;
  EXPECT_EQ(huge.Total(), kMax);

  EXPECT_TRUE(IsZero(nullptr));
  FunctionFacts f;
  EXPECT_TRUE(IsZero(&f));
  f.Async = true;
  EXPECT_FALSE(IsZero(&f));
  FunctionFacts g = f;
  EXPECT_TRUE(EqualFunctionFacts(nullptr, nullptr));
  EXPECT_TRUE(EqualFunctionFacts(&f, &g));
  EXPECT_FALSE(EqualFunctionFacts(&f, nullptr));
  g.Calls = 1;
  EXPECT_FALSE(EqualFunctionFacts(&f, &g));
}

TEST(Vocabulary, DeliverableManifestJson) {
  WorkspaceDeliverableManifest m;
  m.SchemaVersion = 2;
  m.Files = {{"a.go", "writable", false}, {"b.md", "read_only_seeded", true}};
  EXPECT_EQ(base::Marshal(ToJson(m)).value(),
            R"({"schemaVersion":2,"files":[{"path":"a.go","disposition":"writable"},)"
            R"({"path":"b.md","disposition":"read_only_seeded","seeded":true}]})");
  m.Toolchain.emplace();
  m.Toolchain->Installs = {{"npm", "npm ci", false, "", "package.json"}};
  m.Toolchain->Boots = {{"web", "Web", "package.json", "node", "", "npm start", "", ""}};
  const std::string text = base::Marshal(ToJson(m)).value();
  EXPECT_NE(
      text.find(
          R"("toolchain":{"installs":[{"tool":"npm","command":"npm ci",)"
          R"("required":false,"source":"package.json"}],"boots":[{"id":"web",)"
          R"("name":"Web","source":"package.json","kind":"node","runCommand":"npm start"}]})"),
      std::string::npos)
      << text;
  WorkspaceDeliverableManifest back;
  ASSERT_TRUE(FromJson(base::Json::parse(text), &back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(base::Marshal(ToJson(WorkspaceDeliverableManifest{})).value(),
            R"({"schemaVersion":0})");
}

TEST(Vocabulary, JsonForms) {
  LLMModel m;
  m.ID = "m1";
  m.Provider.ID = "p";
  m.Provider.Kind = "anthropic";
  m.ModelName = "claude";
  EXPECT_EQ(base::Marshal(ToJson(m)).value(),
            R"({"id":"m1","name":"","provider":{"id":"p","name":"","kind":"anthropic",)"
            R"("baseUrl":""},"modelName":"claude"})");

  TokenUsage u;
  EXPECT_EQ(base::Marshal(ToJson(u)).value(), R"({"totalInput":0,"totalOutput":0})");
  u.Add("b", 1, 2);
  u.Add("a", 3, 4);
  EXPECT_EQ(base::Marshal(ToJson(u)).value(),
            R"({"totalInput":4,"totalOutput":6,"byModel":{"a":{"input":3,"output":4},)"
            R"("b":{"input":1,"output":2}}})");

  Swarm s;
  s.ID = "s1";
  s.Tasks.resize(1);
  s.Tasks[0].ID = "t1";
  s.Tasks[0].Attempt = 2;
  s.Tasks[0].ProofRequirements = {{"Keep it fast", "behavior", {}}};
  s.Landing.emplace();
  s.Landing->NoticeParams["k"] = "v";
  const auto json = ToJson(s);
  EXPECT_EQ(json["tasks"][0]["attempt"], 2);
  EXPECT_FALSE(json["tasks"][0].contains("result"));
  EXPECT_EQ(base::Marshal(json["tasks"][0]["proofRequirements"]).value(),
            R"([{"clause":"Keep it fast","category":"behavior","proofKinds":null}])");
  EXPECT_FALSE(json.contains("changeGraph"));
  EXPECT_EQ(json["landing"]["noticeParams"]["k"], "v");
  EXPECT_EQ(json["createdAt"], "0001-01-01T00:00:00Z");
  s.UpdatedAt = base::ParseRFC3339("2026-03-04T05:06:07.5+01:00").value();
  EXPECT_EQ(ToJson(s)["updatedAt"], "2026-03-04T04:06:07.5Z");

  Swarm back;
  auto doc = base::DecodeStrict(base::Marshal(ToJson(s)).value()).value();
  ASSERT_TRUE(FromJson(doc, &back).has_value());
  EXPECT_EQ(back, s);

  auto bad = base::DecodeStrict(R"({"id":"x","tasks":[{"attempt":"two"}]})").value();
  auto r = FromJson(bad, &back);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field \"attempt\"");
}

}  // namespace
}  // namespace tessivane::core
