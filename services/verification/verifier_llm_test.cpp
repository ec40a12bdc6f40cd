#include "services/verification/verifier_llm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/verification/verification_test_support.h"

namespace tessivane::services {
namespace {

using testing::VerifierFixture;

TEST(VerifyEnv, TokenBudgets) {
  verify::LLMRequest req;
  req.MaxTokens = 300;
  ::setenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS", "7", 1);
  EXPECT_EQ(verifyMaxTokensFor(req), 300);
  req.MaxTokens = 0;
  for (const char* bad : {"0", "-5", "abc"}) {
    ::setenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS", bad, 1);
    EXPECT_EQ(verifyMaxTokensFor(req), 512) << bad;
  }
  ::setenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS", " 900 ", 1);
  EXPECT_EQ(verifyMaxTokensFor(req), 900);
  ::unsetenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS");
  req.Purpose = "verify";
  EXPECT_EQ(verifyMaxTokensFor(req), 2048);
  EXPECT_EQ(verifyEnvInt("TESSIVANE_UNSET_FOR_TEST", 4, 0), 4);
}

TEST(FleetGate, LimitWaitReleaseAndCancel) {
  auto restore = setVerifierFleetLimit(std::function<int()>([] { return 0; }));
  EXPECT_EQ(verifierFleetLimit(), resolvedOracleConcurrency());
  setVerifierFleetLimit(500);
  EXPECT_EQ(verifierFleetLimit(), 128);
  setVerifierFleetLimit(2);
  auto a = acquireVerifierFleetSlot(base::Context::Background());
  auto b = acquireVerifierFleetSlot(base::Context::Background());
  ASSERT_TRUE(a && b);

  std::atomic<int> through{0};
  std::vector<std::function<void()>> held;
  std::mutex heldMu;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, c = ctx] {
      auto s = acquireVerifierFleetSlot(c);
      if (s) {
        ++through;
        std::lock_guard lk(heldMu);
        held.push_back(*s);
      }
    });
  (*a)();
  (*a)();  // a second call frees nothing more
  while (through.load() < 1) std::this_thread::yield();
  cancel();  // the other waiter gives up without a slot
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 1);
  // Two slots are held (b and the waiter's): a third cannot be had at once.
  auto [short_ctx, short_cancel] = base::Context::WithCancel(base::Context::Background());
  short_cancel();
  auto c = acquireVerifierFleetSlot(short_ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  (*b)();
  for (auto& h : held) h();
  restore();
}

TEST(VerifierClient, RequestShapeAndTokenEstimate) {
  VerifierFixture f;
  f.reply("ok reply!", /*noUsage=*/true);
  verify::LLMRequest req;
  req.Purpose = "judge";
  req.System = std::string(10, 's');
  req.Prompt = std::string(101, 'p');
  auto res = f.client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Text, "ok reply!");
  EXPECT_EQ(res->TokensIn, 29);
  EXPECT_EQ(res->TokensOut, 3);
  auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(VerifierFixture::maxTokens(reqs[0]), 512);
  EXPECT_EQ(VerifierFixture::message(reqs[0], "system"), req.System);
  EXPECT_EQ(reqs[0]["model"], std::string(testing::kVerifierModel));
}

TEST(VerifierClient, CaptureRecordWhenEnabled) {
  VerifierFixture f;
  base::TempDir dir;
  SFTCaptureProfile p;
  p.Enabled = true;
  p.Repo = "repo";
  p.Sink = std::make_shared<verify::sftcapture::Sink>(dir.path());
  detail::setSFTCaptureProfileForTesting(p);
  f.reply("answer");
  verify::LLMRequest req;
  req.Purpose = "judge";
  req.Symbol = "m.f";
  req.Prompt = "u";
  auto res = f.client->Complete(base::Context::Background(), req);
  detail::setSFTCaptureProfileForTesting({});
  ASSERT_TRUE(res) << res.error().message();
  auto text = base::ReadFile(dir.Join("oracle.jsonl"));
  ASSERT_TRUE(text);
  auto line = nlohmann::json::parse(base::TrimSpace(*text));
  EXPECT_EQ(line["id"], "repo/function_oracle/judge/m.f");
  EXPECT_EQ(line["completion"], "answer");
  EXPECT_EQ(line["prompt_version"], "verify-sft-v1");
}

