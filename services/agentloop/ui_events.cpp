#include "services/agentloop/ui_events.h"

#include <mutex>

namespace tessivane::services {
namespace {

std::mutex& shellMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<AgentLoopShell>& shellSlot() {
  static std::shared_ptr<AgentLoopShell> shell;
  return shell;
}

std::shared_ptr<AgentLoopShell> currentShell() {
  std::lock_guard lk(shellMu());
  return shellSlot();
}

}  // namespace

bool RecordingAgentLoopShell::HasWebViewWindow(const std::string& name) const {
  std::lock_guard lk(mu_);
  return windows_.count(name) > 0;
}

void RecordingAgentLoopShell::EmitToWindow(const std::string& window, const std::string& event,
                                           const nlohmann::ordered_json& payload) {
  std::lock_guard lk(mu_);
  sent_.push_back({window, event, payload.dump()});
}

void RecordingAgentLoopShell::Broadcast(const std::string& event,
                                        const nlohmann::ordered_json& payload) {
  std::lock_guard lk(mu_);
  sent_.push_back({"*", event, payload.dump()});
}

void RecordingAgentLoopShell::AddWindow(const std::string& name) {
  std::lock_guard lk(mu_);
  windows_.insert(name);
}

std::vector<RecordingAgentLoopShell::Sent_> RecordingAgentLoopShell::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void SetAgentLoopShell(std::shared_ptr<AgentLoopShell> shell) {
  std::lock_guard lk(shellMu());
  shellSlot() = std::move(shell);
}

void emitAgentLoopEvent(const std::string& window, const std::string& name,
                        const nlohmann::ordered_json& payload) {
  auto shell = currentShell();
  if (!shell || !shell->Running()) return;
  if (!window.empty() && shell->HasWebViewWindow(window)) {
    shell->EmitToWindow(window, name, payload);
    return;
  }
  shell->Broadcast(name, payload);
}

void emitLibraryChanged(const std::string& op, const std::string& id) {
  emitAgentLoopEvent("", "agentloop:library", {{"op", op}, {"id", id}});
}

void emitRunUpdated(const std::string& run_id, const std::string& state) {
  emitAgentLoopEvent("", "agentloop:updated", {{"runId", run_id}, {"state", state}});
}

void emitRunBudget(const std::string& run_id, const std::string& reason) {
  emitAgentLoopEvent("", "agentloop:budget", {{"runId", run_id}, {"reason", reason}});
}

void emitRunEvent(const std::string& run_id, const std::string& window,
                  const agentloop::Event& event) {
  nlohmann::ordered_json payload;
  payload["runId"] = run_id;
  payload["windowName"] = window;
  payload["event"] = agentloop::ToJSON(event);
  emitAgentLoopEvent(window, "agentloop:event", payload);
}

}  // namespace tessivane::services
