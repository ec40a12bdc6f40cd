#include "internal/agentloop/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentloop/bundle.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/flight_log.h"
#include "internal/agentloop/test_util_test.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using testing::ReadOrEmpty;
using testing::ScriptedLLM;
using Json = nlohmann::json;

const base::Context kCtx = base::Context::Background();

Time At(int64_t ms) {
  return Time{std::chrono::milliseconds(1772373909000 + ms)};
}

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries)
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

Event Ev(int64_t seq, std::string type, std::string node, std::string detail = "",
         std::string payload = "") {
  Event e;
  e.Seq = seq;
  e.Type = std::move(type);
  e.NodeID = std::move(node);
  e.TaskID = "t1";
  e.Detail = std::move(detail);
  e.At = At(seq * 250);
  e.Node = std::move(payload);
  return e;
}

CompletionRequest Req(std::string node, std::string kind, std::string prompt) {
  CompletionRequest r;
  r.System = "You are a coder.";
  r.Messages = {{"user", std::move(prompt), "", nullptr}};
  r.Meta = {
      {"run", "r1"}, {"role", "coder"}, {"node", std::move(node)}, {"kind", kind}, {"task", "t1"}};
  return r;
}

CompletionResponse Reply(std::string text, int64_t in, int64_t out) {
  CompletionResponse r;
  r.Text = std::move(text);
  r.Usage = {in, out};
  r.Meta = {{"model", "qwen3"}};
  return r;
}

