#include "services/agentloop/workspace_changed_closure_context.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "internal/verify/pipeline/engine.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

// ---- run source changes ----

// A Go workspace whose run-start inventory is taken before price.go changes.
struct ChangesFixture {
  base::TempDir dir{"closure-changes-"};
  std::string ws;
  WorkspaceTrustRequest req;

  void SetUp() {
    dir.Write("ws/go.mod", "module shop/api\n\ngo 1.22\n");
    dir.Write("ws/price.go", "package api\n\nfunc Price() int { return 1 }\n");
    dir.Write("ws/old.go", "package api\n\nfunc Old() int { return 0 }\n");
    ws = canonicalTrustWorkspace(dir.Join("ws"));
    auto start = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(start) << start.error().message();
    req = {.RunID = "run-1",
           .Profile = "changed_closure",
           .Workdir = ws,
           .ChangedFiles = {"price.go"},
           .AllAcceptedFiles = {"./price.go"},
           .RunStartSourceInventory = *start};
    dir.Write("ws/price.go", "package api\n\nfunc Price() int { return 2 }\n");
  }
};

class RunSourceChanges : public ::testing::Test, public ChangesFixture {
 protected:
  void SetUp() override { ChangesFixture::SetUp(); }
};

TEST_F(RunSourceChanges, DerivesTheOwnedDelta) {
  auto got = changedClosureRunSourceChanges(req, ws);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ChangedFiles, (std::vector<std::string>{"price.go"}));
  EXPECT_EQ(got->AcceptedFiles, (std::vector<std::string>{"price.go"}));
  ASSERT_EQ(got->Delta.size(), 1u);
  EXPECT_EQ(got->Delta[0].Path, "price.go");
  EXPECT_EQ(got->Delta[0].Kind, "modified");
}

TEST_F(RunSourceChanges, RefusesWithTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(ChangesFixture&)> change;
    std::string prefix;
  };
  const Case cases[] = {
      {"inventory of another run", [](ChangesFixture& t) { t.req.RunID = "run-2"; },
       "validate run-start source inventory: "},
      {"absolute claim", [](ChangesFixture& t) { t.req.ChangedFiles = {"/etc/passwd"}; },
       "canonicalize changed-file claim: unsafe changed path \"/etc/passwd\""},
      {"unsafe ledger", [](ChangesFixture& t) { t.req.AllAcceptedFiles = {"../x.go"}; },
       "canonicalize accepted-write ledger: "},
      {"unowned change", [](ChangesFixture& t) { t.req.AllAcceptedFiles = {"other.go"}; }, ""},
      {"accepted deletion",
       [](ChangesFixture& t) {
         std::filesystem::remove(t.dir.Join("ws/old.go"));
         t.req.ChangedFiles = {"price.go", "old.go"};
         t.req.AllAcceptedFiles = {"price.go", "old.go"};
       },
       "accepted source/config/test deletion \"old.go\" cannot be certified without a "
       "deletion-proof contract"},
  };
  for (const auto& c : cases) {
    ChangesFixture t;
    t.SetUp();
    c.change(t);
    auto got = changedClosureRunSourceChanges(t.req, t.ws);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix))
        << c.name << ": " << got.error().message();
  }
  // A change outside the ledger fails unless the goal names it.
  auto unowned = req;
  unowned.AllAcceptedFiles = {"other.go"};
  unowned.ChangedFiles = {"price.go"};
  EXPECT_FALSE(changedClosureRunSourceChanges(unowned, ws));
  unowned.GoalNamed = std::set<std::string>{"price.go"};
  EXPECT_TRUE(changedClosureRunSourceChanges(unowned, ws));
}

// ---- a hand-made fresh pipeline result ----

verify::Hash hashOf(uint8_t b) {
  verify::Hash h;
  h.bytes.fill(b);
  return h;
}

struct Pipeline {
  verify::pipeline::RunResult run;
  changedClosureCoverageSources coverage;

