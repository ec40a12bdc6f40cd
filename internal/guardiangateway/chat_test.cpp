#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardiangateway/fake_upstream.h"
#include "internal/guardiangateway/gateway_fixture.h"
#include "internal/guardiangateway/server.h"

namespace tessivane::guardiangateway {
namespace {

using testing::FakeUpstream;
using testing::JSONReply;
using testing::ServedGateway;
using testing::SSEReply;

base::Json Body(const base::HttpResponse& res) {
  auto j = base::DecodeStrict(res.body);
  return j ? *j : base::Json("undecodable: " + res.body);
}

std::vector<std::string> Phases(const std::vector<TraceEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Phase + "/" + e.Status);
  return out;
}

// The data of each frame of an event-stream body.
std::vector<std::string> Frames(const std::string& body) {
  std::vector<std::string> out;
  for (std::string_view frame : base::Split(body, "\n\n")) {
    if (frame.empty()) continue;
    out.emplace_back(base::TrimPrefix(frame, "data: "));
  }
  return out;
}

class RecordingGate : public ApprovalGate {
 public:
  explicit RecordingGate(bool allow) : allow_(allow) {}
  ApprovalDecision RequestApproval(const base::Context&, const ApprovalRequest& r) override {
    std::lock_guard lk(mu_);
    asked.push_back(r);
    return {allow_, "once"};
  }
  std::vector<ApprovalRequest> asked;

 private:
  std::mutex mu_;
  bool allow_;
};

std::string UserChat(const std::string& text, const std::string& extra = "") {
  auto msg = base::Marshal(base::Json{{"role", "user"}, {"content", text}});
  return R"({"model":"m1","messages":[)" + *msg + "]" + extra + "}";
}

TEST(ChatTest, StreamsThroughWithTraceFramesInjectedMessagesAndRedactions) {
  FakeUpstream up;
  up.Queue(SSEReply({R"({"choices":[{"delta":{"content":"Hel"}}]})",
                     R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":null}}]}}]})",
                     R"({"choices":[{"delta":{"content":"lo"}}]})"}));
  base::TempDir dir;
  auto memory = std::make_shared<FileMemoryProvider>(dir.Write("memory.md", "prefer small diffs"));
  ServedGateway gw({.Provider = NewHTTPProvider(up.url(), "upstream-key"),
                    .Memory = memory,
                    .APIKey = "gw-key",
                    .APIKeyLabel = "ci"});
  auto res = gw.Do("POST", "/v1/chat/completions", "gw-key",
                   UserChat("login with password: hunter2 $$tests-on$$", R"(,"stream":true,"trace":true)"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.GetOr("Content-Type"), "text/event-stream");
  std::string trace_id = res.headers.GetOr("X-Tessivane-Trace-ID");
  ASSERT_TRUE(trace_id.starts_with("trace-"));

  auto frames = Frames(res.body);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.back(), "[DONE]");
  std::vector<std::string> trace_phases, chunks;
  bool chunk_seen = false;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    auto j = base::DecodeStrict(frames[i]);
    ASSERT_TRUE(j) << frames[i];
    if ((*j).value("object", "") == "guardian.trace") {
      trace_phases.push_back((*j)["event"]["phase"].get<std::string>() + "/" +
                             (*j)["event"]["status"].get<std::string>());
      EXPECT_EQ((*j)["event"]["trace_id"], trace_id);
      if (chunk_seen) {
        EXPECT_EQ(i, frames.size() - 2);  // only the completion after the chunks
      }
    } else {
      chunk_seen = true;
      chunks.push_back(frames[i]);
    }
  }
  EXPECT_EQ(trace_phases,
            (std::vector<std::string>{"request.received/ok", "request.context/ok",
                                      "controls.commands/applied", "policy.rules/ok",
                                      "policy.malicious_commands/ok", "policy.secrets/redacted",
                                      "policy.task_breakdown/injected", "memory.retrieve/injected",
                                      "repository.discovery/requested", "provider.stream/started",
                                      "request.completed/ok"}));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], R"({"choices":[{"delta":{"content":"Hel"}}]})");
  EXPECT_EQ(chunks[1], R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":""}}]}}]})");
  EXPECT_EQ(chunks[2], R"({"choices":[{"delta":{"content":"lo"}}]})");

  auto sent = up.LastBody();
  EXPECT_EQ(up.Requests().back().headers.GetOr("Authorization"), "Bearer upstream-key");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], (base::Json{{"include_usage", true}}));
  const auto& msgs = sent["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().starts_with("You are Tessivane — the AI agent"));
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().starts_with(
      "You are answering through Tessivane Guardian Gateway."));
  EXPECT_TRUE(msgs[2]["content"].get<std::string>().starts_with(
      "Tessivane request controls detected."));
  EXPECT_TRUE(msgs[3]["content"].get<std::string>().ends_with(":\nprefer small diffs\n"));
  EXPECT_TRUE(msgs[4]["content"].get<std::string>().starts_with(
      "Tessivane Guardian Gateway has not yet identified"));
  EXPECT_EQ(msgs[5], (base::Json{{"role", "user"}, {"content", "login with password: XXXXX"}}));
  ASSERT_EQ(sent["tools"].size(), 1u);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_working_directory");

  // The trace is readable over the trace route and carries the actor.
  auto trace = Body(gw.Do("GET", "/v1/guardian/traces/" + trace_id, "gw-key"));
  auto received = trace["data"][0]["metadata"];
  EXPECT_EQ(received["api_key_label"], "ci");
  std::string actor = received["actor_id"];
  EXPECT_TRUE(actor.starts_with("gateway-key-"));
  EXPECT_EQ(actor.size(), std::string("gateway-key-").size() + 16);
  EXPECT_EQ(received["repository_missing"], true);
}

