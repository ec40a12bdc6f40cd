#include "internal/agentloop/step_io.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

struct StepIOFixture {
  EngineFixture fx;
  std::string run_dir = fx.dir.Join("run");
  std::unique_ptr<Engine> e;

  explicit StepIOFixture(bool with_run_dir = true) {
    auto cfg = fx.MakeConfig();
    if (with_run_dir) cfg.RunDir = run_dir;
    e = *New(std::move(cfg));
  }
  NodePtr Add(Node n) { return *e->Graph->AddNode(std::move(n)); }
  // One visit as the engine runs it: begin, the executor's effect, finish.
  Engine::stepVisit Visit(const NodePtr& n, const std::function<void(Node&)>& run) {
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    n->Status = StatusRunning;
    n->Attempts++;
    auto v = e->beginStepVisit(ec);
    if (!v.blocked) run(*n);
    e->finishStepVisit(ec, v);
    return v;
  }
  std::vector<std::string> Files(const std::string& id) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(stepIODir(run_dir, id));
    if (entries)
      for (const auto& d : *entries) out.push_back(d.name);
    return out;
  }
};

void Pass(Node& n) {
  n.Status = StatusPassed;
}

TEST(StepIO, RequirementOutcomes) {
  struct Case {
    std::string name;
    InputRequirement req;
    std::function<void(StepIOFixture&)> setup;
    std::string reason, detail;
  };
  const std::vector<Case> cases = {
      {"never ran", {.From = "p", .Key = "k"}, [](StepIOFixture&) {}, "not_run", ""},
      {"ran and failed",
       {.From = "p", .Key = "k"},
       [](StepIOFixture& f) { f.e->Graph->Node("p")->Status = StatusFailed; },
       "not_published",
       ""},
      {"key missing",
       {.From = "p", .Key = "k"},
       [](StepIOFixture& f) { f.e->SetBlackboard("pub:p", R"({"other":1})"); },
       "missing_key",
       ""},
      {"null",
       {.From = "p", .Key = "k"},
       [](StepIOFixture& f) { f.e->SetBlackboard("pub:p", R"({"k":null})"); },
       "null",
       ""},
      {"fraction for integer",
       {.From = "p", .Key = "k", .Type = "integer"},
       [](StepIOFixture& f) { f.e->SetBlackboard("pub:p", R"({"k":1.5})"); },
       "type_mismatch",
       "must be an integer, got 1.5"},
      {"integer met",
       {.From = "p", .Key = "k", .Type = "integer"},
       [](StepIOFixture& f) { f.e->SetBlackboard("pub:p", R"({"k":7})"); },
       "",
       ""},
      {"blank text",
       {.From = "p"},
       [](StepIOFixture& f) { f.e->SetBlackboard("out:p", "  \n"); },
       "empty_text",
       ""},
      {"text never ran", {.From = "p"}, [](StepIOFixture&) {}, "not_run", ""},
      {"text met",
       {.From = "p"},
       [](StepIOFixture& f) { f.e->SetBlackboard("out:p", "hi"); },
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepIOFixture f;
    f.Add(Node{.ID = "p", .Kind = "action"});
    Node consumer{.ID = "c", .Kind = "action"};
    consumer.Requires = {c.req};
    auto n = f.Add(std::move(consumer));
    c.setup(f);
    bool ran = false;
    auto v = f.Visit(n, [&](Node& n) {
      ran = true;
      Pass(n);
    });
    auto io = *ReadStepIO(f.run_dir, "c");
    ASSERT_EQ(io.size(), 1u);
    ASSERT_TRUE(io[0].In && io[0].Out);
    ASSERT_EQ(io[0].In->Required.size(), 1u);
    const auto& check = io[0].In->Required[0];
    EXPECT_EQ(check.Reason, c.reason);
    EXPECT_EQ(check.Detail, c.detail);
    EXPECT_EQ(check.OK, c.reason.empty());
    EXPECT_EQ(v.blocked, !c.reason.empty());
    EXPECT_EQ(ran, c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(n->ErrClass, "deterministic");
      EXPECT_EQ(io[0].Out->Status, "failed");
      EXPECT_EQ(io[0].Out->Error, n->LastErr);
      EXPECT_TRUE(
          n->LastErr.ends_with(": " + c.reason + (c.detail.empty() ? "" : " — " + c.detail)))
          << n->LastErr;
    }
  }
}

TEST(StepIO, OneUnmetOfTwoRequirementsBlocksWithOneLine) {
  StepIOFixture f;
  f.e->SetBlackboard("out:a", "ready");
  Node c{.ID = "c", .Kind = "action"};
  c.Requires = {{.From = "a"}, {.From = "b", .Key = "x", .Type = "string"}};
  auto n = f.Add(std::move(c));
  auto v = f.Visit(n, Pass);
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(n->LastErr, "INPUT CONTRACT: c requires b#x (string): not_run");
  EXPECT_EQ(n->OutputText("evidence"), n->LastErr);
  ASSERT_EQ(n->Out("input_contract").size(), 2u);
  auto io = *ReadStepIO(f.run_dir, "c");
  ASSERT_EQ(io.size(), 1u);
  EXPECT_FALSE(io[0].In->OK);
  ASSERT_EQ(io[0].In->Inputs.size(), 2u);
  EXPECT_EQ(io[0].In->Inputs[0].Name, "out:a");
  EXPECT_EQ(io[0].In->Inputs[0].Value, "ready");
  EXPECT_EQ(io[0].In->Inputs[1].Name, "out:b#x");
  EXPECT_FALSE(io[0].In->Inputs[1].Present);
}

TEST(StepIO, NumberingContinuesFromDiskAndSharedFoldersStayApart) {
  StepIOFixture f;
  const std::string dir = stepIODir(f.run_dir, "a/b");
  ASSERT_EQ(dir, stepIODir(f.run_dir, "a_b"));
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(dir, "0007-in.json"), "{}"));
  auto slash = f.Add(Node{.ID = "a/b", .Kind = "action"});
  auto under = f.Add(Node{.ID = "a_b", .Kind = "action"});
  EXPECT_EQ(f.Visit(slash, Pass).index, 8);
  EXPECT_EQ(f.Visit(under, Pass).index, 9);
  EXPECT_EQ(f.Visit(slash, Pass).index, 10);

  // A new engine on the same run folder counts on from the files.
  StepIOFixture resumed;
  auto cfg = resumed.fx.MakeConfig();
  cfg.RunDir = f.run_dir;
  auto e2 = *New(std::move(cfg));
  resumed.e = std::move(e2);
  resumed.run_dir = f.run_dir;
  auto again = resumed.Add(Node{.ID = "a_b", .Kind = "action"});
  EXPECT_EQ(resumed.Visit(again, Pass).index, 11);

  auto mine = *ReadStepIO(f.run_dir, "a/b");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Visit, 8);
  EXPECT_EQ(mine[1].Visit, 10);
  auto theirs = *ReadStepIO(f.run_dir, "a_b");
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[0].Visit, 9);
  EXPECT_EQ(theirs[1].Visit, 11);
}

