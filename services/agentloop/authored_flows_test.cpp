#include "services/agentloop/authored_flows.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

agentloop::NodeYAML subflow(const std::string& id, const std::string& flow) {
  agentloop::NodeYAML n;
  n.ID = id;
  n.Kind = "subflow";
  n.Subflow = agentloop::SubflowRef{.FlowID = flow};
  return n;
}

agentloop::FlowSpec flow(const std::string& id, std::vector<agentloop::NodeYAML> nodes = {}) {
  agentloop::FlowSpec f;
  f.ID = id;
  f.Name = "Flow " + id;
  f.Version = 2;
  agentloop::NodeYAML start;
  start.ID = "s";
  start.Kind = "start";
  nodes.insert(nodes.begin(), start);
  f.Nodes = std::move(nodes);
  return f;
}

TEST(AuthoredFlows, SnapshotsAreRecordedOnceAndVerifiedOnRead) {
  std::map<std::string, agentloop::FlowSpec> lib = {{"b", flow("b", {subflow("x", "c")})},
                                                    {"c", flow("c")},
                                                    {"a", flow("a", {subflow("y", "c")})}};
  agentloop::FlowResolver resolve =
      [&](const std::string& id) -> base::Result<std::optional<agentloop::FlowSpec>> {
    auto it = lib.find(id);
    if (it == lib.end()) return std::optional<agentloop::FlowSpec>();
    return std::optional<agentloop::FlowSpec>(it->second);
  };
  base::TempDir run("run-flows-");
  std::vector<agentloop::NodeYAML> loop = {subflow("n1", "b"), subflow("n2", "a"),
                                           subflow("n3", "  ")};
  ASSERT_TRUE(snapshotReferencedFlows(run.path(), &loop, resolve));
  auto manifest = nlohmann::json::parse(*base::ReadFile(run.Join("authored-flows/manifest.json")));
  ASSERT_EQ(manifest["flows"].size(), 3u);  // a, b, c: c once
  EXPECT_EQ(manifest["flows"][0]["id"], "a");
  EXPECT_EQ(manifest["flows"][2]["path"], "c.yaml");

  auto got = loadRunFlowSnapshot(run.path(), "c");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->first->ID, "c");
  auto none = loadRunFlowSnapshot(run.path(), "zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);

  const std::string file = run.Join("authored-flows/c.yaml");
  ASSERT_TRUE(base::WriteFile(file, *base::ReadFile(file) + " "));
  auto bad = loadRunFlowSnapshot(run.path(), "c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "recorded flow snapshot \"c\" failed SHA-256 integrity verification");

  // A cycle stops the recording.
  lib["c"] = flow("c", {subflow("z", "b")});
  base::TempDir run2("run-flows-");
  auto st = snapshotReferencedFlows(run2.path(), &loop, resolve);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: subflow reference cycle while recording source snapshots at \"b\"");
}

TEST(AuthoredFlows, NoSubflowsAndProvenance) {
  base::TempDir run("run-flows-");
  std::vector<agentloop::NodeYAML> loop;
  ASSERT_TRUE(snapshotReferencedFlows(run.path(), &loop, nullptr));
  EXPECT_EQ(*base::ReadFile(run.Join("authored-flows/manifest.json")),
            "{\n  \"version\": 1,\n  \"flows\": null\n}");
  auto got = loadRunFlowSnapshot(run.path(), "a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);

  agentloop::RuntimeNodeProvenance prov = {{"t1.code", {{"loop", "n1"}, {"flow-b", "code"}}}};
  ASSERT_TRUE(writeAuthoredRuntimeProvenance(run.path(), &prov));
  auto back = loadAuthoredRuntimeProvenance(run.path());
  ASSERT_TRUE(back);
  ASSERT_EQ((*back)["t1.code"].size(), 2u);
  EXPECT_EQ((*back)["t1.code"][1].FlowID, "flow-b");
  ASSERT_TRUE(base::WriteFile(run.Join("authored-runtime-provenance.json"), "[1]"));
  EXPECT_FALSE(loadAuthoredRuntimeProvenance(run.path()));
}

}  // namespace
}  // namespace tessivane::services