// A scripted engine run replayed through a recorder yields the folder the readers expect.
TEST(RecorderTest, ScriptedRunProducesRunFolder) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "r1");
  ASSERT_TRUE(rec) << rec.error().message();
  auto& r = **rec;
  const std::string dir = r.Dir();
  EXPECT_EQ(dir, tmp.Join("r1"));

  RunMeta meta;
  meta.RunID = "r1";
  meta.Goal = "Add a parser";
  meta.Status = "proposed";
  meta.Workdir = "/work/p";
  meta.ModelID = "qwen3";
  meta.RoleModels = {{"coder", "qwen3"}, {"architect", "big"}};
  meta.MaxParallel = 4;
  ASSERT_TRUE(r.WriteMeta(meta));

  auto store = r.Store();
  ASSERT_TRUE(store);
  const std::string snap =
      R"({"run_id":"r1","graph":{"nodes":{"t1.code":{"id":"t1.code","status":"passed"}}},"blackboard":{"touched:t1.code":["src/parse.go","./src/parse.go"]}})";
  ASSERT_TRUE((*store)->Set(kCtx, SnapshotKey("r1"), snap));

  auto inner = std::make_shared<ScriptedLLM>("gateway/qwen3");
  inner->Reply(
      Reply("<<<FILE src/parse.go>>>\npackage p\n<<<END>>>\n<<<DELETE old.go>>>", 120, 30));
  inner->Reply(Reply("all good\nVERDICT: PASS", 50, 5));
  auto coder = r.WrapLLM(inner, "coder");

  meta.Status = "running";
  meta.Workdir.clear();  // kept from the stored metadata
  ASSERT_TRUE(r.WriteMeta(meta));

  r.Record(Ev(1, "node_started", "t1.code"));
  auto reply = coder->Complete(kCtx, Req("t1.code", "action", "Write the parser"));
  ASSERT_TRUE(reply);
  const std::string code_payload =
      R"({"id":"t1.code","kind":"action","title":"Code","status":"passed","attempts":1,"outputs":{"text":"<<<FILE src/parse.go>>>\npackage p\n<<<END>>>","evidence":"wrote 1 file"},"last_err":""})";
  r.Record(Ev(2, "node_passed", "t1.code", "", code_payload));
  r.Record(Ev(3, "node_started", "t1.tests-verdict"));
  ASSERT_TRUE(coder->Complete(kCtx, Req("t1.tests-verdict", "gate", "Judge the tests")));
  r.Record(Ev(4, "node_passed", "t1.tests-verdict", "tests green"));

  meta.Status = "done";
  ASSERT_TRUE(r.WriteMeta(meta));
  ASSERT_TRUE(r.Close());

  // events.jsonl: one compact object per line, keys in the recorder's order, no node payload.
  const std::string events = ReadOrEmpty(base::filepath::Join(dir, "events.jsonl"));
  auto lines = detail::SplitLines(events);
  ASSERT_EQ(lines.size(), 5u);  // four lines and the empty piece after the last line feed
  EXPECT_EQ(lines.back(), "");
  auto first = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"seq", "type", "node_id", "task_id", "at"}));
  EXPECT_EQ(first["at"], "2026-03-01T14:05:09.25Z");
  EXPECT_EQ(std::string(lines[3]).find("\"detail\":\"tests green\""),
            std::string(lines[3]).find("\"detail\""));
  for (auto l : lines) EXPECT_EQ(std::string(l).find("\"node\""), std::string::npos);

  // meta.json: indented, merged, counters from the recorder.
  const std::string meta_text = ReadOrEmpty(base::filepath::Join(dir, "meta.json"));
  EXPECT_TRUE(meta_text.starts_with("{\n  \"run_id\": \"r1\",\n"));
  auto mj = nlohmann::ordered_json::parse(meta_text);
  EXPECT_EQ(Keys(mj), (std::vector<std::string>{"run_id", "goal", "status", "llm_calls", "tokens",
                                                "max_parallel", "workdir", "model_id",
                                                "role_models", "created_at", "updated_at"}));
  EXPECT_EQ(mj["status"], "done");
  EXPECT_EQ(mj["workdir"], "/work/p");
  EXPECT_EQ(mj["llm_calls"], 2);
  EXPECT_EQ(mj["tokens"], Json({{"input", 170}, {"output", 35}}));

  // llm/: one indented record per call, named by number and role.
  EXPECT_EQ(Names(base::filepath::Join(dir, "llm")),
            (std::vector<std::string>{"000001_coder.json", "000002_coder.json"}));
  auto call = nlohmann::ordered_json::parse(
      ReadOrEmpty(base::filepath::Join(dir, "llm", "000001_coder.json")));
  EXPECT_EQ(Keys(call), (std::vector<std::string>{"seq", "role", "llm", "started_at", "duration_ms",
                                                  "request", "response"}));
  EXPECT_EQ(call["llm"], "gateway/qwen3");
  EXPECT_EQ(call["response"]["meta"], Json({{"llm_seq", 1}, {"model", "qwen3"}}));
  EXPECT_EQ(call["request"]["meta"]["node"], "t1.code");

  // snapshots/ and kv/
  EXPECT_EQ(ReadOrEmpty(base::filepath::Join(dir, "snapshots", "000001.json")), snap);
  EXPECT_EQ(ReadOrEmpty(base::filepath::Join(dir, "kv", "agentloop__run__r1__snapshot")), snap);

  // artifacts/: only for the finished node that carried a payload.
  EXPECT_EQ(Names(base::filepath::Join(dir, "artifacts")), (std::vector<std::string>{"t1.code"}));
  const std::string result =
      ReadOrEmpty(base::filepath::Join(dir, "artifacts/t1.code/result.json"));
  auto rj = nlohmann::ordered_json::parse(result);
  EXPECT_EQ(Keys(rj), (std::vector<std::string>{"attempts", "kind", "last_err", "node", "outputs",
                                                "status", "title"}));
  EXPECT_EQ(ReadOrEmpty(base::filepath::Join(dir, "artifacts/t1.code/evidence.txt")),
            "wrote 1 file");

  // The flight log and the bundle read the folder back.
  auto md_path = WriteFlightLog(dir);
  ASSERT_TRUE(md_path);
  EXPECT_EQ(*md_path, base::filepath::Join(dir, "flight-log.md"));
  auto fj = Json::parse(ReadOrEmpty(base::filepath::Join(dir, "flight-log.json")));
  EXPECT_EQ(fj["runId"], "r1");
  EXPECT_EQ(fj["loopMode"], "dag");
  ASSERT_EQ(fj["steps"].size(), 2u);
  EXPECT_EQ(fj["steps"][0]["llmSeq"], 1);
  EXPECT_EQ(fj["steps"][0]["status"], "passed");
  EXPECT_EQ(fj["steps"][1]["verdict"], "PASS");
  EXPECT_EQ(fj["changedFiles"], Json({"old.go", "src/parse.go"}));
  EXPECT_EQ(fj["gates"][0], Json({{"node", "t1.tests-verdict"},
                                  {"kind", "verdict"},
                                  {"status", "passed"},
                                  {"evidence", "tests green"}}));
  EXPECT_FALSE(fj.contains("warnings"));
  const std::string md = ReadOrEmpty(*md_path);
  EXPECT_NE(md.find("| **Outcome** | \u2705 done |"), std::string::npos);
  EXPECT_NE(md.find("| **Role models** | architect → big, coder → qwen3 |"), std::string::npos);

  auto bundle_path = WriteBundle(dir);
  ASSERT_TRUE(bundle_path);
  EXPECT_EQ(*bundle_path, base::filepath::Join(dir, "r1.swarm.md"));
  const std::string bmd = ReadOrEmpty(*bundle_path);
  EXPECT_TRUE(bmd.starts_with("# Swarm `r1`\n\n**Goal:** Add a parser\n\n"));
  EXPECT_NE(bmd.find("- `14:05:09` **node_started** t1.code\n"), std::string::npos);
  EXPECT_NE(bmd.find("### #2 \u00B7 coder \u00B7 `gateway/qwen3` \u00B7 "), std::string::npos);
  EXPECT_NE(bmd.find("## Node outputs\n\n### t1.code\n\n```\n<<<FILE"), std::string::npos);
  EXPECT_EQ(TouchedFilesFromSnapshots(dir), (std::vector<std::string>{"src/parse.go"}));

  struct stat st;
  ASSERT_EQ(::stat(base::filepath::Join(dir, "llm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(base::filepath::Join(dir, "events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RecorderTest, ModelCallRecords) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "r2");
  ASSERT_TRUE(rec);
  auto inner = std::make_shared<ScriptedLLM>("m");
  inner->Error("provider down");
  CompletionResponse reply = Reply("ok", 7, 3);
  reply.Meta = {{"model", "m-1"}, {"effective_system_chars", 12.9}, {"tool_calls", 2}};
  inner->Reply(reply);

  std::vector<LLMCallTelemetry> seen;
  (*rec)->OnLLMCall([&](const LLMCallTelemetry& t) { seen.push_back(t); });

  auto failing = (*rec)->WrapLLM(inner, "");
  auto res = failing->Complete(kCtx, Req("n1", "action", "hello"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "provider down");

  auto odd = (*rec)->WrapLLM(inner, "a/b c:d\\e");
  auto ok = odd->Complete(kCtx, Req("n1", "action", "hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Meta["llm_seq"], 2);
  EXPECT_EQ(reply.Meta.count("llm_seq"), 0u);  // the caller's map is never changed

  const std::string dir = (*rec)->Dir();
  EXPECT_EQ(Names(base::filepath::Join(dir, "llm")),
            (std::vector<std::string>{"000001_default.json", "000002_a_b_c_d_e.json"}));
  auto failed = Json::parse(ReadOrEmpty(base::filepath::Join(dir, "llm/000001_default.json")));
  EXPECT_EQ(failed["error"], "provider down");
  EXPECT_FALSE(failed.contains("response"));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Error, "provider down");
  EXPECT_EQ(seen[0].TokensInput, 0);
  EXPECT_EQ(seen[0].SystemChars, 16);  // byte length of the system text
  EXPECT_EQ(seen[0].MessageChars, 5);  // sum of the message contents
  EXPECT_EQ(seen[0].NodeID, "n1");
  EXPECT_EQ(seen[0].TaskID, "t1");
  EXPECT_EQ(seen[1].Model, "m-1");
  EXPECT_EQ(seen[1].SystemChars, 12);  // a double is truncated
  EXPECT_EQ(seen[1].ToolCalls, 2);
  EXPECT_EQ(seen[1].TokensOutput, 3);

  // A failed call counts but adds no tokens.
  ASSERT_TRUE((*rec)->WriteMeta(RunMeta{.RunID = "r2", .Status = "running"}));
  auto [meta, st] = ReadMeta(dir);
  ASSERT_TRUE(st);
  EXPECT_EQ(meta.LLMCalls, 2);
  EXPECT_EQ(meta.Tokens.Input, 7);
  EXPECT_EQ(meta.Tokens.Output, 3);
}

class CountingRouter : public LLMRouter {
 public:
  std::shared_ptr<LLM> For(const std::string& role) override {
    ++asked;
    return std::make_shared<ScriptedLLM>("model-for-" + role);
  }
  int asked = 0;
};

TEST(RecorderTest, RouterWrapsEachRoleOnce) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "r3");
  ASSERT_TRUE(rec);
  auto inner = std::make_shared<CountingRouter>();
  auto router = (*rec)->WrapRouter(inner);
  auto a = router->For("coder");
  auto b = router->For("coder");
  auto c = router->For("architect");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(inner->asked, 2);
  EXPECT_EQ(c->Name(), "model-for-architect");
}

