#include "internal/agentloop/workspace_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "internal/agentloop/workspace_files.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

std::string TestData() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(WorkspaceContext, BlockMatchesGoldenAndLeavesLinksOut) {
  base::TempDir outside("agentloop-outside-");
  std::string secret = outside.Write("id_rsa", "PRIVATE KEY DO NOT SHARE\n");
  base::TempDir ws("agentloop-ws-");
  ws.Write("go.mod", "module example.com/shop\n\ngo 1.19\n");
  ws.Write("main.go", "package main\n\nfunc main() {}\n");
  ws.Write("store/store.go", "package store\n\ntype Store struct{}\n");
  ws.Write("store/store_test.go", "package store\n");
  ws.Write("store/empty.go", "");
  ws.Write("web/lib/utils.ts", "export const cn = 1;\n");
  ws.Write("web/app/settings/page.tsx",
           "import { cn } from '@/web/lib/utils'\nexport default function Page() {}\n");
  ws.Write("assets/logo.png", "png");
  ws.Write("node_modules/x/index.js", "x\n");
  ASSERT_TRUE(base::Symlink(secret, ws.Join("store/keys.go")));
  ASSERT_TRUE(base::Symlink(outside.path(), ws.Join("private")));

  std::string got = BuildWorkspaceContext(
      ws.path(), "Add a Get method to store/store.go and show it on /settings",
      {"./store/store.go"});
  EXPECT_FALSE(base::Contains(got, "PRIVATE KEY"));
  EXPECT_FALSE(base::Contains(got, "keys.go"));
  EXPECT_FALSE(base::Contains(got, "private"));
  auto want = base::ReadFile(TestData() + "/golden/workspace-context.txt");
  ASSERT_TRUE(want) << got;
  EXPECT_EQ(got, *want);
}

TEST(WorkspaceContext, ListingAndContentBudgets) {
  base::TempDir ws("agentloop-ws-");
  ws.Write("go.mod", "module m\n");
  ws.Write("big/a.txt", std::string(12000, 'a'));
  ws.Write("big/b.txt", std::string(12000, 'b'));
  ws.Write("big/c.txt", std::string(12000, 'c'));
  ws.Write("huge/h.txt", std::string(30000, 'h'));
  for (int i = 0; i < 160; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "z/f%03d.txt", i);
    ws.Write(name, "");
  }
  // 165 listed paths: 160 lines and a more-line for 5.
  std::string three = BuildWorkspaceContext(ws.path(), "", {"big/a.txt", "big/b.txt", "big/c.txt"});
  EXPECT_TRUE(base::Contains(three, "  \u2026 (+5 more)\n"));
  EXPECT_EQ(Count(three, "\n<<<big/"), 2u);
  EXPECT_TRUE(base::Contains(three, ": big/a.txt, big/b.txt\n"));
  EXPECT_FALSE(base::Contains(three, "CLIPPED"));

  std::string hinted = BuildWorkspaceContext(ws.path(), "", {"huge/h.txt"});
  EXPECT_TRUE(base::Contains(hinted, std::string(12000, 'h') + "\n\u2026 (truncated)\n<<<END>>>"));
  EXPECT_TRUE(base::Contains(hinted,
                             "CLIPPED \u2014 shown only in part; read these if you need "
                             "what is past the cut: huge/h.txt\n"));
  // Not hinted, the same file is one of the other relevant files (a route word names it).
  std::string other = BuildWorkspaceContext(ws.path(), "see /huge", {});
  EXPECT_TRUE(base::Contains(other, std::string(2500, 'h') + "\n\u2026 (truncated)\n<<<END>>>"));

  base::TempDir empties("agentloop-ws-");
  empties.Write("go.mod", "");
  std::string onlyEmpty = BuildWorkspaceContext(empties.path(), "", {"go.mod"});
  EXPECT_TRUE(base::Contains(onlyEmpty, "\nRelevant file contents:\n\nREUSE RULE:"));
}

