#include "internal/agentloop/loop_spec.h"

#include <gtest/gtest.h>

#include "internal/agentloop/loop_yaml.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

TEST(ParseLoopSpec, ReadingDefaults) {
  struct Case {
    std::string yaml;
    int version;
    std::string mode;
  } cases[] = {
      {"", 1, "single"},
      {"version: 0\nnodes:\n    - id: a\n      kind: action\n", 1, "single"},
      {"nodes:\n    - id: s\n      kind: start\n", 1, "flow"},
      {"mode: single\nnodes:\n    - id: s\n      kind: start\n", 1, "single"},
      {"version: 3\nmode: weird\n", 3, "weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto spec = ParseLoopSpec(c.yaml);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->Version, c.version);
    EXPECT_EQ(spec->Mode, c.mode);
  }
}

TEST(ParseLoopSpec, UnknownKeysAreIgnoredAndLostOnSave) {
  auto spec = ParseLoopSpec(
      "id: x\nname: X\ncolour: red\nnodes:\n    - id: a\n      kind: action\n      shape: box\n");
  ASSERT_TRUE(spec) << spec.error().message();
  auto out = MarshalLoopSpecYAML(*spec);
  EXPECT_EQ(out.find("colour"), std::string::npos);
  EXPECT_EQ(out.find("shape"), std::string::npos);
}

TEST(ParseLoopSpec, QuotedAndPlainScalarsInSettings) {
  auto spec = ParseLoopSpec(
      "nodes:\n"
      "    - id: m\n"
      "      kind: memory_write\n"
      "      position:\n"
      "        x: 10\n"
      "        y: 200\n"
      "      extra:\n"
      "        a: \"true\"\n"
      "        b: true\n"
      "        c: '12'\n"
      "        d: 12\n"
      "        e: 1.5\n"
      "        f: yes\n"
      "        g: ~\n");
  ASSERT_TRUE(spec) << spec.error().message();
  const auto& n = spec->Nodes.at(0);
  ASSERT_TRUE(n.Position);
  EXPECT_EQ(n.Position->Y, 200);
  EXPECT_EQ(n.Extra["a"], "true");
  EXPECT_EQ(n.Extra["b"], true);
  EXPECT_EQ(n.Extra["c"], "12");
  EXPECT_EQ(n.Extra["d"], 12);
  EXPECT_EQ(n.Extra["e"], 1.5);
  EXPECT_EQ(n.Extra["f"], "yes");
  EXPECT_TRUE(n.Extra["g"].is_null());
  // The position's y is written quoted; texts that would read back as something else are quoted.
  auto out = MarshalLoopSpecYAML(*spec);
  EXPECT_NE(out.find("        x: 10\n        \"y\": 200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        a: \"true\"\n        b: true\n        c: \"12\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("        f: \"yes\"\n        g: null\n"), std::string::npos) << out;
}

TEST(ParseLoopSpec, TypeErrorsAndBrokenYAML) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"version: many\n",
       "agentloop: invalid loop spec yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!str `many` into int"},
      {"nodes: {a: 1}\n", "cannot unmarshal !!map into []agentloop.NodeYAML"},
      {"id: [unclosed\n", "agentloop: invalid loop spec yaml: yaml: "},
  };
  for (const auto& c : cases) {
    auto spec = ParseLoopSpec(c.yaml);
    ASSERT_FALSE(spec) << c.yaml;
    EXPECT_TRUE(base::Contains(spec.error().message(), c.want)) << spec.error().message();
  }
}

TEST(ParseLoopSpec, DeepOrHugeSettingsAreRefused) {
  std::string deep = "nodes:\n    - id: a\n      kind: script\n      extra:\n        x: ";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "\n";
  auto spec = ParseLoopSpec(deep);
  ASSERT_FALSE(spec);
  // Aliases that would expand to billions of values stop at the value budget.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  bomb = "nodes:\n    - id: a\n      kind: script\n      extra:\n" + [&] {
    std::string indented;
    for (auto line : base::Split(bomb, "\n"))
      if (!line.empty()) indented += "        " + std::string(line) + "\n";
    return indented;
  }();
  spec = ParseLoopSpec(bomb);
  ASSERT_FALSE(spec);
  EXPECT_TRUE(base::Contains(spec.error().message(), "too many values")) << spec.error().message();
}

