#include "services/agentloop/workspace_changed_closure_gomod.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/temp_dir.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

TEST(ChangedProjectArtifacts, WhichPathsArePinnedArtifacts) {
  for (const char* yes : {"vite.config.ts", "tsconfig.node.json", "tsconfig.json", "package.json",
                          "src/types.d.ts", "web/THEME.SCSS", "docs/readme.md", "yarn.lock",
                          "sub/cargo.lock", "eslint.config.mjs", "config/app.yaml"})
    EXPECT_TRUE(changedClosureIsProjectArtifact(yes)) << yes;
  for (const char* no :
       {"tools/vite.config.ts", "src/main.ts", "Cargo.lock", "main.go", "vite.config.go"})
    EXPECT_FALSE(changedClosureIsProjectArtifact(no)) << no;
}

agentloop::ContractClause clause(std::string id, std::string text) {
  return {.ID = std::move(id), .Text = std::move(text), .Category = "api_abi"};
}

TEST(ChangedProjectArtifacts, SealedGoModuleRequirement) {
  agentloop::SealedTaskContract contract{
      .TaskID = "t1",
      .Clauses = {clause("t1/c2", "Keep go.mod(module shop/api, go 1.22)."),
                  clause("t1/other", "Price is positive"),
                  clause("t1/c1", "The module stays go.mod(module shop/api, go 1.22)")}};
  auto req = changedClosureGoModuleRequirementForSeal(contract);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Module, "shop/api");
  EXPECT_EQ(req->GoVersion, "1.22");
  ASSERT_EQ(req->Clauses.size(), 2u);
  EXPECT_EQ(req->Clauses[0].ID, "t1/c1");
  EXPECT_EQ(req->Clauses[1].ID, "t1/c2");

  contract.Clauses.push_back(clause("t1/c3", "GO.MOD ( module shop/api , go 1.22.3 )"));
  auto conflict = changedClosureGoModuleRequirementForSeal(contract);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "sealed contract has conflicting root go.mod module/go requirements");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(conflict.error()), "verification_unavailable");

  auto none = changedClosureGoModuleRequirementForSeal(
      {.Clauses = {clause("t1/c", "go.mod(module shop/api, go 1)")}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "changed go.mod has no exact host-supported sealed module/go requirement");
  auto invalid = changedClosureGoModuleRequirementForSeal(
      {.Clauses = {clause("t1/c", "go.mod(module /shop, go 1.22)")}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "sealed go.mod clause \"t1/c\" has an invalid module/go requirement");
}

TEST(ChangedProjectArtifacts, ParsesGoModDirectives) {
  auto ok = changedClosureParseGoModule(
      "go 1.22\r\n\nmodule shop/api // the service\nrequire example.com/x v1.0.0\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Module, "shop/api");
  EXPECT_EQ(ok->GoVersion, "1.22");
  EXPECT_EQ(ok->ModuleLine, 3);
  EXPECT_EQ(ok->GoLine, 1);
  const std::pair<const char*, const char*> bad[] = {
      {"module a\nmodule b\ngo 1.22\n", "go.mod has an invalid module directive on line 2"},
      {"module a\ngo 1.22rc1\n", "go.mod has an invalid go directive on line 2"},
      {"module a\n", "go.mod must contain exactly one module directive and one go directive"},
      {"module a b\ngo 1.22\n", "go.mod has an invalid module directive on line 1"},
  };
  for (const auto& [text, want] : bad)
    EXPECT_EQ(changedClosureParseGoModule(text).error().message(), want);
  EXPECT_TRUE(changedClosureValidGoModuleName("shop/api"));
  EXPECT_TRUE(changedClosureValidGoModuleName("shop/\xc3\xa9t\xc3\xa9"));
  for (const char* name : {"", "/a", "a/", "a//b", "a b", "a\\b"})
    EXPECT_FALSE(changedClosureValidGoModuleName(name)) << name;
}

// A workspace with go.mod and style.css changed since the run-start inventory.
struct PinnedFixture {
  base::TempDir dir{"pinned-artifacts-"};
  std::string ws;
  changedClosureSourceChanges changes;
  agentloop::SealedTaskContract contract{
      .TaskID = "t1", .Clauses = {clause("t1/mod", "go.mod(module shop/api, go 1.22)")}};

  void SetUp() {
    dir.Write("ws/go.mod", "module shop/api\n\ngo 1.21\n");
    dir.Write("ws/style.css", "a {}\n");
    ws = canonicalTrustWorkspace(dir.Join("ws"));
    auto start = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(start);
    dir.Write("ws/go.mod", "module shop/api\n\ngo 1.22\n");
    dir.Write("ws/style.css", "b {}\n");
    recapture(*start);
  }
  void recapture(const RunSourceInventory& start) {
    auto current = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(current);
    auto delta = deriveRunSourceDelta(start, *current);
    ASSERT_TRUE(delta);
    changes = {{"go.mod", "style.css"}, {"go.mod", "style.css"}, start, *current, *delta};
  }
};

class PinnedArtifacts : public ::testing::Test, public PinnedFixture {
 protected:
  void SetUp() override { PinnedFixture::SetUp(); }
};

TEST_F(PinnedArtifacts, PinsAndBindsAChangedGoMod) {
  auto css = changedClosurePinnedProjectArtifact(ws, "style.css", changes);
  ASSERT_TRUE(css) << css.error().message();
  EXPECT_EQ(css->ID, "style.css");
  EXPECT_EQ(css->SHA256, workspaceCoverageContentHash("b {}\n"));

  auto mod = changedClosurePinnedGoModuleArtifact(ws, contract, changes);
  ASSERT_TRUE(mod) << mod.error().message();
  EXPECT_EQ(mod->Snapshot.ID, "go.mod");
  EXPECT_EQ(mod->Content.ModuleLine, 1);
  EXPECT_EQ(mod->Content.GoLine, 3);

  std::vector<agentloop::AffectedSymbol> symbols = {{.ID = "a.go#A", .SHA256 = "aa"}};
  std::vector<agentloop::RuleBinding> bindings = {{.ID = "z"}, {.ID = "b"}};
  auto got = changedClosureAppendGoModuleRuleBindings(symbols, bindings, mod.value());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const auto& b = (*got)[1];
  EXPECT_EQ(b.ID, "sealed-gomod:t1/mod:a.go#A");
  EXPECT_EQ(b.Span, (agentloop::SourceSpan{"go.mod", 1, 1, 3, 1}));
  EXPECT_EQ(b.NodeHash, mod->Snapshot.SHA256);
  EXPECT_EQ(b.SHA256, changedClosureRuleBindingDigest(b));
  EXPECT_EQ((*got)[2].ID, "z");

  auto untouched = changedClosureAppendGoModuleRuleBindings({}, bindings, std::nullopt);
  EXPECT_EQ(*untouched, bindings);
  auto noSymbol = changedClosureAppendGoModuleRuleBindings({}, bindings, mod.value());
  ASSERT_FALSE(noSymbol);
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(noSymbol.error()), "coverage_gap");

  dir.Write("ws/go.mod", "module shop/web\n\ngo 1.22\n");
  auto start = changes.RunStartInventory;
  recapture(start);
  auto wrong = changedClosurePinnedGoModuleArtifact(ws, contract, changes);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "go.mod does not satisfy sealed module/go requirement: got module \"shop/web\", go "
            "\"1.22\"; want module \"shop/api\", go \"1.22\"");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(wrong.error()), "rule_violation");
}

