#include "internal/semantic/semantic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"
#include "internal/core/codec.h"
#include "internal/semantic/builder.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::semantic {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string srcPath(const std::string& name) {
  return base::testing::TestDataDir() + "/src/" + name;
}

core::SemanticFile buildSource(const std::string& path, const std::string& source,
                               ImportResolver* resolver = nullptr) {
  auto [descriptor, ok] = treesitterlang::ForPath(path);
  EXPECT_TRUE(ok) << path;
  auto tree = treesitter::Tree::Parse(descriptor.Grammar(), source);
  EXPECT_TRUE(tree);
  auto mirror = astmirror::Build(tree->Root());
  return Build(path, source, mirror.get(), resolver, descriptor);
}

std::string toJSON(const core::SemanticFile& file) {
  auto got = base::Marshal(core::ToJson(file), {.indent = true, .trailing_newline = true});
  EXPECT_TRUE(got);
  return got ? *got : "";
}

std::multiset<std::string> environmentHashes(const core::SemanticFile& file) {
  std::multiset<std::string> out;
  for (const auto& env : file.Functions) out.insert(env.EnvironmentHash);
  return out;
}

const char* const kFixtures[] = {"sample.go", "sample.py", "sample.tsx"};

TEST(Build, FixturesMatchGolden) {
  for (std::string name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string source = readFile(srcPath(name));
    ASSERT_FALSE(source.empty());
    std::string got = toJSON(buildSource("./src/" + name, source));
    const std::string golden = base::testing::TestDataDir() + "/" + name + ".golden.json";
    if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) std::ofstream(golden) << got;
    EXPECT_EQ(got, readFile(golden));
  }
}

