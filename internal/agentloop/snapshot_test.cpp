#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

extern char** environ;

namespace tessivane::agentloop {
namespace {

using testing::AddTask;
using testing::EngineFixture;
using testing::kBg;
using testing::TrackingExecutor;

const std::string kMain = "agentloop/run/r1/snapshot";

TEST(Snapshot, RoundTripRestoresRunningAsPendingAndKeepsNumbering) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  e->Graph->Node("t.code")->Status = "running";
  e->SetBlackboard("out:t.code", "hello");
  e->setRecovery("t", "be careful", std::vector<std::string>{"t.check: boom"});
  ASSERT_TRUE(e->saveSnapshotToWithGraph(kBg, kMain, ""));
  const int64_t seq = e->EventSeq();

  auto back = Load(kBg, "r1", fx.MakeDeps());
  ASSERT_TRUE(back) << back.error().message();
  auto& r = **back;
  EXPECT_TRUE(r.Confirmed());
  EXPECT_EQ(r.Goal, "test goal");
  EXPECT_EQ(r.Graph->Node("t.code")->Status, "pending");
  EXPECT_EQ(r.BlackboardValue("out:t.code"), "hello");
  EXPECT_EQ(r.recoveryHintFor("t"), "be careful");
  EXPECT_EQ(r.recoveryEvidence(r.Graph->Node("t")), std::vector<std::string>{"t.check: boom"});
  EXPECT_EQ(r.EventLog().size(), e->EventLog().size());
  r.emit({.Type = "resumed"});
  EXPECT_EQ(r.EventLog().back().Seq, seq + 1);
  EXPECT_EQ(PeekSnapshotWorkdir(kBg, fx.store, "nope"), "");
}

TEST(Snapshot, CorruptOrMissingMainSnapshot) {
  struct Case {
    std::string name;
    bool main_missing;
    bool with_checkpoint;
    bool with_copies;  // run-folder copies, the newest one torn
    std::string want_err;
    std::string want_status;  // status of node "a" after revival
    std::string want_detail;
  };
  const std::vector<Case> cases = {
      {"corrupt, checkpoint", false, true, false, "", "failed",
       "main snapshot was corrupt (quarantined); revived from checkpoint "
       "agentloop/run/r1/checkpoint/cp — progress after it was lost"},
      {"corrupt, nothing else", false, false, false,
       "agentloop: snapshot for run \"r1\" is corrupt (quarantined to "
       "agentloop/run/r1/snapshot.corrupt) and no checkpoint exists: ",
       "", ""},
      {"corrupt, run-folder copies", false, true, true, "", "passed", "COPY"},
      {"missing, run-folder copies", true, false, true, "", "passed", "COPY"},
      {"missing, checkpoint", true, true, false, "", "failed",
       "main snapshot was missing; revived from checkpoint agentloop/run/r1/checkpoint/cp — "
       "progress after it was lost"},
      {"missing, nothing", true, false, false, "agentloop: no snapshot for run \"r1\"", "", ""},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    auto a = *e->Graph->AddNode(Node{.ID = "a", .Kind = "action"});
    ASSERT_TRUE(e->ConfirmPlan(kBg));
    const std::string run_dir = fx.dir.Join("run");
    if (c.with_checkpoint) {
      a->Status = "failed";
      ASSERT_TRUE(e->saveSnapshotToWithGraph(kBg, "agentloop/run/r1/checkpoint/cp", ""));
      ASSERT_TRUE(
          fx.store->Set(kBg, "agentloop/run/r1/last_checkpoint", "agentloop/run/r1/checkpoint/cp"));
    }
    std::string copy_path;
    if (c.with_copies) {
      a->Status = "passed";
      ASSERT_TRUE(e->saveSnapshotToWithGraph(kBg, kMain, ""));
      auto good = *fx.store->Get(kBg, kMain);
      copy_path = base::filepath::Join(run_dir, "snapshots/000002.json");
      ASSERT_TRUE(base::MkdirAll(base::filepath::Join(run_dir, "snapshots")));
      ASSERT_TRUE(base::WriteFile(base::filepath::Join(run_dir, "snapshots/000001.json"), "{}"));
      ASSERT_TRUE(base::WriteFile(copy_path, *good));
      ASSERT_TRUE(base::WriteFile(base::filepath::Join(run_dir, "snapshots/000003.json"),
                                  good->substr(0, good->size() / 2)));
    }
    if (c.main_missing)
      ASSERT_TRUE(fx.store->Delete(kBg, kMain));
    else
      ASSERT_TRUE(fx.store->Set(kBg, kMain, "{\"run_id\": \"r1\", \"graph\": {"));
    auto deps = fx.MakeDeps();
    deps.RunDir = run_dir;
    auto back = Load(kBg, "r1", deps);
    if (!c.main_missing) {
      auto q = fx.store->Get(kBg, kMain + ".corrupt");
      ASSERT_TRUE(q && *q) << c.name;
      EXPECT_EQ(**q, "{\"run_id\": \"r1\", \"graph\": {") << c.name;
    }
    if (!c.want_err.empty()) {
      ASSERT_FALSE(back) << c.name;
      EXPECT_TRUE(back.error().message().starts_with(c.want_err))
          << c.name << ": " << back.error().message();
      continue;
    }
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ((*back)->Graph->Node("a")->Status, c.want_status) << c.name;
    auto log = (*back)->EventLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Type, "checkpoint") << c.name;
    const std::string want = c.want_detail == "COPY"
                                 ? std::string(c.main_missing ? "main snapshot was missing"
                                                              : "main snapshot was corrupt "
                                                                "(quarantined)") +
                                       "; revived from checkpoint " + copy_path +
                                       " — progress after it was lost"
                                 : c.want_detail;
    EXPECT_EQ(log.back().Detail, want) << c.name;
  }
}

