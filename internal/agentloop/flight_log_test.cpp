#include "internal/agentloop/flight_log.h"

#include <gtest/gtest.h>

#include "internal/base/test_data.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agentloop/bundle.h"
#include "internal/agentloop/test_util_test.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

std::string TestData() { return base::testing::TestDataDir(); }

const std::string kFixture = TestData() + "/run-fx1";

// Compares with a golden file under testdata/golden.
void ExpectGolden(const std::string& got, const std::string& name) {
  const std::string path = TestData() + "/golden/" + name;
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << "missing golden file " << path << "; this run produced:\n" << got;
  EXPECT_EQ(got, *want) << "golden " << name;
}

TEST(FlightLogTest, FixtureRun) {
  auto fl = BuildFlightLog(kFixture);
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->RunID, "run-fx1");
  EXPECT_EQ(fl->DurationMS, 61500);
  EXPECT_EQ(fl->LoopMode, "dag");
  ASSERT_EQ(fl->Steps.size(), 4u);
  // The node's only model call drives its first attempt; the second attempt has none.
  EXPECT_EQ(fl->Steps[0].LLMSeq, 1);
  EXPECT_EQ(fl->Steps[0].Instruction, "Fix the parser");
  EXPECT_EQ(fl->Steps[2].Node, "t1.code");
  EXPECT_EQ(fl->Steps[2].Attempt, 2);
  EXPECT_EQ(fl->Steps[2].LLMSeq, 0);
  EXPECT_EQ(fl->Steps[1].Role, "diagnoser");  // from the request meta
  EXPECT_EQ(fl->Steps[1].Model, "big");
  EXPECT_EQ(fl->Steps[1].Instruction, "Diagnose it");  // no user message: the last one
  EXPECT_EQ(fl->Steps[3].Status, "skipped");           // from the newest snapshot
  EXPECT_EQ(fl->Steps[3].Verdict, "PASS");
  ASSERT_EQ(fl->Recovery.size(), 2u);
  // The fingerprint reads the detail and the first line of the output.
  EXPECT_EQ(fl->Recovery[0].Fingerprint, "error at <path> want # <<<file <path>");
  EXPECT_EQ(fl->Recovery[1].Fingerprint, "error at <path> want #");
  EXPECT_FALSE(fl->Recovery[1].Repeat);
  EXPECT_EQ(fl->Recovery[0].Diagnosis, "The test expects 3: ```go return 3 ```");
  EXPECT_EQ(fl->ChangedFiles, (std::vector<std::string>{"src/a.go"}));
  ASSERT_EQ(fl->Warnings.size(), 3u);
  EXPECT_EQ(fl->Warnings[0],
            "event log is LOSSY — 1 transition(s) were dropped under load (seqs 4); this "
            "timeline is incomplete");

  ExpectGolden(fl->Markdown(), "flight-log.md");
  ExpectGolden(detail::EncodeIndent(ToJSON(*fl)), "flight-log.json");
}

TEST(FlightLogTest, WriteFlightLogWritesBothFiles) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("r1");
  tmp.Write("r1/meta.json", R"({"run_id":"r1","goal":"g","status":"done"})");
  auto path = WriteFlightLog(dir);
  ASSERT_TRUE(path);
  const std::string md = testing::ReadOrEmpty(*path);
  // Summary only: no mode, and the timeline ends after its introduction.
  EXPECT_EQ(md.find("**Mode**"), std::string::npos);
  EXPECT_TRUE(md.ends_with("which edge the flow took next._\n\n"));
  auto j =
      nlohmann::json::parse(testing::ReadOrEmpty(base::filepath::Join(dir, "flight-log.json")));
  EXPECT_EQ(j["steps"], nullptr);
  EXPECT_EQ(j["loopMode"], "");
  EXPECT_EQ(j["startedAt"], "0001-01-01T00:00:00Z");

  EXPECT_FALSE(WriteFlightLog(tmp.Join("missing/run")));
}

