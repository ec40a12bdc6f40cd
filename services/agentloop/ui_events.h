// Events the agent-loop service pushes to the web front end: library changes, run states, budget
// trips and engine events, addressed to a run's window or broadcast to all windows.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/event.h"

namespace tessivane::services {

// The desktop shell as the emitter sees it.
class AgentLoopShell {
 public:
  virtual ~AgentLoopShell() = default;
  // Whether the application object is running.
  virtual bool Running() const = 0;
  // Whether a web-view window of that name is open.
  virtual bool HasWebViewWindow(const std::string& name) const = 0;
  virtual void EmitToWindow(const std::string& window, const std::string& event,
                            const nlohmann::ordered_json& payload) = 0;
  virtual void Broadcast(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// A shell that keeps every event it is given, for use until the desktop shell exists and for
// checking what reached the front end.
class RecordingAgentLoopShell : public AgentLoopShell {
 public:
  struct Sent_ {
    std::string to;  // "*" for a broadcast
    std::string name;
    std::string payload;  // compact JSON
  };
  bool Running() const override { return true; }
  bool HasWebViewWindow(const std::string& name) const override;
  void EmitToWindow(const std::string& window, const std::string& event,
                    const nlohmann::ordered_json& payload) override;
  void Broadcast(const std::string& event, const nlohmann::ordered_json& payload) override;
  void AddWindow(const std::string& name);
  std::vector<Sent_> Sent() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> windows_;
  std::vector<Sent_> sent_;
};

// Installs the shell the emitter sends through (null: events are dropped).
void SetAgentLoopShell(std::shared_ptr<AgentLoopShell> shell);

// Sends one event: to the named web-view window when it is open, else to all windows; dropped
// when the shell is not running. Callable from any task; takes no lock of the service.
void emitAgentLoopEvent(const std::string& window, const std::string& name,
                        const nlohmann::ordered_json& payload);

// The service's events.
void emitLibraryChanged(const std::string& op, const std::string& id);
void emitRunUpdated(const std::string& run_id, const std::string& state);
void emitRunBudget(const std::string& run_id, const std::string& reason);
void emitRunEvent(const std::string& run_id, const std::string& window,
                  const agentloop::Event& event);

}  // namespace tessivane::services
