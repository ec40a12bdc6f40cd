// Test support: a scripted model provider on 127.0.0.1 speaking the real HTTP wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http_server.h"

namespace tessivane::llm::testing {

struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent whole when `pieces` is empty
  std::vector<std::string> pieces;  // streamed one write each
  bool hang = false;                // after the pieces, hold the stream open until the client goes
};

// Splits a text into pieces of `n` bytes (the last may be shorter).
inline std::vector<std::string> SplitEvery(const std::string& s, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

inline std::string SSE(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

class FakeProvider {
 public:
  FakeProvider() {
    server_.HandleStreamPrefix("", "/",
                               [this](const base::ServerRequest& req, base::ResponseWriter& w) {
                                 Scripted s;
                                 {
                                   std::lock_guard lk(mu_);
                                   requests_.push_back(req);
                                   if (queue_.empty()) {
                                     s.status = 500;
                                     s.body = "no scripted reply";
                                   } else {
                                     s = std::move(queue_.front());
                                     queue_.pop_front();
                                   }
                                 }
                                 if (s.pieces.empty()) {
                                   base::ServerResponse r;
                                   r.status = s.status;
                                   for (auto& [k, v] : s.headers) r.headers.Set(k, v);
                                   r.body = s.body;
                                   w.Send(r);
                                   return;
                                 }
                                 w.SetStatus(s.status);
                                 for (auto& [k, v] : s.headers) w.headers().Set(k, v);
                                 for (const auto& p : s.pieces) {
                                   if (!w.Write(p)) return;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                                 if (s.hang) w.context().WaitFor(std::chrono::seconds(20));
                               });
    auto st = server_.Start();
    (void)st;
  }

  void Push(Scripted s) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(s));
  }
  void PushJSON(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Scripted s;
    s.status = status;
    s.body = std::move(body);
    s.headers = std::move(headers);
    if (s.headers.empty()) s.headers.push_back({"Content-Type", "application/json"});
    Push(std::move(s));
  }
  void PushStream(const std::string& raw, size_t pieceBytes, bool hang = false) {
    Scripted s;
    s.headers = {{"Content-Type", "text/event-stream"}};
    s.pieces = SplitEvery(raw, pieceBytes);
    s.hang = hang;
    Push(std::move(s));
  }
  std::vector<base::ServerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string URL() const { return server_.url(); }

 private:
  base::HttpServer server_;
  std::mutex mu_;
  std::deque<Scripted> queue_;
  std::vector<base::ServerRequest> requests_;
};

// A plain chat-completions reply with the given content.
inline std::string Reply(const std::string& contentJSON, const std::string& finish = "stop",
                         const std::string& extraMessage = "") {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + contentJSON + extraMessage +
         R"(},"finish_reason":")" + finish +
         R"("}],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";
}

// A raw TCP server on 127.0.0.1 for wire behaviour the HTTP server does not produce (streams
// that break off, bytes on idle connections). Each accepted connection is handed to the script
// for that connection number (the last script serves every later connection).
class RawServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      size_t n = 0;
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        Script s = scripts_[std::min(n++, scripts_.size() - 1)];
        conns_.emplace_back([s, c] {
          s(c);
          ::close(c);
        });
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads one request (headers and a Content-Length body); false at end of stream.
  static bool ReadRequest(int fd, std::string* bodyOut = nullptr) {
    std::string buf;
    char tmp[4096];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t cl = 0;
    std::string lower = buf.substr(0, headEnd);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      cl = std::stoul(lower.substr(p + 15));
    while (buf.size() < headEnd + 4 + cl) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (bodyOut) *bodyOut = buf.substr(headEnd + 4, cl);
    return true;
  }
  static void Send(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  static std::string Chunk(std::string_view data) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    return std::string(hex) + std::string(data) + "\r\n";
  }

 private:
  std::vector<Script> scripts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace tessivane::llm::testing
