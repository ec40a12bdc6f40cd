#include "internal/treesitterlang/treesitterlang.h"

#include <gtest/gtest.h>

namespace tessivane::treesitterlang {
namespace {

TEST(Registry, ForPath) {
  struct Case {
    std::string_view path;
    std::string_view dialect;  // "" when not found
    std::string_view verifier;
  };
  const Case cases[] = {
      {"src/types.d.ts", "ts", "ts"},   {"GEMFILE", "ruby", ""},
      {"x/.bashrc", "bash", ""},        {"a.json", "", ""},
      {"a.scss", "", ""},               {"a.h", "cpp", ""},
      {"a.c", "c", ""},                 {"ui/App.jsx", "jsx", "tsx"},
      {"ui/Page.vue", "vue-sfc", "vue-sfc"},
      // The Dockerfile row has no grammar built in: not found.
      {"Dockerfile", "", ""},
  };
  for (const Case& c : cases) {
    auto [d, found] = ForPath(c.path);
    EXPECT_EQ(found, !c.dialect.empty()) << c.path;
    EXPECT_EQ(d.Dialect, c.dialect) << c.path;
    EXPECT_EQ(d.VerifierLanguage, c.verifier) << c.path;
    EXPECT_EQ(d.Grammar != nullptr, found) << c.path;
  }
  auto [ts, found] = ForPath("a.ts");
  ASSERT_TRUE(found);
  EXPECT_EQ(ts.SourceLanguage, "typescript");
  EXPECT_EQ(ts.Extensions, (std::vector<std::string>{"ts", "mts", "cts"}));
  EXPECT_NE(ts.Grammar(), nullptr);
}

TEST(Registry, ForVerifierLanguage) {
  struct Case {
    std::string_view language;
    std::string_view dialect;  // "" when not found
  };
  const Case cases[] = {{"tsx", "tsx"},      {"jsx", "jsx"},          {"java", "java"},
                        {" go", ""},         {"typescript", ""},      {"go", "go"},
                        {"vue-sfc", "vue-sfc"}, {"dockerfile", ""}};
  for (const Case& c : cases) {
    auto [d, found] = ForVerifierLanguage(c.language);
    EXPECT_EQ(found, !c.dialect.empty()) << c.language;
    EXPECT_EQ(d.Dialect, c.dialect) << c.language;
  }
}

TEST(Registry, ImportExtensions) {
  auto exts = ImportExtensions();
  ASSERT_EQ(exts.size(), 55u);
  const std::vector<std::string> head = {".ts", ".mts", ".cts", ".tsx", ".js",
                                         ".mjs", ".cjs", ".jsx", ".py", ".pyw"};
  EXPECT_EQ(std::vector<std::string>(exts.begin(), exts.begin() + 10), head);
  EXPECT_EQ(std::vector<std::string>(exts.end() - 3, exts.end()),
            (std::vector<std::string>{".sql", ".vue", ".svelte"}));
  for (const auto& e : exts) EXPECT_EQ(e.front(), '.');
  exts[0] = "changed";
  EXPECT_EQ(ImportExtensions()[0], ".ts");
}

}  // namespace
}  // namespace tessivane::treesitterlang