TEST(VerifierClient, Unwired) {
  guardianVerifyLLM unwired(nullptr, "m");
  auto r = unwired.Complete(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify: guardian gateway not wired");
}

// A provider that refuses thinking controls is asked once more without them; both requests use
// temperature 0 and the judge budget. Any other refusal is not retried.
TEST(VerifierClient, ThinkingControlsRetry) {
  struct Case {
    std::string refusal;
    size_t calls;
  };
  const Case cases[] = {
      {"unsupported parameter: chat_template_kwargs", 2},
      {"unknown field thinking_token_budget", 2},
      {"model overloaded", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    VerifierFixture f;
    nlohmann::json err = {{"error", {{"message", c.refusal}}}};
    f.provider.PushJSON(400, err.dump());
    f.reply("second");
    verify::LLMRequest req;
    req.Purpose = "judge";
    req.Prompt = "u";
    auto res = f.client->Complete(base::Context::Background(), req);
    auto reqs = f.requests();
    ASSERT_EQ(reqs.size(), c.calls);
    for (const auto& body : reqs) {
      ASSERT_TRUE(body.contains("temperature"));
      EXPECT_EQ(body["temperature"], 0);
      EXPECT_EQ(VerifierFixture::maxTokens(body), 512);
    }
    EXPECT_TRUE(reqs[0].contains("chat_template_kwargs"));
    if (c.calls == 1) {
      EXPECT_FALSE(res);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Text, "second");
    EXPECT_FALSE(reqs[1].contains("chat_template_kwargs"));
    EXPECT_FALSE(reqs[1].contains("reasoning_effort"));
    EXPECT_FALSE(reqs[1].contains("thinking_token_budget"));
  }
}

// A chat-completions server on 127.0.0.1 that holds every request until the test lets one go.
class HeldProvider {
 public:
  HeldProvider() {
    server_.HandleStreamPrefix("", "/",
                               [this](const base::ServerRequest&, base::ResponseWriter& w) {
                                 {
                                   std::unique_lock lk(mu_);
                                   ++arrived_;
                                   ++inFlight_;
                                   maxInFlight_ = std::max(maxInFlight_, inFlight_);
                                   cv_.notify_all();
                                   cv_.wait(lk, [&] { return released_ > 0 || w.client_gone(); });
                                   if (released_ > 0) --released_;
                                   --inFlight_;
                                 }
                                 base::ServerResponse r;
                                 r.headers.Set("Content-Type", "application/json");
                                 r.body = llm::testing::Reply(R"("ok")");
                                 w.Send(r);
                               });
    EXPECT_TRUE(server_.Start());
  }
  ~HeldProvider() {
    {
      std::lock_guard lk(mu_);
      released_ = 1000;
    }
    cv_.notify_all();
    server_.Stop();
  }
  void releaseOne() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  void waitArrived(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }
  int maxInFlight() {
    std::lock_guard lk(mu_);
    return maxInFlight_;
  }
  std::string URL() const { return server_.url(); }

 private:
  base::HttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inFlight_ = 0, maxInFlight_ = 0, released_ = 0;
};

// With the fleet limit at 2, a third verifier call waits at the fleet gate until one of two slow
// calls ends, and then goes through.
TEST(VerifierClient, FleetLimitHoldsTheThirdCall) {
  HeldProvider provider;
  auto g = std::make_shared<guardian::Guardian>();
  ASSERT_TRUE(testing::saveOneModelConfig(*g, provider.URL(), "held"));
  auto client = std::make_shared<guardianVerifyLLM>(GuardianChatDoor(g), "held");

  auto restore = setVerifierFleetLimit(std::function<int()>([] { return 2; }));
  std::atomic<int> ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&] {
      verify::LLMRequest req;
      req.Purpose = "judge";
      req.Prompt = "p";
      if (client->Complete(base::Context::Background(), req)) ++ok;
    });
  }
  provider.waitArrived(2);
  while (detail::verifierFleetWaitersForTesting() < 1 && provider.arrived() < 3)
    std::this_thread::yield();
  EXPECT_EQ(provider.arrived(), 2);
  provider.releaseOne();
  provider.waitArrived(3);
  provider.releaseOne();
  provider.releaseOne();
  for (auto& t : calls) t.join();
  restore();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(provider.maxInFlight(), 2);
}

// A caller whose context ends gets the context's error at once; the call's own task gives back
// the client's gate and the fleet slot when the model answers, so the next call goes through.
TEST(VerifierClient, CallerLeavingEarlyLeavesNothingHeld) {
  HeldProvider provider;
  auto g = std::make_shared<guardian::Guardian>();
  ASSERT_TRUE(testing::saveOneModelConfig(*g, provider.URL(), "held"));
  auto client = guardianVerifyLLM(GuardianChatDoor(g), "held").withVerifyConcurrency(1);

  auto restore = setVerifierFleetLimit(std::function<int()>([] { return 1; }));
  verify::LLMRequest req;
  req.Purpose = "judge";
  req.Prompt = "p";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    provider.waitArrived(1);
    c();
  });
  auto left = client->Complete(ctx, req);
  canceller.join();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "context canceled");

  provider.releaseOne();  // the abandoned call ends and frees the gate and the slot
  provider.releaseOne();
  // A deadline only so that a gate left held fails the test instead of hanging it.
  auto [bounded, stopBounded] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto next = client->Complete(bounded, req);
  stopBounded();
  restore();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Text, "ok");
  EXPECT_EQ(provider.arrived(), 2);
}

}  // namespace
}  // namespace tessivane::services
