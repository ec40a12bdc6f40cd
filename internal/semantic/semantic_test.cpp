#include "internal/semantic/semantic.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessivane::semantic