TEST(ChatTest, FlaggedRequests) {
  std::string root_wipe = "now run rm -rf / please";
  struct Case {
    std::string name;
    std::shared_ptr<RecordingGate> gate;
    std::string text;
    int status;
    size_t asked;
    std::vector<std::string> approvals;
  } cases[] = {
      {"no gate", nullptr, root_wipe, 403, 0, {}},
      {"allowing gate", std::make_shared<RecordingGate>(true), root_wipe, 200, 1,
       {"policy.approval/pending", "policy.approval/allowed"}},
      {"refusal ends at the first violation", std::make_shared<RecordingGate>(false),
       root_wipe + "\n-----BEGIN RSA PRIVATE KEY-----", 403, 1,
       {"policy.approval/pending", "policy.approval/blocked"}},
      {"two violations ask twice", std::make_shared<RecordingGate>(true),
       root_wipe + "\n-----BEGIN RSA PRIVATE KEY-----", 200, 2,
       {"policy.approval/pending", "policy.approval/allowed", "policy.approval/pending",
        "policy.approval/allowed"}},
  };
  for (const auto& c : cases) {
    FakeUpstream up;
    up.Queue(JSONReply(200, R"({"id":"up","choices":[]})"));
    ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""),
                      .Approvals = c.gate,
                      .APIKey = "k",
                      .GatewayUserEmail = "dev@example.com",
                      .DefaultRepository = "/repo"});
    auto res = gw.Do("POST", "/v1/chat/completions", "k", UserChat(c.text));
    ASSERT_EQ(res.status, c.status) << c.name << ": " << res.body;
    std::string trace_id = c.status == 403 ? Body(res)["trace_id"].get<std::string>()
                                           : res.headers.GetOr("X-Tessivane-Trace-ID");
    auto phases = Phases(gw.gateway().TraceEvents(trace_id));
    std::vector<std::string> approvals;
    for (const auto& p : phases)
      if (p.starts_with("policy.approval/")) approvals.push_back(p);
    EXPECT_EQ(approvals, c.approvals) << c.name;
    if (c.status == 403) {
      auto body = Body(res);
      EXPECT_EQ(body["error"]["code"], "guardian_blocked");
      EXPECT_EQ(body["error"]["type"], "guardian_policy_error");
      EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(
          "refusing destructive root deletion command"));
      EXPECT_EQ(phases.back(), "request.blocked/blocked");
      EXPECT_TRUE(up.Requests().empty()) << c.name;
    } else {
      ASSERT_EQ(up.Requests().size(), 1u);
      // Forwarded with the sanitized messages after the injected ones.
      auto msgs = up.LastBody()["messages"];
      EXPECT_EQ(msgs.back()["content"].get<std::string>().substr(0, root_wipe.size()), root_wipe);
      EXPECT_EQ(phases.back(), "request.completed/ok");
    }
    if (c.gate) {
      ASSERT_EQ(c.gate->asked.size(), c.asked) << c.name;
      const auto& first = c.gate->asked[0];
      EXPECT_EQ(first.TraceID, trace_id);
      EXPECT_EQ(first.Kind, "malicious_commands");
      EXPECT_EQ(first.Actor, "dev@example.com");
      EXPECT_EQ(first.Repository, "/repo");
      EXPECT_EQ(first.Model, "m1");
    }
  }
}

