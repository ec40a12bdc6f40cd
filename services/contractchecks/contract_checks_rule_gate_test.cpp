#include "services/contractchecks/contract_checks_rule_gate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/temp_dir.h"
#include "services/contractchecks/judge_model_fake_test.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {
namespace {

TEST(RuleGateIndexCache, AnswersFullHitDeltaAndFullAfterAConfigurationEdit) {
  base::TempDir dir("rule-gate-");
  std::string ws = dir.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws + "/src"));
  ASSERT_TRUE(base::WriteFile(ws + "/Cargo.toml", "[package]\nname = \"a\"\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/src/lib.rs", "pub fn one() -> i32 { 1 }\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/src/main.rs", "fn main() {}\n"));
  ruleGateIndexCache cache;
  ruleGateInventory last;
  auto snapshot = [&] {
    auto inv = captureRuleGateInventory(ws);
    EXPECT_TRUE(inv) << inv.error().message();
    if (!inv) return std::string();
    auto snap = cache.Snapshot(base::Context::Background(), ws, *inv);
    EXPECT_TRUE(snap && snap->second);
    last = *inv;
    return snap ? snap->first : std::string();
  };
  EXPECT_EQ(snapshot(), "full");
  EXPECT_EQ(snapshot(), "hit");
  auto before = last;
  ASSERT_TRUE(base::WriteFile(ws + "/src/lib.rs", "pub fn one() -> i32 { 2 }\n"));
  EXPECT_EQ(snapshot(), "delta");
  EXPECT_EQ(ruleGateChangedPaths(before, last),
            (std::pair<std::vector<std::string>, bool>{{"src/lib.rs"}, false}));
  EXPECT_EQ(snapshot(), "hit");
  ASSERT_TRUE(base::WriteFile(ws + "/Cargo.toml", "[package]\nname = \"b\"\n"));
  EXPECT_EQ(snapshot(), "full");
  // A removed file is a change too.
  before = last;
  ASSERT_TRUE(base::Remove(ws + "/src/main.rs"));
  EXPECT_EQ(snapshot(), "delta");
  EXPECT_EQ(ruleGateChangedPaths(before, last).first, std::vector<std::string>{"src/main.rs"});

  // The workspace path is taken clean.
  EXPECT_EQ(cache.Snapshot(base::Context::Background(), ws + "/./", last)->first, "hit");
}

TEST(RuleGateInventory, FingerprintsAndRefusals) {
  base::TempDir dir("rule-gate-");
  for (std::string bad : {"", " ", "."}) {
    auto inv = captureRuleGateInventory(bad);
    ASSERT_FALSE(inv) << bad;
    EXPECT_EQ(inv.error().message(), "rule-gate inventory requires a workspace");
  }
  std::string ws = dir.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws + "/docs"));
  ASSERT_TRUE(base::WriteFile(ws + "/docs/logo.png", "hello\n"));
  EXPECT_EQ(captureRuleGateInventory(ws).error().message(),
            "rule-gate inventory found no source files under \"" + ws + "\"");
  EXPECT_EQ(captureRuleGateInventory(ws + "/docs/logo.png").error().message(),
            "rule-gate workspace \"" + ws + "/docs/logo.png\" is not a directory");

  ASSERT_TRUE(base::MkdirAll(ws + "/src"));
  ASSERT_TRUE(base::MkdirAll(ws + "/vendor"));
  ASSERT_TRUE(base::MkdirAll(ws + "/.hidden"));
  ASSERT_TRUE(base::WriteFile(ws + "/src/a.ts", "export const a = 1;\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/vendor/v.ts", "export const v = 1;\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/.hidden/h.ts", "export const h = 1;\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/Package.JSON", "{}\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/src/big.ts", std::string(5'000'000, ' ')));
  ASSERT_EQ(::symlink("a.ts", (ws + "/src/link.ts").c_str()), 0);
  ASSERT_EQ(::mkfifo((ws + "/src/pipe.ts").c_str(), 0600), 0);
  auto inv = captureRuleGateInventory(ws);
  ASSERT_TRUE(inv) << inv.error().message();
  ruleGateInventory want = {
      {"Package.JSON", base::Sha256Hex("{}\n")},
      {"src/a.ts", base::Sha256Hex("export const a = 1;\n")},
      {"src/big.ts", "oversized:5000000"},
      {"src/link.ts", "symlink:a.ts"},
      {"src/pipe.ts", "special:p---------"},
  };
  EXPECT_EQ(*inv, want);
  // An oversized file changes its fingerprint only with its size.
  ASSERT_TRUE(base::WriteFile(ws + "/src/big.ts", std::string(5'000'000, 'x')));
  EXPECT_EQ(captureRuleGateInventory(ws)->at("src/big.ts"), "oversized:5000000");
}