  int add(const std::string& file, const std::string& name, std::string status = "verified") {
    verify::pipeline::SymbolOutcome o;
    o.Sym = std::make_shared<parse::Symbol>();
    o.Sym->ID = file + "#" + name;
    o.Sym->Name = o.Sym->QualifiedName = name;
    o.Sym->File = file;
    o.Sym->Exported = true;
    o.Sym->Span = {.StartLine = 3, .StartCol = 1, .EndLine = 5, .EndCol = 2};
    o.Record.NodeHash = hashOf(static_cast<uint8_t>(run.Outcomes.size() + 1));
    o.Record.SpecHash = hashOf(static_cast<uint8_t>(run.Outcomes.size() + 101));
    o.Verdict.Status = std::move(status);
    run.Graph.Symbols.push_back(o.Sym);
    run.Graph.Callers.emplace_back();
    run.Graph.Callees.emplace_back();
    run.Outcomes.push_back(std::move(o));
    if (!coverage.contains(file)) coverage[file] = {file, "supported", "sha256:" + file};
    return static_cast<int>(run.Outcomes.size()) - 1;
  }
  void call(int from, int to) {
    run.Graph.Callees[from].push_back(to);
    run.Graph.Callers[to].push_back(from);
  }
};

verify::RuleResult finding(std::string id, std::string category, std::string reason,
                           std::string status = "fail") {
  verify::RuleResult r;
  r.RuleID = std::move(id);
  r.Category = std::move(category);
  r.Reason = std::move(reason);
  r.Status = std::move(status);
  return r;
}

agentloop::SealedTaskContract twoClauses() {
  return {.TaskID = "t1",
          .Clauses = {{.ID = "t1/a", .Text = "Price is positive", .Category = "behavior"},
                      {.ID = "t1/b", .Text = "Price is pure", .Category = "source_shape"}}};
}

TEST(ChangedClosureSeeds, AscendingWithUnseededFiles) {
  Pipeline p;
  p.add("b.go", "B");
  p.add("a.go", "A");
  const int broken = p.add("c.go", "C");
  p.run.Outcomes[broken].Err = base::Error("bad");
  auto [seeds, unseeded] = changedClosureSeeds(p.run, {"./a.go", "b.go", "c.go", "d.go"});
  EXPECT_EQ(seeds, (std::vector<int>{0, 1}));
  EXPECT_EQ(unseeded, (std::vector<std::string>{"c.go", "d.go"}));
}

TEST(ChangedClosureIdentity, FilesOncePerPathAndRefusals) {
  Pipeline p;
  const int a = p.add("a.go", "A"), b = p.add("a.go", "B"), c = p.add("c.go", "C");
  const std::set<std::string> fresh = {"a.go", "c.go"};
  auto got = changedClosureIdentity(p.run, {c, b, a}, p.coverage, fresh);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, (std::vector<agentloop::SourceSnapshot>{{"a.go", "sha256:a.go"},
                                                                {"c.go", "sha256:c.go"}}));
  ASSERT_EQ(got->second.size(), 3u);
  EXPECT_EQ(got->second[0].ID, "a.go#A");
  EXPECT_EQ(got->second[0].NodeHash, hashOf(1).Hex());

  EXPECT_EQ(changedClosureIdentity(p.run, {7}, p.coverage, fresh).error().message(),
            "changed closure contains out-of-range pipeline symbol 7");
  EXPECT_EQ(changedClosureIdentity(p.run, {a}, p.coverage, {"c.go"}).error().message(),
            "fresh index did not include closure source \"a.go\"");
  auto unsupported = p.coverage;
  unsupported["a.go"].Status = "unsupported";
  EXPECT_EQ(changedClosureIdentity(p.run, {a}, unsupported, fresh).error().message(),
            "changed closure source \"a.go\" is unsupported or missing");
  auto proof = changedClosureFreshProofContext(&p.run, {a}, unsupported, {}, {}, twoClauses());
  EXPECT_EQ(proof.error().message(),
            "fresh changed closure source \"a.go\" is unsupported or missing");
  auto noHash = p.coverage;
  noHash["a.go"].SHA256 = "";
  EXPECT_FALSE(changedClosureIdentity(p.run, {a}, noHash, fresh));
  p.run.Outcomes[c].Err = base::Error("bad");
  EXPECT_EQ(changedClosureIdentity(p.run, {c}, p.coverage, fresh).error().message(),
            "changed closure contains an unanalyzable symbol");
}