TEST(WorkspaceContext, EmptyWorkspacesAndGoTopology) {
  base::TempDir ws("agentloop-ws-");
  std::string emptyText =
      "## CURRENT WORKSPACE (ground truth \u2014 this is the real, current state of the "
      "repo)\n\nThe workspace is currently EMPTY. Create files at the workspace ROOT using bare "
      "relative paths (e.g. `hello.go` \u2014 NEVER `workspace/hello.go` or any invented "
      "directory prefix).";
  ws.Write("build/main.go", "package main\n");
  EXPECT_EQ(BuildWorkspaceContext(ws.Join("build"), "", {}).substr(0, emptyText.size()), emptyText);
  EXPECT_EQ(BuildWorkspaceContext(ws.Join("missing"), "", {}), "");
  EXPECT_EQ(BuildWorkspaceContext("  ", "", {}), "");

  base::TempDir empty("agentloop-ws-");
  EXPECT_EQ(BuildWorkspaceContext(empty.path(), "Write package calc in calc.go", {}),
            emptyText +
                "\n\n## MODULELESS GO WORKSPACE (host-verified topology)\n\nThis workspace has NO "
                "`go.mod` or `go.work`. Root Go files belong to `package calc`. Do NOT create "
                "`go.mod`, `go.work`, a package-named directory, or an invented module/import "
                "path unless the user explicitly asks for module setup.\nIf this task adds a root "
                "Go test, write it at the root as `package calc` (same package), NOT `package "
                "calc_test`; never use a bare local import such as `import \"calc\"` because it "
                "has no module/GOPATH mapping here.\nVerify this topology with `GO111MODULE=off go "
                "test ./...`.");
  EXPECT_EQ(ModulelessGoPackage(empty.path(), "Write package calc in calc.go"), "calc");
  EXPECT_EQ(ModulelessGoPackage(empty.path(), "Create go.mod for package calc in calc.go"),
            std::nullopt);

  base::TempDir testsOnly("agentloop-ws-");
  testsOnly.Write("calc_test.go", "package calc\n");
  EXPECT_FALSE(
      base::Contains(BuildWorkspaceContext(testsOnly.path(), "add tests", {}), "MODULELESS"));

  base::TempDir withMod("agentloop-ws-");
  withMod.Write("go.mod", "module m\n");
  withMod.Write("sub/calc.go", "package calc\n");
  EXPECT_FALSE(base::Contains(
      BuildWorkspaceContext(withMod.Join("sub"), "Write package calc in calc.go", {}),
      "MODULELESS"));
}

TEST(WorkspaceContext, ImportsAndTaskModules) {
  base::TempDir ws("agentloop-ws-");
  ws.Write("lib/utils/index.tsx", "export const a = 1;\n");
  ws.Write("lib/utils.ts", "export const b = 1;\n");
  ws.Write("src/styles.css", "a{}\n");
  ws.Write("src/page.tsx", "import u from \"@/lib/utils\"\nimport './styles.css'\n");
  ws.Write("src/x.ts", "export const x = 1;\n");
  std::set<std::string> listed;
  for (const auto& p : collectTree(ws.path())) listed.insert(p);
  EXPECT_EQ(detail::resolveImportedLocalFiles(ws.path(), {"src/page.tsx"}, listed),
            (std::vector<std::string>{"lib/utils/index.tsx", "src/styles.css"}));
  EXPECT_EQ(detail::resolveTaskDirectedLocalModuleFiles("use '../../x' and './x' and '@/lib/utils'",
                                                        {"src/a.ts"}, listed),
            (std::vector<std::string>{"src/x.ts", "lib/utils/index.tsx"}));
  EXPECT_EQ(detail::routeExemplarFiles("open /create then /Src", {"create/a.ts", "src/b.ts"}),
            std::vector<std::string>{"src/b.ts"});
}

}  // namespace
}  // namespace tessivane::agentloop
