#include "internal/agentloop/source_guards.h"

#include <gtest/gtest.h>

#include "internal/agentloop/workspace_context.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

TEST(SourceGuardsTest, ModulelessManifest) {
  EXPECT_TRUE(modulelessGoGoalExplicitlyWritesManifest("Create go.mod with module x", "go.mod"));
  EXPECT_FALSE(modulelessGoGoalExplicitlyWritesManifest("Do not create go.mod", "go.mod"));
  EXPECT_TRUE(modulelessGoGoalExplicitlyWritesManifest("Files to create:\n- go.mod", "go.mod"));
  EXPECT_FALSE(modulelessGoGoalExplicitlyWritesManifest("go.mod is seeded and must stay unchanged",
                                                        "go.mod"));
  EXPECT_EQ(modulelessGoManifestTopologyViolations(
                {"go.mod", "./sub/go.work", "go.mod", "notes/go.mod.txt"}, "Add a calculator"),
            (std::vector<std::string>{"go.mod", "sub/go.work"}));
  EXPECT_FALSE(modulelessGoManifestTopologyViolation("go.mod", "Create go.mod with module x"));
  EXPECT_EQ(modulelessGoManifestTopologyGuidance("./go.mod"),
            "this host-verified moduleless Go workspace must not create `go.mod` unless the root "
            "user goal explicitly requests that manifest; preserve the bare root package and use "
            "`GO111MODULE=off go test ./...`.");
}

TEST(SourceGuardsTest, RootTestTopology) {
  struct {
    const char* path;
    const char* content;
    bool want;
  } cases[] = {
      {"calc_test.go", "package calc_test\n", true},
      {"calc_test.go", "package calc\n\nimport (\n\t\"testing\"\n\t\"calc\"\n)\n", true},
      {"calc_test.go", "package calc\n\nimport \"testing\"\n", false},
      {"sub/calc_test.go", "package calc_test\n", false},
      {"calc.go", "package calc_test\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modulelessGoTestTopologyViolation(c.path, c.content, "calc"), c.want) << c.content;
  EXPECT_FALSE(modulelessGoTestTopologyViolation("calc_test.go", "package calc_test\n", " "));
}

TEST(SourceGuardsTest, ModuleSpecifierSpellings) {
  base::TempDir ws;
  ws.Write("tsconfig.json",
           "// comment\n{\"compilerOptions\":{\"paths\":{\"@/*\":[\"./src/*\"]}}}");
  EXPECT_EQ(moduleSpecifierSpellings(ws.path(), "src/lib/util.ts"),
            (std::vector<std::string>{"src/lib/util", "./src/lib/util", "@/lib/util"}));
  EXPECT_EQ(moduleSpecifierSpellings(ws.path(), "src/components/index.tsx"),
            (std::vector<std::string>{"src/components/index", "./src/components/index",
                                      "@/components/index", "src/components", "./src/components",
                                      "@/components"}));
  EXPECT_TRUE(moduleSpecifierSpellings(ws.path(), "src/app.css").empty());
  base::TempDir based;
  based.Write("jsconfig.json", R"({"compilerOptions":{"baseUrl":"./src/","paths":{"~/*":["*"]}}})");
  auto s = moduleSpecifierSpellings(based.path(), "src/x.ts");
  EXPECT_NE(std::find(s.begin(), s.end(), "~/x"), s.end());
}

TEST(SourceGuardsTest, CompilerDiagnosticGuidance) {
  base::TempDir ws;
  ws.Write("pkg/a.go",
           "package pkg\n\nfunc use() {\n\tvar x int\n\t_ = x\n\t// `tick`\n\ta, b := "
           "load()\n\t_, _ = a, b\n}\n");
  ws.Write("pkg/load.go",
           "package pkg\n\nfunc load() (n int, s string, err error) { return 0, \"\", nil }\n");
  ws.Write("pkg/other_pkg.go", "package other\n\nfunc load() int { return 1 }\n");
  const std::string out =
      "./pkg/a.go:7:10: assignment mismatch: 2 variables but load returns 3 values\n";
  const std::string g = CompilerDiagnosticGuidance(ws.path(), out + out);
  EXPECT_EQ(g,
            "ENGINE-EXTRACTED COMPILER ORIENTATION (current workspace):\n"
            "- Untrusted source excerpt at `pkg/a.go:7:10`: \"a, b := load()\"\n"
            "- `load` is declared in `pkg/load.go` with 3 result values; this assignment has 2 "
            "target(s).\n"
            "- Repair this exact call so it captures or explicitly discards all 3 returned values; "
            "do not change `load`'s contract merely to silence the compiler.");
  EXPECT_EQ(
      CompilerDiagnosticGuidance(
          ws.path(), "./pkg/a.go:7:9: assignment mismatch: 2 variables but load returns 3 values"),
      "");
  EXPECT_EQ(detail::quoteUntrustedSourceExcerpt("x := `a`"), "\"x := \\u0060a\\u0060\"");

  // A second declaration in the package, or a local shadow, gives nothing.
  ws.Write("pkg/dup.go",
           "package pkg\n\nfunc load() (int, string, error) { return 0, \"\", nil }\n");
  EXPECT_EQ(CompilerDiagnosticGuidance(ws.path(), out), "");
  base::TempDir shadow;
  shadow.Write("a.go",
               "package main\n\nfunc main() {\n\tload := func() (int, int, int) { return 1, 2, 3 "
               "}\n\ta, b := load()\n\t_, _ = a, b\n}\n\nfunc load() (int, int, int) { return 1, "
               "2, 3 }\n");
  EXPECT_EQ(
      CompilerDiagnosticGuidance(
          shadow.path(), "a.go:5:10: assignment mismatch: 2 variables but load returns 3 values"),
      "");
}

}  // namespace
}  // namespace tessivane::agentloop
