#include "internal/moduleresolve/moduleresolve.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::moduleresolve {
namespace {

TEST(CanonicalSpecifiersTest, AliasRelativeAndPackagePath) {
  base::TempDir root;
  root.Write("web/tsconfig.json",
             R"({"compilerOptions":{"baseUrl":".","paths":{"@/*":["./src/*"],"~lib":["src/lib/index.ts"],"#*":"x"}}})");
  modulecontext::Context ctx;
  ctx.ProjectRoot = root.path();
  ctx.PackageRoot = root.Join("web");
  auto r = NewResolver(ctx);
  struct Case {
    std::string importer, target;
    std::vector<std::string> want;
  } cases[] = {
      {"src/__tests__/Button.test.tsx", "src/components/Button.tsx",
       {"@/components/Button", "../components/Button", "src/components/Button"}},
      {"", "src/a.ts", {"@/a", "src/a"}},
      {"x.test.ts", "other/b.mjs", {"./other/b", "other/b"}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.CanonicalSpecifiers(c.importer, c.target), c.want) << c.target;

  // A configuration above the package root: targets re-expressed relative to the package root.
  base::TempDir mono;
  mono.Write("tsconfig.json", R"({"compilerOptions":{"paths":{"@shared/*":["packages/shared/src/*"]}}})");
  modulecontext::Context inner;
  inner.ProjectRoot = mono.path();
  inner.PackageRoot = mono.Join("packages/app");
  EXPECT_EQ(inner.Aliases(), (std::map<std::string, std::string>{{"@shared/", "../shared/src"}}));

  base::TempDir broken;
  broken.Write("tsconfig.json", "{ // comment\n}");
  modulecontext::Context b;
  b.ProjectRoot = b.PackageRoot = broken.path();
  EXPECT_TRUE(b.Aliases().empty());
}

TEST(AliasSpecifierTest, LongestTargetWins) {
  std::map<std::string, std::string> aliases = {{"~/", "."}, {"@/", "src"}, {"@ui/", "src/ui"}};
  EXPECT_EQ(detail::aliasSpecifier(aliases, "src/ui/Button"), "@ui/Button");
  EXPECT_EQ(detail::aliasSpecifier(aliases, "src/x"), "@/x");
  EXPECT_EQ(detail::aliasSpecifier(aliases, "lib/x"), "~/lib/x");
  EXPECT_EQ(detail::aliasSpecifier({}, "lib/x"), "");
  EXPECT_EQ(detail::stripSourceExt("a/B.TSX"), "a/B");
}

TEST(RewriteUnresolvedImportsTest, RelativeSpecifiersThatResolveNowhere) {
  base::TempDir root;
  root.Write("src/math.ts", "export const add = 1\n");
  root.Write("src/util/index.ts", "export {}\n");
  modulecontext::Context ctx;
  ctx.ProjectRoot = root.path();
  ctx.PackageRoot = root.path();
  auto r = NewResolver(ctx);
  std::string code =
      "import { add } from './math'\n"         // wrong folder: rewritten
      "import u from \"../util\"\n"            // resolves to an index file: kept
      "import x from '../nowhere'\n"           // no source of that name: kept
      "import { test } from 'vitest'\n"        // a package: kept
      "vi.mock('./math.js', () => ({}))\n"     // rewritten too
      "const s = 'from ./math'\n";              // a plain string: kept
  const std::string test = "src/__tests__/math.test.ts";
  auto [out, changed] = r.RewriteUnresolvedImports(test, code, {"src/math.ts"});
  EXPECT_TRUE(changed);
  EXPECT_EQ(out,
            "import { add } from '../math'\n"
            "import u from \"../util\"\n"
            "import x from '../nowhere'\n"
            "import { test } from 'vitest'\n"
            "vi.mock('../math', () => ({}))\n"
            "const s = 'from ./math'\n");
  auto [same, unchanged] = r.RewriteUnresolvedImports(test, out, {"src/math.ts"});
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(same, out);
  // An unterminated quote ends the scan without harm.
  EXPECT_FALSE(r.RewriteUnresolvedImports("a.test.ts", "import x from './m", {"m.ts"}).second);
}

}  // namespace
}  // namespace tessivane::moduleresolve