TEST(RecorderTest, ReopenContinuesNumbering) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("r4");
  for (const char* f : {"llm/000001_a.json", "llm/000002_a.json", "llm/000003_a.json",
                        "snapshots/000001.json", "snapshots/000002.json"})
    tmp.Write(std::string("r4/") + f, "{}");
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join(dir, "llm/sub")));
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join(dir, "snapshots/sub")));
  tmp.Write("r4/meta.json", R"({"run_id":"r4","llm_calls":3,"tokens":{"input":10,"output":4}})");

  auto rec = NewRecorder(tmp.path(), "r4");
  ASSERT_TRUE(rec);
  auto inner = std::make_shared<ScriptedLLM>("m");
  inner->Reply(Reply("x", 1, 1));
  ASSERT_TRUE((*rec)->WrapLLM(inner, "coder")->Complete(kCtx, Req("n", "k", "p")));
  EXPECT_TRUE(base::Exists(base::filepath::Join(dir, "llm/000004_coder.json")));

  auto store = (*rec)->Store();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Set(kCtx, CheckpointKey("r4", "c1"), "{\"n\":1}"));
  ASSERT_TRUE((*store)->Set(kCtx, LastCheckpointKey("r4"), "c1"));
  ASSERT_TRUE((*store)->Set(kCtx, MemoryKey("r4"), "[]"));
  EXPECT_TRUE(base::Exists(base::filepath::Join(dir, "snapshots/000003.json")));
  EXPECT_FALSE(base::Exists(base::filepath::Join(dir, "snapshots/000004.json")));

  ASSERT_TRUE((*rec)->WriteMeta(RunMeta{.RunID = "r4", .Status = "paused"}));
  auto [meta, st] = ReadMeta(dir);
  EXPECT_EQ(meta.LLMCalls, 4);
  EXPECT_EQ(meta.Tokens.Input, 11);
}