// Comments and blank lines move every declaration but change no node path, name or dependency.
TEST(Build, CommentsAndBlankLinesKeepBothHashes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // each occurrence of first -> second
  };
  const Case cases[] = {
      // Not inside the struct type: a declared type is kept as written, comments included.
      {"sample.go", {{"\n\n", "\n\n// between\n\n\n"}, {") {\n", ") {\n\t// inside\n\n"}}},
      {"sample.py", {{"\n\n", "\n\n# between\n\n\n"}, {"):\n", "):  # note\n"}}},
      {"sample.tsx", {{"\n\n", "\n\n/* between */\n\n"}, {"{\n", "{\n  // inside\n\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = readFile(srcPath(c.name));
    std::string edited = source;
    for (const auto& [from, to] : c.edits) edited = base::ReplaceAll(edited, from, to);
    ASSERT_NE(edited, source);
    const auto before = buildSource(c.name, source);
    const auto after = buildSource(c.name, edited);
    EXPECT_NE(before.Bindings.front().Declaration.Span, after.Bindings.front().Declaration.Span);
    EXPECT_EQ(after.SemanticHash, before.SemanticHash);
    // Functions are ordered by owner keys, whose byte offsets moved: compare the hashes as sets.
    ASSERT_FALSE(before.Functions.empty());
    EXPECT_EQ(environmentHashes(after), environmentHashes(before));
  }
}

// A statement inserted at the anchor changes the keys of every binding declared after it and of
// none declared before it.
TEST(Build, InsertedStatementShiftsOnlyLaterKeys) {
  struct Case {
    const char* name;
    const char* anchor;  // the statement is inserted before this text
    const char* statement;
  };
  const Case cases[] = {
      {"sample.go", "var handler", "var inserted = 1\n\n"},
      {"sample.py", "def bump", "inserted = 1\n\n\n"},
      {"sample.tsx", "function g", "const inserted = 1;\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = readFile(srcPath(c.name));
    const size_t at = source.find(c.anchor);
    ASSERT_NE(at, std::string::npos);
    std::string edited = source;
    edited.insert(at, c.statement);
    const auto before = buildSource(c.name, source);
    const auto after = buildSource(c.name, edited);
    std::set<std::string> keys;
    for (const auto& b : after.Bindings) keys.insert(b.Key);
    int earlier = 0, later = 0;
    for (const auto& b : before.Bindings) {
      const bool isEarlier = b.Declaration.Span.StartByte < static_cast<int64_t>(at);
      (isEarlier ? earlier : later)++;
      EXPECT_EQ(keys.contains(b.Key), isEarlier) << b.Key;
    }
    EXPECT_GT(earlier, 0);
    EXPECT_GT(later, 0);
  }
}

// Resolves every import whose source starts with "lib/" or ".", under a fixed configuration.
class fakeResolver : public ImportResolver, public ResolutionConfigHasher {
 public:
  std::pair<core::DeclarationRef, bool> ResolveImport(std::string_view filePath,
                                                      std::string_view language,
                                                      core::ImportBinding binding) override {
    ++calls;
    if (!base::HasPrefix(binding.Source, "lib/") && !base::HasPrefix(binding.Source, ".")) {
      return {{}, false};
    }
    core::DeclarationRef d;
    d.TargetKey = "decl:" + binding.Source + "#" + binding.ImportedName;
    d.FilePath = std::string(filePath);
    d.DeclaredLanguage = std::string(language);
    return {d, true};
  }
  std::string ResolutionConfigHash() override { return " cfg-1 "; }
  int calls = 0;
};

TEST(RelinkImports, ReportsAChangeOnceThenNothing) {
  for (std::string name : kFixtures) {
    SCOPED_TRACE(name);
    auto file = buildSource(name, readFile(srcPath(name)));
    const auto built = file;
    fakeResolver resolver;
    EXPECT_TRUE(RelinkImports(&file, &resolver));
    EXPECT_EQ(file.ResolutionConfigHash, "cfg-1");
    EXPECT_NE(file.SemanticHash, built.SemanticHash);
    int resolved = 0;
    for (const auto& env : file.Functions) {
      for (const auto& d : env.Dependencies) {
        if (d.Origin != "import") continue;
        const bool viaResolver = base::HasPrefix(d.Declaration.TargetKey, "decl:");
        EXPECT_EQ(d.Resolution == "module_resolved", viaResolver) << d.LocalName;
        if (viaResolver) ++resolved;
        if (d.Resolution == "import_declared") {
          EXPECT_EQ(d.Declaration.Span, core::SemanticSpan{}) << d.LocalName;
        }
      }
    }
    EXPECT_GT(resolved, 0);
    const auto once = file;
    EXPECT_FALSE(RelinkImports(&file, &resolver));
    EXPECT_EQ(file, once);
    // Building with the same resolver gives the relinked dependencies and the same hash.
    auto direct = buildSource(name, readFile(srcPath(name)), &resolver);
    EXPECT_EQ(direct.ResolutionConfigHash, "cfg-1");
    EXPECT_EQ(environmentHashes(direct), environmentHashes(file));
  }
  fakeResolver resolver;
  EXPECT_FALSE(RelinkImports(nullptr, &resolver));
  core::SemanticFile file;
  EXPECT_FALSE(RelinkImports(&file, nullptr));
  EXPECT_EQ(resolver.calls, 0);
}

TEST(Build, HeaderWithoutBuilder) {
  auto [goDesc, ok] = treesitterlang::ForPath("a.go");
  ASSERT_TRUE(ok);
  auto generic = goDesc;
  generic.ScopeAdapter = "";
  const std::string source = "package p\nfunc f() {}\n";
  auto tree = treesitter::Tree::Parse(goDesc.Grammar(), source);
  ASSERT_TRUE(tree);
  auto mirror = astmirror::Build(tree->Root());

  auto noAdapter = Build("a.go", source, mirror.get(), nullptr, generic);
  EXPECT_EQ(noAdapter.AdapterVersion, "tree-sitter-semantic/v5/generic");
  EXPECT_TRUE(noAdapter.Bindings.empty());
  EXPECT_TRUE(noAdapter.Functions.empty());
  EXPECT_FALSE(noAdapter.SemanticHash.empty());

  fakeResolver resolver;
  auto noRoot = Build(" ./a.go", source, nullptr, &resolver, goDesc);
  EXPECT_EQ(noRoot.AdapterVersion, "tree-sitter-semantic/v5/go");
  EXPECT_EQ(noRoot.FilePath, "a.go");
  EXPECT_EQ(noRoot.ResolutionConfigHash, "cfg-1");
  EXPECT_EQ(noRoot.SourceFingerprint, SourceFingerprint(source));
  EXPECT_EQ(SourceFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(noRoot.Functions.empty());
}

TEST(OwnerKey, NormalisesPathAndLanguage) {
  struct Case {
    std::string path, language, want;
  };
  const Case cases[] = {
      {" ././src/a.go", "go ", "function:go:src/a.go:10:42"},
      {".\\src\\a.go", "go", "function:go:src/a.go:10:42"},
      {"src/./a.go", "go", "function:go:src/./a.go:10:42"},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerKey(c.path, c.language, 10, 42), c.want) << c.path;
}

// Keys carry the path as the caller passed it, the kind, the name and the name node's path.
TEST(BindingKeys, PathKindNameAndNodePath) {
  struct Case {
    std::string path, source, name, want;
  };
  const Case cases[] = {
      {"pkg/a.go", "package p\n\nfunc f(ctx context.Context) {}\n", "ctx",
       "binding:go:pkg/a.go:parameter:ctx:root:source_file/function_declaration[1]/"
       "parameter_list[2]/parameter_declaration[1]/identifier[0]"},
      {"./src/a.go", "package p\n\n// doc\nvar limit = 1\n", "limit",
       "binding:go:./src/a.go:module:limit:root:source_file/var_declaration[1]/var_spec[1]/"
       "identifier[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = buildSource(c.path, c.source);
    std::vector<std::string> keys;
    for (const auto& b : file.Bindings)
      if (b.Name == c.name) keys.push_back(b.Key);
    EXPECT_EQ(keys, std::vector<std::string>{c.want});
    EXPECT_FALSE(base::HasPrefix(file.FilePath, "./"));
  }
}

TEST(LineIndex, LinesAndColumnsCountBytesFromOne) {
  const auto lines = detail::newLineIndex("012345678\nab\r\ncd");
  struct Case {
    uint32_t offset;
    int64_t line, col;
  };
  const Case cases[] = {{0, 1, 1}, {9, 1, 10}, {10, 2, 1}, {12, 2, 3}, {13, 2, 4}, {14, 3, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(lines.at(c.offset), (std::pair<int64_t, int64_t>{c.line, c.col})) << c.offset;
  }
  EXPECT_EQ(detail::lineIndex{}.at(7), (std::pair<int64_t, int64_t>{1, 1}));
}

TEST(NodePaths, CommentsAreSkippedInStructuralIndices) {
  const std::string source = "// lead\npackage p\n\n// doc\nfunc f() {}\n";
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, source);
  ASSERT_TRUE(tree);
  auto root = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  const astmirror::Node* comment = nullptr;
  for (const auto& c : root->Children) {
    if (c->Type == "function_declaration") fn = c.get();
    if (c->Type == "comment") comment = c.get();
  }
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(comment, nullptr);
  detail::nodePathCache paths;
  EXPECT_EQ(paths.path(fn), "root:source_file/function_declaration[1]");
  EXPECT_EQ(paths.path(fn->ChildByField("name")),
            "root:source_file/function_declaration[1]/identifier[1]");
  EXPECT_EQ(paths.structuralIndex(root.get(), comment), -1);
  EXPECT_EQ(paths.path(nullptr), "missing");
}

// The import clauses of a module, as (local, imported, namespace, kind) per binding.
TEST(Build, JavaScriptImportClauses) {
  struct Case {
    std::string statement;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(import X from "m")", {"X default value default"}},
      {R"(import * as NS from "m")", {"NS * namespace namespace"}},
      {R"(import X, * as NS from "m")", {"X default value default", "NS * namespace namespace"}},
      {R"(import { a, b as c } from "m")", {"a a value named", "c b value named"}},
      {R"(import X, { a } from "m")", {"X default value default", "a a value named"}},
      {R"(import type { T } from "m")", {"T T type named"}},
      {R"(import type X from "m")", {"X default type default"}},
      {R"(import { type T, v } from "m")", {"T T type named", "v v value named"}},
      {R"(import type * as NS from "m")", {"NS * namespace namespace"}},
      {R"(import "m")", {}},
  };
  auto [descriptor, ok] = treesitterlang::ForPath("a.ts");
  ASSERT_TRUE(ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto tree = treesitter::Tree::Parse(descriptor.Grammar(), c.statement);
    ASSERT_TRUE(tree);
    auto mirror = astmirror::Build(tree->Root());
    auto file = Build("a.ts", c.statement, mirror.get(), nullptr, descriptor);
    std::multiset<std::string> got;
    for (const auto& b : file.Bindings) {
      ASSERT_TRUE(b.Import);
      EXPECT_EQ(b.Import->Source, "m");
      EXPECT_EQ(b.Namespace, b.Import->Namespace);
      got.insert(b.Import->LocalName + " " + b.Import->ImportedName + " " + b.Import->Namespace +
                 " " + b.Import->Kind);
    }
    EXPECT_EQ(got, std::multiset<std::string>(c.want.begin(), c.want.end()));
  }
}

TEST(EnvironmentByFunctionName, FindsFunctionsAndArrowConstants) {
  struct Case {
    std::string path, source, name;
    bool found;
    std::vector<std::string> deps;  // local names
  };
  const Case cases[] = {
      {"a.ts", "const x = 1;\nexport const f = () => x;\n", "f", true, {"x"}},
      {"a.ts", "const x = 1;\nexport const f = () => x;\n", " ", false, {}},
      {"a.ts", "const x = 1;\n", "missing", false, {}},
      {"a.py", "import os\n\ndef g():\n    return os.sep\n", "g", true, {"os"}},
      {"a.go", "package p\nvar n int\nfunc h() int { return n }\n", "h", true, {"n"}},
      {"a.unknown", "h", "h", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    auto [env, found] = EnvironmentByFunctionName(c.path, c.source, c.name);
    EXPECT_EQ(found, c.found);
    std::vector<std::string> names;
    for (const auto& d : env.Dependencies) names.push_back(d.LocalName);
    EXPECT_EQ(names, c.deps);
  }
}

TEST(RelinkImports, AmbiguousUnresolvedAndAbsentImports) {
  auto [descriptor, ok] = treesitterlang::ForPath("a.go");
  ASSERT_TRUE(ok);
  const std::string source =
      "package p\nimport \"encoding/json\"\nvar n int\nfunc h() { n = 1; json.Valid(nil) }\n";
  auto tree = treesitter::Tree::Parse(descriptor.Grammar(), source);
  ASSERT_TRUE(tree);
  auto mirror = astmirror::Build(tree->Root());
  auto file = Build("./a.go", source, mirror.get(), nullptr, descriptor);
  // An ambiguous import is never offered to the resolver, so its stored declaration only loses
  // its span on the first relinking.
  struct plainResolver : ImportResolver {
    std::pair<core::DeclarationRef, bool> ResolveImport(std::string_view, std::string_view,
                                                        core::ImportBinding) override {
      return {core::DeclarationRef{.TargetKey = "elsewhere"}, true};
    }
  } resolver;
  EXPECT_TRUE(RelinkImports(&file, &resolver));
  EXPECT_FALSE(RelinkImports(&file, &resolver));
  for (const auto& d : file.Functions.front().Dependencies) {
    if (d.LocalName == "json") {
      EXPECT_EQ(d.Resolution, "ambiguous");
    }
  }
  // A declaration without a target key does not count as resolved.
  struct blankResolver : ImportResolver {
    std::pair<core::DeclarationRef, bool> ResolveImport(std::string_view, std::string_view,
                                                        core::ImportBinding) override {
      return {core::DeclarationRef{.TargetKey = " ", .FilePath = "b.go"}, true};
    }
  } blank;
  const std::string named = "package p\nimport y \"lib/y\"\nfunc h() { y.F() }\n";
  auto namedTree = treesitter::Tree::Parse(descriptor.Grammar(), named);
  ASSERT_TRUE(namedTree);
  auto namedMirror = astmirror::Build(namedTree->Root());
  auto relinked = Build("a.go", named, namedMirror.get(), nullptr, descriptor);
  EXPECT_TRUE(RelinkImports(&relinked, &blank));
  ASSERT_EQ(relinked.Functions.front().Dependencies.size(), 1u);
  EXPECT_EQ(relinked.Functions.front().Dependencies[0].Resolution, "import_declared");
  EXPECT_EQ(relinked.Functions.front().Dependencies[0].Declaration.TargetKey, "module:lib/y#*");

  std::erase_if(file.Bindings, [](const core::SemanticBinding& b) { return b.Kind == "import"; });
  file.SemanticHash = "stale";
  EXPECT_FALSE(RelinkImports(&file, &resolver));
  EXPECT_EQ(file.ResolutionConfigHash, "");
  EXPECT_EQ(file.SemanticHash, core::SemanticFileHash(file));
}

TEST(Build, DeepNestingStaysBounded) {
  const int depth = 20000;
  struct Case {
    std::string path, source;
  };
  const Case cases[] = {
      {"a.go", "package p\nfunc f() int { return " + std::string(depth, '(') + "1" +
                   std::string(depth, ')') + " }\n"},
      {"a.py", "def f():\n    return " + std::string(depth, '[') + std::string(depth, ']') + "\n"},
      {"a.ts",
       "function f() { return " + std::string(depth, '[') + std::string(depth, ']') + "; }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = buildSource(c.path, c.source);
    EXPECT_EQ(file.Functions.size(), 1u);
  }
}

// Owner keys ending in the given ranges; one environment per range.
core::SemanticFile withEnvironments(const std::vector<std::string>& ranges) {
  core::SemanticFile file;
  for (const auto& r : ranges) file.Functions.push_back({.OwnerKey = "function:go:a.go:" + r});
  return file;
}

TEST(BindFunctionSymbols, ExactThenUnambiguousEarlierStart) {
  struct Case {
    std::string name;
    std::vector<std::string> ranges;
    std::vector<FunctionSymbol> symbols;
    std::vector<std::string> want;  // SymbolID per environment
  };
  const Case cases[] = {
      {"smallest id wins a shared range", {"10:50"}, {{"b", 10, 50}, {"a", 10, 50}}, {"a"}},
      {"ids are trimmed", {"10:50"}, {{" x ", 10, 50}}, {"x"}},
      {"blank ids and bad ranges are skipped", {"10:50"}, {{" ", 10, 50}, {"n", -1, 50}}, {""}},
      {"earlier start, same end", {"10:40"}, {{"s", 4, 40}}, {"s"}},
      {"two candidates: none", {"10:40"}, {{"s", 4, 40}, {"t", 2, 40}}, {""}},
      {"claimed twice: none", {"10:40", "20:40"}, {{"s", 4, 40}}, {"", ""}},
      {"an exact symbol is not a fallback", {"10:40", "20:40"}, {{"s", 10, 40}}, {"s", ""}},
      {"unreadable owner range", {"10:x"}, {{"s", 10, 10}}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = withEnvironments(c.ranges);
    auto forward = c.symbols;
    auto reversed = c.symbols;
    std::reverse(reversed.begin(), reversed.end());
    for (const auto* symbols : {&forward, &reversed}) {
      auto f = file;
      BindFunctionSymbols(&f, *symbols);
      std::vector<std::string> got;
      for (const auto& env : f.Functions) got.push_back(env.SymbolID);
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_FALSE(BindFunctionSymbols(nullptr, {}));
}

TEST(BindFunctionSymbols, ReportsChangesAndDropsStaleBindings) {
  auto file = withEnvironments({"10:50"});
  core::FunctionFacts facts;
  facts.Loops = 3;
  std::vector<FunctionSymbol> symbols = {{"s1", 10, 50, facts}};
  EXPECT_TRUE(BindFunctionSymbols(&file, symbols));
  EXPECT_EQ(file.Functions[0].SymbolID, "s1");
  ASSERT_TRUE(file.Functions[0].Facts);
  EXPECT_EQ(file.Functions[0].Facts->Loops, 3);
  EXPECT_FALSE(BindFunctionSymbols(&file, symbols));
  symbols[0].Facts->Loops = 4;
  EXPECT_TRUE(BindFunctionSymbols(&file, symbols));
  EXPECT_TRUE(BindFunctionSymbols(&file, {}));
  EXPECT_EQ(file.Functions[0].SymbolID, "");
  EXPECT_FALSE(file.Functions[0].Facts);
}

}  // namespace
}  // namespace tessivane::semantic
