#include "services/agentloop/workspace_changed_closure_facade.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/verify/pipeline/engine.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

using Type = changedClosureTransparentFacadeType;
using Reexport = changedClosureTransparentFacadeReexport;

changedClosureTransparentFacadeSpec apiSpec() {
  return {.Version = 1,
          .Path = "src/api.ts",
          .TargetPath = "src/impl.ts",
          .TypeDeclarations = {{"Shape", "export type Shape = { id: string };"}},
          .Reexports = {{"./impl.ts", {"create", "parse"}}}};
}

agentloop::ContractClause hostClause(const std::string& task,
                                     const changedClosureTransparentFacadeSpec& spec,
                                     bool with_sources = true) {
  auto text = changedClosureTransparentFacadeHostClauseText(spec);
  EXPECT_TRUE(text);
  agentloop::ContractClause c{.ID = changedClosureTransparentFacadeHostClauseID(task, text->second),
                              .Text = text->first,
                              .Category = "source_shape"};
  if (with_sources) c.Sources = {{"goal", "sha256:goal"}, {"task/" + task, "sha256:task"}};
  return c;
}

TEST(TransparentFacadeSpec, NormalisesOrderAndRefusesMalformedFacades) {
  auto a = changedClosureTransparentFacadeSpecFromFacade(
      " src/api.ts ", 2, 4, {{"Zeta", "type Zeta = 1;"}, {" Alpha ", " interface Alpha {} "}},
      {{" ./impl.ts ", {"parse", "create"}}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TargetPath, "src/impl.ts");
  EXPECT_EQ(a->TypeDeclarations[0].Name, "Alpha");
  EXPECT_EQ(a->TypeDeclarations[0].Canonical, "interface Alpha {}");
  EXPECT_EQ(a->Reexports[0].Names, (std::vector<std::string>{"create", "parse"}));
  auto b = changedClosureTransparentFacadeSpecFromFacade(
      "src/api.ts", 2, 4, {{"Alpha", "interface Alpha {}"}, {"Zeta", "type Zeta = 1;"}},
      {{"./impl.ts", {"create", "parse"}}});
  ASSERT_TRUE(b);
  EXPECT_EQ(changedClosureTransparentFacadeSpecCanonicalJSON(*a),
            changedClosureTransparentFacadeSpecCanonicalJSON(*b));
  EXPECT_EQ(changedClosureTransparentFacadeSpecDigest(*a),
            changedClosureTransparentFacadeSpecDigest(*b));

  struct Case {
    const char* name;
    int64_t decls, exports;
    std::vector<Type> types;
    std::vector<Reexport> reexports;
    std::string path = "src/api.ts";
  };
  const std::vector<Type> one = {{"T", "type T = 1;"}};
  const Case refused[] = {
      {"two re-exports", 1, 3, one, {{"./a.ts", {"x"}}, {"./b.ts", {"y"}}}},
      {"re-export naming nothing", 1, 1, one, {{"./a.ts", {}}}},
      {"no declarations", 0, 1, {}, {{"./a.ts", {"x"}}}},
      {"count differs from list", 2, 3, one, {{"./a.ts", {"x"}}}},
      {"export count off by one", 1, 3, one, {{"./a.ts", {"x"}}}},
      {"duplicate declaration names", 2, 3, {{"T", "a"}, {" T ", "b"}}, {{"./a.ts", {"x"}}}},
      {"duplicate re-exported names", 1, 3, one, {{"./a.ts", {"x", "x "}}}},
      {"absolute specifier", 1, 2, one, {{"/impl.ts", {"x"}}}},
      {"climbing specifier", 1, 2, one, {{"../impl.ts", {"x"}}}, "api.ts"},
      {"missing path", 1, 2, one, {{"./a.ts", {"x"}}}, " "},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(changedClosureTransparentFacadeSpecFromFacade(c.path, c.decls, c.exports, c.types,
                                                               c.reexports))
        << c.name;
}

TEST(TransparentFacadeSpec, HostClauseRoundTripsOnlyInCanonicalForm) {
  auto spec = apiSpec();
  spec.TypeDeclarations[0].Canonical = "export type Shape = Array<string> & {}";
  auto text = changedClosureTransparentFacadeHostClauseText(spec);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->first.starts_with("TESSIVANE_HOST_TRANSPARENT_TS_FACADE_V1 {\"version\":1,"));
  EXPECT_NE(text->first.find("Array\\u003cstring\\u003e \\u0026 {}"), std::string::npos);
  const std::string hex = text->second.substr(7);
  EXPECT_EQ(changedClosureTransparentFacadeHostClauseID(" t1 ", text->second),
            "t1/host-transparent-ts-facade-v1-" + hex);
  EXPECT_EQ(changedClosureTransparentFacadeHostClauseID("t1", hex),
            "t1/host-transparent-ts-facade-v1-" + hex);
  EXPECT_EQ(changedClosureTransparentFacadeHostClauseID("t1", hex.substr(1)), "");
  EXPECT_EQ(changedClosureTransparentFacadeHostClauseID(" ", hex), "");

  auto clause = hostClause("t1", spec);
  auto back = changedClosureTransparentFacadeSpecFromHostClause(clause);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, spec);
  EXPECT_EQ(back->second, text->second);
  EXPECT_TRUE(changedClosureTransparentFacadeHostClauseIDMatches(clause.ID, "t1"));
  EXPECT_FALSE(changedClosureTransparentFacadeHostClauseIDMatches(clause.ID, "t2"));

  const std::string json = text->first.substr(kTransparentFacadeHostClauseMarker.size());
  auto variant = [&](std::string t) {
    auto c = clause;
    c.Text = std::string(kTransparentFacadeHostClauseMarker) + t;
    return changedClosureTransparentFacadeSpecFromHostClause(c).has_value();
  };
  std::string spaced = json;
  spaced.replace(spaced.find("\"version\":1"), 11, "\"version\": 1");
  EXPECT_FALSE(variant(spaced));
  std::string extra = json;
  extra.insert(1, "\"extra\":true,");
  EXPECT_FALSE(variant(extra));
  std::string reordered = json;
  reordered.replace(reordered.find("{\"version\":1,"), 13, "{");
  reordered.insert(reordered.size() - 1, ",\"version\":1");
  EXPECT_FALSE(variant(reordered));

  auto other = clause;
  other.ID = changedClosureTransparentFacadeHostClauseID("t2", text->second);
  // sources of t1 kept: they do not belong to the task the ID names
  EXPECT_FALSE(changedClosureTransparentFacadeSpecFromHostClause(other)) << "ID of another task";
  for (auto sources : std::vector<std::vector<agentloop::SourceSnapshot>>{
           {{"task/t1", "k"}}, {{"goal", "g"}}, {{"goal", ""}, {"task/t1", "k"}}}) {
    auto c = clause;
    c.Sources = sources;
    EXPECT_FALSE(changedClosureTransparentFacadeSpecFromHostClause(c));
  }
}