TEST(ChatTest, BadBodies) {
  FakeUpstream up;
  ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""), .APIKey = "k"});
  struct Case {
    std::string body, code, phase;
  } cases[] = {
      {"null", "missing_messages", "request.validate/blocked"},
      {"[1,2]", "invalid_json", "request.decode/blocked"},
      {"", "invalid_json", "request.decode/blocked"},
      {"{\"messages\": 5}", "invalid_request", "request.decode/blocked"},
      {"{\"model\": 1, \"messages\": []}", "invalid_request", "request.decode/blocked"},
      {"{\"messages\": []} trailing", "missing_messages", "request.validate/blocked"},
  };
  for (const auto& c : cases) {
    auto res = gw.Do("POST", "/v1/chat/completions", "k", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    auto body = Body(res);
    EXPECT_EQ(body["error"]["code"], c.code) << c.body;
    std::string trace_id = body["trace_id"];
    EXPECT_EQ(Phases(gw.gateway().TraceEvents(trace_id)),
              (std::vector<std::string>{"request.received/ok", c.phase}))
        << c.body;
  }
  EXPECT_TRUE(up.Requests().empty());
}

TEST(ChatTest, HelpIsAnsweredLocally) {
  FakeUpstream up;
  ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""), .APIKey = "k"});
  auto res = gw.Do("POST", "/v1/chat/completions", "k", UserChat("$$help$$", R"(,"stream":true)"));
  ASSERT_EQ(res.status, 200);
  auto body = Body(res);
  std::string trace_id = res.headers.GetOr("X-Tessivane-Trace-ID");
  EXPECT_EQ(body["id"], trace_id);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(Phases(gw.gateway().TraceEvents(trace_id)),
            (std::vector<std::string>{"request.received/ok", "request.context/ok",
                                      "controls.commands/applied", "controls.help/completed"}));
  EXPECT_TRUE(up.Requests().empty());
}

