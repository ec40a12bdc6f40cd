#include <gtest/gtest.h>

#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/project_pool.h"
#include "internal/data/test_util.h"
#include "internal/verify/parse/parse.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

using Names = std::vector<std::string>;

class JudgeEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("proj");
    write("src/shop.ts",
          "export interface Order {\n  id: string;\n  total: number;\n}\n\n"
          "export interface UserId {\n  value: string;\n}\n\n"
          "/** Adds the tax to an amount. */\n"
          "export function tax(amount: number): number {\n  return amount * 1.2;\n}\n\n"
          "/** The total of the user's orders with tax. */\n"
          "export function totalFor(user: UserId, orders: Map<UserId, Order[]>): Order {\n"
          "  const list = orders.get(user) ?? [];\n"
          "  const sum = list.reduce((s, o) => s + o.total, 0);\n"
          "  return { id: user.value, total: tax(sum) };\n}\n\n"
          "export function twice(n: number): number {\n  return n * 2;\n}\n"
          "export function caller(n: number): number {\n  return twice(n) + tax(n);\n}\n");
    write("src/dup.js",
          "function same(a) {\n  return a;\n}\nfunction same(b) {\n  return b + 1;\n}\n"
          "function user(x) {\n  return same(x);\n}\n");
  }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(base::filepath::Join(root, rel))));
    ASSERT_TRUE(base::WriteFile(base::filepath::Join(root, rel), text));
  }
  base::TempDir dir{"judge-evidence-"};
  std::string root;
};

TEST_F(JudgeEvidence, ConfinedSourceReads) {
  ASSERT_TRUE(base::WriteFile(dir.Join("secret.ts"), "export const key = 1;\n"));
  ASSERT_TRUE(base::Symlink(dir.Join("secret.ts"), base::filepath::Join(root, "src/leak.ts")));
  ASSERT_TRUE(base::Symlink("shop.ts", base::filepath::Join(root, "src/alias.ts")));
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"src/shop.ts", true},
      {" src/../src/shop.ts ", true},
      {"src/alias.ts", true},
      {"src/leak.ts", false},
      {"../secret.ts", false},
      {"src/../../secret.ts", false},
      {root + "/src/shop.ts", false},
      {"src", false},
      {"", false},
      {"src/missing.ts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readSourceLines(root, c.path).ok, c.ok) << c.path;
  auto l = readSourceLines(root, "src/dup.js");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.lines.size(), 10u);  // the final newline gives a final empty line
  EXPECT_EQ(l.lines.back(), "");
  write("src/empty.ts", "");
  EXPECT_EQ(readSourceLines(root, "src/empty.ts").lines, Names{""});
  EXPECT_FALSE(readSourceLinesWith(nullptr, root, "src/leak.ts").ok);
}

TEST_F(JudgeEvidence, SourceCacheRemembersFailuresAndIsDroppedWhole) {
  fileEvidenceCache cache(root);
  EXPECT_FALSE(cache.sourceLines("src/late.ts").ok);
  write("src/late.ts", "export const late = 1;\n");
  EXPECT_FALSE(cache.sourceLines("src/late.ts").ok);
  EXPECT_FALSE(readSourceLinesWith(&cache, "/elsewhere", "src/late.ts").ok);

  // 512 entries (the failed one included) fill the cache; the 513th empties it first.
  EXPECT_TRUE(cache.sourceLines("src/shop.ts").ok);
  for (int i = 0; i < 510; ++i) {
    write("many/f" + std::to_string(i) + ".ts", "x\n");
    ASSERT_TRUE(cache.sourceLines("many/f" + std::to_string(i) + ".ts").ok);
  }
  write("src/shop.ts", "changed\n");
  EXPECT_NE(cache.sourceLines("src/shop.ts").text, "changed\n");  // still cached
  write("many/last.ts", "x\n");
  EXPECT_TRUE(cache.sourceLines("many/last.ts").ok);  // the 513th
  EXPECT_EQ(cache.sourceLines("src/shop.ts").text, "changed\n");
  EXPECT_TRUE(cache.sourceLines("src/late.ts").ok);  // its marker went with the rest
}