TEST(StepIO, NoFilesWithoutAFolderAndNoEventsWithoutStepData) {
  {
    StepIOFixture f(false);
    auto n = f.Add(Node{.ID = "x", .Kind = "action"});
    f.Visit(n, Pass);
    EXPECT_TRUE(ReadStepIO("", "x")->empty());
  }
  {
    StepIOFixture f;
    auto dot = f.Add(Node{.ID = "..", .Kind = "action"});
    f.Visit(dot, Pass);
    EXPECT_EQ(stepIODir(f.run_dir, ".."), "");
    EXPECT_FALSE(base::Exists(base::filepath::Join(f.run_dir, "artifacts")));
  }
  StepIOFixture f;
  auto plain = f.Add(Node{.ID = "plain", .Kind = "action"});
  f.Visit(plain, Pass);
  f.Visit(plain, Pass);
  EXPECT_EQ(f.Files("plain"), (std::vector<std::string>{"0001-in.json", "0001-out.json",
                                                        "0002-in.json", "0002-out.json"}));
  EXPECT_TRUE(testing::EventTypes(f.e->EventLog(), {"step_inputs", "step_outputs"}).empty());

  // A step whose configuration reads another step's output announces its visits.
  auto reader = f.Add(Node{.ID = "reader",
                           .Kind = "action",
                           .Spec = {{"prompt", "use {{ out:plain }} and {{out:plain#}}"}}});
  f.e->SetBlackboard("out:plain", "the   plain\noutput");
  f.Visit(reader, Pass);
  auto evs = f.e->EventLog();
  ASSERT_EQ(testing::EventTypes(evs, {"step_inputs", "step_outputs"}),
            (std::vector<std::string>{"step_inputs", "step_outputs"}));
  const auto& in = *evs[evs.size() - 2].IO;
  ASSERT_EQ(in.Entries.size(), 1u);
  EXPECT_EQ(in.Entries[0].Name, "out:plain");
  EXPECT_EQ(in.Entries[0].Preview, "the plain output");

  // A node parked as pending gets no output record for its visit.
  auto parked = f.Add(Node{.ID = "parked", .Kind = "action"});
  f.Visit(parked, [](Node& n) { n.Status = StatusPending; });
  EXPECT_EQ(f.Files("parked"), std::vector<std::string>{"0001-in.json"});
}

