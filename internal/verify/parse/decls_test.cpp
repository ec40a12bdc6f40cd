#include "internal/verify/parse/decls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::parse {
namespace {

namespace fs = std::filesystem;

template <typename T, typename F>
base::OrderedJson rows(const std::vector<T>& list, const std::string& file, F row) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& d : list) {
    EXPECT_EQ(d.File, file);
    out.push_back(row(d));
  }
  return out;
}

base::OrderedJson importRows(const std::vector<ImportDecl>& list, const std::string& file) {
  return rows(list, file, [](const ImportDecl& d) {
    return std::vector<std::string>{d.Name, d.Exported, d.Module};
  });
}

base::OrderedJson fileJSON(const FileResult& f) {
  base::Obj o;
  o.Field("file", f.File).Field("lang", f.Lang);
  if (f.Err) o.Field("err", f.Err->message());
  base::OrderedJson tests = base::OrderedJson::array();
  for (const auto& t : f.Tests) tests.push_back(verify::ToJson(t));
  o.FieldOmitEmpty("tests", tests);
  // Type bodies are split into lines so the golden file reads like the source.
  o.FieldOmitEmpty("types", rows(f.Types, f.File, [](const TypeDecl& d) {
                     base::OrderedJson row = base::OrderedJson::array({d.Name, d.Kind});
                     for (auto line : base::Split(d.Body, "\n")) row.push_back(std::string(line));
                     return row;
                   }));
  o.FieldOmitEmpty("consts", rows(f.Consts, f.File, [](const ConstDecl& d) {
                     return std::vector<std::string>{d.Name, d.Kind, d.Value};
                   }));
  o.FieldOmitEmpty("imports", importRows(f.Imports, f.File));
  o.FieldOmitEmpty("reExports", importRows(f.ReExports, f.File));
  o.FieldOmitEmpty("packageImports", importRows(f.PackageImports, f.File));
  o.FieldOmitEmpty("instances", rows(f.Instances, f.File, [](const InstanceDecl& d) {
                     return std::vector<std::string>{d.Name, d.Ctor};
                   }));
  return std::move(o).Build();
}

TEST(Declarations, FixtureRepositoryMatchesGolden) {
  const std::string root = base::testing::TestDataDir() + "/repo";
  std::vector<FileSource> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back({fs::relative(e.path(), root).string(), {}});
  std::sort(files.begin(), files.end(),
            [](const FileSource& a, const FileSource& b) { return a.Path < b.Path; });
  auto [result, err] =
      ParseFiles(base::Context::Background(), files, {.Concurrency = 4, .Root = root});
  EXPECT_FALSE(err);
  base::OrderedJson doc = base::OrderedJson::array();
  size_t tests = 0;
  for (const auto& f : result.Files) {
    tests += f->Tests.size();
    doc.push_back(fileJSON(*f));
  }
  EXPECT_EQ(result.TestCases().size(), tests);
  result.Close();
  auto got = base::Marshal(doc, {.indent = true, .trailing_newline = true, .escape_html = false});
  ASSERT_TRUE(got);
  const std::string golden = base::testing::TestDataDir() + "/decls_golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) std::ofstream(golden) << *got;
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*got, want.str());
}

TEST(Declarations, GoImportName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"fmt", "fmt"},
      {"github.com/mattn/go-sqlite3", "sqlite3"},
      {"k8s.io/client-go", "client"},
      {"example.com/a/b/v2", "b"},
      {"v2", "v2"},
      {"example.com/some-lib.v1", "some_lib"},
      {"gopkg.in/yaml.v3", "yaml"},
      {"example.com/.v1", "_v1"},
      {"example.com/x.vx", "x_vx"},
      {"example.com/lib.go", "lib"},
      {"example.com/go-", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(detail::goImportName(path), want) << path;
}

}  // namespace
}  // namespace tessivane::parse

namespace tessivane::parse {
namespace {

std::vector<TypeDecl> typesOf(const std::string& path, const std::string& src) {
  auto [result, err] = ParseFiles(base::Context::Background(), {{path, src}}, {});
  EXPECT_EQ(result.Files.size(), 1u);
  if (result.Files.empty()) return {};
  EXPECT_FALSE(result.Files[0]->Err);
  auto types = result.Files[0]->Types;
  result.Close();
  return types;
}

// A TypeScript class with a comment, a blank line, a method whose body holds a comment, a line
// with trailing blanks and a string field padded so that the elided text is `size` bytes.
// The number of padding bytes for an elided text of `size` bytes.
size_t classPadding(size_t size) {
  const std::string elided =
      "class C {\n  // note  \n\n  f() { \u2026 }\n  p = \"\";\n  q = 1;   \n}";
  return size - elided.size();
}

std::string classOfElidedSize(size_t size) {
  return "class C {\n  // note  \n\n  f() {\n    // inside\n    x();\n  }\n  p = \"" +
         std::string(classPadding(size), 'x') + "\";\n  q = 1;   \n}";
}

TEST(Declarations, TypeBodiesAreBounded) {
  {
    auto types = typesOf("a.ts", classOfElidedSize(4096));
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].Body.size(), 4096u);
    EXPECT_TRUE(base::Contains(types[0].Body, "// note  \n\n  f() { \u2026 }"));
  }
  {
    auto types = typesOf("a.ts", classOfElidedSize(4097));
    ASSERT_EQ(types.size(), 1u);
    std::string want = "class C {\n  f() { \u2026 }\n  p = \"" +
                       std::string(classPadding(4097), 'x') + "\";\n  q = 1;\n}";
    EXPECT_EQ(types[0].Body, want);
  }
  {
    std::string src = "class M {\n";
    for (int i = 0; i < 100; ++i)
      src += "  f" + std::to_string(i) + " = \"" + std::string(60, 'y') + "\";\n";
    src += "}";
    auto types = typesOf("a.ts", src);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_LE(types[0].Body.size(), 4096u);
    EXPECT_TRUE(base::HasPrefix(types[0].Body, "class M {\n  f0 = "));
    EXPECT_TRUE(base::HasSuffix(types[0].Body, " more lines omitted)"));
  }
  {
    std::string src = "class L { p = \"" + std::string(5000, 'z') + "\"; }";
    auto types = typesOf("a.ts", src);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].Body, src);
  }
}

TEST(Declarations, DeeplyNestedTypesStopBeingRecorded) {
  std::string src;
  for (int i = 0; i < 70; ++i)
    src += std::string(2 * i, ' ') + "class C" + std::to_string(i) + ":\n";
  src += std::string(140, ' ') + "pass\n";
  auto types = typesOf("deep.py", src);
  ASSERT_EQ(types.size(), 64u);
  EXPECT_EQ(types.front().Name, "C0");
  EXPECT_EQ(types.back().Name, "C63");
}

}  // namespace
}  // namespace tessivane::parse
