#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::indexer::treesitter {
namespace {

enum class Reader { kFacade, kValues, kFunctions, kStaticData, kRouter };

// The reader's answer as one line, or "refused".
std::string read(Reader reader, std::string_view path, std::string_view src) {
  auto list = [](const std::pair<std::vector<std::string>, bool>& r) {
    return r.second ? "[" + base::Join(r.first, ",") + "]" : std::string("refused");
  };
  switch (reader) {
    case Reader::kFacade: {
      auto [f, ok] = ParseTypeScriptDeclarationFacade(nullptr, path, src);
      if (!ok) return "refused";
      std::string out = std::to_string(f.TypeDeclarationCount) + "/" +
                        std::to_string(f.PublicExportCount);
      for (const auto& d : f.TypeDeclarations) out += " " + d.Name;
      for (const auto& r : f.Reexports) out += " " + r.Source + ":" + base::Join(r.Names, ",");
      return out;
    }
    case Reader::kValues: return list(DirectNamedValueExports(nullptr, path, src));
    case Reader::kFunctions: return list(DirectNamedFunctionExports(nullptr, path, src));
    case Reader::kStaticData: return list(ParseJavaScriptStaticDataModule(nullptr, path, src));
    case Reader::kRouter: {
      auto [m, ok] = ParseVueRouterModule(nullptr, path, src);
      if (!ok) return "refused";
      return m.DefaultExport + " " + std::to_string(m.RouteCount) + " " +
             base::Join(m.RouteComponents, ",") + " " + m.RouterName;
    }
  }
  return "";
}

const std::string kFacade =
    "// Public types.\n"
    "export type Props = { a: string };\n"
    "/* The api. */\n"
    "export interface Api { run(): void }\n"
    "export { run, stop } from './impl.js';\n";

const std::string kExports =
    "import x from './x.js';\n"
    "const local = 1;\n"
    "export function f() {}\n"
    "export const a = 1, b = () => 2;\n"
    "export class C {}\n";

const std::string kRouter =
    "import { createWebHistory, createRouter } from 'vue-router';\n"
    "// Views.\n"
    "import Home from './views/Home.vue';\n"
    "import About from \"./views/About.vue\";\n"
    "const router = createRouter({\n"
    "  history: createWebHistory(import.meta.env.BASE_URL),\n"
    "  routes: [\n"
    "    { path: '/', name: 'home', component: Home },\n"
    "    { path: '/about', name: 'about', component: About },\n"
    "    { path: '/home', component: Home },\n"
    "  ],\n"
    "});\n"
    "export default router;\n";

std::string with(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(Readers, AcceptAndRefuse) {
  const std::string reexport = "export type T = string;\nexport { X } from ";
  struct Case {
    Reader reader;
    std::string path, src, want;
  };
  const Case cases[] = {
      // Facades.
      {Reader::kFacade, "types.ts", kFacade, "2/4 Api Props ./impl.js:run,stop"},
      {Reader::kFacade, " Types.TS", kFacade, "2/4 Api Props ./impl.js:run,stop"},
      {Reader::kFacade, "types.d.ts", kFacade, "refused"},
      {Reader::kFacade, "types.mts", kFacade, "refused"},
      {Reader::kFacade, "types.tsx", kFacade, "refused"},
      {Reader::kFacade, "a.ts", "export type A = string;\n", "refused"},
      {Reader::kFacade, "a.ts", "export { A } from './a.js';\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + "import x from './x.js';\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + "export const c = 1;\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + "export enum E { A }\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + ";\n", "refused"},
      {Reader::kFacade, "a.ts", with(kFacade, "export type", "export  type"), "refused"},
      {Reader::kFacade, "a.ts", with(kFacade, "export interface", "export\ninterface"),
       "refused"},
      {Reader::kFacade, "a.ts", kFacade + "export interface Props { b: 1 }\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + "export { x } from './impl.js';\n", "refused"},
      {Reader::kFacade, "a.ts", kFacade + "export { run } from \"../shared/types.js\";\n",
       "2/5 Api Props ../shared/types.js:run ./impl.js:run,stop"},
      {Reader::kFacade, "a.ts", reexport + "'./a.b/c.d.ts';\n", "1/2 T ./a.b/c.d.ts:X"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport { A as B } from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport { default } from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport { type A } from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport type { A } from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport { A, A } from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport {} from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", "export type T = string;\nexport * from './a.js';\n",
       "refused"},
      {Reader::kFacade, "a.ts", reexport + "'./a';\n", "refused"},
      {Reader::kFacade, "a.ts", reexport + "'pkg/a.js';\n", "refused"},
      {Reader::kFacade, "a.ts", reexport + "'./a\\\\b.js';\n", "refused"},
      // Direct exports.
      {Reader::kValues, "m.js", kExports, "[C,a,b,f]"},
      {Reader::kValues, "m.d.ts", kExports, "[C,a,b,f]"},
      {Reader::kValues, "m.mjs", kExports, "[C,a,b,f]"},
      {Reader::kValues, "m.jsx", kExports, "[C,a,b,f]"},
      {Reader::kValues, "m.vue", kExports, "refused"},
      {Reader::kValues, "m.ts", kExports + "export let later;\n", "[C,a,b,f,later]"},
      {Reader::kValues, "m.js", kExports + "export { local };\n", "refused"},
      {Reader::kValues, "m.js", kExports + "export * from './x.js';\n", "refused"},
      {Reader::kValues, "m.js", kExports + "export default 1;\n", "refused"},
      {Reader::kValues, "m.ts", kExports + "export interface I {}\n", "refused"},
      {Reader::kValues, "m.js", kExports + "export const { p } = o;\n", "refused"},
      {Reader::kValues, "m.ts", kExports + "export enum E { A }\n", "refused"},
      {Reader::kValues, "m.js", "const a = 1;\n", "refused"},
      {Reader::kFunctions, "m.js", kExports, "[b,f]"},
      {Reader::kFunctions, "m.js",
       kExports + "export const g = function () {};\nexport let h = function* () {};\n"
                  "export default function d() {}\nexport { local };\nexport * from './x.js';\n",
       "[b,f,g,h]"},
      {Reader::kFunctions, "m.js", "export class K {}\nexport const n = 1;\n", "[]"},
      {Reader::kFunctions, "m.js", kExports + "export function f() {}\n", "refused"},
      {Reader::kFunctions, "m.js", kExports + "}\n", "refused"},
      {Reader::kFunctions, "m.vue", kExports, "refused"},
      // Static data modules.
      {Reader::kStaticData, "d.js",
       "const A = 1, B = 'x';\nconst C = { a: [1, -2, null], 'b': true, 3: +4 };\n"
       "export { A, B, C };\n",
       "[A,B,C]"},
      {Reader::kStaticData, "d.js", "export const LIST = [1, 2, 3];\n", "[LIST]"},
      {Reader::kStaticData, "d.ts", "// data\nexport const E: number[] = [], O = {};\n",
       "[E,O]"},
      {Reader::kStaticData, "d.js", "const A = 1;\nconst B = 2;\nexport { A };\n", "refused"},
      {Reader::kStaticData, "d.js", "const A = 1;\nexport { A, B };\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = 1;\nexport { A };\n", "refused"},
      {Reader::kStaticData, "d.js", "const A = 1;\nconst A = 2;\nexport { A };\n", "refused"},
      {Reader::kStaticData, "d.js", "let A = 1;\nexport { A };\n", "refused"},
      {Reader::kStaticData, "d.js", "var A = 1;\nexport { A };\n", "refused"},
      {Reader::kStaticData, "d.js", "import x from './x.js';\nexport const A = 1;\n",
       "refused"},
      {Reader::kStaticData, "d.js", "function f() {}\nexport const A = 1;\n", "refused"},
      {Reader::kStaticData, "d.js", "const A = 1;\nexport default A;\n", "refused"},
      {Reader::kStaticData, "d.js", "export { A } from './a.js';\n", "refused"},
      {Reader::kStaticData, "d.js", "const A = 1;\nexport { A as B };\n", "refused"},
      {Reader::kStaticData, "d.js", "const A = 1;\nexport { A, };\n", "refused"},
      {Reader::kStaticData, "d.js", "// nothing\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = `x`;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = undefined;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = [...b];\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = { ...b };\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = { b };\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = { [b]: 1 };\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = { m() {} };\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = -b;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = b;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = !1;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = f();\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = 1 + 2;\n", "refused"},
      {Reader::kStaticData, "d.ts", "export const A = [1] as const;\n", "refused"},
      {Reader::kStaticData, "d.js", "export const A = [1;\n", "refused"},
      {Reader::kStaticData, "d.vue", "export const A = 1;\n", "refused"},
      // Router modules.
      {Reader::kRouter, "router.js", kRouter, "router 3 Home,About router"},
      {Reader::kRouter, "router.ts",
       with(kRouter, "createWebHistory, createRouter", "createRouter, createWebHistory"),
       "router 3 Home,About router"},
      {Reader::kRouter, "router.js", with(kRouter, "import.meta.env.BASE_URL", ""),
       "router 3 Home,About router"},
      {Reader::kRouter, "router.js", with(kRouter, "import.meta.env.BASE_URL", "'/base/'"),
       "refused"},
      {Reader::kRouter, "router.vue", kRouter, "refused"},
      {Reader::kRouter, "router.js", kRouter + "}\n", "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "component: About", "component: About, "
                                          "children: []"), "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "name: 'about',", "redirect: '/',"),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "name: 'about',", "meta: {},"), "refused"},
      {Reader::kRouter, "router.js",
       with(kRouter, "component: About", "component: () => import('./views/About.vue')"),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "path: '/about', ", ""), "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "path: '/about', ", "path: '/a', path: '/b', "),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, ", component: About", ""), "refused"},
      {Reader::kRouter, "router.js",
       with(with(kRouter, "import About from \"./views/About.vue\";\n", ""),
            "export default", "import About from './views/About.vue';\nexport default"),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "import About from \"./views/About.vue\";\n",
                                          ""), "refused"},
      {Reader::kRouter, "router.js", "import store from './store.js';\n" + kRouter, "refused"},
      {Reader::kRouter, "router.ts", "import type { T } from './t';\n" + kRouter, "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "'./views/Home.vue'", "'views/Home.vue'"),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "'./views/Home.vue'", "'./views/Home.js'"),
       "refused"},
      {Reader::kRouter, "router.js",
       with(kRouter, "createWebHistory, createRouter", "createWebHistory as h, createRouter"),
       "refused"},
      {Reader::kRouter, "router.js",
       with(kRouter, "createWebHistory, createRouter", "createWebHistory, createRouter, useRoute"),
       "refused"},
      {Reader::kRouter, "router.js",
       "import { createRouter, createWebHistory } from 'vue-router';\n" + kRouter, "refused"},
      {Reader::kRouter, "router.js", kRouter + "router.beforeEach(() => true);\n", "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "export default router;", "export { router as default };"),
       "refused"},
      {Reader::kRouter, "router.js",
       "export default router;\n" + with(kRouter, "export default router;\n", ""), "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "export default router;", "export default app;"),
       "refused"},
      {Reader::kRouter, "router.js",
       with(kRouter,
            "\n    { path: '/', name: 'home', component: Home },\n"
            "    { path: '/about', name: 'about', component: About },\n"
            "    { path: '/home', component: Home },\n  ",
            ""),
       "refused"},
      {Reader::kRouter, "router.js",
       with(kRouter, "  history: createWebHistory(import.meta.env.BASE_URL),\n", ""), "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "  routes: [", "  strict: true,\n  routes: ["),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "  routes: [", "  // routes\n  routes: ["),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "    { path: '/home'", "    // x\n    { path: '/home'"),
       "refused"},
      {Reader::kRouter, "router.js", with(kRouter, "name: 'home',", "name: 'home', /* x */"),
       "refused"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(c.reader, c.path, c.src), c.want) << c.path << "\n" << c.src;
}

TEST(Readers, CancelledContextRefuses) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(ParseJavaScriptStaticDataModule(&ctx, "d.js", "export const A = 1;\n").second);
  EXPECT_FALSE(ParseVueRouterModule(&ctx, "router.js", kRouter).second);
  EXPECT_FALSE(ParseTypeScriptDeclarationFacade(&ctx, "a.ts", kFacade).second);
  EXPECT_FALSE(DirectNamedFunctionExports(&ctx, "m.js", kExports).second);
}

std::string canonical(std::string_view src) {
  auto tree = ::tessivane::treesitter::Tree::Parse(::tessivane::treesitter::Grammar::kTypeScript,
                                                   src);
  EXPECT_TRUE(tree);
  if (!tree) return "";
  ::tessivane::treesitter::Node decl = tree->Root().NamedChild(0);
  return detail::typeScriptFacadeCanonicalDeclaration(decl, tree->Source());
}

TEST(Readers, CanonicalText) {
  EXPECT_EQ(canonical("type A = B | C;"),
            "type_alias_declaration(type:\"type\",type_identifier:\"A\",=:\"=\","
            "union_type(type_identifier:\"B\",type_identifier:\"C\"),;:\";\")");
  const std::string one_line = canonical("type A = B | C | (D & E);");
  EXPECT_EQ(canonical("type A =\n  // first\n  | B\n  /* second */\n  | C\n  | (D & E);"),
            one_line);
  EXPECT_NE(canonical("type A = C | B | (D & E);"), one_line);
  EXPECT_NE(canonical("type A = B | C | (D & E)"), one_line);
  EXPECT_EQ(canonical("type S = \"a\tß\";"),
            "type_alias_declaration(type:\"type\",type_identifier:\"S\",=:\"=\","
            "literal_type(string(\":\"\\\"\",string_fragment:\"a\\tß\",\":\"\\\"\")),;:\";\")");
}

}  // namespace
}  // namespace tessivane::indexer::treesitter