TEST(RecorderTest, WriteMetaMerges) {
  base::TempDir tmp;
  tmp.Write(
      "r5/meta.json",
      R"({"run_id":"r5","goal":"old","status":"running","max_parallel":3,"workdir":"/w","model_id":"m","role_models":{"coder":"c"},"plan_artifact_sha256":"abc","recollo_project":"p1","created_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-01-02T03:04:06Z"})");
  auto rec = NewRecorder(tmp.path(), "r5");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(
      (*rec)->WriteMeta(RunMeta{.RunID = "r5", .Goal = "new", .Status = "done", .ModelID = "m2"}));
  auto [meta, st] = ReadMeta((*rec)->Dir());
  ASSERT_TRUE(st);
  EXPECT_EQ(meta.Goal, "new");
  EXPECT_EQ(meta.Status, "done");
  EXPECT_EQ(meta.ModelID, "m2");
  EXPECT_EQ(meta.Workdir, "/w");
  EXPECT_EQ(meta.MaxParallel, 3);
  EXPECT_EQ(meta.RecolloProject, "p1");
  EXPECT_EQ(meta.PlanArtifactSHA256, "abc");
  EXPECT_EQ(meta.RoleModels.at("coder"), "c");
  EXPECT_EQ(detail::FormatTime(meta.CreatedAt), "2026-01-02T03:04:05.5Z");
  EXPECT_GT(meta.UpdatedAt, meta.CreatedAt);

  // Without an earlier meta.json the fields stay as given and the creation time is now.
  auto fresh = NewRecorder(tmp.path(), "r6");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->WriteMeta(RunMeta{.RunID = "r6", .Status = "proposed"}));
  auto text = ReadOrEmpty(base::filepath::Join((*fresh)->Dir(), "meta.json"));
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"run_id", "goal", "status", "llm_calls", "tokens",
                                               "created_at", "updated_at"}));
}

