#include "services/agent_bus.h"

#include <mutex>

#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::services {

std::string newBusID(std::string_view prefix) {
  return std::string(prefix) + "_" + base::RandomHex(12);
}

void AgentBusService::notePresent(std::string_view run) {
  std::unique_lock lock(mu_);
  presence_.emplace(run);
}

void AgentBusService::forgetPresence(std::string_view run) {
  std::unique_lock lock(mu_);
  if (auto it = presence_.find(run); it != presence_.end()) presence_.erase(it);
}

void AgentBusService::EnqueueAgentMessage(std::string_view run, std::string_view kind,
                                          std::string_view from, std::string_view body) {
  if (base::TrimSpace(run).empty()) return;
  InboxMessage msg{.ID = newBusID("msg"),
                   .From = std::string(from),
                   .Kind = std::string(kind),
                   .Body = std::string(body),
                   .CreatedAt = base::FormatRFC3339Nano(clock_->Now())};
  std::unique_lock lock(mu_);
  auto it = inbox_.find(run);
  if (it == inbox_.end()) it = inbox_.emplace(std::string(run), std::vector<InboxMessage>{}).first;
  auto& box = it->second;
  if (box.size() >= kInboxLimit) box.erase(box.begin(), box.end() - (kInboxLimit - 1));
  box.push_back(std::move(msg));
}

void AgentBusService::BroadcastAgentMessage(std::string_view kind, std::string_view from,
                                            std::string_view body) {
  std::vector<std::string> runs;
  {
    std::shared_lock lock(mu_);
    runs.assign(presence_.begin(), presence_.end());
  }
  for (const auto& run : runs) EnqueueAgentMessage(run, kind, from, body);
}

std::vector<InboxMessage> AgentBusService::drainInbox(std::string_view run) {
  std::unique_lock lock(mu_);
  auto it = inbox_.find(run);
  if (it == inbox_.end()) return {};
  std::vector<InboxMessage> out = std::move(it->second);
  inbox_.erase(it);
  return out;
}

}  // namespace tessivane::services
