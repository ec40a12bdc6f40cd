#include "internal/sourcelang/sourcelang.h"

#include <gtest/gtest.h>

namespace tessivane::sourcelang {
namespace {

TEST(SourceLang, PathLookups) {
  struct Case {
    std::string_view path;
    std::string_view language;
    std::string_view dialect;  // "" when no grammar
    bool static_analysis;
  };
  const Case cases[] = {
      {"src/App.TSX", "typescript", "tsx", true},
      {"src/app.tsx", "typescript", "tsx", true},
      {"lib/x.MJS", "javascript", "js", true},
      {"web/TSConfig.json", "jsonc", "", false},
      {"data/config.json", "json", "", false},
      {"Makefile", "makefile", "", false},
      {"README", "unknown", "", false},
      {"styles/site.scss", "scss", "", true},
      {"archive.tar.gz", "unknown", "", false},
      {".", "unknown", "", false},
      {"", "unknown", "", false},
      {"a\\b\\Gemfile", "ruby", "ruby", true},
      {"home/.bashrc", "bash", "bash", true},
      {"x/include/a.h", "cpp", "cpp", true},
      {"x/a.c", "c", "c", true},
      {"Dockerfile", "dockerfile", "dockerfile", true},
      {"Dockerfile.dev", "unknown", "", false},
      {"app/page.vue", "vue", "vue-sfc", true},
      {"lib/a.dart", "dart", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromPath(c.path), c.language) << c.path;
    auto [g, found] = TreeSitterForPath(c.path);
    EXPECT_EQ(found, !c.dialect.empty()) << c.path;
    EXPECT_EQ(g.Dialect, c.dialect) << c.path;
    EXPECT_EQ(IsStaticAnalysisPath(c.path), c.static_analysis) << c.path;
  }
}

TEST(SourceLang, ManifestShapeAndFlags) {
  EXPECT_EQ(SourceLanguageDefinitions().size(), 39u);
  auto grammars = TreeSitterGrammars();
  ASSERT_EQ(grammars.size(), 29u);
  EXPECT_EQ(grammars[0].Dialect, "ts");
  EXPECT_EQ(grammars[1].Dialect, "tsx");
  EXPECT_EQ(grammars[0].SourceLanguage, "typescript");
  EXPECT_TRUE(IsDataOnly("html"));
  EXPECT_TRUE(IsArchitecture("html"));
  EXPECT_FALSE(IsArchitecture("unknown"));
  EXPECT_FALSE(IsArchitecture("json"));
  EXPECT_TRUE(IsDataOnlySourcePath("styles/site.scss"));
  EXPECT_FALSE(IsDataOnly("go"));
}

}  // namespace
}  // namespace tessivane::sourcelang
