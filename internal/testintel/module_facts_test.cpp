#include "internal/testintel/module_facts.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::testintel {
namespace {

std::vector<ParseExport> exportsOf(const std::string& text) {
  return index::parse::structuredImportExportDetails("m.tsx", text, {}).exports;
}

TEST(PrimaryExportTest, Table) {
  struct Case {
    std::string text, symbol;
    bool is_default, found;
    std::string described;
  } cases[] = {
      {"export type Props = {}\nexport interface State {}\nexport const buttonVariants = 1\n"
       "export function Button() {}\n",
       "Button", false, true, "{ buttonVariants, Button } (named)"},
      {"export function useThing() {}\nexport const formatDate = 1\n", "useThing", false, true,
       "{ useThing, formatDate } (named)"},
      {"export default function App() {}\nexport const formatDate = 1\n", "App", true, true,
       "App (default), { formatDate } (named)"},
      {"export type A = 1\nexport interface B {}\n", "", false, false, ""},
  };
  for (const auto& c : cases) {
    auto ex = exportsOf(c.text);
    auto p = primaryExport(ex);
    EXPECT_EQ(p.symbol, c.symbol) << c.text;
    EXPECT_EQ(p.isDefault, c.is_default) << c.text;
    EXPECT_EQ(p.found, c.found) << c.text;
    EXPECT_EQ(describeParseExports(ex), c.described) << c.text;
  }
}

TEST(ResolveModuleFileTest, Table) {
  base::TempDir root;
  root.Write("src/lib/api/index.ts", "export const a = 1\n");
  root.Write("src/components/util.js", "");
  root.Write("src/styles.css", "");
  Aliases aliases = {{"@/", "src"}, {"~/", "."}};
  struct Case {
    std::string specifier, want;
  } cases[] = {
      {"../lib/api", "src/lib/api/index.ts"},
      {"@/lib/api", "src/lib/api/index.ts"},
      {"~/src/lib/api", "src/lib/api/index.ts"},
      {"./styles.css", ""},
      {"./util.js", ""},
      {"react", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveModuleFileOnDisk(root.path(), aliases, "src/components/Button.tsx",
                                      c.specifier),
              c.want)
        << c.specifier;
}

TEST(LocalDepsTest, SortedFilteredAndCut) {
  base::TempDir root;
  std::vector<ParseImport> imports;
  for (int i = 0; i < 30; ++i) {
    std::string name = "d" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    root.Write("src/" + name + ".ts", "export function f" + std::to_string(i) + "() {}\n");
    imports.push_back({"./" + name, {}, "value", 1});
  }
  std::reverse(imports.begin(), imports.end());
  root.Write("src/types.ts", "export type T = 1\n");
  imports.push_back({"./types", {}, "value", 1});
  imports.push_back({"./d00", {}, "value", 1});
  imports.push_back({"react", {}, "value", 1});
  auto deps = localDeps(root.path(), {}, "src/a.tsx", imports);
  ASSERT_EQ(deps.size(), 24u);
  EXPECT_EQ(deps.front().specifier, "./d00");
  EXPECT_EQ(deps.back().specifier, "./d23");
  EXPECT_EQ(describeExportFacts(deps.front().exports), "{ f0 } (named)");
  EXPECT_TRUE(localDeps(root.path(), {}, "src/a.tsx", {{"./types", {}, "type", 1}}).empty());
}

TEST(JestDomTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool available, vitest;
    std::string specifier;
  } cases[] = {
      {"folder only", {{"node_modules/@testing-library/jest-dom/x.js", ""}}, true, false,
       "@testing-library/jest-dom"},
      {"vitest, not installed",
       {{"package.json", R"({"devDependencies":{"vitest":"3","@testing-library/jest-dom":"6"}})"}},
       true, true, "@testing-library/jest-dom/vitest"},
      {"vitest, exports without ./vitest",
       {{"package.json", R"({"devDependencies":{"vitest":"3"}})"},
        {"node_modules/@testing-library/jest-dom/package.json", R"({"exports":{".":"./x.js"}})"}},
       true, true, "@testing-library/jest-dom"},
      {"vitest, exports with ./vitest",
       {{"package.json", R"({"devDependencies":{"vitest":"3"}})"},
        {"node_modules/@testing-library/jest-dom/package.json", R"({"exports":{"./vitest":"./v.js"}})"}},
       true, true, "@testing-library/jest-dom/vitest"},
      {"nothing", {{"package.json", "not json"}}, false, false, "@testing-library/jest-dom"},
      {"vitest config entry", {{"vitest.config.mts/keep", ""}}, false, true,
       "@testing-library/jest-dom/vitest"},
  };
  for (const auto& c : cases) {
    base::TempDir root;
    for (const auto& [p, content] : c.files) root.Write(p, content);
    EXPECT_EQ(jestDomAvailable(root.path()), c.available) << c.name;
    EXPECT_EQ(vitestPackage(root.path()), c.vitest) << c.name;
    EXPECT_EQ(jestDomImportSpecifier(root.path()), c.specifier) << c.name;
  }
}

TEST(FrameworkMockGuidanceTest, Blocks) {
  struct Case {
    std::vector<ParseImport> imports;
    bool fetch, data, next;
  } cases[] = {
      {{{"next/navigation"}}, false, false, true},
      {{{"next-auth"}}, true, true, false},
  };
  for (const auto& c : cases) {
    std::string g = frameworkMockGuidance(c.imports, c.fetch);
    EXPECT_TRUE(base::HasPrefix(g, "MODULE MOCKING:"));
    EXPECT_EQ(base::Contains(g, " DATA FETCHING:"), c.data);
    EXPECT_EQ(base::Contains(g, " NEXT.JS — copy"), c.next);
    EXPECT_FALSE(base::HasSuffix(g, "\n"));
  }
}

TEST(BuildGuidanceTest, Assembles) {
  base::TempDir root;
  root.Write("src/api.ts", "export function fetchUser() {}\nexport function saveUser() {}\n");
  std::string source = "import { fetchUser } from './api'\nexport default function App() {}\n";
  auto d = index::parse::structuredImportExportDetails("src/App.tsx", source, {});
  std::string g = buildGuidance("App", true, {"@/App"}, d.exports, root.path(), "src/App.tsx", {},
                                false, true, d.imports, "@testing-library/jest-dom/vitest");
  EXPECT_TRUE(base::HasPrefix(
      g, "COMPONENT UNDER TEST — import it EXACTLY like this (do NOT switch between a default and "
         "a named import):\n  import App from \"@/App\";\nDOM MATCHERS: this project has "
         "@testing-library/jest-dom. Add `import \"@testing-library/jest-dom/vitest\";` at the "
         "top"))
      << g;
  EXPECT_TRUE(base::Contains(g, "This file's exports: App (default).\n"));
  EXPECT_TRUE(base::Contains(g, "\n  \"./api\": { fetchUser, saveUser } (named)\nMODULE MOCKING:"));
  EXPECT_TRUE(base::Contains(g, ".toHaveTextContent(TEXT)"));

  std::string plain = buildGuidance("", false, {}, {}, root.path(), "src/x.ts", {}, false, false,
                                    {}, "");
  EXPECT_TRUE(base::HasPrefix(plain, "DOM MATCHERS: this project does NOT have"));
  EXPECT_TRUE(base::Contains(plain, ".textContent).toContain(TEXT)"));
}

}  // namespace
}  // namespace tessivane::testintel
