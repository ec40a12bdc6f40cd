// A small PostHog batch sender: messages are queued and posted to "<endpoint>/batch/" from a
// background thread, when a batch is full or the flush interval has passed, and once more at
// Close. Failed batches are retried twice and then dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tessivane::analytics {

// One message: "capture" (Event, Properties), "identify" (Properties become "$set") or "alias"
// (Alias).
struct Message {
  std::string Type;
  std::string DistinctID;
  std::string Event;
  std::string Alias;
  std::shared_ptr<const base::Json> Properties;
  base::Time Timestamp{};
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Enqueue(Message m) = 0;
  // Sends what is queued and stops; a second call fails.
  virtual base::Status Close() = 0;
};

struct PostHogOptions {
  std::string APIKey;
  std::string Endpoint;
  std::chrono::milliseconds Interval{5000};
  size_t BatchSize = 250;
  size_t MaxQueue = 10000;  // messages beyond it are dropped
  base::Logger Log{"analytics"};
};

// Fails for an empty key or an endpoint that is not an http(s) address.
base::Result<std::unique_ptr<Sink>> NewPostHogSink(PostHogOptions options);

}  // namespace tessivane::analytics
