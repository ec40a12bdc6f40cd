#include <atomic>
#include <cstdio>
#include <ctime>

#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/llm/internal.h"

namespace tessivane::llm::detail {

namespace {
constexpr size_t kTraceBodyLimit = 1048576;
std::atomic<uint64_t> gTraceSeq{0};
}  // namespace

std::string currentDebugTraceDir() {
  return std::string(TrimSpace(getenv("TESSIVANE_LLM_DEBUG_DIR")));
}

std::string sanitizeLabel(std::string_view label) {
  label = TrimSpace(label);
  std::string out;
  for (char c : label) {
    if (c == ' ' || c == '/')
      out += '_';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_')
      out += c;
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string traceID(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lldZ-%llu", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ns % 1000000000),
                static_cast<unsigned long long>(++gTraceSeq));
  return buf;
}

chatCompletionTrace::chatCompletionTrace(const Provider& p, std::string_view endpoint,
                                         std::chrono::milliseconds timeout, std::string_view body,
                                         std::string_view label, std::string_view model) {
  dir_ = currentDebugTraceDir();
  if (dir_.empty()) return;
  auto now = std::chrono::system_clock::now();
  start_ = std::chrono::steady_clock::now();
  payload_["schemaVersion"] = 1;
  payload_["type"] = "chat_completion";
  payload_["traceId"] = traceID(now);
  if (auto l = TrimSpace(label); !l.empty()) payload_["label"] = std::string(l);
  payload_["startedAt"] = FormatRFC3339Nano(now);
  payload_["elapsedMs"] = 0;
  if (!p.ID.empty()) payload_["providerId"] = p.ID;
  // URLs are recorded without credentials or query strings, where keys sometimes travel.
  if (!p.BaseURL.empty()) payload_["baseUrl"] = base::RedactUrl(p.BaseURL);
  if (!model.empty()) payload_["modelId"] = std::string(model);
  payload_["endpoint"] = base::RedactUrl(endpoint);
  payload_["timeoutMs"] = timeout.count();
  payload_["requestBody"] = std::string(body.substr(0, std::min(body.size(), kTraceBodyLimit)));
  payload_["response"] = ojson::object();
}

void chatCompletionTrace::finish(int status, std::string_view respBody, const base::Error* err) {
  if (dir_.empty()) return;
  payload_["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start_)
                              .count();
  ojson resp = ojson::object();
  if (status != 0) resp["statusCode"] = status;
  if (!respBody.empty()) {
    resp["body"] = std::string(respBody.substr(0, std::min(respBody.size(), kTraceBodyLimit)));
    if (respBody.size() > kTraceBodyLimit) resp["truncated"] = true;
  }
  payload_["response"] = std::move(resp);
  if (err) payload_["error"] = err->message();
  if (!base::MkdirAll(dir_, 0755)) return;
  std::string name = payload_["traceId"].get<std::string>();
  std::string label =
      payload_.contains("label") ? sanitizeLabel(payload_["label"].get<std::string>()) : "";
  if (!label.empty()) name += "-" + label;
  name += ".json";
  (void)base::WriteFile(dir_ + "/" + name, EncodeJSONIndent(payload_), 0644);
}

}  // namespace tessivane::llm::detail
