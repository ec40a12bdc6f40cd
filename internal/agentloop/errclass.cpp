// Error classes of failures and failure fingerprints.
#include <re2/re2.h>

#include <cinttypes>
#include <cstdio>

#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kOverflow[] = {"context length",
                                          "maximum context",
                                          "context window",
                                          "contextwindow",
                                          "reduce the length of the messages",
                                          "maximum context length",
                                          "prompt is too long",
                                          "input is too large",
                                          "too many tokens",
                                          "string too long"};

constexpr std::string_view kTransient[] = {"http 429",
                                           "rate limit",
                                           "rate_limit",
                                           "too many requests",
                                           "overloaded",
                                           "temporarily unavailable",
                                           "service unavailable",
                                           "http 502",
                                           "http 503",
                                           "http 504",
                                           "bad gateway",
                                           "gateway timeout",
                                           "timeout",
                                           "timed out",
                                           "deadline exceeded",
                                           "connection refused",
                                           "connection reset",
                                           "connection closed",
                                           "broken pipe",
                                           "eof",
                                           "no such host",
                                           "network is unreachable",
                                           "i/o timeout",
                                           "empty response",
                                           "empty choices",
                                           "stream error",
                                           "received from peer",
                                           "stream reset",
                                           "rst_stream",
                                           "goaway",
                                           "stream idle",
                                           "no first byte"};

constexpr std::string_view kDeterministic[] = {"no executor registered",
                                               "http 400",
                                               "http 401",
                                               "http 403",
                                               "http 404",
                                               "http 422",
                                               "invalid api key",
                                               "invalid_api_key",
                                               "unauthorized",
                                               "forbidden",
                                               "not found",
                                               "model not found",
                                               "unsupported",
                                               "invalid request",
                                               "invalid_request_error",
                                               "permission denied"};

constexpr std::string_view kStopWords[] = {
    "the",    "and",  "for",  "are",  "was",  "this", "that",  "with",    "must",
    "should", "not",  "its",  "all",  "any",  "will", "can",   "does",    "has",
    "have",   "but",  "you",  "your", "use",  "used", "which", "when",    "then",
    "there",  "here", "into", "from", "they", "them", "than",  "because", "since"};

template <size_t N>
bool hasAny(std::string_view text, const std::string_view (&markers)[N]) {
  for (auto m : markers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

const RE2& Http5xx() {
  static const RE2 re(R"(http\s*5\d\d)");
  return re;
}

std::pair<std::string, int64_t> classifyFault(const FaultError& f) {
  const int64_t d = f.RetryAfterMS;
  if (f.Fault == "http_500" || f.Fault == "http_429") return {"transient", d};
  if (f.Fault == "overflow" || f.Fault == "overflow_no_figure") return {"overflow", d};
  if (f.Fault == "error") return {"deterministic", d};
  if (f.Status == 429 || f.Status >= 500) return {"transient", d};
  const std::string lower = base::ToLower(f.Message);
  if (f.Status == 400 && hasAny(lower, kOverflow)) return {"overflow", d};
  if (f.Status >= 400) return {"deterministic", d};
  return {classifyText(lower), d};
}

constexpr size_t kSampleMax = 800;

}  // namespace

std::string classifyText(std::string_view lower) {
  if (hasAny(lower, kOverflow)) return "overflow";
  if (RE2::PartialMatch(re2::StringPiece(lower.data(), lower.size()), Http5xx()) ||
      hasAny(lower, kTransient))
    return "transient";
  if (hasAny(lower, kDeterministic)) return "deterministic";
  return "default";
}

int64_t parseRetryAfterMS(std::string_view text) {
  static const RE2 ms(R"((?i)retry[-_ ]?after_ms[:=\s]+(\d+))");
  static const RE2 secs(R"((?i)retry[-_ ]?after(?:_ms)?[:=\s]+(\d+))");
  re2::StringPiece in(text.data(), text.size());
  std::string num;
  auto parse = [](const std::string& s) -> std::optional<int64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    return std::stoll(s);
  };
  if (RE2::PartialMatch(in, ms, &num))
    if (auto v = parse(num)) return *v;
  if (RE2::PartialMatch(in, secs, &num))
    if (auto v = parse(num); v && *v <= INT64_MAX / 1000) return *v * 1000;
  return 0;
}

