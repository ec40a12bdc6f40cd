#include "services/agentloop/step_io_view.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/authored_flows.h"
#include "services/agentloop/service.h"

namespace tessivane::services {
namespace {

using agentloop::Time;

void writeRecord(const std::string& run_dir, const std::string& node, int visit, const char* which,
                 const nlohmann::ordered_json& rec) {
  const std::string dir = agentloop::stepIODir(run_dir, node);
  ASSERT_TRUE(base::MkdirAll(dir));
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%s.json", visit, which);
  ASSERT_TRUE(base::WriteFile(dir + "/" + name, base::Marshal(rec).value()));
}

void writeInput(const std::string& run_dir, const std::string& node, int visit, int64_t start_s,
                std::string value = "[1,2]", bool truncated = false) {
  agentloop::StepIOInputRecord in;
  in.Node = node;
  in.Visit = visit;
  in.Attempt = 1;
  in.StartedAt = Time{std::chrono::seconds(start_s)};
  in.OK = true;
  in.Inputs = {{"plan", "planner", "out:planner", "json", true, std::move(value), 5, truncated}};
  writeRecord(run_dir, node, visit, "in", agentloop::ToJSON(in));
}

void writeOutput(const std::string& run_dir, const std::string& node, int visit) {
  agentloop::StepIOOutputRecord out;
  out.Node = node;
  out.Visit = visit;
  out.Status = "passed";
  out.Text = {"text", "", "", "text", true, "done", 4, false};
  out.Published = R"({"b":[1],"a":"x"})";
  out.EndedAt = Time{std::chrono::seconds(1700000100)};
  writeRecord(run_dir, node, visit, "out", agentloop::ToJSON(out));
}

TEST(StepIOViewTest, PerTaskStepAcrossRuntimeNodes) {
  base::TempDir runs;
  AgentLoopService service(runs.path());
  const std::string run = runs.Join("loop-00000001");
  ASSERT_TRUE(base::MkdirAll(run));
  agentloop::RuntimeNodeProvenance prov{
      {"t1.code", {{"main", "code"}}},
      {"t2.code", {{"main", "code"}}},
      {"sub.code", {{"main", "call"}, {"inner", "code"}}},
  };
  ASSERT_TRUE(writeAuthoredRuntimeProvenance(run, &prov));
  ASSERT_TRUE(base::WriteFile(run + "/authored-loop.yaml", "id: main\nname: Main\nnodes: []\n"));
  writeInput(run, "t2.code", 1, 1700000000);
  writeOutput(run, "t2.code", 1);
  writeInput(run, "t1.code", 1, 1700000050, "[1,", true);
  writeOutput(run, "t1.code", 2);  // output without input: zero start, sorts first
  writeInput(run, "sub.code", 1, 1600000000);

  auto visits = GetLoopStepIO(service, "loop-00000001", " code ");
  ASSERT_TRUE(visits) << visits.error().message();
  ASSERT_EQ(visits->size(), 3u);
  EXPECT_EQ((*visits)[0].NodeID, "t1.code");
  EXPECT_EQ((*visits)[0].Visit, 2);
  EXPECT_TRUE((*visits)[0].InputsOK);
  EXPECT_EQ((*visits)[1].NodeID, "t2.code");
  EXPECT_EQ((*visits)[2].NodeID, "t1.code");
  EXPECT_EQ((*visits)[2].Inputs[0].Value, "[1,");  // truncated JSON shown unchanged
  EXPECT_EQ((*visits)[1].Inputs[0].Value, "[\n  1,\n  2\n]");
  const auto j = ToJSON((*visits)[1]);
  EXPECT_EQ(j["published"].size(), 2u);
  EXPECT_EQ(j["published"][0]["name"], "b");
  EXPECT_EQ(j["publishedJson"], R"({"b":[1],"a":"x"})");
  EXPECT_EQ(ToJSON((*visits)[0])["startedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(ToJSON((*visits)[0])["inputs"], nlohmann::ordered_json::array());

  auto blank = GetLoopStepIO(service, "loop-00000001", "  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto bad = GetLoopStepIO(service, "a/b", "code");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid run id \"a/b\"");
}

TEST(StepIOViewTest, NoProvenanceNoSnapshots) {
  base::TempDir runs;
  const std::string run = runs.Join("r");
  ASSERT_TRUE(base::MkdirAll(run));
  EXPECT_TRUE(stepIORuntimeIDs(run, "x").empty());
  writeInput(run, "x", 1, 1700000000);
  EXPECT_EQ(stepIORuntimeIDs(run, "x"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tessivane::services