TEST(RuleClosureHash, FollowsImportsTransitively) {
  ruleGateInventory inv = {{"a.ts", "A"}, {"b.ts", "B"}, {"c.ts", "C"}, {"d.ts", "D"}};
  std::map<std::string, std::vector<std::string>> edges = {{"a.ts", {"./b.ts", "a.ts"}},
                                                           {"b.ts", {"c.ts", "gone.ts", " "}}};
  auto hash = [&](const ruleGateInventory& i, std::string_view file) {
    ruleClosureHasher h(i, edges);
    return h.ClosureHash(file);
  };
  std::string base = hash(inv, "a.ts");
  ASSERT_FALSE(base.empty());
  std::string material = "tessivane.rule.closure.v1";
  material += std::string("\0a.ts\0A\0", 8);
  material += "b.ts:B\nc.ts:C\ngone.ts:?";
  EXPECT_EQ(base, base::Sha256Hex(material));
  EXPECT_EQ(hash(inv, " ./a.ts "), base);
  for (const char* changed : {"b.ts", "c.ts"}) {
    auto other = inv;
    other[changed] = "changed";
    EXPECT_NE(hash(other, "a.ts"), base) << changed;
  }
  auto unrelated = inv;
  unrelated["d.ts"] = "changed";
  EXPECT_EQ(hash(unrelated, "a.ts"), base);
  EXPECT_EQ(hash(inv, "missing.ts"), "");
  EXPECT_EQ(hash(inv, ""), "");

  ruleClosureHasher h(inv, edges);
  ContractCheck rule;
  rule.ID = "r";
  rule.ScopeType = "file";
  rule.ScopeID = "a.ts";
  rule.Text = "  Returns one. ";
  auto key = workspaceRuleVerdictKey(&h, "m", rule);
  EXPECT_EQ(key.ClosureHash, base);
  EXPECT_EQ(key.TextHash, base::Sha256Hex("Returns one."));
  rule.ScopeType = "directory";
  EXPECT_TRUE(workspaceRuleVerdictKey(&h, "m", rule).CheckID.empty());
  rule.ScopeType = "file";
  EXPECT_TRUE(workspaceRuleVerdictKey(nullptr, "m", rule).CheckID.empty());
}

TEST(RuleVerdictCache, EvictsByFirstInsertion) {
  ruleVerdictCache cache;
  auto key = [](int i) { return ruleVerdictCacheKey{"r" + std::to_string(i), "t", "c", "m"}; };
  cache.Put(key(0), "failing", "first");
  cache.Put(key(0), "passing", "again");
  for (int i = 1; i < 4096; ++i) cache.Put(key(i), "warning", "");
  ASSERT_EQ(cache.Get(key(0))->second, "again");
  cache.Put(key(4096), "passing", "");
  EXPECT_FALSE(cache.Get(key(0)));
  EXPECT_TRUE(cache.Get(key(1)));
  cache.Put(key(1), "error", "no");
  EXPECT_EQ(cache.Get(key(1))->first, "warning");
}

class GateWidth : public testing::FakeJudgeService {};

TEST_F(GateWidth, InstalledWidthElseTheOracleConcurrency) {
  const char* old = ::getenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY");
  std::string saved = old ? old : "";
  ::unsetenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY");
  EXPECT_EQ(svc_->workspaceGateWidth(), 100);
  ::setenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", "7", 1);
  EXPECT_EQ(svc_->workspaceGateWidth(), 7);
  ::setenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", "129", 1);
  EXPECT_EQ(svc_->workspaceGateWidth(), 100);
  svc_->SetWorkspaceGateWidth(3);
  EXPECT_EQ(svc_->workspaceGateWidth(), 3);
  svc_->SetWorkspaceGateWidth(500);
  EXPECT_EQ(svc_->workspaceGateWidth(), 128);
  if (old)
    ::setenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", saved.c_str(), 1);
  else
    ::unsetenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY");
}

