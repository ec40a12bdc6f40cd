#include "internal/agentloop/loop_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/guardrails.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

std::string LoopData(const std::string& name) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL / "loops" / name).lexically_normal().string();
}

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : "";
}

struct GoldenCase {
  std::string spec, golden, runID, goal, workdir;
  std::vector<PlannedTask> tasks;
};

// Compiles a loop, installs it in an engine, lets the run recorder write loop.yaml and compares
// it with a file written by hand; then reads the file back and writes it again.
TEST(LoopFileGolden, CompiledLoopsExportToTheirGoldenFiles) {
  PlannedTask t1{.ID = "t1",
                 .Title = "Add parser",
                 .Instructions = "  Write the parser.\nKeep it small.\n",
                 .FilesToEdit = {"parser.go"}};
  PlannedTask t2{.ID = "t2",
                 .Title = "Use parser",
                 .Instructions = "Call the parser from main.",
                 .DependsOn = {"t1"},
                 .ValidationTests = {PlannedValidation{.ID = "v1", .RequireGreen = true}}};
  const GoldenCase cases[] = {
      {"per_task.yaml",
       "per_task.loop.yaml",
       "run-1",
       "Ship the parser",
       "/work/project",
       {t1, t2}},
      {"single.yaml", "single.loop.yaml", "run-2", "Tidy the docs", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto spec = LoadLoopSpec(LoopData(c.spec));
    ASSERT_TRUE(spec) << spec.error().message();
    CompileOptions opts;
    opts.Goal = c.goal;
    opts.Tasks = c.tasks;
    opts.Guardrails.TestCommand = spec->TestCommand;
    opts.Guardrails.RulesValidator = kRulesValidator;
    if (spec->Mode == "per_task") opts.Guardrails.FinalizeMemory = RunFinalizeMemory(spec->ID);
    auto graph = CompileLoopSpec(&*spec, opts);
    ASSERT_TRUE(graph) << graph.error().message();

    // Enforcing the guardrails again adds nothing.
    auto nodes = (*graph)->NodesSorted().size();
    auto edges = (*graph)->EdgesCopy().size();
    ASSERT_TRUE(EnforceGuardrails(**graph, opts.Guardrails));
    EXPECT_EQ((*graph)->NodesSorted().size(), nodes);
    EXPECT_EQ((*graph)->EdgesCopy().size(), edges);

    EngineFixture fx;
    auto cfg = fx.MakeConfig(c.runID);
    cfg.Goal = c.goal;
    cfg.Workdir = c.workdir;
    auto engine = New(cfg);
    ASSERT_TRUE(engine);
    (*engine)->Graph = *graph;
    ASSERT_TRUE(ApplySpecToEngine(**engine, *spec));

    base::TempDir runs("agentloop-loopfile-");
    auto rec = NewRecorder(runs.path(), c.runID);
    ASSERT_TRUE(rec);
    ASSERT_TRUE((*rec)->SaveLoop(**engine));
    const std::string path = base::filepath::Join((*rec)->Dir(), "loop.yaml");
    const std::string golden = Read(LoopData(c.golden));
    EXPECT_EQ(Read(path), golden);
    auto info = base::Stat(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0777, 0644u);

    // Read back: the graph checks, and exporting the reloaded loop gives the same bytes.
    auto file = LoadLoopFile(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(MarshalLoopFileYAML(*file), golden);
    EngineFixture fx2;
    auto again = New(fx2.MakeConfig("other"));
    ASSERT_TRUE(again);
    (*again)->SetDefaultRecovery({});  // a file without a ladder keeps the engine's own
    ASSERT_TRUE(Apply(*file, **again)) << "apply";
    (*again)->RunID = c.runID;
    EXPECT_EQ(MarshalLoopFileYAML(ExportLoopFile(**again)), golden);
  }
}

TEST(LoopFileApply, ErrorsLeaveTheEngineOrReportThePipeline) {
  EngineFixture fx;
  auto e = New(fx.MakeConfig());
  ASSERT_TRUE(e);
  auto before = (*e)->Graph;
  // A graph that fails its check is not installed.
  auto bad = ParseLoopYAML(
      "goal: other\nnodes:\n    - id: a\n      kind: action\n    - id: b\n      kind: action\n"
      "edges:\n    - from: a\n      to: b\n    - from: b\n      to: a\n");
  ASSERT_TRUE(bad);
  auto st = Apply(*bad, **e);
  ASSERT_FALSE(st);
  EXPECT_EQ((*e)->Graph, before);
  EXPECT_EQ((*e)->Goal, "test goal");
  // An unknown phase is reported after the graph is installed.
  auto phases = ParseLoopYAML(
      "pipeline:\n    - nope\nagents:\n    - role: critic\nnodes:\n    - id: a\n      kind: "
      "action\n");
  ASSERT_TRUE(phases);
  st = Apply(*phases, **e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: unknown phase \"nope\" (register it with RegisterPhase)");
  EXPECT_TRUE((*e)->Graph->Node("a"));
  EXPECT_TRUE((*e)->Agents->Lookup("critic"));
}

// A spec file written in the writer's own layout reads and writes back to the same bytes.
TEST(LoopFileGolden, SpecFileRoundTrips) {
  const std::string text = Read(LoopData("per_task.yaml"));
  auto spec = ParseLoopSpec(text);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(MarshalLoopSpecYAML(*spec), text);
  base::TempDir dir("agentloop-spec-");
  const auto path = dir.Join("loop.yaml");
  ASSERT_TRUE(SaveLoopSpec(*spec, path));
  EXPECT_EQ(Read(path), text);
}

}  // namespace
}  // namespace tessivane::agentloop