TEST(FlightLogTest, FlowStepsAndLostEvents) {
  base::TempDir tmp;
  std::string lines;
  auto add = [&](const std::string& l) { lines += l + "\n"; };
  add(R"({"seq":1,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:00Z"})");
  add(R"({"seq":2,"type":"node_passed","node_id":"a","at":"2026-03-01T14:05:01Z"})");
  add(R"({"seq":3,"type":"flow_route_evaluated","node_id":"a","at":"2026-03-01T14:05:01Z","route":{"from":"a","to":"b","guard":"ok","evaluator":"command","result":"false","error":"exit\n1","duration_ms":3}})");
  add(R"({"seq":4,"type":"flow_edge_taken","node_id":"a","detail":"a->c","at":"2026-03-01T14:05:01Z"})");
  add(R"({"seq":5,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:02Z"})");
  add(R"({"seq":6,"type":"node_failed","node_id":"a","at":"2026-03-01T14:05:02Z"})");
  add(R"({"seq":7,"type":"node_failed","node_id":"a","detail":"late","at":"2026-03-01T14:05:02Z"})");
  add(R"({"seq":24,"type":"node_started","node_id":"z","at":"2026-03-01T14:05:03Z"})");
  tmp.Write("events.jsonl", lines);
  auto fl = BuildFlightLog(tmp.path());
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->LoopMode, "flow");
  ASSERT_EQ(fl->Steps.size(), 3u);
  EXPECT_EQ(fl->Steps[0].EdgeTaken, "a->c");
  ASSERT_EQ(fl->Steps[0].Routes.size(), 1u);
  EXPECT_EQ(fl->Steps[1].Status, "failed");
  EXPECT_EQ(fl->Steps[1].Detail, "");  // the second failure found no running step
  EXPECT_EQ(fl->Steps[2].DeltaMS, 3000);
  EXPECT_EQ(fl->Warnings[0],
            "event log is LOSSY — 16 transition(s) were dropped under load (seqs "
            "8,9,10,11,12,13,14,15,16,17,18,19,…); this timeline is incomplete");
  const std::string md = fl->Markdown();
  EXPECT_NE(md.find("| Routes | `a -> b` command: false — exit 1 |"), std::string::npos);
  EXPECT_NE(md.find("| Next edge | `a->c` |"), std::string::npos);
}

// Numbers missing before the first event count as lost; a node that started twice and whose
// newer step has ended gets its next verdict on the older step that still runs.
TEST(FlightLogTest, LostLeadingEventsAndOlderRunningStep) {
  base::TempDir tmp;
  std::string lines;
  auto add = [&](const std::string& l) { lines += l + "\n"; };
  add(R"({"seq":3,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:00Z"})");
  add(R"({"seq":4,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:01Z"})");
  add(R"({"seq":5,"type":"node_passed","node_id":"a","at":"2026-03-01T14:05:02Z"})");
  add(R"({"seq":6,"type":"node_failed","node_id":"a","detail":"old","at":"2026-03-01T14:05:03Z"})");
  tmp.Write("events.jsonl", lines);
  auto fl = BuildFlightLog(tmp.path());
  ASSERT_TRUE(fl);
  ASSERT_EQ(fl->Steps.size(), 2u);
  EXPECT_EQ(fl->Steps[1].Status, "passed");
  EXPECT_EQ(fl->Steps[0].Status, "failed");
  EXPECT_EQ(fl->Steps[0].Detail, "old");
  ASSERT_FALSE(fl->Warnings.empty());
  EXPECT_EQ(fl->Warnings[0],
            "event log is LOSSY — 2 transition(s) were dropped under load (seqs 1,2); this "
            "timeline is incomplete");
}

// A stray huge event number (a damaged line) is counted, not walked one number at a time.
TEST(FlightLogTest, HugeEventNumberIsCountedNotEnumerated) {
  base::TempDir tmp;
  tmp.Write("events.jsonl",
            R"({"seq":1,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:00Z"})"
            "\n"
            R"({"seq":3,"type":"node_passed","node_id":"a","at":"2026-03-01T14:05:01Z"})"
            "\n"
            R"({"seq":4000000000000000000,"type":"node_started","node_id":"b","at":"2026-03-01T14:05:02Z"})"
            "\n");
  auto fl = BuildFlightLog(tmp.path());
  ASSERT_TRUE(fl);
  ASSERT_FALSE(fl->Warnings.empty());
  EXPECT_EQ(fl->Warnings[0],
            "event log is LOSSY — 3999999999999999997 transition(s) were dropped under load (seqs "
            "2,4,5,6,7,8,9,10,11,12,13,14,…); this timeline is incomplete");
}

// Times centuries apart (further than a nanosecond difference holds) still give their span.
TEST(FlightLogTest, TimesCenturiesApart) {
  base::TempDir tmp;
  tmp.Write("meta.json",
            R"({"created_at":"1700-01-01T00:00:00Z","updated_at":"2250-01-01T00:00:00Z"})");
  tmp.Write("events.jsonl",
            R"({"seq":1,"type":"node_started","node_id":"a","at":"1700-01-01T00:00:00Z"})"
            "\n"
            R"({"seq":2,"type":"node_started","node_id":"b","at":"2250-01-01T00:00:00Z"})"
            "\n");
  auto fl = BuildFlightLog(tmp.path());
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->DurationMS, 17356291200000);
  ASSERT_EQ(fl->Steps.size(), 2u);
  EXPECT_EQ(fl->Steps[1].DeltaMS, 17356291200000);
  EXPECT_NE(fl->Markdown().find("| **Duration** | 289271520m00s |"), std::string::npos);
}

