#include "services/agentloop/ui_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

namespace tessivane::services {
namespace {

// A shell that records what reaches which window.
class RecordingShell : public AgentLoopShell {
 public:
  bool running = true;
  std::set<std::string> windows;
  struct Sent {
    std::string to;  // "*" for a broadcast
    std::string name;
    std::string payload;
  };
  std::vector<Sent> sent;

  bool Running() const override { return running; }
  bool HasWebViewWindow(const std::string& name) const override { return windows.count(name); }
  void EmitToWindow(const std::string& window, const std::string& event,
                    const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu_);
    sent.push_back({window, event, payload.dump()});
  }
  void Broadcast(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu_);
    sent.push_back({"*", event, payload.dump()});
  }

 private:
  std::mutex mu_;
};

TEST(UIEvents, AddressingAndPayloads) {
  auto shell = std::make_shared<RecordingShell>();
  shell->windows = {"main"};
  SetAgentLoopShell(shell);
  agentloop::Event ev{.Seq = 4, .Type = "node_passed", .NodeID = "a"};

  emitRunEvent("r1", "main", ev);
  emitRunEvent("r1", "closed", ev);
  emitRunEvent("r1", "", ev);
  emitLibraryChanged("saved", "loop-1");
  emitLibraryChanged("saved", "loop-1");
  emitRunUpdated("r1", "proposed");
  emitRunBudget("r1", "LLM call budget reached (5)");
  shell->running = false;
  emitRunUpdated("r1", "done");
  SetAgentLoopShell(nullptr);
  emitRunUpdated("r1", "done");

  ASSERT_EQ(shell->sent.size(), 7u);
  EXPECT_EQ(shell->sent[0].to, "main");
  EXPECT_EQ(shell->sent[1].to, "*");  // the run's window was closed
  EXPECT_EQ(shell->sent[2].to, "*");
  EXPECT_EQ(shell->sent[0].name, "agentloop:event");
  EXPECT_TRUE(shell->sent[0].payload.starts_with(
      R"({"runId":"r1","windowName":"main","event":{"seq":4,"type":"node_passed","node_id":"a")"))
      << shell->sent[0].payload;
  EXPECT_EQ(shell->sent[3].payload, R"({"op":"saved","id":"loop-1"})");
  EXPECT_EQ(shell->sent[4].payload, shell->sent[3].payload);
  EXPECT_EQ(shell->sent[5].name, "agentloop:updated");
  EXPECT_EQ(shell->sent[5].payload, R"({"runId":"r1","state":"proposed"})");
  EXPECT_EQ(shell->sent[6].payload,
            "{\"runId\":\"r1\",\"reason\":\"LLM call budget reached (5)\"}");
}

}  // namespace
}  // namespace tessivane::services