TEST(ChangedClosureProofContext, BindingsSortedAndRestrictedToTheClosure) {
  Pipeline p;
  const int a = p.add("a.go", "A"), b = p.add("a.go", "B"), c = p.add("c.go", "C");
  const int outside = p.add("d.go", "D");
  p.call(a, b);
  p.call(b, c);
  p.call(outside, a);
  auto got = changedClosureFreshProofContext(&p.run, {c, a, b}, p.coverage, {}, {}, twoClauses());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Affected.size(), 3u);
  const auto& first = got->Affected[0];
  EXPECT_EQ(first.ID, "a.go#A");
  EXPECT_EQ(first.SHA256, hashOf(1).Hex());
  EXPECT_EQ(first.SpecSHA256, hashOf(101).Hex());
  EXPECT_TRUE(first.Callers.empty()) << "callers outside the closure are left out";
  ASSERT_EQ(first.Callees.size(), 1u);
  EXPECT_EQ(first.Callees[0], (agentloop::SymbolReference{"a.go#B", "a.go", hashOf(2).Hex()}));

  std::vector<agentloop::RuleBinding> sealed, own;
  for (const auto& bnd : got->Bindings) {
    if (bnd.Origin == "sealed_clause") sealed.push_back(bnd);
    if (bnd.SymbolID == "a.go#A") own.push_back(bnd);
  }
  EXPECT_EQ(sealed.size(), 6u);
  EXPECT_TRUE(std::is_sorted(got->Bindings.begin(), got->Bindings.end(),
                             [](const auto& x, const auto& y) { return x.ID < y.ID; }));
  EXPECT_EQ(first.RuleSHA256, changedClosureRuleSetDigest(own));
  std::reverse(own.begin(), own.end());
  EXPECT_EQ(first.RuleSHA256, changedClosureRuleSetDigest(own));

  const auto& s = sealed[0];
  EXPECT_EQ(s.ID, "sealed:t1/a:a.go#A");
  EXPECT_EQ(s.RuleHash, changedClosureHash("tessivane/sealed-clause-rule/v1",
                                           std::string("t1/a\0Price is positive\0behavior", 31)));
  EXPECT_EQ(s.Span, (agentloop::SourceSpan{"a.go", 3, 1, 5, 2}));
  EXPECT_EQ(s.Status, "verified");
  EXPECT_EQ(s.SourceSHA256, "sha256:a.go");
  EXPECT_EQ(s.SHA256, changedClosureRuleBindingDigest(s));
  auto changed = s;
  changed.ID = "other";
  EXPECT_EQ(changedClosureRuleBindingDigest(changed), s.SHA256) << "the ID is not hashed";
  changed.Status = "failed";
  EXPECT_NE(changedClosureRuleBindingDigest(changed), s.SHA256);

  EXPECT_EQ(changedClosureRuleSpan(0, 9, p.run.Outcomes[a]),
            (agentloop::SourceSpan{"a.go", 3, 1, 9, 2}));
}