TEST(TransparentFacadeSpec, SameStringSet) {
  EXPECT_TRUE(changedClosureSameStringSet({"a", "b"}, {" b", "a"}));
  EXPECT_FALSE(changedClosureSameStringSet({"a", "a"}, {"a", "a"}));
  EXPECT_FALSE(changedClosureSameStringSet({"a", "b"}, {"a", "c"}));
  EXPECT_FALSE(changedClosureSameStringSet({"a"}, {"a", "b"}));
}

TEST(FacadeSeeds, ClauseTextHelpers) {
  EXPECT_TRUE(changedClosureClauseMentionsPath("Keep src/api.ts.", "src/api.ts"));
  EXPECT_TRUE(changedClosureClauseMentionsPath("The facade (`SRC\\api.ts`) stays", "src/api.ts"));
  EXPECT_FALSE(changedClosureClauseMentionsPath("Edit src/api.tsx only", "src/api.ts"));
  EXPECT_FALSE(changedClosureClauseMentionsPath("Edit src/api.ts.bak", "src/api.ts"));
  EXPECT_FALSE(changedClosureClauseMentionsPath("Edit lib/src/api.ts", "src/api.ts"));
  EXPECT_TRUE(changedClosureClauseMentionsPath("lib/src/api.ts and src/api.ts", "src/api.ts"));

  using T = std::tuple<int64_t, bool, bool>;
  EXPECT_EQ(changedClosureExactPublicExportCount("no count here"), (T{0, false, true}));
  EXPECT_EQ(changedClosureExactPublicExportCount("must contain exactly these 3 public exports:"),
            (T{3, true, true}));
  EXPECT_EQ(changedClosureExactPublicExportCount("Exactly three public exports; exactly 3 public "
                                                 "export"),
            (T{3, true, true}));
  EXPECT_EQ(changedClosureExactPublicExportCount("exactly 0 public exports"), (T{0, true, false}));
  EXPECT_EQ(
      changedClosureExactPublicExportCount("exactly 2 public exports, exactly 3 public exports"),
      (T{0, true, false}));
}

