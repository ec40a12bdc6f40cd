#include "internal/indexer/core/core.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::indexer::core {
namespace {

TEST(Core, StableIdentifiers) {
  EXPECT_EQ(detail::prefixedBase36("src", "abc", 12), "src:4nb7oofka9ml");
  std::string all = detail::prefixedBase36("src", "abc", 100);
  EXPECT_GT(all.size(), 4u + 12u);
  EXPECT_LE(all.size(), 4u + 50u);
  EXPECT_TRUE(all.starts_with("src:4nb7oofka9ml"));

  EXPECT_EQ(
      BuildCanonicalAddressLine("go", "./cmd/main.go", "function", "Run", "ctx  context.Context"),
      "tessivane-addr-v1|go|cmd/main.go|function|Run|ctx context.Context");
  EXPECT_EQ(BuildCanonicalAddressLine("ts", "./././src\\a.ts", "function", " f ", "(a,\n   b)"),
            "tessivane-addr-v1|ts|src/a.ts|function| f |(a, b)");
  EXPECT_EQ(ComputeStableSrcIDFromParts("go", "cmd/main.go", "function", "Run", "ctx"),
            FingerprintStableSrcID("tessivane-addr-v1|go|cmd/main.go|function|Run|ctx"));
  EXPECT_EQ(SHA256Utf8("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Core, LinesContentAndModules) {
  EXPECT_EQ(NewLineIndex("").Starts, (std::vector<int64_t>{0}));
  LineIndex idx = NewLineIndex("a\nb\n");
  EXPECT_EQ(idx.Starts, (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(idx.LineAt(1), 1);
  EXPECT_EQ(idx.LineAt(2), 2);
  EXPECT_EQ(idx.LineAt(99), 3);
  EXPECT_EQ(idx.LineAt(-5), 1);
  EXPECT_EQ(LineFromIndex("a\nb\n", 99), 3);

  EXPECT_EQ(NormalizeContent("a  \r\n\r\n\r\n\r\nb\t"), "a\n\nb");
  EXPECT_EQ(NormalizeContent("  x \t\n\n\n\ny  "), "x\n\ny");
  EXPECT_EQ(NormalizeContent("a\rb"), "a\rb");

  EXPECT_EQ(ModuleNameFromPath(""), "root");
  EXPECT_EQ(ModuleNameFromPath("main.go"), "root");
  EXPECT_EQ(ModuleNameFromPath("/abs/x.go"), "/abs");
  EXPECT_EQ(ModuleNameFromPath("src/app/page.tsx"), "src/app");
  EXPECT_EQ(ModuleDisplayName("root"), "Root");
  EXPECT_EQ(ModuleDisplayName("a/b/c/d"), "c/d");
  EXPECT_EQ(ModuleDisplayName("a/b"), "a/b");
}

TEST(Core, FileDisplayLabels) {
  struct Case {
    std::string_view path;
    std::string_view label;
  };
  const Case cases[] = {
      {"src/__tests__/page.test.tsx", "Src Page Tests"},
      {"lib/__tests__/userProfile.spec.js", "User Profile Tests"},
      {"__tests__/Login.ts", "Login Tests"},
      {"__tests__/page.ts", "Page Tests"},
      {"x/__tests__/smoke-test.ts", "Smoke Tests"},
      {"x/__TESTS__/blog-posts_card.go", "Blog Posts Card.go Tests"},
      {"a/b/__tests__", "a/b"},
      {"app/page.tsx", "Home Page"},
      {"src\\app\\page.js", "Home Page"},
      {"app/blog-posts/page.tsx", "Blog Posts Page"},
      {"app/[id]/page.tsx", "Detail Page"},
      {"app/blog/[slug]/page.tsx", "Blog Detail"},
      {"app/(marketing)/page.tsx", "app/(marketing)"},
      {"main.go", "Root"},
      {"a/b/c/d.go", "b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileDisplayLabel(c.path), c.label) << c.path;
}

TEST(Core, RecordsAndTheParseHook) {
  SymbolRecord s;
  s.SymbolID = "src:x";
  s.Name = "f";
  s.Kind = "function";
  s.Language = "go";
  s.LineStart = 1;
  s.LineEnd = 2;
  auto got = base::Marshal(ToJSON(s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"symbolId":"src:x","moduleId":"","name":"f","kind":"function","exported":false,)"
            R"("language":"go","filePath":"","fileUri":"","lineStart":1,"lineEnd":2,)"
            R"("signature":"","sourceSnippet":"","sourceFingerprint":""})");
  s.Facts = std::make_shared<::tessivane::core::FunctionFacts>(
      ::tessivane::core::FunctionFacts{.Async = true, .Cyclomatic = 1});
  EXPECT_EQ(base::Marshal(ToJSON(s)).value(),
            R"({"symbolId":"src:x","moduleId":"","name":"f","kind":"function","exported":false,)"
            R"("language":"go","filePath":"","fileUri":"","lineStart":1,"lineEnd":2,)"
            R"("signature":"","facts":{"async":true,"cyclomatic":1},"sourceSnippet":"",)"
            R"("sourceFingerprint":""})");
  s.ParseDefect = ParseDefect{"syntax", 1, 2, 1, 1, ""};
  EXPECT_EQ(base::Marshal(ToJSON(*s.ParseDefect)).value(),
            R"({"kind":"syntax","startByte":1,"endByte":2,"lineStart":1,"lineEnd":1})");

  EXPECT_TRUE(Extracted("recovered"));
  EXPECT_FALSE(Extracted("failed"));
  EXPECT_EQ(treesitterParse({}).Status, "unavailable");
  RegisterTreeSitterParser([](const ParseInput& in) {
    TreeSitterParseResult r;
    r.Output.Module.Path = in.RelativePath;
    r.Imports = {"fmt"};
    r.Status = in.Text.empty() ? "failed" : "success";
    return r;
  });
  uint64_t before = TreeSitterParseCalls();
  auto ok = treesitterParse({"package p", "a.go", "file://a.go"});
  EXPECT_EQ(ok.Status, "success");
  EXPECT_EQ(ok.Imports, std::vector<std::string>{"fmt"});
  auto failed = treesitterParse({"", "a.go", ""});
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_TRUE(failed.Imports.empty());
  EXPECT_EQ(failed.Output.Module.Path, "");
  EXPECT_EQ(TreeSitterParseCalls(), before + 2);
}

}  // namespace
}  // namespace tessivane::indexer::core
