#include "internal/indexer/treesitter/treesitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"

namespace tessivane::indexer::treesitter {
namespace {

namespace fs = std::filesystem;

// Every file under `root`, relative and sorted.
std::vector<std::string> listFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string factsText(const FunctionFacts& f) {
  std::ostringstream o;
  o << "loops=" << f.Loops << " branches=" << f.Branches << " returns=" << f.Returns
    << " nesting=" << f.MaxNesting << " cyclomatic=" << f.Cyclomatic << " calls=" << f.Calls;
  if (f.Async) o << " async";
  if (f.Generator) o << " generator";
  if (!f.ReturnType.empty()) o << " returns-type=" << base::Quote(f.ReturnType);
  if (!f.DocComment.empty()) o << " doc=" << base::Quote(f.DocComment);
  return o.str();
}

// One file's parse through the registered hook, as readable lines.
std::string dump(const std::string& label, const core::ParseInput& in) {
  core::TreeSitterParseResult r = core::treesitterParse(in);
  std::ostringstream o;
  o << "== " << label << " status=" << r.Status;
  const auto& out = r.Output;
  if (!out.Module.ID.empty())
    o << " module=" << out.Module.ID << " name=" << base::Quote(out.Module.Name)
      << " display=" << base::Quote(out.Module.DisplayName);
  o << " imports=[" << base::Join(r.Imports, ", ") << "]\n";
  std::map<std::string, std::string> names;
  for (const auto& s : out.Symbols)
    names.emplace(s.SymbolID, s.Name + "@L" + std::to_string(s.LineStart));
  for (const auto& s : out.Symbols) {
    o << "  " << s.Kind << " " << s.Name << " L" << s.LineStart << "-" << s.LineEnd;
    if (!s.Signature.empty()) o << " sig=" << base::Quote(s.Signature);
    if (s.Exported) o << " exported";
    if (s.IsDefaultExport) o << " default";
    if (!s.ParentSymbolID.empty()) o << " parent=" << names[s.ParentSymbolID];
    if (!s.Effects.empty()) o << " effects=[" << base::Join(s.Effects, ",") << "]";
    if (s.Pure) o << " pure";
    if (s.ParseDefect)
      o << " defect=" << s.ParseDefect->Kind << "@L" << s.ParseDefect->LineStart << "-"
        << s.ParseDefect->LineEnd;
    o << " lang=" << s.Language << " id=" << s.SymbolID << "\n";
    if (s.Facts) o << "    facts " << factsText(*s.Facts) << "\n";
  }
  return o.str();
}

TEST(ParseHook, FixtureRepositoriesMatchGolden) {
  Register();
  Register();  // a second call changes nothing
  const std::string own = base::testing::TestDataDir() + "/repo";
  const std::string shared = base::testing::TestDataDir() + "/../../../verify/parse/testdata/repo";
  std::string got;
  for (const auto& [root, prefix] : {std::pair{shared, "shared/"}, std::pair{own, ""}}) {
    for (const auto& rel : listFiles(root)) {
      auto text = base::ReadFile(root + "/" + rel);
      ASSERT_TRUE(text) << rel;
      got += dump(prefix + rel, {*text, rel, "file:///p/" + rel});
    }
  }
  const std::string golden = base::testing::TestDataDir() + "/golden.txt";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) std::ofstream(golden) << got;
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

const core::SymbolRecord* find(const core::ParseOutput& out, std::string_view name) {
  for (const auto& s : out.Symbols)
    if (s.Name == name) return &s;
  return nullptr;
}

TEST(ParseDetailed, FunctionFacts) {
  struct Case {
    std::string_view path, source, symbol, facts;
  };
  const Case cases[] = {
      {"a.go", "package p\nfunc f() {}\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=1 calls=0"},
      {"a.go", "package p\nfunc f()\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=0 calls=0"},
      {"a.go", "package p\nfunc f() { g(func() { for { h() }; return }) }\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=1 calls=1"},
      {"a.js", "function f() { const g = () => { for (;;) {} }; }\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=1 calls=0"},
      {"a.js", "const f = (a) => (b) => { while (a) {} };\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=1 calls=0"},
      {"a.js", "const f = async () => 1;\n", "f",
       "loops=0 branches=0 returns=0 nesting=0 cyclomatic=1 calls=0 async"},
      {"a.js", "function f(a) { if (a) {} else { if (a) {} } }\n", "f",
       "loops=0 branches=2 returns=0 nesting=2 cyclomatic=3 calls=0"},
      {"a.py", "def f():\n    def g():\n        yield 1\n    return g\n", "f",
       "loops=0 branches=0 returns=1 nesting=0 cyclomatic=1 calls=0"},
      {"a.py", "def f(a):\n    if not a:\n        pass\n    elif a:\n        pass\n    else:\n        pass\n",
       "f", "loops=0 branches=2 returns=0 nesting=1 cyclomatic=3 calls=0"},
  };
  for (const auto& c : cases) {
    auto r = ParseDetailed({std::string(c.source), std::string(c.path), ""});
    const auto* s = find(r.Output, c.symbol);
    ASSERT_TRUE(s && s->Facts) << c.source;
    EXPECT_EQ(factsText(*s->Facts), c.facts) << c.source;
  }
}

TEST(ParseDetailed, IdsLinesAndFingerprints) {
  const std::string lf = "package p\n\nfunc Sum(a int, b int) int {\n\treturn a + b\n}\n";
  const std::string crlf = base::ReplaceAll(lf, "\n", "\r\n");
  const std::string moved = "package p\n\nvar x = 1\n\n" + lf.substr(11);
  const std::string changed = base::ReplaceAll(lf, "a + b", "b + a");
  auto sum = [](const std::string& text) {
    auto r = ParseDetailed({text, "pkg/sum.go", ""});
    EXPECT_EQ(r.Status, "success");
    const auto* s = find(r.Output, "Sum");
    EXPECT_TRUE(s);
    return s ? *s : core::SymbolRecord{};
  };
  core::SymbolRecord a = sum(lf), b = sum(crlf), c = sum(moved), d = sum(changed);
  EXPECT_EQ(a.LineStart, 3);
  EXPECT_EQ(a.LineEnd, 5);  // ends at the newline's offset
  EXPECT_EQ(a.ModuleID, "pkg");
  EXPECT_EQ(a.ColumnStart, 0);
  EXPECT_EQ(a.ColumnEnd, 0);
  EXPECT_EQ(b.SourceSnippet, "func Sum(a int, b int) int {\r\n\treturn a + b\r\n}\r");
  EXPECT_EQ(b.SymbolID, a.SymbolID);
  EXPECT_EQ(b.SourceFingerprint, a.SourceFingerprint);
  EXPECT_EQ(c.LineStart, 5);
  EXPECT_EQ(c.SymbolID, a.SymbolID);
  EXPECT_EQ(c.SourceFingerprint, a.SourceFingerprint);
  EXPECT_EQ(d.SymbolID, a.SymbolID);
  EXPECT_NE(d.SourceFingerprint, a.SourceFingerprint);
}

// Effects and purity come from the function's environment in the file's semantic model.
TEST(ParseDetailed, EffectsAndPurityFromTheModel) {
  struct Case {
    std::string_view path, source, symbol, want;  // want: effects, or "pure", or "" (no model)
  };
  const Case cases[] = {
      {"a.go", "package p\nvar n int\nfunc f() { n = 1 }\n", "f", "writes-module-state"},
      {"a.go", "package p\nimport \"encoding/json\"\nfunc f() { json.Valid(nil) }\n", "f",
       "dynamic-deps"},
      // The literal writes its enclosing function's variable; the function itself stays pure.
      {"a.go", "package p\nfunc f() { x := 0; g := func() { x = 1 }; g() }\n", "f", "pure"},
      {"a.py", "counter = 0\ndef bump():\n    global counter\n    counter += 1\n", "bump",
       "writes-module-state"},
      {"a.py", "@wrap\ndef f(a):\n    return a\n", "f", "pure"},
      {"a.js", "let n = 0;\nconst inc = () => { n += 1; };\n", "inc", "writes-module-state"},
      {"a.rb", "def greet(name)\n  name\nend\n", "greet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = ParseDetailed({std::string(c.source), std::string(c.path), ""});
    ASSERT_TRUE(r.Output.Semantic);
    const auto* s = find(r.Output, c.symbol);
    ASSERT_TRUE(s);
    std::string got = s->Pure ? "pure" : base::Join(s->Effects, ",");
    EXPECT_EQ(got, c.want);
    int bound = 0;
    for (const auto& env : r.Output.Semantic->Functions)
      if (env.SymbolID == s->SymbolID) {
        ++bound;
        EXPECT_EQ(env.Facts.has_value(), s->Facts != nullptr);
      }
    EXPECT_EQ(bound, c.want.empty() ? 0 : 1);
  }
}

TEST(ParseDetailed, OversizedInputFails) {
  std::string big = "package p\nfunc f() {}\n" + std::string(9 << 20, '\n');
  auto r = ParseDetailed({big, "a.go", ""});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_TRUE(r.Output.Symbols.empty());
}

TEST(ParseDetailed, ModuleIds) {
  struct Case {
    std::string_view path, id, name;
  };
  const Case cases[] = {
      {"main.go", "root", "root"},
      {"src/__tests__/a.go", "src---tests", "src/__tests__"},
      {"Über/Naïve/a.go", "ber-na-ve", "Über/Naïve"},
  };
  for (const auto& c : cases) {
    auto r = ParseDetailed({"package p\nfunc f() {}\n", std::string(c.path), ""});
    EXPECT_EQ(r.Output.Module.ID, c.id) << c.path;
    EXPECT_EQ(r.Output.Module.Name, c.name) << c.path;
    EXPECT_EQ(r.Output.Module.FileCount, 0);
  }
}

TEST(Extraction, PythonImportSourcesAndComments) {
  using detail::cleanCommentText;
  using detail::dedentDocstring;
  using detail::pythonImportSources;
  EXPECT_EQ(pythonImportSources("import a, b.c as d,  e"),
            (std::vector<std::string>{"a", "b.c", "e"}));
  EXPECT_EQ(pythonImportSources("from ...x import (y)"), std::vector<std::string>{"...x"});
  EXPECT_TRUE(pythonImportSources("from x \\").empty());
  EXPECT_TRUE(pythonImportSources("print(1)").empty());
  EXPECT_EQ(cleanCommentText("/**\n * One.\n * Two.\n */"), "One.\nTwo.");
  EXPECT_EQ(cleanCommentText("///  x "), "/  x");
  EXPECT_EQ(cleanCommentText("# hash"), "# hash");
  EXPECT_EQ(dedentDocstring("First\n    a\n      b\n  \n"), "First\na\n  b");
  std::string long_doc = "def f():\n    \"\"\"" + std::string(3000, 'x') + "\"\"\"\n";
  auto r = ParseDetailed({long_doc, "a.py", ""});
  ASSERT_EQ(r.Output.Symbols.size(), 1u);
  EXPECT_EQ(r.Output.Symbols[0].Facts->DocComment, std::string(2048, 'x'));
  // A cut never splits a character.
  std::string wide = "// " + std::string(2047, 'x') + "\xc3\xa9\xc3\xa9\nfunc f() {}\n";
  r = ParseDetailed({"package p\n" + wide, "a.go", ""});
  ASSERT_EQ(r.Output.Symbols.size(), 1u);
  EXPECT_EQ(r.Output.Symbols[0].Facts->DocComment, std::string(2047, 'x'));
}

TEST(ParseDetailed, ConcurrentParsesAgree) {
  const std::string src = "package p\n// F does.\nfunc F(a int) int { if a > 0 { return a }; return 0 }\n";
  const auto want = ParseDetailed({src, "p/f.go", ""});
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto got = ParseDetailed({src, "p/f.go", ""});
        if (got.Status != want.Status || got.Output.Symbols.size() != 1 ||
            got.Output.Symbols[0].SymbolID != want.Output.Symbols[0].SymbolID ||
            *got.Output.Symbols[0].Facts != *want.Output.Symbols[0].Facts)
          ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tessivane::indexer::treesitter
