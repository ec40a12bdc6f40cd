#include "services/contracts/contracts.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

class ContractsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("shop");
    dir_.Write("shop/src/cart.ts",
               "export function total(items: number[]): number {\n"
               "  return items.reduce((a, b) => a + b, 0);\n}\n");
    dir_.Write("shop/lib/tax.ts", "export function tax(n: number): number {\n  return n / 5;\n}\n");
    pool_ = [this](std::string_view folder) -> std::shared_ptr<indexer::Indexer> {
      std::lock_guard lk(mu_);
      auto& idx = indexers_[std::string(folder)];
      if (!idx) idx = indexer::Indexer::New(folder);
      return idx;
    };
    resolver_ = [this](const base::Context&) -> base::Result<ActiveProject> { return project_; };
    project_.ID = "p1";
    project_.RootPath = root_;
  }
  std::string symbolID(std::string_view name) {
    auto snap = pool_(root_)->Current();
    if (!snap) return "";
    for (const auto& s : snap->Symbols)
      if (s.Name == name) return s.SymbolID;
    return "";
  }

  base::TempDir dir_{"contracts-service-"};
  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<indexer::Indexer>> indexers_;
  IndexerPool pool_;
  ActiveProject project_;
  ActiveProjectResolver resolver_;
};

TEST_F(ContractsServiceTest, ListsByNodeAndSymbolAndEditsTheReturnedViewOnly) {
  ContractsService svc(pool_, resolver_);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(svc.ServiceStartup(ctx));
  auto all = svc.List(ctx, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_GE(all->Contracts.size(), 2u);
  std::string total = symbolID("total");
  ASSERT_FALSE(total.empty());

  auto bySystem = svc.List(ctx, {"arch:sys:lib", ""});
  ASSERT_TRUE(bySystem);
  ASSERT_EQ(bySystem->Contracts.size(), 1u);
  EXPECT_EQ(bySystem->Contracts[0].SymbolName, "tax");

  // Node links written by the index pipeline decide which symbols belong to a node.
  dir_.Write("shop/.tessivane/index/node-links.yaml",
             "schemaVersion: 1\nbyNodeId:\n  checkout:\n    symbolIds: [\"" + total + "\"]\n");
  auto linked = svc.List(ctx, {"checkout", ""});
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->Contracts.size(), 1u);
  EXPECT_EQ(linked->Contracts[0].SymbolID, total);
  EXPECT_EQ(linked->Contracts[0].ArchitectureNodeIDs,
            (std::vector<std::string>{"arch:sys:src", "checkout"}));

  auto req = UpdateRequest::FromJSON(nlohmann::json{{"inputs", nlohmann::json::array()},
                                                    {"liteCode", "sum(items)"},
                                                    {"intent", "Adds the prices"},
                                                    {"comments", nullptr}});
  ASSERT_TRUE(req) << req.error().message();
  // A list given empty is present; a null or missing field is absent.
  ASSERT_TRUE(req->Inputs && req->Inputs->empty());
  EXPECT_FALSE(req->Comments);
  EXPECT_FALSE(req->Outputs);
  auto edited = svc.Update(ctx, total, *req);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_TRUE(edited->Contract.Inputs.empty());
  EXPECT_EQ(edited->Contract.Intent, "Adds the prices");
  EXPECT_EQ(edited->Contract.LiteCode, "sum(items)");
  EXPECT_EQ(edited->Contract.LiteCodeSource, "manual");
  auto j = edited->ToJSON();
  EXPECT_TRUE(j["contract"]["inputs"].is_array());

  auto withInputs = UpdateRequest::FromJSON(nlohmann::json{{"inputs", {"items"}}});
  ASSERT_TRUE(withInputs);
  auto kept = svc.Update(ctx, total, *withInputs);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Contract.Inputs, std::vector<std::string>{"items"});
  EXPECT_NE(kept->Contract.Intent, "Adds the prices");  // nothing was stored
  EXPECT_EQ(kept->Contract.LiteCodeSource, "inferred");

  auto plain = svc.Update(ctx, total, UpdateRequest{});
  auto lite = svc.GenerateLiteCode(ctx, total, true);
  ASSERT_TRUE(plain && lite);
  EXPECT_EQ(lite->ToJSON(), plain->ToJSON());

  auto missing = svc.Update(ctx, "nope", UpdateRequest{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "symbol not found: nope");
  EXPECT_FALSE(UpdateRequest::FromJSON(nlohmann::json{{"inputs", "items"}}));
}

TEST_F(ContractsServiceTest, ProjectAndIndexerErrors) {
  auto ctx = base::Context::Background();
  struct Case {
    ActiveProjectResolver resolver;
    IndexerPool pool;
    std::string want;
  } cases[] = {
      {[](const base::Context&) -> base::Result<ActiveProject> {
         return base::Fail("window \"w2\" is closed");
       },
       pool_, "window \"w2\" is closed"},
      {[](const base::Context&) -> base::Result<ActiveProject> {
         return ActiveProject{.ID = "x", .RootPath = "/r", .Empty = true};
       },
       pool_, "no project selected"},
      {[](const base::Context&) -> base::Result<ActiveProject> {
         return ActiveProject{.ID = "x", .RootPath = "  "};
       },
       pool_, "no project selected"},
      {resolver_, nullptr, "indexer not wired"},
  };
  for (const auto& c : cases) {
    ContractsService svc(c.pool, c.resolver);
    auto list = svc.List(ctx, {});
    ASSERT_FALSE(list) << c.want;
    EXPECT_EQ(list.error().message(), c.want);
    auto update = svc.Update(ctx, "s", {});
    ASSERT_FALSE(update) << c.want;
    EXPECT_EQ(update.error().message(), c.want);
  }

  // An agent workspace's worktree is indexed in place of the project root.
  std::string worktree = dir_.Join("agent-wt");
  dir_.Write("agent-wt/only.ts", "export function only(): number {\n  return 1;\n}\n");
  project_.Workspace = WorkspaceContext{.WorktreePath = worktree};
  ContractsService svc(pool_, resolver_);
  auto list = svc.List(ctx, {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Contracts.size(), 1u);
  EXPECT_EQ(list->Contracts[0].SymbolName, "only");
}

}  // namespace
}  // namespace tessivane::services
