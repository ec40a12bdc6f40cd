#include "internal/verify/extract/extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/dump/dump.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole fixture repository against its golden document. Set TESSIVANE_UPDATE_GOLDEN=1 to
// rewrite the golden after reading the differences against the expected behaviour.
TEST(ExtractGolden, FixtureRepository) {
  const std::string dir = base::testing::TestDataDir();
  auto got = DumpTree(dir + "/repo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string goldenPath = dir + "/repo.golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath, std::ios::binary) << *got;
  }
  EXPECT_EQ(*got, readFile(goldenPath));
}

// Parses `source` with `grammar` and returns the mirror of the first node of kind `kind`.
struct Parsed {
  std::string src;
  std::unique_ptr<astmirror::Node> root;
  const astmirror::Node* find(std::string_view kind) const {
    const astmirror::Node* hit = nullptr;
    root->Walk([&](const astmirror::Node& n) {
      if (hit == nullptr && n.Type == kind) hit = &n;
      return hit == nullptr;
    });
    return hit;
  }
};

Parsed parse(treesitter::Grammar grammar, std::string src) {
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  return {src, astmirror::Build(tree->Root())};
}

TEST(Extract, NoNodeAndGenericRoad) {
  const std::string doc = "Loads the file. Then parses it.";
  verify::Extraction none = Analyze("go", "", nullptr, "f", {"a"}, doc);
  EXPECT_EQ(none.Spec.Intent, "");
  EXPECT_EQ(none.Spec.Confidence, 0);
  EXPECT_EQ(none.Spec.ErrorModel.Kind, "none");
  EXPECT_EQ(none.Spec.Perf.Time, "O(?)");
  EXPECT_EQ(none.Spec.Perf.Termination, "unknown");
  EXPECT_FALSE(none.Spec.Inputs.has_value());

  Parsed p = parse(treesitter::Grammar::kJavaScript, "function f(a) { return a; }");
  for (std::string_view lang : {"swift", "typescript"}) {
    verify::Extraction x = Analyze(lang, p.src, p.find("function_declaration"), "f", {"a"}, doc);
    EXPECT_EQ(x.Spec.Intent, "Loads the file.") << lang;
    EXPECT_EQ(x.Spec.Confidence, 0.15) << lang;
    EXPECT_FALSE(x.Spec.Arity.Known) << lang;
    EXPECT_FALSE(x.Spec.Inputs.has_value()) << lang;
  }
  // "tsx" takes the full road exactly as "js".
  auto js = base::Marshal(
      verify::ToJson(Analyze("js", p.src, p.find("function_declaration"), "f", {"a"}, doc)));
  auto tsx = base::Marshal(
      verify::ToJson(Analyze("tsx", p.src, p.find("function_declaration"), "f", {"a"}, doc)));
  EXPECT_EQ(*js, *tsx);
}

TEST(Extract, IntentFromDoc) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"/** Returns the sum. Ignores NaN. */", "Returns the sum."},
      {"# Sorts items\n# in place", "Sorts items in place"},
      {"Uses e.g. caching", "Uses e.g."},
      {"Version 1.2 is current", "Version 1.2 is current"},
      {"/**/", ""},
      {"", ""},
      {"\"\"\"Reads it!\n    Then stops.\"\"\"", "Reads it! Then stops."},
  };
  for (const auto& c : cases) EXPECT_EQ(IntentForDoc(c.doc), c.want) << c.doc;
}

TEST(Extract, FamilyOfAndSyntaxFamilies) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"ts", "js"},
                                                        {"tsx", "js"},
                                                        {"vue-sfc", "js"},
                                                        {"typescript", "typescript"},
                                                        {"go", "go"}})
    EXPECT_EQ(FamilyOf(in), want) << in;
  struct Case {
    std::string lang, syntax;
    bool normalized, thisReceiver, lock;
    std::string lockKind;
  } cases[] = {
      {"go", "go", false, false, true, "mutex"},
      {"py", "py", false, false, true, "lock"},
      {"js", "js", false, true, false, "lock"},
      {"c", "js", true, true, true, "mutex"},
      {"cpp", "js", true, true, true, "mutex"},
      {"java", "js", true, true, true, "lock"},
      {"rust", "js", true, false, true, "mutex"},
      {"kotlin", "js", true, true, true, "async_lock"},
      {"swift", "swift", false, false, false, "lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::syntaxOf(c.lang), c.syntax) << c.lang;
    EXPECT_EQ(detail::normalizedFamily(c.lang), c.normalized) << c.lang;
    EXPECT_EQ(detail::thisReceiverFamily(c.lang), c.thisReceiver) << c.lang;
    EXPECT_EQ(detail::lockFamily(c.lang), c.lock) << c.lang;
    EXPECT_EQ(detail::lockKind(c.lang), c.lockKind) << c.lang;
  }
}