TEST_F(GateWidth, NoMoreBatchesAreJudgedAtOnceThanTheWidth) {
  auto restore = setVerifierFleetLimit(std::function<int()>([] { return 0; }));
  std::string copy = dir_.Join("copy");
  ASSERT_TRUE(base::MkdirAll(copy + "/src"));
  std::vector<std::string> changed;
  for (int i = 0; i < 10; ++i) {
    std::string file = "src/f" + std::to_string(i) + ".ts";
    std::string code = "export function f" + std::to_string(i) + "() { return 1; }\n";
    ASSERT_TRUE(base::WriteFile(root_ + "/" + file, code));
    ASSERT_TRUE(base::WriteFile(copy + "/" + file, code + "// edited\n"));
    put("width-" + std::to_string(i), "rule", "f returns one.", file);
    changed.push_back(file);
  }
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0;
  bool released = false;
  model_.reply([&](const std::string& user) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inflight);
    cv.notify_all();
    // The first calls wait until three overlap, then a while longer for a fourth that must not
    // come; after that every call answers at once.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released || inflight >= 3; });
    if (!released) {
      cv.wait_for(lk, std::chrono::seconds(2), [&] { return inflight >= 4; });
      released = true;
      cv.notify_all();
    }
    --inflight;
    return testing::judgeReply(user, true);
  });
  svc_->SetWorkspaceGateWidth(3);
  auto rep = svc_->EvaluateImpactedRegressionsInWorkspace(base::Context::Background(), root_, copy,
                                                          changed, {});
  EXPECT_EQ(rep.Summary.RulesPassing, 10);
  EXPECT_EQ(most, 3);
  restore();
}

// A verification job watching the gate through its context: the walk over the reached rules
// signals activity every 64 rules, and the judged rules report their progress as they settle.
TEST_F(GateWidth, ReportsActivityAndProgressToTheVerificationJob) {
  auto restore = setVerifierFleetLimit(std::function<int()>([] { return 0; }));
  const std::string copy = dir_.Join("copy");
  ASSERT_TRUE(base::MkdirAll(copy + "/src"));
  std::atomic<int64_t> clockReads{0};
  auto activity = std::make_shared<verifyJobActivity>([&] {
    ++clockReads;
    return base::Time{};
  });
  const auto ctx = withVerifyActivity(base::Context::Background(), activity);

  // 65 rules on files the candidate deleted: each is recorded unreadable without a judge, so the
  // clock is read by the two activity signals (rules 1 and 65) and the empty progress report.
  std::vector<std::string> gone;
  for (int i = 0; i < 65; ++i) {
    std::string file = "src/gone" + std::to_string(i) + ".ts";
    ASSERT_TRUE(base::WriteFile(root_ + "/" + file, "export const x = 1;\n"));
    put("gone-" + std::to_string(i), "rule", "x is one.", file);
    gone.push_back(file);
  }
  auto rep = svc_->EvaluateImpactedRegressionsInWorkspace(ctx, root_, copy, gone, {});
  EXPECT_EQ(rep.Summary.RulesError, 65);
  EXPECT_EQ(clockReads.load(), 3);
  EXPECT_EQ(activity->total.load(), 0);

  // Three judged rules: the total is known before the first judge call, and every settled rule
  // counts as done.
  std::vector<std::string> changed;
  for (int i = 0; i < 3; ++i) {
    std::string file = "src/f" + std::to_string(i) + ".ts";
    std::string code = "export function f" + std::to_string(i) + "() { return 1; }\n";
    ASSERT_TRUE(base::WriteFile(root_ + "/" + file, code));
    ASSERT_TRUE(base::WriteFile(copy + "/" + file, code + "// edited\n"));
    put("judged-" + std::to_string(i), "rule", "f returns one.", file);
    changed.push_back(file);
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (total, calls in flight) at each judge call
  model_.reply([&](const std::string& user) {
    std::lock_guard lk(mu);
    seen.emplace_back(activity->total.load(), activity->inflight.load());
    return testing::judgeReply(user, true);
  });
  rep = svc_->EvaluateImpactedRegressionsInWorkspace(ctx, root_, copy, changed, {});
  EXPECT_EQ(rep.Summary.RulesPassing, 3);
  ASSERT_FALSE(seen.empty());
  for (const auto& [total, inflight] : seen) {
    EXPECT_EQ(total, 3);
    EXPECT_GE(inflight, 1);
  }
  EXPECT_EQ(activity->done.load(), 3);
  EXPECT_EQ(activity->total.load(), 3);
  EXPECT_EQ(activity->inflight.load(), 0);
  EXPECT_EQ(activity->started.load(), activity->finished.load());
  restore();
}

}  // namespace
}  // namespace tessivane::services
