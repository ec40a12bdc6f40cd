// What the local model gateway adds to a chat request: the same request sent straight to a
// loopback OpenAI-compatible upstream, and sent through the gateway (authentication, trace,
// policy, injected messages, forwarding), as a whole answer and as an event stream.
#include <benchmark/benchmark.h>

#include "internal/base/http_client.h"
#include "internal/guardiangateway/fake_upstream.h"
#include "internal/guardiangateway/gateway_fixture.h"

namespace {

using namespace tessivane;
namespace gw = tessivane::guardiangateway;

const std::string kBody =
    R"({"model":"m","messages":[{"role":"system","content":"You are terse."},)"
    R"({"role":"user","content":"Write a function that adds two numbers. password: hunter2"}]})";
const std::string kStreamBody =
    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Count to three."}]})";

struct Setup {
  gw::testing::FakeUpstream upstream;
  gw::testing::ServedGateway gateway;
  base::HttpClient client;

  Setup()
      : gateway({.Provider = gw::NewHTTPProvider(upstream.url(), ""),
                 .APIKey = "bench-key",
                 .DefaultRepository = "/srv/app"}) {
    upstream.SetFallback(gw::testing::JSONReply(
        200, R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":)"
             R"({"role":"assistant","content":"def add(a, b): return a + b"}}]})"));
  }

  void Post(benchmark::State& state, const std::string& base, const std::string& body,
            bool stream) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/chat/completions";
    req.headers.Set("Authorization", "Bearer bench-key");
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    for (auto _ : state) {
      if (stream) {
        size_t bytes = 0;
        auto st = client.Stream(base::Context::Background(), req, nullptr,
                                [&](std::string_view chunk) {
                                  bytes += chunk.size();
                                  return true;
                                });
        if (!st) state.SkipWithError(st.error().message().c_str());
        benchmark::DoNotOptimize(bytes);
      } else {
        auto res = client.Do(base::Context::Background(), req);
        if (!res || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
      }
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // lives for the process
  return *s;
}

void BM_ChatDirect(benchmark::State& state) {
  setup().Post(state, setup().upstream.url(), kBody, false);
}
void BM_ChatThroughGateway(benchmark::State& state) {
  setup().Post(state, setup().gateway.url(), kBody, false);
}

// The gateway's own upstream client alone, to tell its share of the added time.
void BM_ChatProviderOnly(benchmark::State& state) {
  auto provider = gw::NewHTTPProvider(setup().upstream.url(), "");
  auto body = base::DecodeStrict(kBody);
  for (auto _ : state) {
    auto answer = provider->Chat(base::Context::Background(), *body);
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_StreamDirect(benchmark::State& state) {
  auto& s = setup();
  s.upstream.SetFallback(gw::testing::SSEReply(
      {R"({"choices":[{"delta":{"content":"one"}}]})", R"({"choices":[{"delta":{"content":"two"}}]})",
       R"({"choices":[{"delta":{"content":"three"}}]})"}));
  s.Post(state, s.upstream.url(), kStreamBody, true);
}
void BM_StreamThroughGateway(benchmark::State& state) {
  auto& s = setup();
  s.upstream.SetFallback(gw::testing::SSEReply(
      {R"({"choices":[{"delta":{"content":"one"}}]})", R"({"choices":[{"delta":{"content":"two"}}]})",
       R"({"choices":[{"delta":{"content":"three"}}]})"}));
  s.Post(state, s.gateway.url(), kStreamBody, true);
}

BENCHMARK(BM_ChatDirect)->UseRealTime();
BENCHMARK(BM_ChatThroughGateway)->UseRealTime();
BENCHMARK(BM_ChatProviderOnly)->UseRealTime();
BENCHMARK(BM_StreamDirect)->UseRealTime();
BENCHMARK(BM_StreamThroughGateway)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