TEST(ChangedClosureProofContext, PreconditionsInOrder) {
  Pipeline p;
  const int a = p.add("a.go", "A");
  EXPECT_EQ(changedClosureFreshProofContext(nullptr, {a}, p.coverage, {}, {}, twoClauses())
                .error()
                .message(),
            "fresh pipeline produced no graph for proof context");
  EXPECT_EQ(changedClosureFreshProofContext(&p.run, {}, p.coverage, {}, {}, {}).error().message(),
            "fresh changed closure is empty");
  EXPECT_EQ(changedClosureFreshProofContext(&p.run, {a}, p.coverage, {}, {}, {}).error().message(),
            "sealed task contract has no clauses");
  EXPECT_EQ(changedClosureFreshProofContext(&p.run, {a, -1}, p.coverage, {}, {}, twoClauses())
                .error()
                .message(),
            "fresh changed closure contains out-of-range symbol -1");
  p.run.Graph.Symbols.pop_back();
  EXPECT_EQ(changedClosureFreshProofContext(&p.run, {a}, p.coverage, {}, {}, twoClauses())
                .error()
                .message(),
            "fresh pipeline outcome/graph symbol counts differ");
}

TEST(ChangedClosureProofContext, TerminalFindingsAndTheirScope) {
  const std::string reason400(400, 'r');
  struct Case {
    const char* name;
    std::vector<verify::RuleResult> rules;
    std::string path = "a.go";
    changedClosureRuleFailureScope scope;
    std::string want;  // "" when the context passes
  };
  changedClosureRuleFailureScope writable;
  writable.changedWritableTests["a_test.go"] = "sha256:a_test.go";
  changedClosureRuleFailureScope seeded;
  seeded.readOnlySeeded["a.go"] = "sha256:a.go";
  const std::string start = "fresh rule evaluation found a violation in ";
  const Case cases[] = {
      {"no results", {}, "a.go", {}, ""},
      {"no result with status fail",
       {finding("r1", "logic", "x", "pass")},
       "a.go",
       {},
       start + "\"a.go#A\""},
      {"three failing findings, long reason",
       {finding(" r1 ", "logic", "  too\n\tmany   blanks "), finding("", "logic", ""),
        finding("", "logic", reason400), finding("r3", "logic", "third")},
       "a.go",
       {},
       start + "\"a.go#A\": r1: too many blanks; " + std::string(320, 'r') + "\u2026"},
      {"performance finding on a changed writable test",
       {finding("p", "complexity", "slow"), finding("q", "allocation", "allocs")},
       "a_test.go",
       writable,
       ""},
      {"performance finding on a test outside the scope",
       {finding("p", "complexity", "slow")},
       "a_test.go",
       {},
       start + "\"a_test.go#A\": p: slow"},
      {"logic finding on a changed writable test",
       {finding("p", "logic", "wrong")},
       "a_test.go",
       writable,
       start + "\"a_test.go#A\": p: wrong"},
      {"read-only seeded file unchanged", {finding("x", "logic", "bad")}, "a.go", seeded, ""},
  };
  for (const auto& c : cases) {
    Pipeline p;
    const int a = p.add(c.path, "A", "failed");
    p.run.Outcomes[a].Verdict.Rules = c.rules;
    auto got = changedClosureFreshProofContext(&p.run, {a}, p.coverage, {}, c.scope, twoClauses());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    const auto* detail = got.error().As<changedClosureRuleViolationError>();
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->detail, c.want);
  }
}

