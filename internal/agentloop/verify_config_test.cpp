#include "internal/agentloop/verify_config.h"

#include <gtest/gtest.h>

#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/loop_spec.h"

namespace tessivane::agentloop {
namespace {

NodeYAML verifyNode(const std::string& extra_yaml) {
  auto spec = ParseLoopSpec("nodes:\n    - id: v\n      kind: verify\n      extra:\n" + extra_yaml);
  EXPECT_TRUE(spec) << spec.error().message();
  return spec->Nodes.at(0);
}

TEST(VerifyNodeConfig, SettingsAreChecked) {
  const std::string known =
      "budget.max_files, budget.max_judges, executed.build, executed.public_api, executed.tests, "
      "judged.baseline, judged.closure, judged.mode, scope";
  struct Case {
    std::string extra, err;
  } cases[] = {
      {"        scope: run\n        executed:\n            tests: green\n            build: true\n",
       ""},
      {"        judged:\n            mode: changed\n",
       "agentloop: verify node \"v\" setting \"judged.mode\" is \"changed\", not one of impacted, "
       "off"},
      {"        scope: 1\n",
       "agentloop: verify node \"v\" setting \"scope\" is \"\", not one of task, run"},
      {"        executed:\n            speed: fast\n",
       "agentloop: verify node \"v\" has unknown setting \"executed.speed\" (known: " + known +
           ")"},
      {"        executed: {}\n",
       "agentloop: verify node \"v\" has unknown setting \"executed\" (known: " + known + ")"},
      {"        judged.mode: impacted\n",
       "agentloop: verify node \"v\" setting \"judged.mode\" is \"\", not one of impacted, off"},
      {"        executed.build: true\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto st = validateVerifyNodeConfig(verifyNode(c.extra));
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  auto withValidator = verifyNode("        scope: run\n");
  withValidator.Validator = ValidatorYAML{.Type = "command"};
  auto st = validateVerifyNodeConfig(withValidator);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: verify node \"v\" cannot carry its own validator; its configuration is the "
            "card's own data");
}

TEST(VerifyNodeConfig, CompiledSpecSortsParamsAndDropsEmptyTables) {
  auto spec = verifyNodeValidationSpec(
      verifyNode("        scope: run\n        judged: {}\n        executed:\n            tests: "
                 "green\n            build: true\n        note: <a&b>\n"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(*spec,
            R"({"validator":{"type":"verify","params":{"executed":{"build":true,"tests":"green"},)"
            R"("note":"\u003ca\u0026b\u003e","scope":"run"}}})");
  NodeYAML bare{.ID = "v", .Kind = "verify"};
  EXPECT_EQ(*verifyNodeValidationSpec(bare), R"({"validator":{"type":"verify","params":{}}})");
  // The runtime node carries it, and converting back gives the settings as extra.
  auto node = toNode(verifyNode("        scope: task\n"));
  ASSERT_TRUE(node);
  NodeYAML back;
  nodeToYAML(*node, &back);
  EXPECT_EQ(back.Extra, nlohmann::json({{"scope", "task"}}));
  EXPECT_FALSE(back.Validator);
}

TEST(VerifyNodeConfig, SchemaIsACopy) {
  auto schema = VerifyConfigSchema();
  ASSERT_EQ(schema.size(), 9u);
  schema["scope"].clear();
  EXPECT_EQ(VerifyConfigSchema()["scope"], (std::vector<std::string>{"task", "run"}));
}

TEST(IsProjectConfigArtifactPath, TopLevelConfigFilesOnly) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"package.json", true},      {"  ./tsconfig.app.json ", true}, {"vite.config.ts", true},
      {"eslint.config.mjs", true}, {"web/package.json", false},      {"package-lock.json", false},
      {".eslintrc.json", false},   {"Package.json", false},          {"", false},
      {"../package.json", false},  {"a/../tsconfig.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProjectConfigArtifactPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tessivane::agentloop