TEST(StepIO, JSONStepsPublishOrFailTheirContract) {
  struct Case {
    std::string name;
    nlohmann::json spec;
    std::optional<std::string> out;
    std::string error;  // empty: publishes
  };
  const std::vector<Case> cases = {
      {"publishes", nullptr, R"({ "verdict": "ok", "n": 2 })", ""},
      {"own capture key", {{"capture_key", " out:j "}}, R"({"verdict":"ok","n":2})", ""},
      {"other capture key",
       {{"capture_key", "out:elsewhere"}},
       R"({"verdict":"ok"})",
       R"(OUTPUT CONTRACT: the step captures its output at "out:elsewhere"; a JSON output is read from out:j, so capture_key must be empty)"},
      {"no output", nullptr, std::nullopt,
       "OUTPUT CONTRACT: the reply is empty; expected one JSON object"},
      {"missing key", nullptr, R"({"n":2})",
       R"(OUTPUT CONTRACT: required key "verdict" is missing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepIOFixture f;
    OutputContract contract{.Format = "json", .Keys = {{.Name = "verdict", .Type = "string"}}};
    auto j = f.Add(Node{.ID = "j", .Kind = "action", .Spec = c.spec, .Output = contract});
    f.Visit(j, [&](Node& n) {
      if (c.out) f.e->setCanonicalOutput("j", *c.out);
      Pass(n);
    });
    auto io = *ReadStepIO(f.run_dir, "j");
    ASSERT_EQ(io.size(), 1u);
    const auto summary = *f.e->EventLog().back().IO;
    if (c.error.empty()) {
      EXPECT_EQ(j->Status, "passed");
      EXPECT_EQ(f.e->BlackboardValue("pub:j"), R"({"verdict":"ok","n":2})");
      EXPECT_EQ(io[0].Out->Published, R"({"verdict":"ok","n":2})");
      ASSERT_EQ(summary.Entries.size(), 2u);
      EXPECT_EQ(summary.Entries[0].Name, "verdict");
      EXPECT_EQ(summary.Entries[0].Preview, R"("ok")");
      EXPECT_EQ(summary.Entries[1].Name, "n");
      EXPECT_TRUE(summary.OK);
      // A later visit that fails leaves no published object behind.
      f.Visit(j, [](Node& n) { n.Status = StatusFailed; });
      EXPECT_TRUE(f.e->BlackboardValue("pub:j").is_null());
      EXPECT_TRUE(j->Out("published").is_null());
    } else {
      EXPECT_EQ(j->Status, "failed");
      EXPECT_EQ(j->ErrClass, "output_protocol");
      EXPECT_EQ(j->LastErr, c.error);
      EXPECT_EQ(j->OutputText("evidence"), c.error);
      EXPECT_EQ(j->OutputText("output_contract"), c.error.substr(17));
      EXPECT_EQ(io[0].Out->Error, c.error);
      EXPECT_FALSE(summary.OK);
      EXPECT_TRUE(f.e->BlackboardValue("pub:j").is_null());
    }
  }
}

TEST(StepIO, RecordsStayWithinTheirBounds) {
  // Five values of 300 KB: values go from the end until the indented record fits.
  StepIOInputRecord r{.Node = "n", .Visit = 1};
  for (int i = 0; i < 5; ++i)
    r.Inputs.push_back(recordedValue({.Name = "out:p" + std::to_string(i), .Format = "text"},
                                     std::string(60000, 'a' + i)));
  for (int i = 0; i < 20; ++i) r.Inputs.push_back(r.Inputs[i % 5]);
  auto bounded = boundStepInputRecord(r);
  EXPECT_GT(bounded.Omitted, 0);
  EXPECT_LE(base::MarshalIndent(ToJSON(bounded))->size(), kStepIORecordMaxBytes);
  EXPECT_TRUE(bounded.Inputs.back().Value.empty());
  EXPECT_TRUE(bounded.Inputs.back().Truncated);
  EXPECT_FALSE(bounded.Inputs.front().Value.empty());

  // A long value keeps head and tail and its full length.
  auto v = recordedValue({.Name = "text"}, std::string(70000, 'x'));
  EXPECT_TRUE(v.Truncated);
  EXPECT_EQ(v.Bytes, 70000);
  EXPECT_EQ(v.Value.size(), kStepIOValueMaxBytes);

  // Indenting happens only when the indented form fits.
  EXPECT_EQ(IndentJSONWithin(R"({"a":[1,2]})", 1000), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(IndentJSONWithin(R"({"a":[1,2]})", 10), R"({"a":[1,2]})");
  EXPECT_EQ(IndentJSONWithin("not json", 1000), "not json");
  EXPECT_GE(indentedJSONSize(R"({"a":{}})", 1000),
            base::MarshalIndent(nlohmann::json::parse(R"({"a":{}})"))->size());
}

TEST(StepIO, PreviewsCollapseAndCut) {
  EXPECT_EQ(stepIOPreview("  a \n\t b  "), "a b");
  const std::string long_text(130, 'x');
  const std::string cut = stepIOPreview(long_text);
  EXPECT_EQ(cut, std::string(119, 'x') + "…");
  EXPECT_EQ(stepIOPreview(std::string(120, 'x')), std::string(120, 'x'));
  StepIOInputRecord r{.Visit = 3, .OK = true};
  for (int i = 0; i < 20; ++i) r.Inputs.push_back({.Name = "out:n" + std::to_string(i)});
  auto s = stepInputSummary(r);
  EXPECT_EQ(s.Entries.size(), 16u);
  EXPECT_EQ(s.More, 4);
}

}  // namespace
}  // namespace tessivane::agentloop
