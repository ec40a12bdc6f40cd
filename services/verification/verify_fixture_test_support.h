// Test support: a small project of Go and TypeScript files with imports, test folders and files,
// dependencies, a minified script, a declaration file and sources at and just over 1 MiB.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services::testing {

inline void writeProjectFile(const std::string& root, const std::string& rel,
                             const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(base::filepath::Join(root, rel))));
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(root, rel), text));
}

// A TypeScript source of exactly `size` bytes: one function, then a comment filling the rest.
inline std::string sizedSource(const std::string& name, size_t size) {
  std::string s = "export function " + name + "(): number {\n  return 1;\n}\n// ";
  if (s.size() + 1 < size) s.append(size - s.size() - 1, 'x');
  s.push_back('\n');
  return s;
}

inline void writeFixtureRepo(const std::string& root) {
  writeProjectFile(root, "go.mod", "module example.com/shop\n\ngo 1.22\n");
  writeProjectFile(root, "main.go",
                   "package main\n\nimport (\n\t\"fmt\"\n\n\t\"example.com/shop/store\"\n)\n\n"
                   "func main() {\n\tfmt.Println(store.Total(3))\n}\n");
  writeProjectFile(root, "store/total.go",
                   "package store\n\n// Total is the price of n items.\nfunc Total(n int) int {\n"
                   "\treturn n * price()\n}\n");
  writeProjectFile(root, "store/price.go", "package store\n\nfunc price() int {\n\treturn 2\n}\n");
  writeProjectFile(root, "store/price_test.go",
                   "package store\n\nimport \"testing\"\n\nfunc TestPrice(t *testing.T) {\n"
                   "\tif price() != 2 {\n\t\tt.Fatal(\"price\")\n\t}\n}\n");
  writeProjectFile(root, "lone/lone.go", "package lone\n\nfunc Lone() int {\n\treturn 1\n}\n");
  writeProjectFile(root, "web/app.ts",
                   "import { sum } from './lib/sum';\n\nexport function app(): number {\n"
                   "  return sum(1, 2);\n}\n");
  writeProjectFile(root, "web/lib/sum.ts",
                   "import { one } from '../one';\n\nexport function sum(a: number, b: number): "
                   "number {\n  return a + b + one() - 1;\n}\n");
  writeProjectFile(root, "web/one.ts", "export function one(): number {\n  return 1;\n}\n");
  writeProjectFile(root, "web/__tests__/app.test.ts",
                   "import { app } from '../app';\n\nexport function check(): boolean {\n"
                   "  return app() === 3;\n}\n");
  writeProjectFile(root, "web/app.spec.ts", "export function spec(): number {\n  return 0;\n}\n");
  writeProjectFile(
      root, "node_modules/left-pad/index.js",
      "function leftPad(s, n) {\n  return s.padStart(n);\n}\nmodule.exports = leftPad;\n");
  writeProjectFile(root, "web/vendor.min.js", "function v(){return 1}\n");
  writeProjectFile(root, "web/types.d.ts", "export declare function typed(): number;\n");
  writeProjectFile(root, "web/big.ts", sizedSource("big", 1048577));
  writeProjectFile(root, "web/edge.ts", sizedSource("edge", 1048576));
  writeProjectFile(root, "NOTES.txt", "shop\n");
}

// The corpus of the fixture repository.
inline std::vector<std::string> fixtureCorpus() {
  return {"lone/lone.go", "main.go",     "store/price.go", "store/total.go",
          "web/app.ts",   "web/edge.ts", "web/lib/sum.ts", "web/one.ts"};
}

}  // namespace tessivane::services::testing