// Keys the flight log does not read are ignored whatever their value: a line or record with a
// malformed extra member still counts.
TEST(FlightLogTest, IgnoresMembersItDoesNotRead) {
  base::TempDir tmp;
  tmp.Write(
      "events.jsonl",
      R"({"seq":1,"type":"node_started","node_id":"a","at":"2026-03-01T14:05:00Z","action_attempt":{"occurred_at":"yesterday"}})"
      "\n"
      R"({"seq":2,"type":"node_started","node_id":"b","at":"2026-03-01T14:05:01Z"})"
      "\n");
  tmp.Write(
      "llm/000001_x.json",
      R"({"seq":1,"role":"x","llm":"m","request":{"messages":[{"role":"user","content":"do a"}],"meta":{"node":"a"}}})");
  tmp.Write(
      "llm/000002_y.json",
      R"({"seq":2,"role":"y","llm":"m","request":{"messages":[{"role":"user","content":"do b","meta":"odd"}],"tools":5,"max_tokens":1.5,"meta":{"node":"b"}},"response":{"text":"done","meta":[1],"stop_reason":7,"usage":{"input":4,"output":2}}})");
  auto fl = BuildFlightLog(tmp.path());
  ASSERT_TRUE(fl);
  ASSERT_EQ(fl->Steps.size(), 2u);
  EXPECT_EQ(fl->Steps[0].Node, "a");
  EXPECT_EQ(fl->Steps[0].LLMSeq, 1);
  EXPECT_EQ(fl->Steps[1].LLMSeq, 2);
  EXPECT_EQ(fl->Steps[1].Instruction, "do b");
  EXPECT_EQ(fl->Steps[1].Output, "done");
  EXPECT_EQ(fl->Steps[1].InputTokens, 4);
}

TEST(FlightLogTest, Helpers) {
  EXPECT_EQ(detail::compactSeqs({3, 5, 6}), "3,5,6");
  EXPECT_EQ(detail::failureFingerprint("Error at /src/a.go:12: want 3\nsecond line"),
            "error at <path> want #");
  EXPECT_EQ(detail::failureFingerprint(" \n "), "");
  EXPECT_EQ(detail::failureFingerprint("x" + std::string(200, 'y')).size(), 120u);

  const std::pair<const char*, const char*> verdicts[] = {
      {"all good. VERDICT: pass", "PASS"}, {"VERDICT:FAIL and VERDICT: PASS", "FAIL"},
      {"verdict: skip", "SKIP"},           {R"({"block": true})", "BLOCK"},
      {R"({"block":false})", "OK"},        {R"({"BLOCK": true})", ""},
  };
  for (const auto& [text, want] : verdicts) EXPECT_EQ(detail::extractVerdict(text), want) << text;

  EXPECT_EQ(oneLineFlight("  a\r\n  b   c ", 100), "a b c");
  EXPECT_EQ(oneLineFlight("abcdef", 3), "abc…");
  EXPECT_EQ(oneLineFlight("ab\xc3\xa9z", 3), "ab…");  // never cut inside a character

  const std::pair<const char*, const char*> gates[] = {
      {"t1.spec-check", "surface"}, {"t1.tests-verdict", "verdict"}, {"t1.supervise", "supervise"},
      {"browser-qa", "browser"},    {"t1.rules", "rules"},           {"t1.test", "test"},
  };
  for (const auto& [node, kind] : gates) {
    FlightStep s;
    s.Node = node;
    s.Status = "passed";
    auto g = detail::buildGates({s});
    ASSERT_EQ(g.size(), 1u) << node;
    EXPECT_EQ(g[0].Kind, kind) << node;
  }
  FlightStep plain;
  plain.Node = "t1.code";
  EXPECT_TRUE(detail::buildGates({plain}).empty());

  EXPECT_EQ(detail::humanMS(999), "999ms");
  EXPECT_EQ(detail::humanMS(1500), "1.5s");
  EXPECT_EQ(detail::humanMS(61000), "1m01s");
  EXPECT_EQ(detail::humanMS(3723000), "62m03s");

  EXPECT_EQ(detail::mdCell(" a|b\nc "), "a\\|b c");
  EXPECT_EQ(detail::mdCell(""), "—");
  EXPECT_EQ(detail::mdCell(std::string(301, 'x')), std::string(300, 'x') + "…");
  EXPECT_EQ(detail::flightClamp("```go\nx\n```", 100),
            "\u02CB\u02CB\u02CBgo\nx\n\u02CB\u02CB\u02CB");

  // Failures differing only in numbers repeat; the diagnosis comes from the next diagnose step.
  std::vector<FlightStep> steps(4);
  steps[0] = {.Node = "t1.code", .Attempt = 1, .Status = "failed", .Detail = "want 3 at line 12"};
  steps[1] = {.Node = "t1.diagnose", .Status = "passed", .Output = "look\nat  it"};
  steps[2] = {.Node = "t1.code", .Attempt = 2, .Status = "failed", .Output = "want 4 at line 80"};
  steps[3] = {.Node = "t1.code", .Attempt = 3, .Status = "passed"};
  auto rec = detail::buildRecovery(steps);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_FALSE(rec[0].Repeat);
  EXPECT_EQ(rec[0].Diagnosis, "look at it");
  EXPECT_TRUE(rec[1].Repeat);
  EXPECT_EQ(rec[1].Failure, "want 4 at line 80");
  EXPECT_EQ(rec[1].Diagnosis, "");
  EXPECT_EQ(detail::flightClamp(std::string(7000, 'o'), 6000),
            std::string(6000, 'o') + "\n…(truncated — see llm/ for the full record)");

  EXPECT_EQ(detail::flightStatusBadge("Done"), "\u2705 Done");
  EXPECT_EQ(detail::flightStatusBadge("RUNNING"), "\u25B6\uFE0F running");
  EXPECT_EQ(detail::flightStatusBadge("paused"), "\u23F8\uFE0F paused");
  EXPECT_EQ(detail::flightStatusBadge("weird"), "weird");
}