TEST_F(JudgeEvidence, LookupByNameAndLine) {
  fileEvidence fe;
  fe.bySymbol["f"].StartLine = 200;
  fe.bySymbol["g"].StartLine = 0;
  fe.bySymbol["dup"].StartLine = 10;
  fe.ambiguous.insert("dup");
  struct Case {
    std::string name;
    int line;
    bool found;
  } cases[] = {{"f", 450, false},  {"f", 400, true}, {"f", 0, true},
               {" f ", -3, true},  {"f", 1, true},   {"g", 9000, true},
               {"dup", 10, false}, {"", 0, false},   {"h", 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(fe.lookup(c.name, c.line).second, c.found) << c.name << c.line;
}

TEST_F(JudgeEvidence, TypeNamesAndBinding) {
  EXPECT_EQ(evidenceTypeNames("Map<UserId, Order[]>"), (Names{"UserId", "Order"}));
  EXPECT_EQ(evidenceTypeNames("*pkg.Thing|PROMISE<é_x9>"), (Names{"pkg", "Thing", "_x9"}));
  EXPECT_EQ(calleeBaseName(" a.b.c "), "c");
  EXPECT_EQ(calleeBaseName("a. c"), "c");
  EXPECT_EQ(calleeBaseName("plain"), "plain");
  EXPECT_EQ(calleeBaseName("  "), "");

  std::vector<parse::TypeDecl> decls = {{"Order", "interface", "interface Order {}", "a.ts"},
                                        {"UserId", "type", "type UserId = string", "a.ts"},
                                        {"Twice", "type", "type Twice = 1", "a.ts"},
                                        {"Twice", "type", "type Twice = 2", "a.ts"},
                                        {"Empty", "type", "", "a.ts"}};
  verify::Spec spec;
  spec.Inputs = std::vector<verify::Param>(3);
  (*spec.Inputs)[0].Type = "UserId";
  (*spec.Inputs)[1].Type = "Map<UserId, Order[]>";
  (*spec.Inputs)[2].Type = "Twice | Empty";
  spec.Output.Type = "Order";
  auto bound = bindEvidenceTypeSpecs(decls, spec);
  ASSERT_TRUE(bound.Types);
  ASSERT_EQ(bound.Types->size(), 2u);
  EXPECT_EQ((*bound.Types)[0].Name, "UserId");
  EXPECT_EQ((*bound.Types)[1].Name, "Order");
  EXPECT_EQ((*bound.Types)[1].Body, "interface Order {}");

  verify::Spec none;
  none.Output.Type = "number";
  none.Types = std::vector<verify::TypeSpec>{{"Old", "type", "x"}};
  auto cleared = bindEvidenceTypeSpecs(decls, none);
  ASSERT_TRUE(cleared.Types);
  EXPECT_TRUE(cleared.Types->empty());
  EXPECT_EQ(bindEvidenceTypeSpecs({}, none).Types->size(), 1u);
}

TEST_F(JudgeEvidence, FileEvidenceFromTheParser) {
  auto fe = buildFileEvidence(base::Context::Background(), root, "src/shop.ts");
  ASSERT_TRUE(fe);
  auto [total, ok] = fe->lookup("totalFor", 16);
  ASSERT_TRUE(ok);
  EXPECT_EQ(total->StartLine, 16);
  ASSERT_TRUE(total->Spec.Types);
  Names types;
  for (const auto& t : *total->Spec.Types) types.push_back(t.Name);
  EXPECT_EQ(types, (Names{"UserId", "Order"}));
  ASSERT_TRUE(total->CalleeSpecs);
  EXPECT_TRUE(total->CalleeSpecs->count("tax"));
  auto [caller, found] = fe->lookup("caller", 0);
  ASSERT_TRUE(found);
  ASSERT_TRUE(caller->CalleeSpecs);
  EXPECT_EQ(caller->CalleeSpecs->size(), 2u);
  EXPECT_FALSE(caller->Environment.empty());

  // Two declarations of one name: neither is found nor bound as a callee.
  auto dup = buildFileEvidence(base::Context::Background(), root, "src/dup.js");
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->lookup("same", 0).second);
  auto [user, userOk] = dup->lookup("user", 0);
  ASSERT_TRUE(userOk);
  EXPECT_FALSE(user->CalleeSpecs);

  EXPECT_FALSE(buildFileEvidence(base::Context::Background(), root, "src/missing.ts"));
  EXPECT_FALSE(buildFileEvidence(base::Context::Background(), root, "../proj/src/shop.ts"));
}

TEST_F(JudgeEvidence, CacheParsesOnceAndRemembersFailures) {
  fileEvidenceCache cache(root);
  std::vector<std::shared_ptr<const fileEvidence>> got(6);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < got.size(); ++i)
      tasks.emplace_back(
          [&, i] { got[i] = cache.forFile(base::Context::Background(), "src/shop.ts"); });
  }
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_FALSE(cache.forFile(base::Context::Background(), "src/late.ts"));
  write("src/late.ts", "export function late(): number {\n  return 1;\n}\n");
  EXPECT_FALSE(cache.forFile(base::Context::Background(), "src/late.ts"));
  EXPECT_FALSE(cache.symbolFor(base::Context::Background(), "src/late.ts", "late", 0));
  EXPECT_TRUE(cache.symbolFor(base::Context::Background(), "src/shop.ts", "tax", 11));
}

