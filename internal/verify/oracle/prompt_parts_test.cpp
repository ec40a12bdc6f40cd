#include "internal/verify/oracle/prompt_parts.h"

#include <gtest/gtest.h>

namespace tessivane::verify::oracle {
namespace {

TEST(CapDeclaration, OneLineComesBackTrimmed) {
  EXPECT_EQ(capDeclaration("  type ID = string  ", {}), "type ID = string");
}

TEST(CapDeclaration, DropsDocstringAndMethodKeepsFields) {
  std::string decl =
      "class User:\n"
      "    \"\"\"A user.\n"
      "    more doc\n"
      "    \"\"\"\n"
      "    name: str\n"
      "    age: int\n"
      "    def greet(self) {\n"
      "        print(self.name)\n"
      "    }\n"
      "}";
  EXPECT_EQ(capDeclaration(decl, {}),
            "class User:\n    name: str\n    age: int\n    (6 more lines omitted)\n}");
}

TEST(CapDeclaration, VariantsInterfaceMethodsAndBodies) {
  std::string decl =
      "enum Color {\n"
      "  RED(1, 2),\n"
      "  foo(x) {\n"
      "    return x\n"
      "  }\n"
      "  size(): number;\n"
      "  label: string\n"
      "}";
  EXPECT_EQ(capDeclaration(decl, {}),
            "enum Color {\n  RED(1, 2),\n  label: string\n  (4 more lines omitted)\n}");
}

TEST(CapDeclaration, KeepsMentionedUnitsAndCapsAt24) {
  std::string decl = "struct S {\n";
  for (int i = 0; i < 12; ++i) decl += "  field" + std::to_string(i) + " int\n";
  decl += "}";
  IdentSet idents = BodyIdents("return s.field7 + 1");
  EXPECT_EQ(capDeclaration(decl, idents), "struct S {\n  field7 int\n  (11 more lines omitted)\n}");

  std::string big = "struct T {\n";
  std::string body;
  for (int i = 0; i < 30; ++i) {
    big += "  f" + std::to_string(i) + "x int\n";
    body += " t.f" + std::to_string(i) + "x";
  }
  big += "}";
  std::string capped = capDeclaration(big, BodyIdents(body));
  EXPECT_NE(capped.find("  f23x int\n  (6 more lines omitted)\n}"), std::string::npos) << capped;
  EXPECT_EQ(capped.find("f24x"), std::string::npos);
}

TEST(BodyIdents, SkipsShortAndStopWords) {
  IdentSet s = BodyIdents("for (const item of Items) { return item.ID + total; }");
  EXPECT_EQ(s, (IdentSet{"item", "items", "total"}));
}

TEST(StripUnknownTokens, RemovesPlaceholderAndEmptyValues) {
  EXPECT_EQ(stripUnknownTokens("- caller=f checked=unknown guard=x!=nil awaited="),
            "- caller=f guard=x!=nil");
  EXPECT_EQ(stripUnknownTokens("a b=? c=O(?) d=n/a e=1"), "a e=1");
}

TEST(LanguageSemanticsFor, FamiliesAndUnknown) {
  for (const char* tag : {"TS", " tsx ", "TypeScript"}) {
    LanguageSemanticsResult r = LanguageSemanticsFor(tag);
    EXPECT_TRUE(r.Known) << tag;
    EXPECT_EQ(r.Entry->Family, "typescript") << tag;
  }
  LanguageSemanticsResult r = LanguageSemanticsFor("cobol");
  EXPECT_FALSE(r.Known);
  EXPECT_EQ(r.Entry->Family, "generic");
  EXPECT_EQ(languageSemantics().size(), 17u);
  const char* topics[] = {
      "passing:", "arity:", "mutation:", "null:", "integers:", "errors:", "concurrency:"};
  for (const LanguageSemantics& e : languageSemantics()) {
    ASSERT_EQ(e.Lines.size(), 7u) << e.Family;
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(e.Lines[i].rfind(topics[i], 0), 0u) << e.Family;
  }
}

TEST(PackageOf, InnermostNonGenericDirectory) {
  EXPECT_EQ(PackageOf("src/components/button/index.ts"), "button");
  EXPECT_EQ(PackageOf("lib/main/util.py"), "lib");
  EXPECT_EQ(PackageOf("util.py"), "");
  EXPECT_EQ(PackageOf("\\src\\components\\button\\index.ts"), "button");
}

TEST(RenderTypeSpecs, SortedByNameWithCappedBodies) {
  std::vector<TypeSpec> decls = {{"B", "struct", "struct B { x int }"},
                                 {"A", "alias", "type A = int"}};
  EXPECT_EQ(
      renderTypeSpecs(decls, {}),
      "\nTYPE SPECS (declarations of param/return types — on the spec)\n- A (alias)\ntype A = "
      "int\n- B (struct)\nstruct B { x int }\n");
  EXPECT_EQ(renderTypeSpecs({}, {}), "");
}

// ---- Static facts ----

TEST(StaticFacts, EmptySpecRendersHeaderAndEffects) {
  EXPECT_EQ(
      RenderStaticFactsWithRole(Spec{}, ""),
      "\nSTATIC FACTS (extracted mechanically: the contract this function declares — hold "
      "the body to it; do not report these facts themselves as findings)\neffects: unknown\n");
}

TEST(StaticFacts, LoopsEffectsGlobalsErrorModel) {
  Spec s;
  s.Perf.Loops = std::vector<LoopFact>{{"?", 10}, {"n", 2}, {"", 9}};
  s.Effects.value = "io, pure,bogus";
  s.Globals = {{"ro", "read", "", ""}, {"rw", "readwrite", "", ""}, {"v", "read", "", "a + b"}};
  s.ErrorModel.Kind = "none";
  std::string out = RenderStaticFactsWithRole(s, "source");
  EXPECT_NE(out.find("file_role: source\nerror_model: none\nloops:\n- depth=2 bound=n\n- depth=9\n"
                     "- depth=10\neffects: pure,io\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("globals:\n- name=rw access=readwrite sync=none\n- name=v access=read "
                     "sync=none value=a+b\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("name=ro"), std::string::npos);
  s.Perf.Recursion = "?";
  EXPECT_EQ(RenderStaticFactsWithRole(s, "").find("error_model:"), std::string::npos);
}

TEST(StaticFacts, ExportedEntryHasNoLanguage) {
  Spec s;
  s.Concurrency.Applies = true;
  s.Concurrency.Awaits = 2;
  std::string out = RenderStaticFactsWithRole(s, "");
  EXPECT_NE(out.find("concurrency: model=shared_memory spawns=none sync_used=none awaits=2\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(renderConcurrencyLine("ts", "none_seen", "caller", s),
            "concurrency: model=event_loop context=async spawns=none sync_used=none awaits=2\n");
  EXPECT_EQ(renderConcurrencyLine("go", "goroutine", "main", s),
            "concurrency: model=shared_memory context=goroutine context_caller=main spawns=none "
            "sync_used=none awaits=2\n");
}

TEST(StaticFacts, ParamItem) {
  Param p;
  p.Name = "x";
  p.Raw = "  map[string]\n  int ";
  p.Kind = "unknown";
  p.Writable = " true ";
  p.Default = "1 + 2";
  p.Constraints = std::vector<std::string>{"b", "a"};
  EXPECT_EQ(renderParamItem(1, p),
            "- pos=1 name=x type=map[string] int nullable=false writable=true default=1+2 "
            "constraints=a,b\n");
}

// ---- Call sites, callees, bindings, environment ----

CallerSnippet caller(std::string name, std::string role, int64_t line, bool analyzed = true) {
  CallerSnippet c;
  c.Caller = std::move(name);
  c.Snippet = "f(x)";
  c.Site = std::make_shared<CallSiteFacts>();
  c.Site->FileRole = std::move(role);
  c.Site->Line = line;
  c.Site->Analyzed = analyzed;
  return c;
}

TEST(CallSites, LimitTrailerAndOrder) {
  std::vector<CallerSnippet> callers;
  for (int i = 0; i < 10; ++i)
    callers.push_back(caller("c" + std::to_string(i), i < 3 ? "test" : "source", i));
  std::string out = renderCallSites(callers, 4, 0);
  size_t sites = 0;
  for (size_t at = out.find("- caller="); at != std::string::npos;
       at = out.find("- caller=", at + 1))
    ++sites;
  EXPECT_EQ(sites, 4u);
  EXPECT_NE(out.find("[+6 call sites omitted, 3 of them in test files]\n"), std::string::npos)
      << out;
  EXPECT_LT(out.find("caller=c3"), out.find("caller=c4"));

  CallerSnippet a = caller("zeta", "source", 5), b = caller("alpha", "test", 1),
                c = caller("zeta", "source", 2);
  EXPECT_TRUE(callSiteLess(a, b));
  EXPECT_TRUE(callSiteLess(c, a));
}

TEST(CallSites, BudgetStopsAfterFirst) {
  std::vector<CallerSnippet> callers = {caller("a", "source", 1), caller("b", "source", 2)};
  std::string out = renderCallSites(callers, 8, 10);
  EXPECT_NE(out.find("caller=a"), std::string::npos);
  EXPECT_EQ(out.find("caller=b"), std::string::npos);
  EXPECT_NE(out.find("[+1 call sites omitted, 0 of them in test files]"), std::string::npos);
}

TEST(CallSites, SiteRendering) {
  CallerSnippet bare;
  bare.Caller = " main ";
  EXPECT_EQ(renderCallSite(bare), "- caller=main\n  args: unknown\n");
  CallerSnippet c = caller("h", "source", 3);
  c.Site->Args = {{"0", "param", "user id"}};
  c.Site->Checked = {"nil"};
  EXPECT_EQ(renderCallSite(c),
            "- caller=h file_role=source guard=none\n  args: 0=param:userid\n  site: f(x)\n");
}

TEST(CalleeContracts, SpecWithoutHeadStartsWithNewline) {
  Spec s;
  s.Arity.Known = true;
  s.Arity.Min = 1;
  s.Arity.Max = 1;
  s.Contracts = std::vector<Contract>{{"c1", "correctness", "returns x", "high", {}}};
  std::map<std::string, Spec> callees = {{"g", s}, {"f", Spec{}}};
  EXPECT_EQ(renderCalleeContracts(callees, {}),
            "\nCALLEE CONTRACTS (statically resolved calls — never report these as undefined or "
            "external)\n- f:\n- g:\n  arity: min=1 max=1\n  "
            "contract=category:correctness,severity:high,id:c1,claim:returns x\n");
  EXPECT_EQ(renderCalleeIntents(callees),
            "\nCALLEE INTENTS (signed purposes of resolved callees — misuse is a defect)\n- f: "
            "(unsigned)\n- g: (unsigned)\n");
}

core::FunctionDependency dep(std::string name, std::string ns, std::string resolution) {
  core::FunctionDependency d;
  d.LocalName = std::move(name);
  d.Namespace = std::move(ns);
  d.Usage = "read";
  d.Origin = "import";
  d.Resolution = std::move(resolution);
  return d;
}

TEST(Environment, GroupsAndUsedBindings) {
  Input in;
  in.Environment = {dep("T", "type", "compiler"), dep("x", "value", "guessed"),
                    dep("y", "value", "lexical")};
  std::string used = renderUsedBindings(in.Environment);
  EXPECT_EQ(used,
            "\nUSED BINDINGS (statically resolved names this function reads; they are in scope)\n- "
            "y: origin=import resolution=lexical\n");
  std::string env = resolvedEnvironmentText(in);
  size_t rt = env.find("RESOLVED RUNTIME"), ty = env.find("RESOLVED TYPE"),
         un = env.find("UNRESOLVED ENVIRONMENT HINTS");
  ASSERT_NE(ty, std::string::npos);
  EXPECT_LT(rt, ty);
  EXPECT_LT(ty, env.find("- T:"));
  EXPECT_LT(un, env.find("- x:"));

  Input hashOnly;
  hashOnly.EnvironmentHash = "abc";
  EXPECT_EQ(resolvedEnvironmentText(hashOnly),
            "\nSEMANTIC ENVIRONMENT (source-derived; spans omitted for stable identity)\n"
            "environment_hash: abc\n");
}

}  // namespace
}  // namespace tessivane::verify::oracle