// A reader of meta.json (the run lists) never sees a half-written file while the run's state
// changes, and a stored creation time survives every rewrite.
TEST(RecorderTest, WriteMetaNeverExposesPartialFile) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "rm");
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->WriteMeta(RunMeta{.RunID = "rm", .Goal = std::string(4096, 'g')}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      (void)(*rec)->WriteMeta(RunMeta{
          .RunID = "rm", .Goal = std::string(4096, 'g'), .Status = i % 2 ? "running" : "paused"});
    }
    done = true;
  });
  int failures = 0;
  while (!done) {
    auto [meta, st] = ReadMeta((*rec)->Dir());
    if (!st || meta.RunID != "rm" || IsZero(meta.CreatedAt)) ++failures;
  }
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST(RecorderTest, ArtifactsOnlyForFinishedNodesWithPayload) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "r7");
  ASSERT_TRUE(rec);
  auto& r = **rec;
  const std::string payload = R"({"id":"a/b c","status":"failed","outputs":{"text":5}})";
  r.Record(Ev(1, "node_passed", "t1.code"));                    // no payload
  r.Record(Ev(2, "node_started", "t1.plan", "", payload));      // wrong type
  r.Record(Ev(3, "node_failed", "a/b c", "boom", "not json"));  // undecodable payload
  EXPECT_TRUE(Names(base::filepath::Join(r.Dir(), "artifacts")).empty());
  r.Record(Ev(4, "node_failed", "a/b c", "boom", payload));
  EXPECT_EQ(Names(base::filepath::Join(r.Dir(), "artifacts/a_b_c")),
            (std::vector<std::string>{"result.json"}));  // "text" is not a string
  auto events = ReadEvents(r.Dir());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 4u);
}

// The exact bytes of one event line: key order, optional members left out, Go's escaping of
// "<", ">" and "&", the zero time as year 1, no node payload.
TEST(RecorderTest, EventLineBytes) {
  Event e = Ev(7, "flow_route_evaluated", "t1.check", "", R"({"id":"t1.check"})");
  e.TaskID.clear();
  e.ActionAttempt = ActionAttemptTelemetry{
      .Attempt = 2, .MaxAttempts = 3, .Result = "retry", .Error = "boom <x>"};
  e.Route = RouteEvaluation{.From = "a",
                            .To = "b",
                            .Guard = "passed && visits < 3",
                            .Evaluator = "command",
                            .Result = "false",
                            .DurationMS = 3,
                            .ExitCode = 0,
                            .Logs = {"l1"}};
  e.IO = StepIOSummary{.Visit = 1, .Entries = {{.Name = "goal", .Preview = "p"}}};
  EXPECT_EQ(
      EncodeEvent(e),
      R"({"seq":7,"type":"flow_route_evaluated","node_id":"t1.check",)"
      R"("at":"2026-03-01T14:05:10.75Z","action_attempt":{"attempt":2,"max_attempts":3,)"
      R"("result":"retry","occurred_at":"0001-01-01T00:00:00Z","error":"boom \u003cx\u003e"},)"
      R"("route":{"from":"a","to":"b","guard":"passed \u0026\u0026 visits \u003c 3",)"
      R"("evaluator":"command","result":"false","duration_ms":3,"exit_code":0,"logs":["l1"]},)"
      R"("io":{"visit":1,"ok":false,"entries":[{"name":"goal","preview":"p"}]}})");
}

TEST(RecorderTest, ReadEventsToleratesBrokenLines) {
  base::TempDir tmp;
  EXPECT_FALSE(ReadEvents(tmp.path()));
  tmp.Write("events.jsonl",
            "{\"seq\":1,\"type\":\"a\",\"at\":\"2026-03-01T14:05:09Z\"}\n"
            "  \n"
            "{\"seq\":\"two\",\"type\":\"b\",\"at\":\"2026-03-01T14:05:09Z\"}\n"
            "{\"seq\":3,\"type\":\"c\",\"at\":\"2026-03-01T14:05:09Z\"}\n"
            "{\"seq\":4,\"type\":\"d\",\"at\":\"2026-03-");
  auto events = ReadEvents(tmp.path());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Type, "a");
  EXPECT_EQ((*events)[1].Seq, 3);
}

TEST(RecorderTest, CloseTwiceIsInvalidArgument) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "r8");
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)->Close());
  auto again = (*rec)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid argument");
}

TEST(RecorderTest, NewRecorderFailsOnBlockedFolder) {
  base::TempDir tmp;
  tmp.Write("r9", "a file where the run folder should be");
  EXPECT_FALSE(NewRecorder(tmp.path(), "r9"));
}

