#include "services/agent_bus.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

TEST(AgentBusInbox, KeepsTheNewest32AndBroadcastsToTheRoster) {
  base::FakeClock clock(base::Time{} + std::chrono::seconds(1767225600) +
                        std::chrono::milliseconds(250));
  AgentBusService bus(&clock);
  for (int i = 0; i < 40; ++i) bus.EnqueueAgentMessage("run-1", "note", "human", std::to_string(i));
  bus.EnqueueAgentMessage("  ", "note", "human", "nobody");
  auto inbox = bus.drainInbox("run-1");
  ASSERT_EQ(inbox.size(), 32u);
  EXPECT_EQ(inbox.front().Body, "8");
  EXPECT_EQ(inbox.back().Body, "39");
  ASSERT_EQ(inbox[0].ID.size(), 28u);
  EXPECT_TRUE(inbox[0].ID.starts_with("msg_"));
  EXPECT_EQ(inbox[0].ID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(inbox[0].ID, inbox[1].ID);
  EXPECT_EQ(inbox[0].CreatedAt, "2026-01-01T00:00:00.25Z");
  EXPECT_TRUE(bus.drainInbox("run-1").empty());

  bus.notePresent("run-1");
  bus.notePresent("run-2");
  bus.notePresent("run-3");
  bus.forgetPresence("run-3");
  bus.BroadcastAgentMessage("verification", "tessivane", "{}");
  EXPECT_EQ(bus.drainInbox("run-1").size(), 1u);
  EXPECT_EQ(bus.drainInbox("run-2").size(), 1u);
  EXPECT_TRUE(bus.drainInbox("run-3").empty());
}

}  // namespace
}  // namespace tessivane::services