TEST(FacadeSeeds, MergeSourceSnapshots) {
  auto merged = changedClosureMergeSourceSnapshots({{"./src/a.ts", "sha256:1"}},
                                                   {{"src/a.ts", " sha256:1 "}, {"b.go", "x"}});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged,
            (std::vector<agentloop::SourceSnapshot>{{"b.go", "x"}, {"src/a.ts", "sha256:1"}}));
  auto conflict =
      changedClosureMergeSourceSnapshots({{"./src/a.ts", "sha256:1"}}, {{"src/a.ts", "sha256:2"}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "changed closure source snapshot \"src/a.ts\" has conflicting hashes");
  auto incomplete = changedClosureMergeSourceSnapshots({{"src/a.ts", " "}}, {});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "changed closure has an incomplete source snapshot");
}

// A fresh run over src/impl.ts with the exported functions create and parse (and an error
// outcome when asked), a facade src/api.ts re-exporting them, and a contract of task t1.
struct FacadeFixture {
  verify::pipeline::RunResult run;
  changedClosureCoverageSources coverage;
  std::vector<parse::FileSource> sources;
  agentloop::SealedTaskContract contract{.TaskID = "t1"};
  std::string facade =
      "// The public surface.\nexport type Shape = { id: string };\n"
      "export { create, parse } from './impl.ts';\n";
  std::string impl =
      "export function create(id: string) { return { id }; }\n"
      "export function parse(s: string) { return create(s); }\n";

  void addOutcome(const std::string& file, const std::string& name, bool error = false) {
    verify::pipeline::SymbolOutcome o;
    o.Sym = std::make_shared<parse::Symbol>();
    o.Sym->ID = file + "#" + name;
    o.Sym->Name = o.Sym->QualifiedName = name;
    o.Sym->File = file;
    o.Sym->Exported = true;
    if (error) o.Err = base::Error("analysis failed");
    run.Outcomes.push_back(std::move(o));
  }

  FacadeFixture() {
    addOutcome("src/other.ts", "helper");
    addOutcome("src/impl.ts", "create");
    addOutcome("src/impl.ts", "parse");
    for (const auto& [p, src] : {std::pair{"src/api.ts", &facade}, {"src/impl.ts", &impl}})
      coverage[p] = {p, "supported", workspaceCoverageContentHash(*src)};
    coverage["src/other.ts"] = {"src/other.ts", "supported", "sha256:other"};
    sources = {{"src/api.ts", facade}, {"src/impl.ts", impl}};
  }

  // The observed shape of the facade above as sealed by the host.
  changedClosureTransparentFacadeSpec observed() const {
    return {.Version = 1,
            .Path = "src/api.ts",
            .TargetPath = "src/impl.ts",
            .TypeDeclarations = {{"Shape", canonicalShape}},
            .Reexports = {{"./impl.ts", {"create", "parse"}}}};
  }
  std::string canonicalShape;

