#include "internal/indexer/contracts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/core/vocabulary.h"

namespace tessivane::indexer {
namespace {

core::SymbolRecord symbol(std::string id, std::string name, std::string kind, std::string file) {
  core::SymbolRecord s;
  s.SymbolID = std::move(id);
  s.Name = std::move(name);
  s.Kind = std::move(kind);
  s.FilePath = std::move(file);
  s.LineStart = 1;
  s.LineEnd = 4;
  return s;
}

std::vector<std::string> ids(const std::vector<CodeContractView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.SymbolID);
  return out;
}

TEST(CodeContracts, ViewOfOneSymbol) {
  auto parse = symbol("s1", "parse", "function", "src/p.ts");
  parse.Signature = "parse(s)";
  parse.Effects = {"io"};
  parse.Pure = true;
  auto v = symbolToContract(nullptr, parse);
  EXPECT_EQ(v.Intent, "Function parse with signature `parse(s)` in `src/p.ts`");
  EXPECT_EQ(v.ContractID, "ctr:s1");
  EXPECT_EQ(v.Effects, (std::vector<std::string>{"io", "pure"}));
  EXPECT_EQ(v.ArchitectureNodeIDs, std::vector<std::string>{"arch:sys:src"});
  auto j = v.ToJSON();
  EXPECT_TRUE(j["inputs"].is_array());
  EXPECT_FALSE(j.contains("updatedAt"));
  EXPECT_EQ(j["liteCodeSource"], "inferred");
  EXPECT_EQ(j.begin().key(), "symbolId");

  EXPECT_TRUE(base::HasPrefix(symbolToContract(nullptr, symbol("s2", "", "", "a.ts")).Intent,
                              "Symbol  in"));
  auto documented = symbol("s3", "sum", "function", "a.ts");
  auto facts = std::make_shared<::tessivane::core::FunctionFacts>();
  facts->DocComment = "\n  \nAdds two numbers.\nNever overflows.";
  facts->ReturnType = "number";
  documented.Facts = facts;
  auto d = symbolToContract(nullptr, documented);
  EXPECT_EQ(d.Intent, "Adds two numbers.");
  EXPECT_EQ(d.Comments, facts->DocComment);
  EXPECT_EQ(d.Outputs, std::vector<std::string>{"number"});
  EXPECT_TRUE(symbolToContract(nullptr, symbol("s4", "x", "variable", "a.ts")).Effects.empty());
}

TEST(CodeContracts, SelectionByNodeSymbolAndLinks) {
  Snapshot snap;
  snap.Symbols = {
      symbol("a", "a", "function", "src/a.ts"), symbol("b", "b", "function", "src/a-ts"),
      symbol("c", "c", "function", "lib/c.ts"), symbol("r", "r", "function", "main.go")};
  snap.Reindex();
  EXPECT_EQ(ids(BuildContracts("", "", nullptr, snap)),
            (std::vector<std::string>{"a", "b", "c", "r"}));
  EXPECT_EQ(ids(BuildContracts("", "c", nullptr, snap)), std::vector<std::string>{"c"});
  EXPECT_TRUE(BuildContracts("", "zz", nullptr, snap).empty());
  EXPECT_EQ(ids(BuildContracts("mod:file:src/a.ts", "", nullptr, snap)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(BuildContracts("arch:sys:src", "", nullptr, snap)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(BuildContracts("mod:core:src", "", nullptr, snap)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(BuildContracts("svc_main-go_node", "", nullptr, snap)),
            std::vector<std::string>{"r"});

  NodeLinkMap links;
  links.ByNodeID["n1"] = {{"c"}, {"src/a.ts"}};
  links.ByNodeID["n2"] = {{}, {"lib/c.ts"}};
  EXPECT_EQ(ids(BuildContracts("n1", "", &links, snap)), (std::vector<std::string>{"a", "c"}));
  // File paths alone do not link: the path rules decide, and "n2" matches nothing.
  EXPECT_TRUE(BuildContracts("n2", "", &links, snap).empty());
  auto linked = BuildContracts("", "c", &links, snap);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].ArchitectureNodeIDs, (std::vector<std::string>{"arch:sys:lib", "n1"}));
}

TEST(NodeLinks, UsableOnlyWithNodeEntries) {
  base::TempDir dir("node-links-");
  EXPECT_FALSE(LoadNodeLinks(dir.path()).second);
  EXPECT_FALSE(LoadNodeLinks("").second);
  dir.Write(".tessivane/index/node-links.yaml", "schemaVersion: 1\nbyNodeId: {}\n");
  EXPECT_FALSE(LoadNodeLinks(dir.path()).second);
  dir.Write(".tessivane/index/node-links.yaml", "byNodeId: [unclosed\n\n\n");
  EXPECT_FALSE(LoadNodeLinks(dir.path()).second);
  dir.Write(".tessivane/index/node-links.yaml",
            "schemaVersion: 2\ngeneratedAt: now\nbyNodeId:\n  arch:sys:src:\n    symbolIds: [a, "
            "b]\n    filePaths: [src/a.ts]\n");
  auto [links, ok] = LoadNodeLinks(dir.path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(links.SchemaVersion, 2);
  ASSERT_TRUE(links.ByNodeID.contains("arch:sys:src"));
  EXPECT_EQ(links.ByNodeID["arch:sys:src"].SymbolIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(links.ByNodeID["arch:sys:src"].FilePaths, std::vector<std::string>{"src/a.ts"});
}

}  // namespace
}  // namespace tessivane::indexer