TEST(LoopYAMLWriter, ScalarsReadBackAsWritten) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"plain words", "plain words"},
      {"y", "\"y\""},
      {"no", "\"no\""},
      {"True", "\"True\""},
      {"null", "\"null\""},
      {"12", "\"12\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"1.5e3", "\"1.5e3\""},
      {".inf", "\".inf\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"a: b", "'a: b'"},
      {"- item", "'- item'"},
      {"#hash", "'#hash'"},
      {"it's: x", "'it''s: x'"},
      {"trailing ", "'trailing '"},
      {"tab\there", "\"tab\\there\""},
      {"a:b", "a:b"},
      {"x #y", "'x #y'"},
      {"{{out:a}}", "'{{out:a}}'"},
      {"two\nlines", "|-\n        two\n        lines"},
      {"ends\n", "|\n        ends"},
      {" lead\nx", "|2-\n         lead\n        x"},
      {"space \nbreak", "\"space \\nbreak\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LoopSpec spec;
    spec.ID = "x";
    spec.Name = "X";
    spec.Version = 1;
    spec.Mode = "single";
    spec.Nodes.push_back(NodeYAML{.ID = "a", .Kind = "action", .Title = c.text});
    auto out = MarshalLoopSpecYAML(spec);
    EXPECT_NE(out.find("      title: " + c.written + "\n"), std::string::npos) << out;
    auto back = ParseLoopSpec(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Nodes.at(0).Title, c.text);
  }
}

TEST(LoopYAMLWriter, KeysWithLineBreaksStayOnOneLine) {
  LoopSpec spec{.ID = "x", .Name = "X", .Version = 1, .Mode = "single"};
  spec.Nodes.push_back(NodeYAML{.ID = "a", .Kind = "script", .Extra = {{"two\nlines", "v"}}});
  auto out = MarshalLoopSpecYAML(spec);
  EXPECT_NE(out.find("        \"two\\nlines\": v\n"), std::string::npos) << out;
  auto back = ParseLoopSpec(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Nodes.at(0).Extra, nlohmann::json({{"two\nlines", "v"}}));
}

TEST(LoopYAMLWriter, NumbersAsGoWritesThem) {
  nlohmann::ordered_json doc = {{"a", 200.0}, {"b", 0.5}, {"c", 1e6}, {"d", 1.25e-7}, {"e", -3}};
  EXPECT_EQ(detail::EmitYAML(doc), "a: 200\nb: 0.5\nc: 1e+06\nd: 1.25e-07\ne: -3\n");
}

TEST(LoopSpecSecrets, KeysAreWrittenAsReferences) {
  LoopSpec spec;
  spec.ID = "x";
  spec.Name = "X";
  spec.Version = 1;
  spec.Mode = "single";
  spec.Nodes.push_back(NodeYAML{.ID = "m",
                                .Kind = "memory_write",
                                .Extra = {{"provider", "webhook"}, {"api_key", "hunter2"}}});
  spec.Nodes.push_back(
      NodeYAML{.ID = "n", .Kind = "memory_write", .Extra = {{"api_key", "env:MY_KEY"}}});
  auto out = MarshalLoopSpecYAML(spec);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("api_key: env:TESSIVANE_WEBHOOK_API_KEY\n"), std::string::npos) << out;
  EXPECT_NE(out.find("api_key: env:MY_KEY\n"), std::string::npos) << out;
  setenv("TESSIVANE_LOOPSPEC_TEST_KEY", "s3cret", 1);
  EXPECT_EQ(ResolveSettingSecret("env:TESSIVANE_LOOPSPEC_TEST_KEY"), "s3cret");
  EXPECT_EQ(ResolveSettingSecret("literal"), "literal");
}

TEST(LoadLoopSpec, ReadErrorsAreReturnedUnchanged) {
  auto spec = LoadLoopSpec("/nonexistent/loop.yaml");
  ASSERT_FALSE(spec);
  EXPECT_TRUE(base::IsNotExist(spec.error())) << spec.error().message();
}

TEST(DevelopmentGraphSpec, InvalidIdentifiersReadNothing) {
  for (const std::string& id :
       std::vector<std::string>{"My-graph", "a.b", std::string(65, 'a'), ""}) {
    auto spec = DevelopmentGraphSpec(id);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message(), "agentloop: invalid development graph id " + base::Quote(id));
  }
  auto missing = DevelopmentGraphSpec(std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("agentloop: no development graph \""));
}

TEST(LoopSpecJSON, RecordsWithMemberNamesAndNulls) {
  LoopSpec spec;
  spec.ID = "x";
  spec.Name = "X";
  spec.Version = 1;
  spec.Mode = "single";
  spec.Nodes.push_back(NodeYAML{.ID = "a", .Kind = "action"});
  auto j = LoopSpecJSON(spec);
  EXPECT_EQ(
      j.dump(),
      R"({"id":"x","name":"X","version":1,"mode":"single","nodes":[{"ID":"a","Kind":"action",)"
      R"("Title":"","Parent":"","Agent":"","Model":"","Permission":"","Subflow":null,)"
      R"("Locked":false,"Instructions":"","Validator":null,"FileMods":null,"Recovery":null,)"
      R"("Position":null,"Extra":null,"Output":null,"Requires":null,"Status":"","Attempts":0}]})");
}

}  // namespace
}  // namespace tessivane::agentloop
