#include "services/agentloop/workspace_changed_closure_launchjson.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

const std::string kPackage =
    R"({"name":"shop","scripts":{"dev":"vite","start":"node .","build":" "}})";

std::string launchWith(const std::string& configuration) {
  return R"({"version":"0.2.0","configurations":[)" + configuration + "]}";
}

TEST(LaunchJsonPin, VerifiesTheLaunchConfiguration) {
  auto dev = changedClosureVerifyVSCodeLaunch(
      launchWith(R"({"request":"launch","command":"npm run dev"})"), kPackage);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(*dev, (std::pair<std::string, std::string>{"dev", "npm run dev"}));
  auto runtime = changedClosureVerifyVSCodeLaunch(
      launchWith(
          R"({"request":"launch","runtimeExecutable":"pnpm","runtimeArgs":["run","start"]})"),
      kPackage);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->second, "pnpm run start");
  const std::string none =
      ".vscode/launch.json has no launch configuration for an existing package.json script";
  for (
      const char* c :
      {R"({"request":"launch","runtimeExecutable":"pnpm","runtimeArgs":["run","start","--","--port","3000"]})",
       R"({"request":"attach","command":"npm run dev"})",
       R"({"request":"launch","command":"npx vite"})",
       R"({"request":"launch","command":"Yarn run dev"})",
       R"({"request":"launch","command":"npm run build"})"})
    EXPECT_EQ(changedClosureVerifyVSCodeLaunch(launchWith(c), kPackage).error().message(), none)
        << c;
  auto comment = changedClosureVerifyVSCodeLaunch(
      "// launch\n" + launchWith(R"({"request":"launch","command":"npm run dev"})"), kPackage);
  ASSERT_FALSE(comment);
  EXPECT_TRUE(comment.error().message().starts_with(".vscode/launch.json is invalid JSON: "));
  EXPECT_EQ(changedClosureVerifyVSCodeLaunch(
                R"({"configurations":[{"request":"launch","command":"npm run dev"}]})", kPackage)
                .error()
                .message(),
            ".vscode/launch.json needs a version and at least one configuration");
}

TEST(LaunchJsonPin, ClauseSelection) {
  agentloop::SealedTaskContract contract{
      .Clauses = {
          {.ID = "c9",
           .Text = "Add a README.md explaining what it is and how to install and run it!"},
          {.ID = "c10",
           .Text = "add a readme.md explaining what it is and how to install and run it"},
          {.ID = "c1",
           .Text = "Please add a README.md explaining what it is and how to install and run it"},
          {.ID = "c2", .Text = "Debug through .VSCODE/Launch.JSON"}}};
  auto readme = changedClosureReadmeClauses(contract);
  ASSERT_EQ(readme.size(), 2u);
  EXPECT_EQ(readme[0].ID, "c10");
  EXPECT_EQ(readme[1].ID, "c9");
  auto launch = changedClosureVSCodeLaunchClauses(contract);
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0].ID, "c2");
}

TEST(ReadmePin, VerifiesTitleDescriptionInstallAndRun) {
  const std::string good =
      "# Shop\nA small shop that sells used books.\nRun npm install first.\nThen npm run dev.\n";
  EXPECT_EQ(changedClosureVerifyReadme(good).value_or(""), "title+description+install+run");
  const std::pair<std::string, std::string> bad[] = {
      {"# Shop\nRun npm install first.\nThen npm run dev.\n",
       "README.md must contain a title and a description of the project"},
      {"## Shop\nA small shop that sells used books.\nnpm install\nnpm run dev\n",
       "README.md must contain a title and a description of the project"},
      {"# Shop\nA small shop that sells used books.\nKeep installing.\nThen npm run dev.\n",
       "README.md must explain how to install the project"},
      {"# Shop\nA small shop that sells used books.\nnpm install\nKeep running.\n",
       "README.md must explain how to run the project"},
  };
  for (const auto& [text, want] : bad)
    EXPECT_EQ(changedClosureVerifyReadme(text).error().message(), want) << text;
}

TEST(LaunchJsonPin, PinsAndBindsAcrossTheWholeFile) {
  base::TempDir dir{"launch-pin-"};
  dir.Write("ws/package.json", kPackage);
  dir.Write("ws/main.ts", "export const x = 1;\n");
  const std::string ws = canonicalTrustWorkspace(dir.Join("ws"));
  auto start = captureRunSourceInventory("run-1", ws);
  ASSERT_TRUE(start);
  dir.Write("ws/.vscode/launch.json",
            "{\"version\":\"0.2.0\",\"configurations\":[{\"request\":\"launch\",\"command\":\"npm "
            "run dev\"}]}\n");
  auto current = captureRunSourceInventory("run-1", ws);
  ASSERT_TRUE(current);
  auto delta = deriveRunSourceDelta(*start, *current);
  ASSERT_TRUE(delta);
  changedClosureSourceChanges changes{
      {".vscode/launch.json"}, {".vscode/launch.json"}, *start, *current, *delta};
  agentloop::SealedTaskContract contract{
      .Clauses = {
          {.ID = "t1/launch", .Text = "Debug with .vscode/launch.json running npm run dev"}}};
  auto artifact = changedClosurePinnedVSCodeLaunchArtifact(ws, contract, changes);
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->Script, "dev");
  EXPECT_EQ(artifact->EndLine, 2);
  auto bindings = changedClosureAppendVSCodeLaunchRuleBindings({{.ID = "main.ts#x", .SHA256 = "h"}},
                                                               {}, *artifact);
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].ID, "sealed-vscode-launch:t1/launch:main.ts#x");
  EXPECT_EQ((*bindings)[0].Span, (agentloop::SourceSpan{".vscode/launch.json", 1, 1, 2, 1}));

  auto noClause = changedClosurePinnedVSCodeLaunchArtifact(ws, {}, changes);
  ASSERT_FALSE(noClause);
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(noClause.error()), "verification_unavailable");
  auto withoutPackage = changes;
  std::erase_if(*withoutPackage.CurrentInventory.Entries,
                [](const auto& e) { return e.Path == "package.json"; });
  auto refused = changedClosurePinnedVSCodeLaunchArtifact(ws, contract, withoutPackage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            ".vscode/launch.json needs a hash-pinned package.json with the referenced run script");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(refused.error()), "rule_violation");
}

}  // namespace
}  // namespace tessivane::services
