#include "internal/guardian/trace.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/guardian/testing.h"

namespace tessivane::guardian {
namespace {

using base::OrderedJson;

// Every test of the package traces into a scratch file, from the start of the process.
const bool kTraceToScratch = (testing::TraceCapture::Get(), true);

TEST(AuditTrace, Message) {
  struct Case {
    std::string type;
    OrderedJson payload;
    std::string want;
  } cases[] = {
      {"llm.response",
       {{"kind", "chat"}, {"modelId", "m1"}, {"model", "x"}},
       "llm.response chat m1"},
      {"llm.request",
       {{"kind", "chat"}, {"modelId", ""}, {"model", "name"}},
       "llm.request chat name"},
      {"llm.request", {{"kind", "gateway"}}, "llm.request gateway"},
      {"tool.preflight", {{"tool", "bash"}, {"error", "x"}}, "tool.preflight bash"},
      {"llm.error", {{"kind", "chat"}, {"error", "boom"}}, "llm.error: boom"},
      {"llm.test_provider.response", {{"kind", 3}}, "llm.test_provider.response"},
      {"x", OrderedJson(), "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::auditTraceMessage(c.type, c.payload), c.want) << c.want;
}

TEST(AuditTrace, LevelsAndIds) {
  auto& capture = testing::TraceCapture::Get();
  capture.Clear();
  auto ctx = base::Context::Background();
  detail::emitAuditTrace(ctx, "llm.error", {{"kind", "chat"}});
  detail::emitAuditTrace(
      ctx, "tool.execute",
      {{"tool", "t"}, {"error", "x"}, {"context", {{"swarmId", "s"}, {"taskId", "t1"}}}});
  detail::emitAuditTrace(ctx, "tool.preflight",
                         {{"tool", "bash"}, {"allow", false}, {"context", "not a map"}});
  detail::emitAuditTrace(swarmtrace::TraceContext(ctx, "trace-1"), "llm.request",
                         {{"kind", "chat"}, {"context", {{"swarmId", 7}}}});

  auto err = capture.Spans("llm.error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Level, "error");
  EXPECT_EQ(err[0].Layer, "guardian");

  auto exec = capture.Spans("tool.execute");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].Level, "error");
  EXPECT_EQ(exec[0].SwarmID, "s");
  EXPECT_EQ(exec[0].TaskID, "t1");
  ASSERT_TRUE(exec[0].Fields);
  EXPECT_EQ((*exec[0].Fields)["tool"], "t");

  auto pre = capture.Spans("tool.preflight");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].Level, "info");
  EXPECT_EQ(pre[0].Message, "tool.preflight bash");
  EXPECT_EQ(pre[0].SwarmID, "");

  auto req = capture.Spans("llm.request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].TraceID, "trace-1");
  EXPECT_EQ(req[0].SwarmID, "");
}

TEST(TransportTrace, HandlerIsInstalledAtStart) {
  auto installed = llm::SetTransportEventHandler(nullptr);
  ASSERT_TRUE(static_cast<bool>(installed));
  llm::SetTransportEventHandler(installed);
  auto& capture = testing::TraceCapture::Get();
  capture.Clear();
  llm::TransportEvent ev;
  ev.Kind = "goaway";
  installed(ev);
  EXPECT_EQ(capture.Spans("goaway").size(), 1u);
}

TEST(TransportTrace, LevelsAndFields) {
  auto& capture = testing::TraceCapture::Get();
  capture.Clear();
  llm::TransportEvent ev;
  ev.Kind = "request_http_error";
  ev.Status = 502;
  ev.Note = "upstream failed";
  ev.ConnAge = std::chrono::milliseconds(1500);
  ev.IdleFor = std::chrono::seconds(90);
  ev.ConnID = 7;
  ev.Method = "POST";
  detail::emitLLMTransportTrace(ev);
  ev.Kind = "idle_unsolicited";
  detail::emitLLMTransportTrace(ev);

  auto failed = capture.Spans("request_http_error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Layer, "llm");
  EXPECT_EQ(failed[0].Level, "error");
  EXPECT_EQ(failed[0].Message, "upstream failed");
  const auto& f = *failed[0].Fields;
  EXPECT_EQ(f.size(), 23u);
  EXPECT_EQ(f["status"], 502);
  EXPECT_EQ(f["connAge"], "1.5s");
  EXPECT_EQ(f["idleFor"], "1m30s");
  EXPECT_EQ(f["lastEndedAgo"], "0s");
  EXPECT_EQ(f["conn"], 7u);
  EXPECT_FALSE(f.contains("method"));

  auto idle = capture.Spans("idle_unsolicited");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].Level, "warn");
}

}  // namespace
}  // namespace tessivane::guardian
