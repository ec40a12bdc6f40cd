#include "services/agentloop/workspace_changed_closure_vite.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "services/agentloop/workspace_changed_closure_split.h"

namespace tessivane::services {
namespace {

const std::string kPage =
    "<!doctype html><html><body><div ID='app'></div>\n"
    "<script src=\"/src/main.ts\" type='module'></script></body></html>\n";
const std::string kMain =
    "import { createApp } from 'vue'\nimport App from './App.vue'\nimport router from './router'\n"
    "createApp(App).use(router).mount('#app')\n";

// A Vue/Vite workspace whose run-start inventory is taken before the given files change.
struct ViteWorkspace {
  base::TempDir dir{"vite-closure-"};
  std::string ws;
  changedClosureSourceChanges changes;

  void Build(const std::map<std::string, std::string>& before,
             const std::map<std::string, std::string>& after) {
    for (const auto& [p, text] : before) dir.Write("ws/" + p, text);
    ws = canonicalTrustWorkspace(dir.Join("ws"));
    auto start = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(start);
    std::vector<std::string> changed;
    for (const auto& [p, text] : after) {
      dir.Write("ws/" + p, text);
      changed.push_back(p);
    }
    auto current = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(current);
    auto delta = deriveRunSourceDelta(*start, *current);
    ASSERT_TRUE(delta);
    changes = {changed, changed, *start, *current, *delta};
  }
};

TEST(VueViteBootstrap, PageAndEntryModule) {
  EXPECT_EQ(
      changedClosureVueViteMainPath("<script type=\"module\" src=\"./src/main.js\"></script>"),
      "src/main.js");
  EXPECT_EQ(changedClosureVueViteMainPath("<script src=\"/src/main.ts\"></script>"), "");
  EXPECT_EQ(changedClosureVueViteMainPath("<script type=module src='src/app.ts'></script>"), "");
  EXPECT_TRUE(changedClosureHTMLHasID("<div id=\"App\">", "app"));
  EXPECT_FALSE(changedClosureHTMLHasID("<div id=\"app\">", " "));
  EXPECT_TRUE(changedClosureVueImportResolvesTo("src/main.ts", "./router", "src/router.ts"));
  EXPECT_TRUE(changedClosureVueImportResolvesTo("src/main.ts", "./router", "src/router/index.js"));
  EXPECT_FALSE(changedClosureVueImportResolvesTo("src/main.ts", "./router.js", "src/router.ts"));
  EXPECT_TRUE(changedClosureVueViteMainInstallsRouter("src/main.ts", kMain, "src/router/index.ts"));
  EXPECT_FALSE(changedClosureVueViteMainInstallsRouter(
      "src/main.ts", "import router from './router'\ncreateApp(App).mount('#app')\n",
      "src/router/index.ts"));
  EXPECT_TRUE(changedClosureIsVueViteStaticDataPath("src/data/products.TS"));
  EXPECT_FALSE(changedClosureIsVueViteStaticDataPath("src/data/README.md"));
}

TEST(VueViteBootstrap, PinsBootstrapFilesOnlyWhenTheAppMounts) {
  ViteWorkspace v;
  v.Build({{"index.html", "<html></html>\n"},
           {"src/main.ts", "export {}\n"},
           {"src/App.vue", "<template/>\n"}},
          {{"index.html", kPage},
           {"src/main.ts", kMain},
           {"src/App.vue", "<template><p/></template>\n"}});
  for (const char* p : {"index.html", "src/main.ts"}) {
    auto got = changedClosurePinnedVueViteBootstrapArtifact(v.ws, p, v.changes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->second) << p;
    EXPECT_EQ(got->first.ID, p);
  }
  auto vue = changedClosurePinnedVueViteBootstrapArtifact(v.ws, "src/App.vue", v.changes);
  ASSERT_TRUE(vue);
  EXPECT_FALSE(vue->second);

  struct Case {
    const char* name;
    std::string main;
    bool fails;
  };
  const Case cases[] = {
      {"mounts #root", "import { createApp } from 'vue'\ncreateApp({}).mount('#root')\n", true},
      {"component without createApp", "import App from './App.vue'\nApp.mount('#app')\n", true},
      {"no Vue import", "console.log('plain')\n", false},
  };
  for (const auto& c : cases) {
    ViteWorkspace w;
    w.Build({{"index.html", "<html></html>\n"}, {"src/main.ts", "export {}\n"}},
            {{"index.html", kPage}, {"src/main.ts", c.main}});
    auto got = changedClosurePinnedVueViteBootstrapArtifact(w.ws, "index.html", w.changes);
    if (!c.fails) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_FALSE(got->second) << c.name;
      auto split =
          changedClosureSplitChangedArtifacts(w.ws, {"index.html", "src/main.ts"}, w.changes, {});
      ASSERT_TRUE(split) << split.error().message();
      EXPECT_EQ(split->Sources, (std::vector<std::string>{"src/main.ts"}));
      ASSERT_EQ(split->Projects.size(), 1u);
      EXPECT_EQ(split->Projects[0].ID, "index.html");
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(),
              "src/main.ts does not mount a Vue application into an element declared by index.html")
        << c.name;
    EXPECT_EQ(changedClosureGoModuleFailureDisposition(got.error()), "rule_violation");
  }
}

TEST(VueViteBootstrap, DeclarativeSupplements) {
  ViteWorkspace v;
  v.Build({{"index.html", kPage}, {"src/main.ts", kMain}},
          {{"src/data/products.ts", "export const products = [{ id: 1, name: 'Book' }];\n"},
           {"src/data/client.ts", "export function load() { return 1; }\n"},
           {"src/router/index.ts",
            "import { createRouter, createWebHistory } from 'vue-router'\n"
            "import Home from '../views/Home.vue'\n"
            "const router = createRouter({ history: createWebHistory(), routes: [{ path: '/', "
            "component: Home }] })\nexport default router\n"}});
  auto got = changedClosureSupplementalVueViteDeclarativeSnapshots(
      base::Context::Background(), v.ws,
      {"src/data/products.ts", "src/data/client.ts", "src/router/index.ts"}, v.changes);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> pinned;
  for (const auto& s : got->first) pinned.push_back(s.ID);
  EXPECT_EQ(got->second, (std::vector<std::string>{"src/data/client.ts"}));
  EXPECT_EQ(pinned, (std::vector<std::string>{"src/data/products.ts", "src/router/index.ts"}));
}

TEST(ChangedArtifactSplit, SortsSourcesAndPinsArtifacts) {
  ViteWorkspace v;
  v.Build({{"go.mod", "module shop/api\n\ngo 1.21\n"}}, {{"src/app.go", "package app\n"},
                                                         {"go.mod", "module shop/api\n\ngo 1.22\n"},
                                                         {"config/app.yaml", "a: 1\n"},
                                                         {"web/styles.css", "a {}\n"}});
  agentloop::SealedTaskContract contract{
      .Clauses = {{.ID = "t1/mod", .Text = "go.mod(module shop/api, go 1.22)"}}};
  auto got = changedClosureSplitChangedArtifacts(v.ws, v.changes.ChangedFiles, v.changes, contract);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sources, (std::vector<std::string>{"src/app.go"}));
  EXPECT_TRUE(got->GoMod);
  ASSERT_EQ(got->Projects.size(), 2u);
  EXPECT_EQ(got->Projects[0].ID, "config/app.yaml");
  EXPECT_EQ(got->Projects[1].ID, "web/styles.css");
  auto empty = changedClosureSplitChangedArtifacts(v.ws, {}, v.changes, contract);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Sources.empty() && empty->Projects.empty() && !empty->GoMod);
  auto unsafe = changedClosureSplitChangedArtifacts(v.ws, {"/abs.go"}, v.changes, contract);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(changedClosureGoModuleFailureDisposition(unsafe.error()), "coverage_gap");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(UnseededSupplements, TestsAndPlainScripts) {
  auto entry = [](std::string p, std::string kind, std::string sha) {
    return RunSourceInventoryEntry{std::move(p), std::move(kind), 1, std::move(sha)};
  };
  changedClosureSourceChanges c;
  c.AcceptedFiles = {"tests/cart.test.ts", "scripts/build.mjs", "scripts/legacy.CJS",
                     "scripts/build.sh"};
  c.CurrentInventory.Entries = {
      entry("tests/cart.test.ts", "test", "h1"),  entry("src/util.ts", "source", "h2"),
      entry("scripts/build.mjs", "source", "h3"), entry("scripts/legacy.CJS", "source", "h4"),
      entry("scripts/build.sh", "source", "h5"),  entry("scripts/run.js", "source", "h6")};
  c.Delta = {{"tests/cart.test.ts", "modified", "h0", "h1"},
             {"scripts/build.mjs", "added", "", "h3"},
             {"scripts/legacy.CJS", "added", "", "h4"},
             {"scripts/build.sh", "added", "", "h5"},
             {"scripts/run.js", "added", "", "h6"}};
  auto tests = changedClosureSupplementalUnseededTestSnapshots(
      {"./tests/cart.test.ts", "tests/cart.test.ts", "src/util.ts"}, c);
  ASSERT_TRUE(tests) << tests.error().message();
  EXPECT_EQ(tests->first, (std::vector<agentloop::SourceSnapshot>{{"tests/cart.test.ts", "h1"}}));
  EXPECT_EQ(tests->second, (std::vector<std::string>{"src/util.ts"}));
  auto scripts = changedClosureSupplementalPlainScriptSnapshots(
      {"scripts/build.mjs", "scripts/legacy.CJS", "scripts/build.sh", "scripts/run.js"}, c);
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->first.size(), 2u);
  EXPECT_EQ(scripts->second, (std::vector<std::string>{"scripts/build.sh", "scripts/run.js"}));

  auto outside = c;
  outside.AcceptedFiles = {};
  EXPECT_EQ(changedClosureSupplementalUnseededTestSnapshots({"tests/cart.test.ts"}, outside)
                .error()
                .message(),
            "unseeded test source \"tests/cart.test.ts\" is outside the accepted-write ledger");
  auto otherHash = c;
  otherHash.Delta[0] = {"tests/cart.test.ts", "added", "", "hx"};
  EXPECT_EQ(
      changedClosureSupplementalUnseededTestSnapshots({"tests/cart.test.ts"}, otherHash)
          .error()
          .message(),
      "unseeded test source \"tests/cart.test.ts\" is not a hash-pinned accepted added or modified "
      "run-source delta");
  auto conflicting = c;
  conflicting.Delta.push_back({"scripts/run.js", "modified", "h", "h6"});
  EXPECT_EQ(changedClosureSupplementalPlainScriptSnapshots({"src/util.ts"}, conflicting)
                .error()
                .message(),
            "unseeded changed source \"scripts/run.js\" has conflicting run-source deltas");
  EXPECT_TRUE(changedClosureSupplementalPlainScriptSnapshots({}, conflicting));
  auto unsafe = changedClosureSupplementalPlainScriptSnapshots({"../outside.js"}, c);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().message().starts_with(
      "canonicalize unseeded changed sources: unsafe changed path"));
}

}  // namespace
}  // namespace tessivane::services