  changedClosureFacadeSeeding seed(std::vector<std::string> changed = {"src/api.ts"}) {
    return changedClosureSeedsWithTypeScriptFacades(base::Context::Background(), &run, changed,
                                                    coverage, sources, contract);
  }
};

class FacadeSeeding : public ::testing::Test {
 protected:
  FacadeFixture f;
  void SetUp() override {
    // The canonical text of the declaration as the facade parser renders it.
    auto parsed = indexerCanonicalShape();
    ASSERT_FALSE(parsed.empty());
    f.canonicalShape = parsed;
  }
  std::string indexerCanonicalShape();
  void sealWith(const changedClosureTransparentFacadeSpec& spec, const std::string& shape_text) {
    f.contract.Clauses = {{.ID = "t1/shape",
                           .Text = shape_text,
                           .Category = "source_shape",
                           .Sources = {{"goal", "sha256:goal"}, {"task/t1", "sha256:task"}}},
                          hostClause("t1", spec)};
  }
};

}  // namespace
}  // namespace tessivane::services

#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::services {
namespace {

std::string FacadeSeeding::indexerCanonicalShape() {
  auto [parsed, ok] =
      indexer::treesitter::ParseTypeScriptDeclarationFacade(nullptr, "src/api.ts", f.facade);
  if (!ok || parsed.TypeDeclarations.size() != 1) return "";
  return parsed.TypeDeclarations[0].Canonical;
}

const std::string kShapeClause =
    "src/api.ts is a transparent facade over src/impl.ts. The module must contain exactly these "
    "3 public exports: Shape, create, parse.";

TEST_F(FacadeSeeding, ResolvesASealedFacadeThroughItsImplementation) {
  sealWith(f.observed(), kShapeClause);
  auto got = f.seed({"src/api.ts", "src/other.ts"});
  EXPECT_EQ(got.Seeds, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(got.Unresolved.empty());
  ASSERT_EQ(got.Facades.size(), 1u);
  const auto& facade = got.Facades[0];
  EXPECT_EQ(facade.SourceSnapshot.ID, "src/api.ts");
  EXPECT_EQ(facade.SourceSnapshot.SHA256, f.coverage["src/api.ts"].SHA256);
  EXPECT_EQ(facade.TargetPath, "src/impl.ts");
  EXPECT_EQ(facade.TargetNames, (std::vector<std::string>{"create", "parse"}));
  EXPECT_EQ(facade.OwnerTaskID, "t1");
  EXPECT_EQ(facade.TypeDeclarationCnt, 1);
  EXPECT_EQ(facade.PublicExportCount, 3);
  EXPECT_EQ(facade.ExpectedShapeSHA256, changedClosureTransparentFacadeSpecDigest(f.observed()));
  EXPECT_TRUE(facade.StructuralSHA256.starts_with("sha256:"));
  EXPECT_EQ(changedClosureFacadeSourceSnapshots(got.Facades),
            (std::vector<agentloop::SourceSnapshot>{facade.SourceSnapshot}));
}

TEST_F(FacadeSeeding, LeavesTheFacadeUnresolvedOnEveryMismatch) {
  struct Case {
    const char* name;
    std::function<void(FacadeFixture&)> change;
  };
  auto extraType = [](FacadeFixture& fx) {
    auto spec = fx.observed();
    spec.TypeDeclarations.push_back({"Extra", "export type Extra = number;"});
    fx.contract.Clauses[1] = hostClause("t1", spec);
  };
  const Case cases[] = {
      {"shape with one type more", extraType},
      {"stated count differs",
       [](FacadeFixture& fx) {
         fx.contract.Clauses[0].Text = "src/api.ts over src/impl.ts has exactly 4 public exports";
       }},
      {"two owner tasks",
       [](FacadeFixture& fx) {
         fx.contract.Clauses.push_back({.ID = "t2/shape",
                                        .Text = kShapeClause,
                                        .Category = "api_abi",
                                        .Sources = {{"goal", "g"}, {"task/t2", "k"}}});
       }},
      {"owner run-finalization",
       [](FacadeFixture& fx) { fx.contract.Clauses[0].ID = "run-finalization/shape"; }},
      {"owner with a space", [](FacadeFixture& fx) { fx.contract.Clauses[0].ID = "t 1/shape"; }},
      {"contract of another task", [](FacadeFixture& fx) { fx.contract.TaskID = "t9"; }},
      {"owner clause without goal snapshot",
       [](FacadeFixture& fx) {
         fx.contract.Clauses.push_back({.ID = "t1/note",
                                        .Text = "plain",
                                        .Category = "behavior",
                                        .Sources = {{"task/t1", "sha256:task"}}});
       }},
      {"owner clause with another goal hash",
       [](FacadeFixture& fx) {
         fx.contract.Clauses.push_back(
             {.ID = "t1/note",
              .Text = "plain",
              .Category = "behavior",
              .Sources = {{"goal", "sha256:other"}, {"task/t1", "sha256:task"}}});
       }},
      {"implementation exports another value",
       [](FacadeFixture& fx) {
         fx.sources[1].Src = *fx.sources[1].Src + "export const version = 1;\n";
       }},
      {"re-exported function missing from outcomes",
       [](FacadeFixture& fx) { fx.run.Outcomes.pop_back(); }},
      {"re-exported function with an analysis error",
       [](FacadeFixture& fx) { fx.run.Outcomes[2].Err = base::Error("broken"); }},
      {"target unsupported",
       [](FacadeFixture& fx) { fx.coverage["src/impl.ts"].Status = "unsupported"; }},
  };
  for (const auto& c : cases) {
    FacadeFixture fx;
    fx.canonicalShape = f.canonicalShape;
    fx.contract.Clauses = {{.ID = "t1/shape",
                            .Text = kShapeClause,
                            .Category = "source_shape",
                            .Sources = {{"goal", "sha256:goal"}, {"task/t1", "sha256:task"}}},
                           hostClause("t1", fx.observed())};
    c.change(fx);
    auto got = fx.seed();
    EXPECT_TRUE(got.Facades.empty()) << c.name;
    EXPECT_EQ(got.Unresolved, (std::vector<std::string>{"src/api.ts"})) << c.name;
  }
  // A run-finalization contract accepts the single owner t1.
  FacadeFixture fx;
  fx.canonicalShape = f.canonicalShape;
  fx.contract.TaskID = "run-finalization";
  fx.contract.Clauses = {{.ID = "t1/shape",
                          .Text = kShapeClause,
                          .Category = "source_shape",
                          .Sources = {{"goal", "sha256:goal"}, {"task/t1", "sha256:task"}}},
                         hostClause("t1", fx.observed())};
  EXPECT_EQ(fx.seed().Facades.size(), 1u);
}

TEST_F(FacadeSeeding, VueAndSvelteFilesAreNotReturnedUnresolved) {
  f.coverage["src/App.vue"] = {"src/App.vue", "supported", "sha256:vue"};
  f.coverage["src/Card.SVELTE"] = {"src/Card.SVELTE", "supported", "sha256:svelte"};
  f.coverage["src/raw.vue"] = {"src/raw.vue", "supported", ""};
  auto got = f.seed({"src/App.vue", "src/Card.SVELTE", "src/raw.vue"});
  EXPECT_EQ(got.Unresolved, (std::vector<std::string>{"src/raw.vue"}));
}

TEST(FacadeSeeds, UniqueFacadesEmptyOnConflict) {
  changedClosureTransparentFacade a{.SourceSnapshot = {"./src/api.ts", "x"},
                                    .StructuralSHA256 = "s1"};
  changedClosureTransparentFacade b{.SourceSnapshot = {"src/api.ts", "x"},
                                    .StructuralSHA256 = "s1"};
  EXPECT_EQ(changedClosureUniqueTransparentFacades({a, b}).size(), 1u);
  b.StructuralSHA256 = "s2";
  EXPECT_TRUE(changedClosureUniqueTransparentFacades({a, b}).empty());
}

}  // namespace
}  // namespace tessivane::services
