#include "internal/verify/placeholder/placeholder.h"

#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"

namespace tessivane::verify::placeholder {
namespace {

using G = treesitter::Grammar;

}  // namespace

void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.Class << ", " << f.Signal << ", \"" << f.Evidence << "\", " << f.Line << "}";
}

namespace {

struct Case {
  G grammar;
  std::string lang, kind, src, doc;
  Finding want;
};

// Parses the source and detects on the first node of `kind` (the function, or Python's
// decorated definition).
Finding detectIn(const Case& c) {
  auto tree = treesitter::Tree::Parse(c.grammar, c.src);
  if (!tree) return {"<parse failed>", "", "", 0};
  auto mirror = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  mirror->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == c.kind) fn = &n;
    return fn == nullptr;
  });
  if (fn == nullptr) return {"<no function>", "", "", 0};
  return Detect(c.lang, c.src, fn, c.doc);
}

constexpr const char* kGo = "function_declaration";
constexpr const char* kJs = "function_declaration";
constexpr const char* kPy = "function_definition";

TEST(Detect, Goldens) {
  const std::string longDoc = "TODO " + std::string(300, 'x');
  Case cases[] = {
      {G::kGo, "go", kGo, "package p\nfunc F() {}\n", "", {"suspected", "inert_body", "{}", 2}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() error { return nil }\n",
       "",
       {"suspected", "inert_body", "return nil", 2}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() { _ = x }\n",
       "",
       {"suspected", "inert_body", "_ = x", 2}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() { _, _ = a, b }\n",
       "",
       {"suspected", "inert_body", "_, _ = a, b", 2}},
      {G::kGo, "go", kGo, "package p\nfunc F() { y = x }\n", "", {}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() {\n\tpanic(\"unreachable\")\n}\n",
       "",
       {"suspected", "sole_abort", "panic(\"unreachable\")", 3}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() { panic(\"TODO\") }\n",
       "",
       {"declared", "marker_weak", "\"TODO\"", 2}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() (int, error) { return 0, errors.New(\"not implemented\") }\n",
       "",
       {"declared", "marker_strong", "return 0, errors.New(\"not implemented\")", 2}},
      {G::kGo,
       "go",
       kGo,
       "package p\n// TODO: write\nfunc F() { log.Println(\"x\"); return }\n",
       "TODO: write",
       {}},
      {G::kJavaScript,
       "js",
       kJs,
       "function f() { throw new Error(\"boom\") }",
       "",
       {"suspected", "sole_abort", "throw new Error(\"boom\")", 1}},
      {G::kJavaScript,
       "js",
       kJs,
       "function f() { throw new Error(\"Not implemented\") }",
       "",
       {"declared", "marker_strong", "throw new Error(\"Not implemented\")", 1}},
      {G::kJavaScript,
       "js",
       "arrow_function",
       "const f = () => null;",
       "",
       {"suspected", "inert_body", "null", 1}},
      {G::kJavaScript,
       "js",
       "arrow_function",
       "const f = () => undefined;",
       "",
       {"suspected", "inert_body", "undefined", 1}},
      {G::kJavaScript,
       "js",
       "arrow_function",
       "const f = () => 0;",
       "",
       {"suspected", "inert_body", "0", 1}},
      {G::kJavaScript,
       "js",
       "arrow_function",
       "const f = () => {};",
       "",
       {"suspected", "inert_body", "{}", 1}},
      {G::kJavaScript, "js", "arrow_function", "const f = x => x;", "", {}},
      {G::kJavaScript, "js", "arrow_function", "const f = () => 42;", "", {}},
      {G::kJavaScript, "js", "arrow_function", "const f = () => true;", "", {}},
      {G::kJavaScript,
       "js",
       kJs,
       "function f() { process.exit(1); }",
       "",
       {"suspected", "sole_abort", "process.exit(1);", 1}},
      {G::kJavaScript, "js", kJs, "function f() { process.exit(1); return 0; }", "", {}},
      {G::kPython, "py", kPy, "def f(self): pass\n", "", {"suspected", "inert_body", "pass", 1}},
      {G::kPython,
       "py",
       kPy,
       "def f():\n    \"\"\"Returns x.\"\"\"\n",
       "Returns x.",
       {"suspected", "inert_body", "\"\"\"Returns x.\"\"\"", 2}},
      {G::kPython, "py", kPy, "def f():\n    ...\n", "", {"suspected", "inert_body", "...", 2}},
      {G::kPython,
       "py",
       kPy,
       "class A:\n    @abstractmethod\n    def f(self):\n        pass\n",
       "",
       {"declared", "abstract_declaration", "pass", 4}},
      {G::kPython,
       "py",
       "decorated_definition",
       "class A:\n    @abc.abstractmethod\n    def f(self):\n        pass\n",
       "",
       {"declared", "abstract_declaration", "pass", 4}},
      {G::kPython,
       "py",
       kPy,
       "class A:\n    @abstractmethod\n    def f(self):\n        \"\"\"TODO\"\"\"\n",
       "TODO",
       {"declared", "marker_weak", "TODO", 3}},
      {G::kPython,
       "py",
       kPy,
       "def f():\n    raise NotImplementedError\n",
       "",
       {"declared", "marker_strong", "raise NotImplementedError", 2}},
      {G::kRust,
       "rust",
       "function_item",
       "fn f() { todo!() }",
       "",
       {"declared", "marker_text_tiny_body", "{ todo!() }", 1}},
      {G::kRust, "rust", "function_item", "fn f() { a(); b(); c(); todo!() }", "", {}},
      {G::kJava,
       "java",
       "method_declaration",
       "class A { void f() { throw new UnsupportedOperationException(); } }",
       "",
       {"declared", "marker_text_tiny_body", "{ throw new UnsupportedOperationException(); }", 1}},
      {G::kJava,
       "java",
       "method_declaration",
       "class A { void f() {\n // one\n // two\n a(); b(); throw new "
       "UnsupportedOperationException(); "
       "} }",
       "",
       {}},
      {G::kJava,
       "java",
       "method_declaration",
       "class A { void f() {\n // one\n // two\n a(); throw new UnsupportedOperationException(); } "
       "}",
       "",
       {"declared", "marker_text_tiny_body",
        "{ // one // two a(); throw new UnsupportedOperationException(); }", 1}},
      {G::kGo,
       "go",
       kGo,
       "package p\nfunc F() {}\n",
       longDoc,
       {"declared", "marker_weak", longDoc.substr(0, 200) + "\u2026", 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(detectIn(c), c.want) << c.src;
}

TEST(Detect, WordBoundariesAndPhrases) {
  // Markers only count on an inert body; the doc carries the words.
  auto docFinding = [](std::string doc) {
    return detectIn({G::kGo, "go", kGo, "package p\nfunc F() {}\n", std::move(doc), {}}).Signal;
  };
  for (std::string doc : {"NotImplementedError", "not_implemented", "not-implemented",
                          "NOT IMPLEMENTED", "raise NotImplementedError()"})
    EXPECT_EQ(docFinding(doc), "marker_strong") << doc;
  EXPECT_EQ(docFinding("annotImplemented"), "inert_body");
  for (std::string doc : {"fix me", "Fix-Me", "FIXME", "fix_me"})
    EXPECT_EQ(docFinding(doc), "marker_weak") << doc;
  EXPECT_EQ(docFinding("stubborn"), "inert_body");
}

TEST(Detect, AbsentNodeOrBody) {
  EXPECT_EQ(Detect("go", "", nullptr, "TODO"), Finding{});
  Case noBody{G::kJavaScript, "js", "method_signature", "interface I { f(): void }", "", {}};
  auto tree = treesitter::Tree::Parse(G::kTypeScript, noBody.src);
  ASSERT_TRUE(tree.has_value());
  auto mirror = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  mirror->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == "method_signature") fn = &n;
    return fn == nullptr;
  });
  ASSERT_NE(fn, nullptr);
  EXPECT_FALSE(Detect("ts", noBody.src, fn, "TODO").Placeholder());
}

}  // namespace
}  // namespace tessivane::verify::placeholder