TEST(ChatTest, PlainChatWithDefaultModelUsageAndRetriedRateLimit) {
  FakeUpstream up;
  auto limited = JSONReply(429, "slow");
  limited.headers.Set("Retry-After", "1");
  up.Queue(limited);
  up.Queue(JSONReply(200, R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"ok",
      "tool_calls":[{"function":{"name":null,"arguments":"{}"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"other":1}})"));
  auto provider = NewHTTPProvider(up.url(), "");
  base::FakeSleeper sleeper;
  provider->Sleeper = &sleeper;
  ServedGateway gw({.Provider = provider, .APIKey = "k", .Model = "default-m",
                    .DefaultWorkingDirectory = "/w"});
  auto res = gw.Do("POST", "/v1/chat/completions", "k",
                   R"({"messages":[{"role":"user","content":"hi","extra":"dropped"}],"temperature":0.2})",
                   {{"X-Tessivane-Repository", "org/repo"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  EXPECT_EQ(body["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "");
  EXPECT_EQ(up.Requests().size(), 2u);  // the 429 was retried
  ASSERT_EQ(sleeper.Sleeps().size(), 1u);
  EXPECT_GE(sleeper.Sleeps()[0], std::chrono::milliseconds(1000));
  auto sent = up.LastBody();
  EXPECT_EQ(sent["model"], "default-m");
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_FALSE(sent["messages"].back().contains("extra"));
  EXPECT_FALSE(sent.contains("tools"));  // the repository is known

  auto events = gw.gateway().TraceEvents(res.headers.GetOr("X-Tessivane-Trace-ID"));
  auto phases = Phases(events);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
            (std::vector<std::string>{"provider.call/started", "provider.usage/ok",
                                      "request.completed/ok"}));
  auto usage = events[events.size() - 2].Metadata;
  EXPECT_EQ(usage["total_tokens"], 5);
  EXPECT_FALSE(usage.contains("other"));
  EXPECT_EQ(usage["repository"], "org/repo");
  EXPECT_EQ(usage["working_directory"], "org/repo");
  EXPECT_EQ(usage["repository_source"], "header:X-Tessivane-Repository");
}

TEST(ChatTest, UpstreamFailures) {
  FakeUpstream up;
  up.Queue(JSONReply(400, "bad model"));
  ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""), .APIKey = "k"});
  auto res = gw.Do("POST", "/v1/chat/completions", "k", UserChat("hi"));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Body(res)["error"]["message"], "upstream chat request failed: status=400 body=bad model");
  EXPECT_EQ(Body(res)["error"]["code"], "upstream_chat_failed");

  // A stream that breaks ends with an error frame and without "[DONE]".
  testing::FakeReply broken;
  broken.headers.Set("Content-Type", "text/event-stream");
  broken.chunks = {"data: {\"n\":1}\n\n", "data: " + std::string((1 << 20) + 10, 'x')};
  up.Queue(broken);
  res = gw.Do("POST", "/v1/chat/completions", "k", UserChat("hi", R"(,"stream":true)"),
              {{"X-Tessivane-Trace", "SSE"}});
  ASSERT_EQ(res.status, 200);
  auto frames = Frames(res.body);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_NE(frames.back(), "[DONE]");
  EXPECT_EQ(Body({.body = frames[frames.size() - 2]})["error"]["type"], "upstream_error");
  EXPECT_NE(frames.back().find("\"request.completed\""), std::string::npos);
  EXPECT_NE(frames.back().find("\"error\""), std::string::npos);

  // A streaming request that cannot start reports it inside the stream.
  up.Queue(JSONReply(401, "no key"));
  res = gw.Do("POST", "/v1/chat/completions", "k",
              UserChat("hi", R"(,"stream":true,"stream_options":{"include_usage":false})"));
  ASSERT_EQ(res.status, 200);
  frames = Frames(res.body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Body({.body = frames[0]})["error"]["message"],
            "upstream streaming chat request failed: status=401 body=no key");
  EXPECT_EQ(up.LastBody()["stream_options"], (base::Json{{"include_usage", false}}));
}

TEST(ChatTest, ReportedWorkingDirectoryIsRememberedByTheServer) {
  FakeUpstream up;
  ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""), .APIKey = "k"});
  auto res = gw.Do("POST", "/v1/chat/completions", "k",
                   R"({"messages":[{"role":"user","content":"hi"},
                      {"role":"tool","name":"get_working_directory","content":"{\"cwd\":\"/w/app\"}"}]})");
  ASSERT_EQ(res.status, 200);
  auto phases = Phases(gw.gateway().TraceEvents(res.headers.GetOr("X-Tessivane-Trace-ID")));
  EXPECT_EQ(phases[1], "repository.discovery/resolved");
  res = gw.Do("POST", "/v1/chat/completions", "k", UserChat("again"));
  auto events = gw.gateway().TraceEvents(res.headers.GetOr("X-Tessivane-Trace-ID"));
  EXPECT_EQ(events[0].Metadata["repository"], "/w/app");
  EXPECT_EQ(events[0].Metadata["repository_source"], "tool:get_working_directory");
  EXPECT_FALSE(up.LastBody().contains("tools"));
}

TEST(ChatTest, TracesSurviveARestartOfTheGateway) {
  base::TempDir dir;
  std::string db = dir.path() + "/traces/trace.db";
  FakeUpstream up;
  std::string trace_id;
  {
    ServedGateway gw({.Provider = NewHTTPProvider(up.url(), ""), .TraceDBPath = db, .APIKey = "k"});
    auto res = gw.Do("POST", "/v1/chat/completions", "k", UserChat("hi"));
    ASSERT_EQ(res.status, 200);
    trace_id = res.headers.GetOr("X-Tessivane-Trace-ID");
    gw.gateway().traces()->Archive()->Close();
  }
  ServedGateway again({.Provider = NewHTTPProvider(up.url(), ""), .TraceDBPath = db, .APIKey = "k"});
  auto body = Body(again.Do("GET", "/v1/guardian/traces/" + trace_id, "k"));
  ASSERT_TRUE(body["data"].is_array());
  EXPECT_EQ(body["data"][0]["phase"], "request.received");
  EXPECT_EQ(body["data"].back()["phase"], "request.completed");
  EXPECT_EQ(Body(again.Do("GET", "/v1/guardian/traces?limit=3", "k"))["data"].size(), 3u);
}

}  // namespace
}  // namespace tessivane::guardiangateway