#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rules/rules.h"
#include "internal/verify/store/store.h"

namespace tessivane::services {
namespace {

// A changed TypeScript facade with no symbols of its own is certified through the functions of
// its implementation, bound to the owner task's sealed shape clauses.
TEST(FacadeClosure, ChangedFacadeIsCertifiedThroughItsImplementation) {
  const std::string goal =
      "Build the shop API.\n\n=== src/api.ts ===\n"
      "The module must contain exactly these 3 public exports:\n"
      "```ts\nexport type Shape = { id: string };\nexport { create, parse } from "
      "'./impl.ts';\n```\n";
  ViteWorkspace v;
  v.Build({{"src/impl.ts",
            "export function create(id: string) {\n  return { id };\n}\n\n"
            "export function parse(s: string) {\n  return create(s.trim());\n}\n"},
           {"src/api.ts",
            "export type Shape = { id: number };\nexport { create, parse } from './impl.ts';\n"}},
          {{"src/api.ts",
            "export type Shape = { id: string };\nexport { create, parse } from './impl.ts';\n"}});
  const std::vector<agentloop::SourceSnapshot> sources{{"goal", "sha256:goal"},
                                                       {"task/t1", "sha256:task"}};
  agentloop::SealedTaskContract contract{
      .RunID = "run-1",
      .TaskID = "t1",
      .Clauses = {
          {.ID = "t1/shape",
           .Text =
               "src/api.ts is a transparent facade over src/impl.ts with exactly 3 public exports",
           .Category = "source_shape",
           .Sources = sources}}};
  auto host = changedClosureHostTransparentFacadeClauses(goal, "t1", {"src/api.ts"}, sources);
  ASSERT_EQ(host.size(), 1u);
  contract.Clauses.push_back(host[0]);

  auto coverage = changedClosureFreshCoverageFor(v.changes.CurrentInventory);
  ASSERT_TRUE(coverage);
  auto artifacts = changedClosureSplitChangedArtifacts(v.ws, {"src/api.ts"}, v.changes, contract);
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  ASSERT_EQ(artifacts->Sources, (std::vector<std::string>{"src/api.ts"}));

  auto store = verify::store::Open(v.dir.Join("cache.db"));
  ASSERT_TRUE(store);
  verify::pipeline::Engine engine;
  engine.Store = store->get();
  engine.Extractor = std::make_shared<verify::rules::StaticExtractor>();
  engine.Verifier = std::make_shared<verify::rules::StaticVerifier>();
  engine.Opts.ExtractorVersion = 17;
  engine.Opts.VerifierVersion = 3;
  engine.Opts.Composer = std::make_shared<verify::rules::Composer>();
  engine.Opts.SourceRoot = v.ws;
  auto ran = engine.Run(base::Context::Background(), coverage->ParserFiles);
  ASSERT_TRUE(ran.Result && !ran.Err);

  auto fresh =
      changedClosureFreshClosureFor(base::Context::Background(), v.ws, *ran.Result, *coverage,
                                    contract, v.changes, *artifacts, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  std::vector<std::string> files;
  for (const auto& f : fresh->Files) files.push_back(f.ID);
  EXPECT_EQ(files, (std::vector<std::string>{"src/api.ts", "src/impl.ts"}));
  std::set<std::string> facadeBound;
  for (const auto& b : fresh->Bindings)
    if (b.ID.starts_with("sealed-facade:src/api.ts:")) facadeBound.insert(b.SymbolID);
  EXPECT_EQ(facadeBound.size(), 2u) << "create and parse each bound to the sealed shape clauses";
}

}  // namespace
}  // namespace tessivane::services
