// The host side of the agent bus, as far as it exists yet: the roster of agent runs present on
// the bus and each run's inbox of short messages (news of a verification, messages from the
// human or a peer), which the agent reads once.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace tessivane::services {

// One message of an agent's inbox.
struct InboxMessage {
  std::string ID;  // "msg_" and 24 lower-case hexadecimal digits
  std::string From;
  std::string Kind;  // a class word such as "verification"
  std::string Body;
  std::string CreatedAt;  // RFC 3339 UTC with up to nine fraction digits
};

class AgentBusService {
 public:
  // An inbox keeps this many of its newest messages.
  static constexpr size_t kInboxLimit = 32;

  explicit AgentBusService(const base::WallClock* clock = &base::SystemClock::Get())
      : clock_(clock) {}

  // Puts a run on the roster (online or not, a run on the roster receives broadcasts).
  void notePresent(std::string_view run);
  // Takes a run off the roster.
  void forgetPresence(std::string_view run);

  // Appends a message to the run's inbox, dropping the oldest beyond kInboxLimit. A run that is
  // blank after trimming gets nothing.
  void EnqueueAgentMessage(std::string_view run, std::string_view kind, std::string_view from,
                           std::string_view body);
  // Enqueues the same message for every run on the roster.
  void BroadcastAgentMessage(std::string_view kind, std::string_view from, std::string_view body);
  // Takes the run's whole inbox, oldest first, leaving it empty.
  std::vector<InboxMessage> drainInbox(std::string_view run);

 private:
  const base::WallClock* clock_;
  std::shared_mutex mu_;
  std::set<std::string, std::less<>> presence_;
  std::map<std::string, std::vector<InboxMessage>, std::less<>> inbox_;
};

// A bus message identifier: the prefix, "_", and 24 lower-case hexadecimal digits.
std::string newBusID(std::string_view prefix);

}  // namespace tessivane::services
