#include "internal/agentloop/public_surface.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Tokens = std::vector<SpecToken>;

std::vector<std::string> Kinds(const Tokens& ts, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& t : ts)
    if (t.Kind == kind) out.push_back(t.Ident);
  return out;
}

TEST(PublicSurface, MethodDeclarationAndPath) {
  std::string goal =
      "Add the method Get on Store with the declaration\nfunc (s *Store) Get(key string) (string, "
      "error)\nin store/store.go";
  auto tokens = ExtractSpecSurface({goal});
  EXPECT_EQ(Kinds(tokens, "decl"),
            std::vector<std::string>{"func (s *Store) Get(key string) (string, error)"});
  EXPECT_EQ(Kinds(tokens, "method"), std::vector<std::string>{"Get"});
  EXPECT_EQ(Kinds(tokens, "path"), std::vector<std::string>{"store/store.go"});
  EXPECT_EQ(RequiredSurfaceHint({goal}),
            "REQUIRED PUBLIC SURFACE \u2014 the goal names these exactly; use them VERBATIM. Do "
            "NOT rename, re-case, or restyle them, and do not wrap them behind a "
            "differently-named symbol:\n  identifiers: `func (s *Store) Get(key string) (string, "
            "error)`, `Get`\n  files: store/store.go\n  method shape: a goal-declared Go method "
            "must remain a receiver declaration (`func (receiver) Name(...)`), never a free "
            "function that takes the receiver as its first argument.\nIf tests are part of this "
            "task, assert against these exact names.");
}

TEST(PublicSurface, ExtractionEdgeCases) {
  struct Case {
    std::string goal, kind;
    std::vector<std::string> want;
  } cases[] = {
      {"Write func Load(path string) *Config in the loader", "decl", {}},
      {"Write func Load(path string) *Config in the loader", "func", {"Load"}},
      {"Use `Create` and `CREATE` and `Widget`", "symbol", {"CREATE", "Widget"}},
      {"import x from './util.js' then call res.json() on it", "path", {}},
      {"See README.md, Button.tsx, ./Card.tsx and src/Button.tsx",
       "path",
       {"Card.tsx", "src/Button.tsx"}},
      {"Create web/app/(shop)/[id]/page.tsx now", "path", {"web/app/(shop)/[id]/page.tsx"}},
      {"Call parseConfig from lib/config.ts", "ref", {"parseConfig"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Kinds(ExtractSpecSurface({c.goal}), c.kind), c.want) << c.goal;
}

TEST(PublicSurface, CheckAgainstWorkspaceTexts) {
  auto tokens = ExtractSpecSurface(
      {"Add\nfunc (s *Store) Get(key string) (string, error)\nin store/store.go. Call "
       "parseConfig from lib/config.ts"});
  EXPECT_TRUE(CheckSpecSurface(tokens, {}).empty());
  auto kindsOf = [](const Tokens& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.Kind + ":" + t.Ident);
    return out;
  };
  std::map<std::string, std::string> files = {
      {"store/store.go", "package store\nfunc (s *Store) Get(key string) (string, error) {}\n"}};
  // lib/config.ts is absent: the path is missing, its reference is not reported.
  EXPECT_EQ(kindsOf(CheckSpecSurface(tokens, files)),
            std::vector<std::string>{"path:lib/config.ts"});
  files["store/store.go"] = "package store\nfunc Get(s *Store, key string) (string, error) {}\n";
  EXPECT_EQ(kindsOf(CheckSpecSurface(tokens, files)),
            (std::vector<std::string>{"decl:func (s *Store) Get(key string) (string, error)",
                                      "method:Get", "path:lib/config.ts"}));
}

TEST(PublicSurface, MissingGoalPaths) {
  base::TempDir ws("agentloop-ws-");
  ws.Write("pkg/utils.go", "package pkg\n");
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%03d.txt", i);
    ws.Write(name, "");
  }
  ws.Write("src/components/Button.tsx", "export const Button = 1;\n");
  std::string goal =
      "Write utils_test.go and components/Button.tsx and also lib/missing.go and other_test.go";
  EXPECT_EQ(MissingGoalPaths(goal, ws.path(), {"pkg/utils.go"}),
            (std::vector<std::string>{"lib/missing.go", "pkg/utils_test.go"}));
  ws.Write("pkg/utils_test.go", "package pkg\n");
  EXPECT_EQ(MissingGoalPaths(goal, ws.path(), {"pkg/utils.go"}),
            (std::vector<std::string>{"lib/missing.go"}));
}

}  // namespace
}  // namespace tessivane::agentloop