TEST(Snapshot, InvalidRestoredGraph) {
  EngineFixture fx;
  ASSERT_TRUE(fx.store->Set(
      kBg, kMain,
      R"({"run_id":"r1","graph":{"nodes":{"a":{"id":"a","kind":"action"},"b":{"id":"b","kind":"action"}},)"
      R"("edges":[{"from":"a","to":"b","type":"data"},{"from":"b","to":"a","type":"dependency"}]}})"));
  auto back = Load(kBg, "r1", fx.MakeDeps());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(),
            "agentloop: restored snapshot has an invalid graph: agentloop: graph contains a "
            "dependency cycle");
}

// ---- a runner killed mid-run ----

// Runs only in a child process (hence disabled): drives run "rk" in the run folder under
// $AGENTLOOP_KILL_BASE until node "b" starts, says so on standard output and blocks there until it
// is killed.
TEST(KillChild, DISABLED_RunUntilKilled) {
  const char* base_dir = std::getenv("AGENTLOOP_KILL_BASE");
  if (!base_dir) GTEST_SKIP() << "runs only as the child of SnapshotKill";
  auto rec = NewRecorder(base_dir, "rk");
  ASSERT_TRUE(rec);
  auto store = *(*rec)->Store();
  auto executors = NewExecutorRegistry();
  executors->Register("action",
                      std::make_shared<FuncExecutor>([](const base::Context& ctx, ExecContext& ec) {
                        if (ec.Node->ID == "b") {
                          std::fputs("READY\n", stdout);
                          std::fflush(stdout);
                          ctx.Wait();
                        }
                        ec.Node->Status = StatusPassed;
                        return base::Ok();
                      }));
  Config cfg;
  cfg.RunID = "rk";
  cfg.LLM = std::make_shared<testing::ScriptedLLM>("m");
  cfg.Store = store;
  cfg.Memory = *NewNaiveMemory(kBg, store, MemoryKey("rk"));
  cfg.Executors = executors;
  auto e = *New(cfg);
  auto stop = (*rec)->Attach(e->Events());
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(e->Graph->AddNode(Node{.ID = id, .Kind = "action"}));
  ASSERT_TRUE(e->Graph->AddEdge("a", "b", "dependency"));
  ASSERT_TRUE(e->Graph->AddEdge("b", "c", "dependency"));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  (void)e->Run(kBg);
  stop();
}

TEST(SnapshotKill, RunnerKilledMidRunIsLoadedAgainAndFinishes) {
  base::TempDir base_dir("agentloop-kill-");
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  env.push_back("AGENTLOOP_KILL_BASE=" + base_dir.path());
  base::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {"--gtest_also_run_disabled_tests",
              "--gtest_filter=KillChild.DISABLED_RunUntilKilled"};
  cmd.env = env;
  cmd.stdout_output = base::Output::Pipe();
  cmd.stderr_output = base::Output::Discard();
  auto child = base::Process::Start(kBg, cmd);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[256];
  while (out.find("READY\n") == std::string::npos) {
    auto n = child->ReadStdout(buf);
    ASSERT_TRUE(n && *n > 0) << "child ended before it reached node b: " << out;
    out.append(buf, *n);
  }
  ASSERT_TRUE(child->Signal(SIGKILL));
  auto res = child->Wait();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->signal, SIGKILL);

  // A new runner picks the run up from its folder.
  auto rec = NewRecorder(base_dir.path(), "rk");
  ASSERT_TRUE(rec);
  auto store = *(*rec)->Store();
  int ran_a = 0;
  auto executors = NewExecutorRegistry();
  executors->Register("action",
                      std::make_shared<FuncExecutor>([&](const base::Context&, ExecContext& ec) {
                        if (ec.Node->ID == "a") ++ran_a;
                        ec.Node->Status = StatusPassed;
                        return base::Ok();
                      }));
  Deps deps;
  deps.LLM = std::make_shared<testing::ScriptedLLM>("m");
  deps.Store = store;
  deps.Memory = *NewNaiveMemory(kBg, store, MemoryKey("rk"));
  deps.Executors = executors;
  deps.RunDir = (*rec)->Dir();
  auto e = Load(kBg, "rk", deps);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->Graph->Node("a")->Status, "passed");
  EXPECT_EQ((*e)->Graph->Node("b")->Status, "pending");
  const int64_t seq = (*e)->EventSeq();
  auto stop = (*rec)->Attach((*e)->Events());
  auto st = (*e)->Run(kBg);
  stop();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ran_a, 0);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ((*e)->Graph->Node(id)->Status, "passed");
  auto events = ReadEvents((*rec)->Dir());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().Type, "run_done");
  EXPECT_GT(events->back().Seq, seq);
  auto graph = loadLatestSnapshotGraph((*rec)->Dir());
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->Nodes.at("c").Status, "passed");
}

}  // namespace
}  // namespace tessivane::agentloop