// A writer killed with SIGKILL leaves only complete lines (or a cut last line that readers
// drop); a reopened folder continues its numbering.
TEST(RecorderTest, SurvivesKilledWriter) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("rk");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto rec = NewRecorder(tmp.path(), "rk");
    if (!rec) ::_exit(2);
    auto inner = std::make_shared<ScriptedLLM>("m");
    auto llm = (*rec)->WrapLLM(inner, "coder");
    for (int64_t seq = 1;; ++seq) {
      if (seq % 5 == 0) {
        inner->Reply(Reply("r", 1, 1));
        (void)llm->Complete(kCtx, Req("n", "k", "p"));
      }
      Event e = Ev(seq, "node_started", "t1.code", std::string(200, 'x'));
      (*rec)->Record(e);
    }
  }
  // Wait for some progress, then kill the writer in the middle of its work.
  const std::string ev_path = base::filepath::Join(dir, "events.jsonl");
  for (int i = 0; i < 2000; ++i) {
    if (ReadOrEmpty(ev_path).size() > 40000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Simulate a line cut off mid-write as well.
  ASSERT_TRUE(base::AppendFile(ev_path, "{\"seq\":999999,\"type\":\"node_star"));
  const std::string raw = ReadOrEmpty(ev_path);
  auto events = ReadEvents(dir);
  ASSERT_TRUE(events);
  ASSERT_GT(events->size(), 10u);
  size_t complete = 0;
  for (auto l : detail::SplitLines(raw))
    if (!l.empty() && l.back() == '}') ++complete;
  EXPECT_EQ(events->size(), complete);
  for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].Seq, int64_t(i + 1));

  const int calls = detail::countFiles(base::filepath::Join(dir, "llm"));
  auto rec = NewRecorder(tmp.path(), "rk");
  ASSERT_TRUE(rec);
  auto inner = std::make_shared<ScriptedLLM>("m");
  inner->Reply(Reply("r", 1, 1));
  ASSERT_TRUE((*rec)->WrapLLM(inner, "coder")->Complete(kCtx, Req("n", "k", "p")));
  char name[64];
  std::snprintf(name, sizeof name, "llm/%06d_coder.json", calls + 1);
  EXPECT_TRUE(base::Exists(base::filepath::Join(dir, name))) << name;
  (*rec)->Record(Ev(int64_t(events->size()) + 1, "node_passed", "t1.code"));
  auto after = ReadEvents(dir);
  ASSERT_TRUE(after);
  // The reopened recorder starts a fresh line after the cut one.
  ASSERT_EQ(after->size(), events->size() + 1);
  EXPECT_EQ(after->back().Type, "node_passed");
}

TEST(RecorderTest, AttachRecordsUntilStoppedAndDrains) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "ra");
  ASSERT_TRUE(rec);
  auto events = std::make_shared<base::Channel<Event>>(100);
  auto stop = (*rec)->Attach(events);
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(events->TrySend(Ev(i, "node_started", "n")));
  stop();
  stop();  // a second call does nothing
  {
    auto dropped = (*rec)->Attach(events);  // never called: its task still ends
  }
  auto recorded = ReadEvents((*rec)->Dir());
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*recorded)[i].Seq, i + 1);
}

}  // namespace
}  // namespace tessivane::agentloop

namespace tessivane::agentloop {
namespace {

// Parallel nodes: every call gets its own number and file, and event lines never interleave.
TEST(RecorderTest, ConcurrentCallsAndEvents) {
  base::TempDir tmp;
  auto rec = NewRecorder(tmp.path(), "rc");
  ASSERT_TRUE(rec);
  constexpr int kThreads = 6, kCalls = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto inner = std::make_shared<ScriptedLLM>("m");
      for (int i = 0; i < kCalls; ++i) inner->Reply(Reply("r", 2, 1));
      auto llm = (*rec)->WrapLLM(inner, "role" + std::to_string(t));
      for (int i = 0; i < kCalls; ++i) {
        (void)llm->Complete(kCtx, Req("n", "k", "p"));
        (*rec)->Record(Ev(t * kCalls + i + 1, "node_started", "n", std::string(500, 'a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(detail::countFiles(base::filepath::Join((*rec)->Dir(), "llm")), kThreads * kCalls);
  auto events = ReadEvents((*rec)->Dir());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), size_t(kThreads * kCalls));
  ASSERT_TRUE((*rec)->WriteMeta(RunMeta{.RunID = "rc", .Status = "running"}));
  auto [meta, st] = ReadMeta((*rec)->Dir());
  EXPECT_EQ(meta.LLMCalls, kThreads * kCalls);
  EXPECT_EQ(meta.Tokens.Input, 2 * kThreads * kCalls);
}

}  // namespace
}  // namespace tessivane::agentloop