TEST(FlightLogTest, TouchedFilesFromSnapshots) {
  EXPECT_EQ(TouchedFilesFromSnapshots(kFixture),
            (std::vector<std::string>{"src/a.go", "src/b.go"}));
  base::TempDir tmp;
  EXPECT_TRUE(TouchedFilesFromSnapshots(tmp.path()).empty());
  // A null element reads as an empty path; the list's other paths still count.
  tmp.Write("snapshots/000001.json",
            R"({"blackboard":{"touched:a":["x.go",null],"touched:b":["y.go",3]}})");
  EXPECT_EQ(TouchedFilesFromSnapshots(tmp.path()), (std::vector<std::string>{"x.go"}));
}

TEST(BundleTest, FixtureRun) {
  auto b = LoadBundle(kFixture);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->CreatedAt, "2026-03-01 14:05:00");
  EXPECT_EQ(b->Events.size(), 10u);
  EXPECT_EQ(b->Calls.size(), 3u);  // the undecodable record is skipped
  ASSERT_EQ(b->Nodes.size(), 2u);
  EXPECT_EQ(b->Nodes[0].ID, "code-review");
  // Only ".code" nodes are scanned; two blocks for one path list it once.
  EXPECT_EQ(b->ChangedFiles, (std::vector<std::string>{"src/a.go", "src/old.go"}));
  ExpectGolden(b->Markdown(), "run-fx1.swarm.md");

  // The JSON export decodes back to the same bundle.
  const std::string exported = detail::EncodeIndent(ToJSON(*b));
  Bundle back;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(exported), back));
  EXPECT_EQ(back.Markdown(), b->Markdown());
}

TEST(BundleTest, EmptyFolderAndFormatting) {
  base::TempDir tmp;
  tmp.Write("r/meta.json", R"({"status":"Done"})");
  tmp.Write("r/events.jsonl", R"({"seq":1,"type":"x","task_id":"t9"})"
                              "\n");
  auto b = LoadBundle(tmp.Join("r"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->CreatedAt, "0001-01-01 00:00:00");
  const std::string md = b->Markdown();
  EXPECT_NE(md.find("| Done | 0 | 0 | 0 | 0001-01-01 00:00:00 |"), std::string::npos);
  EXPECT_NE(md.find("- `` **x** t9\n"), std::string::npos);
  auto j = ToJSON(*b);
  EXPECT_TRUE(j["calls"].is_null());
  EXPECT_TRUE(j["changedFiles"].is_null());

  auto none = LoadBundle(tmp.Join("nothing"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CreatedAt, "");
  EXPECT_EQ(none->Status, "");

  EXPECT_EQ(detail::bundleClamp(std::string(10000, 'a'), 8000),
            std::string(4000, 'a') + "\n…[2000 chars elided]…\n" + std::string(4000, 'a'));
  EXPECT_EQ(detail::bundleOneLine("a \n\t b", 160), "a b");
  EXPECT_EQ(detail::bundleOneLine("abcdef", 4), "abc…");

  auto path = WriteBundle(tmp.Join("r"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp.Join("r/r.swarm.md"));
}

}  // namespace
}  // namespace tessivane::agentloop
