// A scripted OpenAI-compatible endpoint on a loopback port, for the gateway's tests and
// benchmarks: it answers chat completions with queued replies (whole or as event streams) and
// records every request it received.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/json.h"

namespace tessivane::guardiangateway::testing {

struct FakeReply {
  int status = 200;
  base::HttpHeaders headers;
  std::string body;                 // a whole answer when `chunks` is empty
  std::vector<std::string> chunks;  // written one by one, each flushed
  bool hold = false;                // after the chunks, wait until the client goes away
};

// A streamed answer: each data item as one event, then "[DONE]".
inline FakeReply SSEReply(const std::vector<std::string>& data, bool done = true) {
  FakeReply r;
  r.headers.Set("Content-Type", "text/event-stream");
  for (const auto& d : data) r.chunks.push_back("data: " + d + "\n\n");
  if (done) r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

inline FakeReply JSONReply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

class FakeUpstream {
 public:
  FakeUpstream() {
    auto handler = [this](const base::ServerRequest& req, base::ResponseWriter& w) {
      FakeReply reply;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        } else {
          reply = fallback_;
        }
      }
      w.SetStatus(reply.status);
      for (const auto& [k, v] : reply.headers) w.headers().Set(k, v);
      if (reply.chunks.empty()) {
        base::ServerResponse whole;
        whole.status = reply.status;
        whole.headers = reply.headers;
        whole.body = reply.body;
        w.Send(whole);
      } else {
        for (const auto& c : reply.chunks) w.Write(c);
      }
      if (reply.hold) {
        w.context().Wait();
        std::lock_guard lk(mu_);
        ++gone_;
        cv_.notify_all();
      }
    };
    server_.HandleStream("", "/v1/chat/completions", handler);
    server_.HandleStream("GET", "/v1/models", [this](const base::ServerRequest& req,
                                                     base::ResponseWriter& w) {
      FakeReply reply;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        reply = models_;
      }
      base::ServerResponse whole;
      whole.status = reply.status;
      whole.headers = reply.headers;
      whole.body = reply.body;
      w.Send(whole);
    });
    (void)server_.Start();
  }

  std::string url() const { return server_.url(); }

  void Queue(FakeReply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
  }
  // The reply once the queue is empty.
  void SetFallback(FakeReply r) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(r);
  }
  void SetModels(FakeReply r) {
    std::lock_guard lk(mu_);
    models_ = std::move(r);
  }
  std::vector<base::ServerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  base::Json LastBody() {
    std::lock_guard lk(mu_);
    if (requests_.empty()) return nullptr;
    auto j = base::DecodeStrict(requests_.back().body);
    return j ? *j : base::Json(nullptr);
  }
  // Waits until `n` held replies saw their client go away.
  void WaitGone(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gone_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FakeReply> replies_;
  FakeReply fallback_ = JSONReply(200, R"({"id":"x","choices":[]})");
  FakeReply models_ = JSONReply(200, R"({"object":"list","data":[]})");
  std::vector<base::ServerRequest> requests_;
  int gone_ = 0;
  base::HttpServer server_;
};

}  // namespace tessivane::guardiangateway::testing