TEST_F(PinnedArtifacts, ChangesAfterTheInventoryAreStale) {
  struct Case {
    const char* name;
    std::function<void(base::TempDir&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {"symbolic link",
       [](base::TempDir& d) {
         d.Write("ws/real.css", "b {}\n");
         std::filesystem::remove(d.Join("ws/style.css"));
         std::filesystem::create_symlink("real.css", d.Join("ws/style.css"));
       },
       "pinned style.css is not the regular file captured by the run-source inventory"},
      {"other size", [](base::TempDir& d) { d.Write("ws/style.css", "bb {}\n"); },
       "pinned style.css is not the regular file captured by the run-source inventory"},
      {"same size, other content", [](base::TempDir& d) { d.Write("ws/style.css", "c {}\n"); },
       "pinned style.css changed while reading"},
  };
  for (const auto& c : cases) {
    PinnedFixture t;
    t.SetUp();
    c.change(t.dir);
    auto got = changedClosurePinnedProjectArtifact(t.ws, "style.css", t.changes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.detail) << c.name;
    EXPECT_EQ(changedClosureGoModuleFailureDisposition(got.error()), "stale_index") << c.name;
  }
  dir.Write("ws/go.mod", "module shop/api\n\ngo 1.23\n");
  auto mod = changedClosurePinnedGoModuleArtifact(ws, contract, changes);
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error().message(),
            "pinned go.mod content hash does not match the current run-source inventory");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(mod.error()), "stale_index");

  auto testKind = changes;
  for (auto& e : *testKind.CurrentInventory.Entries)
    if (e.Path == "style.css") e.Kind = "test";
  auto refused = changedClosurePinnedProjectArtifact(ws, "style.css", testKind);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "changed style.css is not a hash-pinned project artifact in the current run-source "
            "inventory");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(refused.error()), "invalid_attestation");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(
                base::Wrap(newChangedClosureGoModuleError("stale_index", "x"), "outer")),
            "stale_index");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(base::Error("plain")), "coverage_gap");
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(newChangedClosureGoModuleError("", "x")),
            "coverage_gap");
}

}  // namespace
}  // namespace tessivane::services
