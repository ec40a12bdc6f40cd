#include "internal/analytics/posthog.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::analytics {
namespace {

base::OrderedJson wireForm(const Message& m) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = m.Type;
  j["distinct_id"] = m.DistinctID;
  base::OrderedJson props =
      m.Properties ? base::OrderedJson(*m.Properties) : base::OrderedJson::object();
  if (m.Type == "capture") {
    j["event"] = m.Event;
    j["properties"] = std::move(props);
  } else if (m.Type == "identify") {
    j["event"] = "$identify";
    j["$set"] = std::move(props);
  } else if (m.Type == "alias") {
    j["event"] = "$create_alias";
    j["properties"] = {{"distinct_id", m.DistinctID}, {"alias", m.Alias}};
  }
  j["timestamp"] = base::FormatRFC3339Nano(m.Timestamp);
  return j;
}

class postHogSink : public Sink {
 public:
  explicit postHogSink(PostHogOptions o) : opts_(std::move(o)) {
    worker_ = std::thread([this] { run(); });
  }
  ~postHogSink() override { (void)Close(); }

  void Enqueue(Message m) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queue_.size() >= opts_.MaxQueue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(m));
    if (queue_.size() >= opts_.BatchSize) cv_.notify_all();
  }

  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail("analytics: the client was already closed");
      closed_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    return base::Ok();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, opts_.Interval,
                   [this] { return closed_ || queue_.size() >= opts_.BatchSize; });
      while (!queue_.empty()) {
        std::vector<Message> batch;
        while (!queue_.empty() && batch.size() < opts_.BatchSize) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lk.unlock();
        send(batch);
        lk.lock();
        if (!closed_ && queue_.size() < opts_.BatchSize) break;
      }
      if (dropped_ > 0) {
        opts_.Log.Warn("analytics: queue full, messages dropped", {{"count", dropped_}});
        dropped_ = 0;
      }
      if (closed_ && queue_.empty()) return;
    }
  }

  void send(const std::vector<Message>& batch) {
    base::OrderedJson body = base::OrderedJson::object();
    body["api_key"] = opts_.APIKey;
    body["batch"] = base::OrderedJson::array();
    for (const auto& m : batch) body["batch"].push_back(wireForm(m));
    auto text = base::Marshal(body);
    if (!text) {
      opts_.Log.Warn("analytics: encode batch failed", {{"err", text.error()}});
      return;
    }
    base::HttpRequest req;
    req.method = "POST";
    req.url = opts_.Endpoint + "/batch/";
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(*text);
    req.timeout = std::chrono::seconds(10);
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      auto resp = http_.Do(base::Context::Background(), req);
      if (resp && resp->status < 300) return;
      failure = resp ? "HTTP " + std::to_string(resp->status) : resp.error().message();
      if (resp && resp->status < 500 && resp->status != 429) break;
    }
    opts_.Log.Warn("analytics: batch not delivered",
                   {{"count", static_cast<int64_t>(batch.size())}, {"err", failure}});
  }

  PostHogOptions opts_;
  base::HttpClient http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  int64_t dropped_ = 0;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace

base::Result<std::unique_ptr<Sink>> NewPostHogSink(PostHogOptions options) {
  if (base::TrimSpace(options.APIKey).empty()) return base::Fail("analytics: empty API key");
  std::string endpoint(base::TrimSpace(options.Endpoint));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!base::HasPrefix(endpoint, "http://") && !base::HasPrefix(endpoint, "https://"))
    return base::Fail("analytics: invalid endpoint " + base::Quote(base::RedactUrl(endpoint)));
  options.Endpoint = endpoint;
  if (options.Interval.count() <= 0) options.Interval = std::chrono::seconds(5);
  if (options.BatchSize == 0) options.BatchSize = 250;
  return std::unique_ptr<Sink>(new postHogSink(std::move(options)));
}

}  // namespace tessivane::analytics