std::pair<std::string, int64_t> ClassifyError(const std::optional<base::Error>& err) {
  if (!err) return {"", 0};
  if (const auto* f = err->As<FaultError>()) {
    auto [cls, d] = classifyFault(*f);
    if (d == 0) d = parseRetryAfterMS(f->Message);
    return {cls, d};
  }
  return {classifyText(base::ToLower(err->message())), parseRetryAfterMS(err->message())};
}

std::string normalizeFailureEvidence(std::string_view text) {
  static const RE2 path(R"(/(?:tmp|var/folders)/\S+)");
  static const RE2 hex(R"(0x[0-9a-fA-F]+)");
  static const RE2 num(R"(\d[\d.,:]*\d|\d)");
  static const RE2 space(R"(\s+)");
  std::string s = base::ToLower(base::TrimSpace(text));
  RE2::GlobalReplace(&s, path, "<path>");
  RE2::GlobalReplace(&s, hex, "<hex>");
  RE2::GlobalReplace(&s, num, "#");
  RE2::GlobalReplace(&s, space, " ");
  return s;
}

std::string failureHash(std::string_view text) {
  const std::string n = normalizeFailureEvidence(text);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : n) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

std::string NormalizedFailureFingerprint(std::string_view text) {
  if (base::TrimSpace(text).empty()) return "";
  return failureHash(text);
}

std::set<std::string> failureTokens(std::string_view text) {
  std::set<std::string> out;
  // Tokens are runs of letters, decimal digits and underscores, in the Unicode sense.
  auto word_at = [&](size_t i) -> std::pair<bool, size_t> {
    auto [r, w] = base::DecodeRune(text.substr(i));
    if (w == 0) w = 1;
    const bool is_word = r == U'_' || (r < 0x80 ? std::isalnum(static_cast<int>(r)) != 0
                                                : (base::IsLetter(r) || base::IsDigit(r)));
    return {is_word, w};
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    for (auto [is_word, w] = word_at(j); is_word; std::tie(is_word, w) = word_at(j)) {
      j += w;
      if (j >= text.size()) break;
    }
    if (j > i) {
      std::string_view w = text.substr(i, j - i);
      bool stop = false;
      for (auto s : kStopWords)
        if (w == s) stop = true;
      if (w.size() > 2 && !stop) out.emplace(w);
      i = j;
    } else {
      i += word_at(i).second;
    }
  }
  return out;
}

std::string fuzzyFailureKey(const std::string& node_id, std::string_view normalized,
                            const nlohmann::json& samples) {
  const auto t = failureTokens(base::TruncateBytes(normalized, kSampleMax));
  if (t.empty() || !samples.is_object()) return "";
  const std::string prefix = node_id + "|";
  std::vector<std::string> keys;
  for (auto it = samples.begin(); it != samples.end(); ++it)
    if (it.key().starts_with(prefix)) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    const auto& v = samples[k];
    if (!v.is_string()) continue;
    const auto s = failureTokens(v.get<std::string>());
    if (s.empty()) continue;
    size_t inter = 0;
    for (const auto& w : t) inter += s.count(w);
    const size_t uni = t.size() + s.size() - inter;
    if (uni > 0 && static_cast<double>(inter) / static_cast<double>(uni) >= 0.7) return k;
  }
  return "";
}

std::pair<std::string, int> Engine::recordFailureHash(const std::string& node_id,
                                                      const std::string& text) {
  const std::string n = normalizeFailureEvidence(text);
  const std::string h = failureHash(text);
  auto bb = BlackboardCopy();
  nlohmann::json counts =
      bb.contains("flow:failure_hashes") && bb["flow:failure_hashes"].is_object()
          ? bb["flow:failure_hashes"]
          : nlohmann::json::object();
  nlohmann::json samples =
      bb.contains("flow:failure_samples") && bb["flow:failure_samples"].is_object()
          ? bb["flow:failure_samples"]
          : nlohmann::json::object();
  std::string key = node_id + "|" + h;
  if (!counts.contains(key)) {
    auto fuzzy = fuzzyFailureKey(node_id, n, samples);
    if (!fuzzy.empty()) key = fuzzy;
  }
  const int64_t c = (counts.contains(key) ? lenientInt(counts[key]) : 0) + 1;
  counts[key] = c;
  samples[key] = std::string(base::TruncateBytes(n, kSampleMax));
  SetBlackboard("flow:failure_hashes", counts);
  SetBlackboard("flow:failure_samples", samples);
  return {key.substr(node_id.size() + 1), static_cast<int>(c)};
}

}  // namespace tessivane::agentloop
