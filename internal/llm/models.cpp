// Model listing, provider and model tests, and provider validation.
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace detail {

std::vector<std::string> parseModelList(std::string_view body) {
  std::vector<std::string> out;
  if (ExceedsJSONDepth(body)) return out;
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto d = j.find("data"); d != j.end() && d->is_array())
    for (const auto& e : *d)
      if (e.is_object())
        if (auto id = str(e, "id"); !id.empty()) out.push_back(id);
  if (auto m = j.find("models"); m != j.end() && m->is_array())
    for (const auto& e : *m) {
      if (!e.is_object()) continue;
      std::string n = str(e, "name");
      if (n.empty()) n = str(e, "model");
      if (!n.empty()) out.push_back(n);
    }
  return out;
}

namespace {
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

std::vector<std::string> candidateBaseURLs(std::string_view kind, std::string_view baseURL) {
  std::vector<std::string> out;
  std::string base = trimSlashes(TrimSpace(baseURL));
  if (!base.empty()) out.push_back(base);
  if (ToLower(TrimSpace(kind)) != "anthropic") {
    std::string v1 = trimSlashes(TrimSpace(ensureV1(base)));
    if (!base.empty() && !v1.empty() && (out.empty() || out[0] != v1)) out.push_back(v1);
  }
  return out;
}

}  // namespace detail

using namespace detail;

base::Result<std::vector<std::string>> ListModels(const base::Context& ctx, std::string_view id,
                                                  std::string_view, std::string_view kindIn,
                                                  std::string_view baseURL,
                                                  std::string_view apiKey) {
  (void)id;
  if (TrimSpace(baseURL).empty()) return base::Fail("llm: provider baseUrl required");
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string kind = ToLower(TrimSpace(kindIn));
  std::string url;
  if (kind == "anthropic") {
    url = base.ends_with("/v1") ? base + "/models" : base + "/v1/models";
  } else if (kind == "ollama" || kind == "ollama_cloud") {
    std::string b = base;
    if (b.ends_with("/v1")) b.resize(b.size() - 3);
    if (b.ends_with("/api")) b.resize(b.size() - 4);
    url = b + "/api/tags";
  } else {
    url = base + "/models";
  }
  if (auto bad = requestURLError(url)) return std::unexpected(base::Wrap(*bad, "llm: request"));
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.Timeout = std::chrono::seconds(20);
  setHeader(req.Headers, "Accept", "application/json");
  setHeader(req.Headers, "User-Agent", userAgent());
  if (kind == "anthropic") {
    if (!apiKey.empty()) setHeader(req.Headers, "x-api-key", apiKey);
    setHeader(req.Headers, "anthropic-version", "2023-06-01");
  } else if (!apiKey.empty()) {
    setHeader(req.Headers, "Authorization", "Bearer " + std::string(apiKey));
  }
  std::string body;
  int status = 0;
  HttpSink sink{[&](const HttpResponseHead& h) { status = h.Status; },
                [&](std::string_view piece) {
                  constexpr size_t kLimit = 4194304;
                  size_t room = kLimit - body.size();
                  if (piece.size() >= room) {
                    body.append(piece.substr(0, room));
                    return false;
                  }
                  body.append(piece);
                  return true;
                }};
  HttpOutcome out = RoundTrip(ctx, req, sink, nullptr);
  if (out.Err && !out.HeadReceived) return std::unexpected(base::Wrap(*out.Err, "llm"));
  if (out.Err) return std::unexpected(base::Wrap(*out.Err, "llm: read body"));
  if (status >= 200 && status <= 299) return parseModelList(body);
  std::string text = redactSecret(body, apiKey);
  if (text.size() > 500) text = text.substr(0, 500) + "\xE2\x80\xA6";
  return base::Fail("llm: http " + std::to_string(status) + ": " + text);
}

TestResult TestProvider(const base::Context& ctx, std::string_view id, std::string_view name,
                        std::string_view kind, std::string_view baseURL, std::string_view apiKey) {
  auto start = std::chrono::steady_clock::now();
  auto r = ListModels(ctx, id, name, kind, baseURL, apiKey);
  TestResult t;
  t.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  if (r) {
    t.OK = true;
    t.Models = *r;
  } else {
    t.Error = r.error().message();
  }
  return t;
}

base::Result<TestResult> TestModel(const base::Context& ctx, std::string_view id,
                                   std::string_view name, std::string_view kind,
                                   std::string_view baseURL, std::string_view apiKey,
                                   std::string_view modelID) {
  if (modelID.empty()) return base::Fail("llm: modelId required");
  ChatParams p;
  p.Provider = Provider{std::string(id), std::string(name), std::string(kind), std::string(baseURL),
                        std::string(apiKey)};
  p.Model = Model{"test", "", std::string(id), std::string(modelID)};
  p.Messages = {{"user", "If you receive this message, reply back: 'API OK'. This is a test.", {}}};
  p.MaxTokens = 512;
  p.Timeout = std::chrono::seconds(20);
  auto start = std::chrono::steady_clock::now();
  auto r = Chat(ctx, p);
  TestResult t;
  t.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  if (r)
    t.OK = true;
  else
    t.Error = r.error().message();
  return t;
}

ValidateResult ValidateProvider(const base::Context& ctx, std::string_view id,
                                std::string_view name, std::string_view kind,
                                std::string_view baseURL, std::string_view apiKey, bool allowPatch,
                                bool verifyInference) {
  ValidateResult res;
  std::string base(TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  res.BaseURL = base;
  if (base.empty()) {
    res.Error = "base URL is required";
    return res;
  }
  std::string k = ToLower(TrimSpace(kind));
  std::vector<std::string> candidates =
      allowPatch ? candidateBaseURLs(kind, base) : std::vector<std::string>{base};
  std::string lastErr;
  for (const auto& cand : candidates) {
    auto models = ListModels(ctx, id, name, kind, cand, apiKey);
    if (!models) {
      lastErr = models.error().message();
      continue;
    }
    if (models->empty()) {
      lastErr =
          "provider reachable but returned no models \xE2\x80\x94 check the API key and endpoint";
      continue;
    }
    if (verifyInference && k != "anthropic") {
      chatCompletionRequest req;
      req.Model = models->front();
      req.Messages = {toWireMessage(Message{"user", "Reply with: OK", {}})};
      req.MaxTokens = 16;
      req.Timeout = std::chrono::seconds(30);
      Provider p{std::string(id), std::string(name), std::string(kind), cand, std::string(apiKey)};
      auto c = chatCompletion(ctx, p, req);
      if (!c) {
        lastErr = "models listed but a test chat failed: " + c.error().message();
        continue;
      }
    }
    res.OK = true;
    res.BaseURL = cand;
    res.Patched = cand != base;
    res.Models = *models;
    res.Error.clear();
    return res;
  }
  res.Error = lastErr.empty() ? "provider validation failed" : lastErr;
  return res;
}

std::string ToJSON(const TestResult& r) {
  ojson o;
  o["ok"] = r.OK;
  if (!r.Error.empty()) o["error"] = r.Error;
  o["elapsedMs"] = r.ElapsedMs;
  if (!r.Models.empty()) o["models"] = r.Models;
  return EncodeJSON(o);
}

std::string ToJSON(const ValidateResult& r) {
  ojson o;
  o["ok"] = r.OK;
  o["baseUrl"] = r.BaseURL;
  o["patched"] = r.Patched;
  if (!r.Models.empty()) o["models"] = r.Models;
  if (!r.Error.empty()) o["error"] = r.Error;
  return EncodeJSON(o);
}

}  // namespace tessivane::llm
