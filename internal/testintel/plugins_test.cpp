#include "internal/testintel/plugins.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::testintel {
namespace {

TEST(SupportsTest, Table) {
  base::TempDir root;
  root.Write("a.component.ts", "import { Component } from '@angular/core'\n");
  root.Write("plain.tsx", "export const x = 1\n");
  const AngularPlugin angular;
  const ReactPlugin react;
  const GoPlugin go;
  const PythonPlugin python;
  struct Case {
    const Plugin* plugin;
    std::string file, language;
    bool want;
  } cases[] = {
      {&react, "src/App.TSX", "", true},        {&react, "util.ts", "go", false},
      {&react, "lib/x.mjs", "javascript", true}, {&react, "style.css", "typescript", false},
      {&angular, "a.component.ts", "typescript", true},
      {&angular, "plain.tsx", "typescript", false},
      {&angular, "a.component.ts", "TypeScript", false},
      {&angular, "missing.ts", "typescript", false},
      {&go, "main.GO", "", true},               {&go, "main.py", "", false},
      {&python, "anything.txt", "python", true}, {&python, "m.PY", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.plugin->Supports({root.path(), c.file, "", c.language}), c.want)
        << c.plugin->ID() << " " << c.file << " " << c.language;
}

TEST(RetryableErrorTest, Table) {
  const AngularPlugin angular;
  const ReactPlugin react;
  const GoPlugin go;
  const PythonPlugin python;
  struct Case {
    const Plugin* plugin;
    std::string message;
    bool want;
  } cases[] = {
      {&python, "fixture 'db' not found", true},
      {&go, "declared and not used: x", false},
      {&go, "./a_test.go:3: \"os\" imported and not used", true},
      {&react, "ReferenceError: foo is not defined", true},
      {&react, "Found multiple elements with the role \"heading\"", true},
      {&react, "No \"default\" export is defined on the mock", true},
      {&react, "expected 1 to be 2", false},
      {&angular, "NullInjectorError: R3InjectorError", true},
      {&angular, "expected true", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.plugin->RetryableError(c.message), c.want) << c.plugin->ID() << ": " << c.message;
}

TEST(GoPlanTest, PackageAndIdentifiers) {
  base::TempDir root;
  root.Write("pkg/a.go",
             "package shop\n\nfunc Total() int { return 0 }\nfunc (c *Cart) Add(x int) {}\n"
             "func Map[T any](x T) T { return x }\ntype Cart struct{}\ntype (\n\tInner int\n)\n"
             "type Total2 int\nfunc helper() {}\ntype Add int\n");
  root.Write("nopkg.go", "func Run() {}\n");
  const GoPlugin go;
  Plan p = go.MakePlan({root.path(), "pkg/a.go", "", "go"});
  EXPECT_TRUE(base::HasPrefix(
      p.Guidance,
      "Write the test in `package shop` (white-box, same package) so it can exercise unexported "
      "helpers; use `package shop_test` only if the case must be black-box.\n"
      "Exported identifiers under test: Total, Add, Cart, Total2.\nGO TEST RULES:"))
      << p.Guidance;
  EXPECT_FALSE(p.Data.has_value());
  EXPECT_FALSE(base::HasSuffix(p.Guidance, "\n"));

  p = go.MakePlan({root.path(), "nopkg.go", "", "go"});
  EXPECT_TRUE(base::HasPrefix(p.Guidance, "Exported identifiers under test: Run.\n"));
  for (const Target& t : {Target{"", "pkg/a.go", "", "go"}, Target{root.path(), "", "", "go"},
                          Target{root.path(), "gone.go", "", "go"}})
    EXPECT_TRUE(go.MakePlan(t).Empty());
}

TEST(PythonPlanTest, ModuleAndSymbols) {
  struct Case {
    std::string file, module;
  } modules[] = {{"src/app/utils.py", "app.utils"}, {"pkg/__init__.py", "pkg"}, {"m.py", "m"}};
  for (const auto& c : modules) EXPECT_EQ(detail::pyModulePath(c.file), c.module);

  base::TempDir root;
  root.Write("src/app/utils.py",
             "def helper():\n    def inner(): pass\n\nasync def fetch_all(): pass\n"
             "class Store:\n    def method(self): pass\n\ndef _private(): pass\nclass _Hidden: pass\n");
  const PythonPlugin python;
  Plan p = python.MakePlan({root.path(), "src/app/utils.py", "", "python"});
  EXPECT_TRUE(base::HasPrefix(
      p.Guidance,
      "Import the code under test from `app.utils` (e.g. `from app.utils import <name>`).\n"
      "Public symbols under test: Store, helper, fetch_all.\nPYTEST RULES:"))
      << p.Guidance;
  EXPECT_TRUE(base::Contains(p.Guidance, "unittest.mock.patch(\"app.utils.<dependency>\")"));
  EXPECT_TRUE(python.MakePlan({root.path(), "missing.py", "", "python"}).Empty());
}

TEST(ReactPlanTest, GuidanceAndData) {
  base::TempDir root;
  root.Write("tsconfig.json", R"({"compilerOptions":{"paths":{"@/*":["./src/*"]}}})");
  root.Write("src/components/Card.tsx",
             "import { load } from '../lib/api'\nexport default function Card() { refetch() }\n");
  root.Write("src/lib/api.ts", "export function load() {}\n");
  root.Write("src/types.ts", "export type A = 1\n");
  const ReactPlugin react;
  Plan p = react.MakePlan(
      {root.path(), "src/components/Card.tsx", "src/components/__tests__/Card.test.tsx", "typescript"});
  EXPECT_TRUE(base::HasPrefix(p.Guidance, "COMPONENT UNDER TEST — import it EXACTLY like this (do "
                                          "NOT switch between a default and a named import):\n"
                                          "  import Card from \"@/components/Card\";\n"))
      << p.Guidance;
  EXPECT_TRUE(base::Contains(p.Guidance, "  \"../lib/api\": { load } (named)\n"));
  EXPECT_TRUE(base::Contains(p.Guidance, " DATA FETCHING:"));
  auto* data = std::any_cast<reactPlan>(&p.Data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->component.specifiers,
            (std::vector<std::string>{"@/components/Card", "../Card", "src/components/Card"}));
  EXPECT_TRUE(data->component.isDefault);
  EXPECT_FALSE(data->jestDom);

  EXPECT_TRUE(react.MakePlan({root.path(), "src/types.ts", "", "typescript"}).Empty());
}

TEST(AngularPlanTest, ComponentAndService) {
  base::TempDir root;
  root.Write("src/app/card.component.ts",
             "import { Component } from '@angular/core'\n"
             "import { HttpClient } from '@angular/common/http'\n"
             "@Component({})\nexport class CardComponent {}\n");
  root.Write("src/app/data.service.ts",
             "import { Injectable } from '@angular/core'\nexport class DataService {}\n");
  const AngularPlugin angular;
  Plan p = angular.MakePlan({root.path(), "src/app/card.component.ts",
                             "src/app/card.component.spec.ts", "typescript"});
  EXPECT_TRUE(base::HasPrefix(p.Guidance,
                              "COMPONENT/SERVICE UNDER TEST — import it EXACTLY like this:\n"
                              "  import { CardComponent } from \"./card.component\";\n"))
      << p.Guidance;
  EXPECT_TRUE(base::Contains(p.Guidance, "TestBed.createComponent(CardComponent)"));
  EXPECT_TRUE(base::HasSuffix(p.Guidance, "use HttpTestingController to flush requests."));

  p = angular.MakePlan({root.path(), "src/app/data.service.ts", "", "typescript"});
  EXPECT_TRUE(base::Contains(p.Guidance, "TestBed.inject(DataService)"));
  EXPECT_FALSE(base::Contains(p.Guidance, "HttpTestingController"));
  EXPECT_TRUE(base::HasPrefix(p.Guidance, "COMPONENT/SERVICE UNDER TEST — import it EXACTLY like "
                                          "this:\n  import { DataService } from \"src/app/data.service\";"));
}

}  // namespace
}  // namespace tessivane::testintel
