#include "services/verification/verify_events.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agent_bus.h"

namespace tessivane::services {

namespace {

struct verifyEventHub {
  std::shared_mutex mu;
  std::map<std::string, VerificationEventCallback> subscribers;
  VerificationEvent last;
};

verifyEventHub& verifyEvents() {
  static verifyEventHub* hub = new verifyEventHub();
  return *hub;
}

}  // namespace

base::OrderedJson ToJson(const VerificationEvent& e) {
  return base::Obj()
      .Field("state", e.State)
      .FieldOmitEmpty("projectRoot", e.ProjectRoot)
      .FieldOmitEmpty("runId", e.RunID)
      .FieldOmitEmpty("revision", e.Revision)
      .FieldOmitEmpty("phase", e.Phase)
      .FieldOmitEmpty("summary", e.Summary)
      .Build();
}

std::function<void()> SubscribeVerificationEvents(std::string name,
                                                  VerificationEventCallback callback) {
  if (!callback || base::TrimSpace(name).empty()) return [] {};
  auto& hub = verifyEvents();
  {
    std::unique_lock lock(hub.mu);
    hub.subscribers[name] = std::move(callback);
  }
  return [name = std::move(name)] {
    auto& h = verifyEvents();
    std::unique_lock lock(h.mu);
    h.subscribers.erase(name);
  };
}

VerificationEvent LastVerificationEvent() {
  auto& hub = verifyEvents();
  std::shared_lock lock(hub.mu);
  return hub.last;
}

void PublishVerificationEvent(VerificationEvent event) {
  if (base::TrimSpace(event.State).empty()) return;
  auto& hub = verifyEvents();
  std::vector<VerificationEventCallback> callbacks;
  {
    std::unique_lock lock(hub.mu);
    const auto& last = hub.last;
    if (event.State == last.State && event.Revision == last.Revision && event.Phase == last.Phase) {
      return;
    }
    hub.last = event;
    callbacks.reserve(hub.subscribers.size());
    for (const auto& [name, cb] : hub.subscribers) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(event);
}

VerificationEvent verificationEventFromStats(const verificationStatsFields& s) {
  VerificationEvent e;
  e.ProjectRoot = s.ProjectRoot;
  e.RunID = s.RunID;
  e.Revision = s.Revision;
  e.Phase = s.Phase;
  if (base::EqualFold(s.Status, "error") || base::EqualFold(s.Phase, "error")) {
    e.State = "error";
    e.Summary = "verification errored — call verify_status; do NOT treat this as passing";
  } else if (s.Running) {
    e.State = "running";
    e.Summary = "verification running";
    if (!base::TrimSpace(s.Phase).empty()) e.Summary += " (" + s.Phase + ")";
  } else if (base::EqualFold(s.Phase, "complete")) {
    e.State = "finished";
    e.Summary = "verification finished — call verify_status for the verdict";
  } else {
    e.State = "idle";
    e.Summary = "verification idle";
  }
  return e;
}

std::function<void()> BridgeVerificationEventsToAgents(std::shared_ptr<AgentBusService> bus) {
  if (!bus) return [] {};
  return SubscribeVerificationEvents("agent-bus", [bus](const VerificationEvent& e) {
    auto body = base::Marshal(ToJson(e));
    bus->BroadcastAgentMessage("verification", "tessivane", body ? *body : e.Summary);
  });
}

}  // namespace tessivane::services
