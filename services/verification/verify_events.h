// Verification events: one process-wide publish/subscribe hub of short events (state, root, run,
// revision, phase, one sentence for an agent) fed by the verification stats, and the relay of
// every event into the inboxes of the agents on the agent bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::services {

class AgentBusService;

struct VerificationEvent {
  std::string State;  // "error", "running", "finished", "idle"; other publishers use their own
  std::string ProjectRoot;
  int64_t RunID = 0;
  int64_t Revision = 0;
  std::string Phase;
  std::string Summary;

  bool operator==(const VerificationEvent&) const = default;
};

// Keys "state", "projectRoot", "runId", "revision", "phase", "summary"; all but "state" left
// out when empty or 0.
base::OrderedJson ToJson(const VerificationEvent& e);

using VerificationEventCallback = std::function<void(const VerificationEvent&)>;

// Registers `callback` under `name` (a second subscriber with the same name replaces the first)
// and returns the function that removes whatever is registered under that name. A missing
// callback or a blank name registers nothing.
std::function<void()> SubscribeVerificationEvents(std::string name,
                                                  VerificationEventCallback callback);
// The last event published (the empty event before any).
VerificationEvent LastVerificationEvent();
// Delivers the event to every subscriber on the caller's task, unless its state is blank or its
// state, revision and phase equal those of the last event.
void PublishVerificationEvent(VerificationEvent event);

// The fields of the verification stats that an event is made from.
struct verificationStatsFields {
  std::string ProjectRoot;
  int64_t RunID = 0;
  int64_t Revision = 0;
  std::string Status;
  std::string Phase;
  bool Running = false;
};

VerificationEvent verificationEventFromStats(const verificationStatsFields& stats);

// Any stats record with the fields ProjectRoot, RunID, Revision, Status, Phase and Running.
template <typename Stats>
requires(!std::is_same_v<Stats, verificationStatsFields>) VerificationEvent
    verificationEventFromStats(const Stats& s) {
  return verificationEventFromStats(verificationStatsFields{
      .ProjectRoot = s.ProjectRoot,
      .RunID = static_cast<int64_t>(s.RunID),
      .Revision = static_cast<int64_t>(s.Revision),
      .Status = s.Status,
      .Phase = s.Phase,
      .Running = static_cast<bool>(s.Running),
  });
}

template <typename Stats>
void PublishVerificationStats(const Stats& stats) {
  PublishVerificationEvent(verificationEventFromStats(stats));
}

// Relays every verification event to the inbox of each agent present on the bus, as a message of
// kind "verification" from "tessivane" whose body is the event's JSON. Returns the function that
// ends the relay; an absent bus relays nothing.
std::function<void()> BridgeVerificationEventsToAgents(std::shared_ptr<AgentBusService> bus);

}  // namespace tessivane::services
