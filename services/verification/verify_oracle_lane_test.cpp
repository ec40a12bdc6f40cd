// The oracle completion lane: batching of waiting submissions, the terminal error, and the
// outcome-by-outcome fallback after a commit that throws.
#include "services/verification/verify_oracle_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tessivane::services {
namespace {

funcOutcome outcome(std::string name, int line = 1, std::string file = "a.go") {
  funcOutcome o;
  o.filePath = std::move(file);
  o.name = std::move(name);
  o.start = line;
  return o;
}

std::vector<std::string> names(const std::vector<funcOutcome>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.name);
  return out;
}

struct commitCall {
  int total = 0;
  int settled = 0;
  std::vector<std::string> names;
  bool operator==(const commitCall&) const = default;
};

// Waits (bounded) until the lane holds `n` queued submissions.
void waitQueued(oracleCompletionLane& lane, size_t n) {
  for (int i = 0; i < 5000 && lane.queuedRequests() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(lane.queuedRequests(), n);
}

TEST(OracleLane, MergesWaitingSubmissionsIntoOneCommit) {
  std::mutex mu;
  std::vector<commitCall> calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::vector<std::string> prepared;
  oracleCompletionLane lane(
      base::Context::Background(),
      [&](std::vector<funcOutcome>& list) {
        std::lock_guard lk(mu);
        for (auto& o : list) {
          o.evalSource = "src:" + o.name;
          o.evalSourceReady = true;
          prepared.push_back(o.name);
        }
      },
      [&](int total, int settled, const std::vector<funcOutcome>& list) -> base::Status {
        if (first.exchange(false)) released.wait();  // holds the task while others queue
        std::lock_guard lk(mu);
        calls.push_back({total, settled, names(list)});
        for (const auto& o : list) EXPECT_TRUE(o.evalSourceReady) << o.name;
        return base::Ok();
      });
  auto r0 = std::async(std::launch::async, [&] { return lane.submit(9, 1, {outcome("f0")}); });
  // The first commit holds the task; three more queue behind it, in this order.
  for (int i = 0; i < 5000 && first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(first);
  std::vector<std::future<base::Status>> rest;
  std::vector<std::pair<int, std::vector<funcOutcome>>> subs = {
      {2, {outcome("f1"), outcome("f2")}}, {3, {outcome("f3")}}, {1, {outcome("f4")}}};
  for (int i = 0; i < 3; ++i) {
    auto s = subs[i];
    rest.push_back(
        std::async(std::launch::async, [&lane, s] { return lane.submit(7, s.first, s.second); }));
    waitQueued(lane, static_cast<size_t>(i + 1));
  }
  release.set_value();
  EXPECT_TRUE(r0.get());
  for (auto& f : rest) EXPECT_TRUE(f.get());
  EXPECT_TRUE(lane.Close());
  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (commitCall{9, 1, {"f0"}}));
  EXPECT_EQ(calls[1], (commitCall{7, 6, {"f1", "f2", "f3", "f4"}}));
}

TEST(OracleLane, FirstFailureIsTerminal) {
  std::atomic<int> commits{0};
  oracleCompletionLane lane(base::Context::Background(), nullptr,
                            [&](int, int, const std::vector<funcOutcome>&) -> base::Status {
                              ++commits;
                              return base::Fail("constraint failed");
                            });
  auto st = lane.submit(1, 1, {outcome("f")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "constraint failed");
  st = lane.submit(1, 1, {outcome("g")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "constraint failed");
  EXPECT_EQ(commits, 1);
  auto closed = lane.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "constraint failed");
  EXPECT_FALSE(lane.Close());  // again, without waiting
}

TEST(OracleLane, UnconvertibleOutcomesStillSettle) {
  std::vector<commitCall> calls;
  oracleCompletionLane lane(base::Context::Background(), nullptr,
                            [&](int total, int settled, const std::vector<funcOutcome>& list) {
                              calls.push_back({total, settled, names(list)});
                              return base::Status{};
                            });
  verify::pipeline::OracleCompletion c;
  c.Total = 7;
  c.Outcomes.resize(2);
  c.Outcomes[0].Err = base::Error("extract failed");  // and the second has no symbol
  EXPECT_TRUE(lane.Commit(c));
  EXPECT_TRUE(lane.Close());
  EXPECT_EQ(calls, (std::vector<commitCall>{{7, 2, {}}}));
}

TEST(OracleLane, EndedContextAnswersSubmitters) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  oracleCompletionLane lane(ctx, nullptr, [](int, int, const std::vector<funcOutcome>&) {
    ADD_FAILURE() << "no commit after the context ended";
    return base::Status{};
  });
  auto st = lane.submit(1, 1, {outcome("f")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled()));
  (void)lane.Close();
}

// Which single outcomes throw, and the commits seen.
struct throwingCommit {
  std::set<std::string> throwsAlone;
  std::vector<commitCall> calls;
  base::Status operator()(int total, int settled, const std::vector<funcOutcome>& list) {
    calls.push_back({total, settled, names(list)});
    if (list.size() > 1) throw std::runtime_error("boom");
    if (list.size() == 1 && throwsAlone.contains(list[0].name)) throw std::runtime_error("boom");
    return base::Ok();
  }
};

TEST(OracleLane, ThrowingCommitFallsBackOutcomeByOutcome) {
  struct Case {
    int settled;
    std::vector<std::string> outcomes;
    std::set<std::string> throwsAlone;
    std::vector<commitCall> want;
  };
  const Case cases[] = {
      // 3 outcomes settling 5; the second throws alone and is dropped, its count carried on.
      {5,
       {"a", "b", "c"},
       {"b"},
       {{4, 5, {"a", "b", "c"}}, {4, 3, {"a"}}, {4, 1, {"b"}}, {4, 2, {"c"}}}},
      // The last throws alone: an empty commit takes its count.
      {2, {"a", "b"}, {"b"}, {{4, 2, {"a", "b"}}, {4, 1, {"a"}}, {4, 1, {"b"}}, {4, 1, {}}}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<throwingCommit>();
    fake->throwsAlone = c.throwsAlone;
    std::vector<std::string> lines;
    oracleCompletionLane lane(
        base::Context::Background(), nullptr,
        [fake](int t, int s, const std::vector<funcOutcome>& l) { return (*fake)(t, s, l); },
        [&](std::string_view line) { lines.emplace_back(line); });
    std::vector<funcOutcome> list;
    for (size_t i = 0; i < c.outcomes.size(); ++i)
      list.push_back(outcome(c.outcomes[i], static_cast<int>(i) + 1));
    EXPECT_TRUE(lane.commitBatch(4, c.settled, list));
    EXPECT_EQ(fake->calls, c.want);
    ASSERT_GE(lines.size(), 2u);
    std::string head =
        "[verify] oracle completion commit panicked for " + describeOutcomes(list) + ": boom\n";
    EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
    EXPECT_GT(lines[0].size(), head.size()) << "a backtrace follows";
    (void)lane.Close();
  }
}

TEST(OracleLane, DescribesOutcomes) {
  EXPECT_EQ(describeOutcomes({}), "0 outcomes");
  EXPECT_EQ(describeOutcomes({outcome("f", 3, "/src/a.go")}), "1 outcome(s) [/src/a.go:f@3]");
  std::vector<funcOutcome> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(outcome("f" + std::to_string(i), i));
  EXPECT_EQ(describeOutcomes(ten),
            "10 outcome(s) [a.go:f0@0, a.go:f1@1, a.go:f2@2, a.go:f3@3, a.go:f4@4, a.go:f5@5, "
            "a.go:f6@6, a.go:f7@7, … 2 more]");
}

}  // namespace
}  // namespace tessivane::services
