#include "internal/agentloop/api_inventory.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/agentloop/go_fixture_test.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Paths = std::vector<std::string>;

TEST(APIInventory, GoScopeWithCallSites) {
  testing::GoWorkspace ws;
  auto inv = buildSourceAPIInventory(ws.root, {"todo/todo.go"}, {}, {});
  EXPECT_EQ(inv.ScannedFiles, 5);
  EXPECT_EQ(inv.ScopeFiles, Paths{"todo/todo.go"});
  EXPECT_EQ(sourceAPIInventoryPrompt(inv),
            "## ENGINE-EXTRACTED LOCAL API INVENTORY\n\nInspect and reuse these existing local "
            "APIs before adding an integration or component. Preserve the approved file scope; a "
            "recovery patch must change only the smallest scoped files needed to resolve the "
            "recorded compiler or validation evidence.\n"
            "- go_export TestString (todo/external_test.go)\n"
            "- go_export Todo (todo/external_test.go); call/reference sites: "
            "todo/external_test.go\n"
            "- go_export New (todo/todo.go); call/reference sites: main.go, "
            "todo/external_test.go, todo/helpers_test.go\n"
            "- go_export Todo (todo/todo.go); call/reference sites: todo/external_test.go\n"
            "- go_export TestNew (todo/todo_test.go)");
  EXPECT_EQ(encodeSourceAPIInventory(inv).substr(0, 59),
            R"({"version":1,"scope_files":["todo/todo.go"],"scanned_files")");

  auto none = buildSourceAPIInventory(ws.root, {"style.css"}, {}, {});
  EXPECT_EQ(encodeSourceAPIInventory(none), "");
  EXPECT_EQ(sourceAPIInventoryPrompt(none), "");
}

TEST(APIInventory, ScriptDeclarationsAndMarkupReferences) {
  auto [symbols, complete] = exportedSourceSymbols(
      "ui/a.tsx", "export default async function Render() {}\nexport { local as alias, x1, 1y }\n");
  EXPECT_TRUE(complete);
  Paths got;
  for (const auto& s : symbols) got.push_back(s.Kind + " " + s.Name);
  EXPECT_EQ(got, (Paths{"ts_function Render", "ts_export local", "ts_export x1"}));

  base::TempDir ws("agentloop-ws-");
  ws.Write("ui/Button.tsx", "export function Button() { return null }\n");
  ws.Write("ui/page.jsx", "const p = <Button/>;\n");
  ws.Write("other/use.ts", "Button ();\n");
  ws.Write("ui/new.tsx", "");
  auto inv = buildSourceAPIInventory(ws.path(), {"ui/missing.tsx"}, {}, {"lib/dep.ts"});
  ASSERT_EQ(inv.Symbols.size(), 1u);
  EXPECT_EQ(inv.Symbols[0].CallSites, (Paths{"other/use.ts", "ui/page.jsx"}));
  EXPECT_TRUE(base::Contains(sourceAPIInventoryPrompt(inv),
                             "(inspect/import them, but do NOT edit or add them to your file "
                             "scope): lib/dep.ts.\n"));
}

TEST(APIInventory, Limits) {
  base::TempDir ws("agentloop-ws-");
  std::string many;
  for (int i = 0; i < 73; ++i) many += "export const c" + std::to_string(100 + i) + " = 1;\n";
  ws.Write("a/all.ts", many);
  for (int i = 0; i < 400; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "b/f%03d.ts", i);
    ws.Write(name, "c100();\n");
  }
  auto inv = buildSourceAPIInventory(ws.path(), {"a/all.ts"}, {}, {});
  EXPECT_EQ(inv.ScannedFiles, 320);
  ASSERT_EQ(inv.Symbols.size(), 73u);
  EXPECT_EQ(inv.Symbols[0].CallSites.size(), 12u);
  EXPECT_EQ(inv.Symbols[0].CallSites.back(), "b/f011.ts");
  std::string prompt = sourceAPIInventoryPrompt(inv);
  EXPECT_TRUE(base::HasSuffix(prompt, "- \u2026 (1 additional exported symbols omitted)"));
}

}  // namespace
}  // namespace tessivane::agentloop
