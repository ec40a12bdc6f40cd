#include "internal/index/parse/import_export.h"

#include <gtest/gtest.h>

namespace tessivane::index::parse {
namespace {

using Strings = std::vector<std::string>;

TEST(ImportDetailsTest, ESModule) {
  struct Case {
    std::string text;
    std::string source;
    Strings specifiers;
    std::string kind;
    int line;
  } cases[] = {
      {"import React, { useState as us, type Props } from 'react'\n", "react", {"React", "us", "Props"}, "value", 1},
      {"import type React, { useState as us, type Props } from 'react'\n", "react", {"React", "us", "Props"}, "type", 1},
      {"import './styles.css'\n", "./styles.css", {}, "value", 1},
      {"import React, * as All from \"react\"\n", "react", {"React", "* as All"}, "value", 1},
      {"import * as ns from 'x'\n", "x", {"ns"}, "value", 1},
      {"const a = 1\n\n  \nimport b from 'b'\n", "b", {"b"}, "value", 2},
      {"const a = 1\n  import b from 'b'\n", "b", {"b"}, "value", 2},
  };
  for (const auto& c : cases) {
    auto d = structuredImportExportDetails("src/a.tsx", c.text, {});
    ASSERT_EQ(d.imports.size(), 1u) << c.text;
    EXPECT_EQ(d.imports[0].Source, c.source) << c.text;
    EXPECT_EQ(d.imports[0].Specifiers, c.specifiers) << c.text;
    EXPECT_EQ(d.imports[0].Kind, c.kind) << c.text;
    EXPECT_EQ(d.imports[0].Line, c.line) << c.text;
  }
}

TEST(ImportDetailsTest, MultiLineClauseFallsBackToRawStrings) {
  auto d = structuredImportExportDetails("a.ts", "import {\n  a,\n  b\n} from 'm'\n", {" m ", "m", ""});
  ASSERT_EQ(d.imports.size(), 1u);
  EXPECT_EQ(d.imports[0].Source, "m");
  EXPECT_EQ(d.imports[0].Kind, "");
  EXPECT_EQ(d.imports[0].Line, 0);
}

TEST(ExportDetailsTest, DeclarationsAndLists) {
  std::string text =
      "export default async function main() {}\n"
      "export const a = 1\n"
      "export { a }\n"
      "export { x as b } from './m'\n"
      "export type { T } from './t'\n"
      "export interface I {}\n";
  auto d = structuredImportExportDetails("a.js", text, {});
  struct Want {
    std::string name, kind, source;
    bool is_default;
    int line;
  } want[] = {
      {"main", "function", "", true, 1}, {"a", "const", "", false, 2},
      {"I", "interface", "", false, 6},  {"a", "value", "", false, 3},
      {"b", "value", "./m", false, 4},   {"T", "type", "./t", false, 5},
  };
  ASSERT_EQ(d.exports.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(d.exports[i].Name, want[i].name) << i;
    EXPECT_EQ(d.exports[i].Kind, want[i].kind) << i;
    EXPECT_EQ(d.exports[i].Source, want[i].source) << i;
    EXPECT_EQ(d.exports[i].IsDefault, want[i].is_default) << i;
    EXPECT_EQ(d.exports[i].Line, want[i].line) << i;
  }
}

TEST(ImportDetailsTest, GoAndOtherLanguages) {
  auto d = structuredImportExportDetails(
      "main.go", "package main\n\nimport \"fmt\"\n\nimport (\n\t\"fmt\"\n\tx \"os\"\n)\n", {});
  ASSERT_EQ(d.imports.size(), 2u);
  EXPECT_EQ(d.imports[0].Source, "fmt");
  EXPECT_EQ(d.imports[0].Line, 2);  // the match begins with the blank line before it
  EXPECT_EQ(d.imports[1].Source, "os");
  EXPECT_EQ(d.imports[1].Kind, "package");
  EXPECT_EQ(d.imports[1].Line, 7);
  EXPECT_TRUE(d.exports.empty());

  d = structuredImportExportDetails("a.py", "import os\nexport const a = 1\n", {"os", "os"});
  ASSERT_EQ(d.imports.size(), 1u);
  EXPECT_EQ(d.imports[0].Source, "os");
  EXPECT_TRUE(d.exports.empty());
}

}  // namespace
}  // namespace tessivane::index::parse
