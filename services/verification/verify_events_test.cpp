#include "services/verification/verify_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "services/agent_bus.h"

namespace tessivane::services {
namespace {

// Records what a subscriber receives while it lives.
struct Recorder {
  explicit Recorder(std::string name)
      : unsubscribe(SubscribeVerificationEvents(
            std::move(name), [this](const VerificationEvent& e) { got.push_back(e); })) {}
  ~Recorder() { unsubscribe(); }
  std::vector<VerificationEvent> got;
  std::function<void()> unsubscribe;
};

VerificationEvent ev(std::string state, int64_t revision, std::string phase,
                     std::string summary = "") {
  return {.State = std::move(state),
          .Revision = revision,
          .Phase = std::move(phase),
          .Summary = std::move(summary)};
}

TEST(VerificationEvents, SameStateRevisionAndPhasePublishOnce) {
  Recorder r("events-test");
  PublishVerificationEvent(ev("running", 7, "A"));
  PublishVerificationEvent(ev("running", 7, "A", "other words"));
  ASSERT_EQ(r.got.size(), 1u);
  PublishVerificationEvent(ev("running", 7, "B"));
  PublishVerificationEvent(ev("running", 7, "A"));
  EXPECT_EQ(r.got.size(), 3u);

  PublishVerificationEvent(ev("indexed", 8, "", "first"));
  PublishVerificationEvent(ev("indexed", 8, "", "second"));
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got.back().Summary, "first");

  // A blank state is dropped and does not become the last event.
  PublishVerificationEvent(ev("  ", 9, "x"));
  EXPECT_EQ(r.got.size(), 4u);
  EXPECT_EQ(LastVerificationEvent().Summary, "first");
}

TEST(VerificationEvents, SubscribersByName) {
  std::vector<std::string> seen;
  auto first = SubscribeVerificationEvents("same", [&](const auto&) { seen.push_back("first"); });
  auto second = SubscribeVerificationEvents("same", [&](const auto&) { seen.push_back("second"); });
  auto blank = SubscribeVerificationEvents("  ", [&](const auto&) { seen.push_back("blank"); });
  PublishVerificationEvent(ev("running", 100, "subscribers"));
  EXPECT_EQ(seen, std::vector<std::string>{"second"});
  first();  // removes whatever is registered under the name
  PublishVerificationEvent(ev("running", 101, "subscribers"));
  EXPECT_EQ(seen.size(), 1u);
  blank();
  second();
}

TEST(VerificationEvents, EventFromStats) {
  struct Case {
    verificationStatsFields stats;
    std::string state, summary;
  };
  const Case cases[] = {
      {{.Status = "ERROR", .Phase = "judging", .Running = true},
       "error",
       "verification errored — call verify_status; do NOT treat this as passing"},
      {{.Status = "running", .Phase = "Error"},
       "error",
       "verification errored — call verify_status; do NOT treat this as passing"},
      {{.Status = "running", .Phase = "  ", .Running = true}, "running", "verification running"},
      {{.Status = "running", .Phase = "extracting", .Running = true},
       "running",
       "verification running (extracting)"},
      {{.Status = "complete", .Phase = "Complete"},
       "finished",
       "verification finished — call verify_status for the verdict"},
      {{.Status = "interrupted", .Phase = "interrupted"}, "idle", "verification idle"},
  };
  for (const auto& c : cases) {
    auto e = verificationEventFromStats(c.stats);
    EXPECT_EQ(e.State, c.state) << c.stats.Phase;
    EXPECT_EQ(e.Summary, c.summary) << c.stats.Phase;
  }
  // Any stats record with the same fields.
  struct OtherStats {
    std::string ProjectRoot = "/p";
    int64_t RunID = 4, Revision = 9;
    std::string Status = "running", Phase = "judging";
    bool Running = true;
  };
  auto e = verificationEventFromStats(OtherStats{});
  EXPECT_EQ(e, (VerificationEvent{.State = "running",
                                  .ProjectRoot = "/p",
                                  .RunID = 4,
                                  .Revision = 9,
                                  .Phase = "judging",
                                  .Summary = "verification running (judging)"}));
}

TEST(VerificationEvents, BridgeRelaysToPresentAgents) {
  auto none = BridgeVerificationEventsToAgents(nullptr);
  none();
  auto bus = std::make_shared<AgentBusService>();
  bus->notePresent("run-a");
  bus->notePresent("run-b");
  auto stop = BridgeVerificationEventsToAgents(bus);
  PublishVerificationStats(verificationStatsFields{.ProjectRoot = "/proj",
                                                   .RunID = 3,
                                                   .Revision = 200,
                                                   .Status = "complete",
                                                   .Phase = "complete"});
  stop();
  PublishVerificationEvent(ev("running", 201, "after"));  // no longer relayed
  for (const char* run : {"run-a", "run-b"}) {
    auto inbox = bus->drainInbox(run);
    ASSERT_EQ(inbox.size(), 1u) << run;
    EXPECT_EQ(inbox[0].Kind, "verification");
    EXPECT_EQ(inbox[0].From, "tessivane");
    auto body = nlohmann::json::parse(inbox[0].Body);
    EXPECT_EQ(body, nlohmann::json::parse(
                        R"({"state":"finished","projectRoot":"/proj","runId":3,"revision":200,)"
                        R"("phase":"complete","summary":"verification finished — call )"
                        R"(verify_status for the verdict"})"));
    // The keys in their order, zero values left out.
    EXPECT_TRUE(inbox[0].Body.starts_with(R"({"state":"finished","projectRoot":"/proj")"));
  }
  EXPECT_TRUE(bus->drainInbox("run-c").empty());
}

}  // namespace
}  // namespace tessivane::services