TEST(ChangedClosureRuleFailureScope, FromManifestAndDelta) {
  auto entry = [](std::string path, std::string kind, std::string sha) {
    return RunSourceInventoryEntry{std::move(path), std::move(kind), 1, std::move(sha)};
  };
  changedClosureSourceChanges changes;
  changes.AcceptedFiles = {"api/price_test.go", "api/notes_test.go"};
  changes.RunStartInventory.Entries = {entry("seed.go", "source", "sha256:s"),
                                       entry("moved.go", "source", "sha256:m1")};
  changes.CurrentInventory.Entries = {entry("seed.go", "source", "sha256:s"),
                                      entry("moved.go", "source", "sha256:m2"),
                                      entry("api/price_test.go", "test", "sha256:t"),
                                      entry("api/other_test.go", "test", "sha256:o"),
                                      entry("api/notes_test.go", "test", "sha256:n")};
  changes.Delta = {{"api/price_test.go", "added", "", "sha256:t"},
                   {"api/other_test.go", "added", "", "sha256:o"},
                   {"api/notes_test.go", "modified", "sha256:x", "sha256:n"},
                   {"moved.go", "modified", "sha256:m1", "sha256:m2"}};
  core::WorkspaceDeliverableManifest manifest{
      .SchemaVersion = 2,
      .Files = {{"seed.go", "read_only_seeded", true},
                {"moved.go", "read_only_seeded", true},
                {"api/price_test.go", "writable", false},
                {"api/other_test.go", "writable", false},
                {"api/notes_test.go", "read_only_seeded", false}}};
  auto scope = changedClosureRuleFailureScopeFor(manifest, changes);
  EXPECT_EQ(scope.readOnlySeeded, (std::map<std::string, std::string>{{"seed.go", "sha256:s"}}));
  EXPECT_EQ(scope.changedWritableTests,
            (std::map<std::string, std::string>{{"api/price_test.go", "sha256:t"}}));
  EXPECT_TRUE(changedClosureRuleFailureScopeFor(std::nullopt, changes).readOnlySeeded.empty());
  EXPECT_TRUE(scope.allowsChangedWritableTestPerformanceFailure(
      "./api/price_test.go", "sha256:t", finding("p", "iteration_over_collection", "")));
  EXPECT_FALSE(scope.allowsChangedWritableTestPerformanceFailure("api/price_test.go", "sha256:x",
                                                                 finding("p", "allocation", "")));
}

TEST(ChangedClosureProofContext, FacadeBindingsJoinTheOwnersSourceShapeClauses) {
  Pipeline p;
  const int create = p.add("src/impl.ts", "create");
  const int helper = p.add("src/impl.ts", "helper");
  p.run.Outcomes[helper].Sym->Exported = false;
  changedClosureTransparentFacade facade{.SourceSnapshot = {"src/api.ts", "sha256:api"},
                                         .TargetPath = "src/impl.ts",
                                         .TargetNames = {"create", "parse"},
                                         .OwnerTaskID = "t1",
                                         .StructuralSHA256 = "sha256:structure"};
  auto contract = twoClauses();
  contract.Clauses.push_back({.ID = "t2/shape", .Text = "other", .Category = "source_shape"});
  auto got =
      changedClosureFreshProofContext(&p.run, {create, helper}, p.coverage, {facade}, {}, contract);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<agentloop::RuleBinding> facadeBindings;
  for (const auto& b : got->Bindings)
    if (b.ID.starts_with("sealed-facade:")) facadeBindings.push_back(b);
  ASSERT_EQ(facadeBindings.size(), 1u);
  const auto& b = facadeBindings[0];
  EXPECT_EQ(b.ID, "sealed-facade:src/api.ts:t1/b:src/impl.ts#create");
  EXPECT_EQ(b.SourceSHA256, "sha256:api");
  EXPECT_EQ(b.Span, (agentloop::SourceSpan{"src/api.ts", 1, 1, 1, 1}));
  const auto& clause = contract.Clauses[1];
  EXPECT_EQ(changedClosureFacadeSealedClauseRuleBinding(clause, p.run.Outcomes[create], facade), b);
  for (auto change : std::vector<
           std::function<void(agentloop::ContractClause&, changedClosureTransparentFacade&)>>{
           [](auto&c, auto&) { c.Text += "!"; }, [](auto&c, auto&) { c.Category = "api_abi"; },
           [](auto&, auto&f) { f.StructuralSHA256 = "sha256:other"; }}) {
    auto c = clause;
    auto f = facade;
    change(c, f);
    EXPECT_NE(changedClosureFacadeSealedClauseRuleBinding(c, p.run.Outcomes[create], f).RuleHash,
              b.RuleHash);
  }
}

}  // namespace
}  // namespace tessivane::services