TEST_F(JudgeEvidence, CappingKeepsSectionsWithinTheirBudgets) {
  judgeEvidence ev;
  ev.StaticFacts = std::string(5000, 'a');
  ev.TypeSpecs = std::string(1536, 'b');
  ev.CalleeContracts = std::string(1025, 'c');
  ev.UsedBindings = "ok\xff";
  ev.CalleeIntents = std::string(3000, 'd');
  ev.ChangeContext = std::string(3000, 'e');
  ev.Changes = {"x"};
  auto capped = capJudgeEvidence(ev);
  EXPECT_LE(capped.StaticFacts.size(), 1280u);
  EXPECT_TRUE(base::Contains(capped.StaticFacts, "[omitted bytes="));
  EXPECT_TRUE(base::HasSuffix(capped.StaticFacts, "]"));
  EXPECT_EQ(capped.TypeSpecs, ev.TypeSpecs);
  EXPECT_LE(capped.CalleeContracts.size(), 1024u);
  EXPECT_TRUE(base::HasPrefix(capped.UsedBindings, "ok\xEF\xBF\xBD"));
  EXPECT_EQ(capped.CalleeIntents, ev.CalleeIntents);
  EXPECT_EQ(capped.ChangeContext, ev.ChangeContext);
  EXPECT_TRUE(capped.Changes.empty());
  judgeEvidence exact;
  exact.StaticFacts = std::string(1280, 'a');
  EXPECT_EQ(capJudgeEvidence(exact).StaticFacts, exact.StaticFacts);
}

TEST_F(JudgeEvidence, BundleFromTheCache) {
  base::TempDir state("judge-evidence-state-");
  auto pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(state));
  ServiceDeps deps;
  deps.Repo = std::make_shared<data::ContractChecksRepo>(pool);
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool);
  ContractChecksService svc(deps);
  core::FunctionDependency given;
  given.LocalName = "given";
  given.Namespace = "value";
  given.Resolution = "lexical";

  auto noCache = svc.buildJudgeEvidence(base::Context::Background(), nullptr, root, "src/shop.ts",
                                        "totalFor", "sym", 15, {given});
  EXPECT_TRUE(noCache.StaticFacts.empty());
  EXPECT_TRUE(base::Contains(noCache.UsedBindings, "given"));

  fileEvidenceCache full(root);
  auto ev = svc.buildJudgeEvidence(base::Context::Background(), &full, root, "src/shop.ts",
                                   "totalFor", "sym", 15, {given});
  EXPECT_TRUE(base::HasPrefix(ev.StaticFacts, "\nSTATIC FACTS ("));
  EXPECT_TRUE(base::Contains(ev.StaticFacts, "The total of the user's orders")) << ev.StaticFacts;
  EXPECT_TRUE(base::HasPrefix(ev.TypeSpecs, "\nTYPE SPECS ("));
  EXPECT_TRUE(base::Contains(ev.TypeSpecs, "- Order (interface)"));
  EXPECT_TRUE(base::HasPrefix(ev.CalleeContracts, "\nCALLEE CONTRACTS ("));
  EXPECT_TRUE(base::Contains(ev.CalleeContracts, "- tax:"));
  EXPECT_FALSE(base::Contains(ev.UsedBindings, "given"));  // the symbol's own environment
  EXPECT_LE(ev.StaticFacts.size(), 1280u);

  // A slim cache keeps names, lines and environments only.
  fileEvidenceCache slim(root, true);
  auto lean = svc.buildJudgeEvidence(base::Context::Background(), &slim, root, "src/shop.ts",
                                     "totalFor", "sym", 15, {given});
  EXPECT_TRUE(base::HasPrefix(lean.StaticFacts, "\nSTATIC FACTS ("));
  EXPECT_FALSE(base::Contains(lean.StaticFacts, "The total of the user's orders"));
  EXPECT_EQ(lean.TypeSpecs, "");
  EXPECT_EQ(lean.CalleeContracts, "");
  EXPECT_EQ(lean.UsedBindings, ev.UsedBindings);
  pool->CloseAll();
}

}  // namespace
}  // namespace tessivane::services
