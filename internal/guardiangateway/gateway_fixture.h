// A gateway Server served on a loopback port, with a plain HTTP client, for the gateway's tests
// and benchmarks.
#pragma once

#include <memory>
#include <string>

#include "internal/base/http_client.h"
#include "internal/base/http_server.h"
#include "internal/guardiangateway/server.h"

namespace tessivane::guardiangateway::testing {

class ServedGateway {
 public:
  explicit ServedGateway(ServerOptions options) : gateway_(NewServer(std::move(options))) {
    server_.HandleStreamPrefix("", "/", [g = gateway_](const base::ServerRequest& r,
                                                      base::ResponseWriter& w) {
      g->ServeHTTP(w, r);
    });
    (void)server_.Start();
  }

  std::string url() const { return server_.url(); }
  Server& gateway() { return *gateway_; }

  // One exchange; `key` empty sends no Authorization header.
  base::HttpResponse Do(const std::string& method, const std::string& path,
                        const std::string& key = "", const std::string& body = "",
                        base::HttpHeaders headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = url() + path;
    req.headers = std::move(headers);
    if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = body;
    auto res = client_.Do(base::Context::Background(), req);
    return res ? *res : base::HttpResponse{};
  }

 private:
  std::shared_ptr<Server> gateway_;
  base::HttpClient client_;
  base::HttpServer server_;
};

}  // namespace tessivane::guardiangateway::testing
