// Streaming a large chat reply through the model client, beside a raw read of the same
// server-sent event stream with libcurl alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "internal/base/http_server.h"
#include "internal/llm/llm.h"

namespace {

using namespace tessivane;

std::string BuildStream(int events) {
  std::string s;
  s.reserve(static_cast<size_t>(events) * 90);
  s += "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"<think>\"}}]}\n\n";
  for (int i = 0; i < events; ++i) {
    if (i == events / 10) s += "data: {\"choices\":[{\"delta\":{\"content\":\"</think>\"}}]}\n\n";
    s += "data: {\"choices\":[{\"delta\":{\"content\":\"token ";
    s += std::to_string(i);
    s += " a < b \"}}]}\n\n";
  }
  s += "data: "
       "{\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20,\"total_tokens\":"
       "30}}\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

struct Fixture {
  base::HttpServer server;
  std::string stream;
  explicit Fixture(int events) : stream(BuildStream(events)) {
    server.HandleStream("POST", "/v1/chat/completions",
                        [this](const base::ServerRequest&, base::ResponseWriter& w) {
                          w.SetStatus(200);
                          w.headers().Set("Content-Type", "text/event-stream");
                          constexpr size_t kPiece = 16384;
                          for (size_t i = 0; i < stream.size(); i += kPiece)
                            if (!w.Write(std::string_view(stream).substr(i, kPiece))) return;
                        });
    (void)server.Start();
  }
};

Fixture& Shared(int events) {
  static Fixture* f = new Fixture(events);
  return *f;
}

void BM_ChatStream(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  llm::ChatParams p;
  p.Provider = llm::Provider{"bench", "bench", "openai", f.server.url() + "/v1", ""};
  p.Model = llm::Model{"", "", "bench", "bench-model"};
  p.Messages = {{"user", "go", {}}};
  p.Timeout = std::chrono::seconds(60);
  size_t bytes = 0;
  p.OnContentDelta = [&](std::string_view s) { bytes += s.size(); };
  p.OnThinkingDelta = [&](std::string_view s) { bytes += s.size(); };
  for (auto _ : state) {
    auto r = llm::Chat(base::Context::Background(), p);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.stream.size()));
  benchmark::DoNotOptimize(bytes);
}

size_t Discard(char*, size_t size, size_t n, void* p) {
  *static_cast<size_t*>(p) += size * n;
  return size * n;
}

void BM_RawStreamRead(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  std::string url = f.server.url() + "/v1/chat/completions";
  CURL* easy = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  for (auto _ : state) {
    got = 0;
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    benchmark::DoNotOptimize(got);
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.stream.size()));
}

// Splitting a reply made of many small reasoning blocks (a model that repeats itself).
void BM_SplitThinkingManyBlocks(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "<think>step</think>word ";
  for (auto _ : state) benchmark::DoNotOptimize(llm::SplitThinking(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ChatStream)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitThinkingManyBlocks)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStreamRead)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