// A body of one 50,000-term expression: every walk must stay off the native stack.
TEST(Extract, HugeExpressionDoesNotCrash) {
  std::string expr = "a";
  for (int i = 1; i < 50000; ++i) expr += "+a";
  struct Case {
    treesitter::Grammar grammar;
    std::string lang, src, kind;
  } cases[] = {
      {treesitter::Grammar::kJavaScript, "js", "function f(a) { return " + expr + "; }",
       "function_declaration"},
      {treesitter::Grammar::kPython, "py", "def f(a):\n    return " + expr + "\n",
       "function_definition"},
      {treesitter::Grammar::kGo, "go", "package p\nfunc f(a int) int { return " + expr + " }\n",
       "function_declaration"},
      {treesitter::Grammar::kRust, "rust", "fn f(a: i32) -> i32 { " + expr + " }", "function_item"},
      {treesitter::Grammar::kJava, "java", "class A { int f(int a) { return " + expr + "; } }",
       "method_declaration"},
      {treesitter::Grammar::kKotlin, "kotlin", "fun f(a: Int): Int { return " + expr + " }",
       "function_declaration"},
      {treesitter::Grammar::kCpp, "cpp", "int f(int a) { return " + expr + "; }",
       "function_definition"},
      {treesitter::Grammar::kC, "c", "int f(int a) { return " + expr + "; }",
       "function_definition"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.grammar, c.src);
    const astmirror::Node* fn = p.find(c.kind);
    ASSERT_NE(fn, nullptr) << c.lang;
    verify::Extraction x = Analyze(c.lang, p.src, fn, "f", {"a"}, "");
    EXPECT_EQ(x.Spec.ErrorModel.Kind, "none") << c.lang;
    EXPECT_TRUE(x.Spec.Arity.Known) << c.lang;
  }
}

// Offsets past the end of the source are clamped when text is read.
TEST(Extract, OffsetsPastTheSourceAreClamped) {
  Parsed p = parse(treesitter::Grammar::kJavaScript, "function f(a) { return a.items; }");
  const astmirror::Node* fn = p.find("function_declaration");
  verify::Extraction x = Analyze("js", std::string_view(p.src).substr(0, 12), fn, "f", {"a"}, "");
  EXPECT_TRUE(x.Spec.Arity.Known);
  EXPECT_EQ(detail::text(fn, "short"), "short");
}

}  // namespace
}  // namespace tessivane::extract

namespace tessivane::extract {
namespace {

TEST(Extract, MethodReceiver) {
  struct Case {
    treesitter::Grammar grammar;
    std::string lang, src, kind;
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {treesitter::Grammar::kGo,
       "go",
       "package p\nfunc (s *Store) Get() {}\n",
       "method_declaration",
       {"s"},
       "s"},
      {treesitter::Grammar::kGo,
       "go",
       "package p\nfunc (*Store) Get() {}\n",
       "method_declaration",
       {},
       ""},
      {treesitter::Grammar::kPython,
       "py",
       "class A:\n    def get(self, k):\n        pass\n",
       "function_definition",
       {"self", "k"},
       "self"},
      {treesitter::Grammar::kRust,
       "rust",
       "impl A { fn get(&self) {} }",
       "function_item",
       {},
       "self"},
      {treesitter::Grammar::kJavaScript,
       "js",
       "class A { get(k) { return k; } }",
       "method_definition",
       {"k"},
       ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.grammar, c.src);
    const astmirror::Node* fn = p.find(c.kind);
    ASSERT_NE(fn, nullptr) << c.src;
    auto normalized = detail::normalizeMirror(c.lang, p.src, fn);
    const astmirror::Node* read = normalized ? normalized.get() : fn;
    auto sig = detail::analyzeSignature(c.lang, p.src, read, c.params, {}, "");
    EXPECT_EQ(detail::methodReceiver(c.lang, p.src, read, sig.inputs), c.want) << c.src;
  }
}

}  // namespace
}  // namespace tessivane::extract
