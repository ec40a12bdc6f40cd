#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {
constexpr int kDefaultWindow = 131072;

struct windowTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, int> windows;  // endpoint + "\x1f" + model
};
windowTable& table() {
  static windowTable t;
  return t;
}

std::optional<std::string> contextWindowKey(const Provider& p, std::string_view model) {
  if (detail::TrimSpace(p.BaseURL).empty()) return std::nullopt;
  std::string m = detail::ToLower(detail::TrimSpace(model));
  if (m.empty()) return std::nullopt;
  std::string endpoint = detail::chatCompletionsURL(p);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint = detail::ToLower(endpoint);
  if (endpoint.empty()) return std::nullopt;
  return endpoint + "\x1f" + m;
}

int64_t parseFigure(std::string_view body, const RE2& re) {
  std::string g;
  if (!RE2::PartialMatch(body, re, &g)) return 0;
  std::string digits;
  for (char c : g)
    if (c != ',') digits += c;
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? v : 0;
}
}  // namespace

const base::Error& ErrContextBudgetExhausted() {
  static const base::Error e = base::Error::Sentinel("llm: context window budget exhausted");
  return e;
}

int InferContextWindow(std::string_view modelIn) {
  std::string m = detail::ToLower(detail::TrimSpace(modelIn));
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  auto starts = [&](std::string_view s) { return m.starts_with(s); };
  if (starts("tessivane-verifier") || starts("tessivane-indexer") ||
      has("tessivane-verifier-llm") || has("tarvik-9b"))
    return 65536;
  if (m == "swarm-architect") return 131072;
  if (m == "swarm-coder") return 131072;
  if (starts("tessivane-architect-") || starts("tessivane-coder-") || has("qwen3.5") ||
      has("minimax-m2"))
    return 131072;
  if (has("qwen3-coder")) return 65536;
  if (has("qwen3-vl") || has("devstral")) return 32768;
  if (has("gpt-4o")) return 128000;
  if (has("claude")) return 200000;
  return kDefaultWindow;
}

int InferProviderContextWindow(const Provider& p, std::string_view model) {
  if (auto key = contextWindowKey(p, model)) {
    std::shared_lock lk(table().mu);
    auto it = table().windows.find(*key);
    if (it != table().windows.end()) return it->second;
  }
  return InferContextWindow(model);
}

void RegisterContextWindow(const Provider& p, std::string_view model, int window) {
  if (window <= 0) return;
  auto key = contextWindowKey(p, model);
  if (!key) return;
  std::unique_lock lk(table().mu);
  auto it = table().windows.find(*key);
  if (it == table().windows.end() || window < it->second) table().windows[*key] = window;
}

int EffectiveContextSafetyMargin(int window) {
  if (window <= 0) window = InferContextWindow("");
  if (window < 1024) return 0;
  int m = std::clamp(window / 8, 512, 8192);
  return std::min(window - 1024, m);
}

namespace detail {
int promptCeiling(int window) {
  if (window <= 0) window = kDefaultWindow;
  int c = window - EffectiveContextSafetyMargin(window) - 1024;
  return c <= 0 ? 1 : c;
}
void resetContextWindowsForTest() {
  std::unique_lock lk(table().mu);
  table().windows.clear();
}
}  // namespace detail

int ContextPromptCeiling(std::string_view model) {
  return detail::promptCeiling(InferContextWindow(model));
}

int OutputTokenBudget(int window, int promptTokens, int requested) {
  if (requested <= 0) requested = 8192;
  if (window <= 0) window = kDefaultWindow;
  int64_t room = static_cast<int64_t>(window) - EffectiveContextSafetyMargin(window) - promptTokens;
  int64_t r = std::min<int64_t>(requested, room);
  return r < 1024 ? 1024 : static_cast<int>(r);
}

int PromptByteBudget(std::string_view model, int reservedOutputTokens) {
  int w = InferContextWindow(model);
  int64_t left = static_cast<int64_t>(w) - EffectiveContextSafetyMargin(w) - reservedOutputTokens;
  if (left <= 500) return 0;
  return static_cast<int>((left - 500) * 3);
}

int ToolHistoryCharBudget(const Provider& p, std::string_view model) {
  int w = InferProviderContextWindow(p, model);
  double b = (0.45 * static_cast<double>(w)) * 2.6;
  int64_t v = static_cast<int64_t>(b);
  return static_cast<int>(std::clamp<int64_t>(v, 1024, 300000));
}

int EstimatePromptTokens(const std::vector<Message>& msgs) {
  int64_t n = 0;
  for (const auto& m : msgs) n += static_cast<int64_t>(m.Content.size());
  return static_cast<int>(n / 3 + 500);
}

double ContextUtilization(const std::vector<Message>& msgs, std::string_view model) {
  int t = EstimatePromptTokens(msgs);
  if (t <= 0) return 0;
  return static_cast<double>(t) / static_cast<double>(ContextPromptCeiling(model));
}

int DefaultOutputForAgentRole(std::string_view role) {
  std::string r = detail::ToLower(detail::TrimSpace(role));
  if (r == "coder") return 131072;
  if (r == "architect" || r == "researcher") return 65536;
  return 8192;
}

std::string WithoutConversationContext(std::string_view prompt) {
  static constexpr std::string_view kStart = "\n## Conversation context for this task\n";
  static constexpr std::string_view kEnd = "\n## End conversation context";
  std::string text(prompt);
  for (;;) {
    size_t s = text.find(kStart);
    if (s == std::string::npos) return text;
    size_t e = text.find(kEnd, s);
    if (e == std::string::npos) return text;
    text = text.substr(0, s) + "\n" + text.substr(e + kEnd.size());
  }
}

std::string UTF8OmissionMarker(std::string_view omitted) {
  return "[omitted bytes=" + std::to_string(omitted.size()) +
         " sha256=" + base::Sha256Hex(omitted) + "]";
}

namespace {
size_t backToBoundary(std::string_view s, int64_t cut) {
  if (cut <= 0) return 0;
  if (static_cast<size_t>(cut) >= s.size()) return s.size();
  size_t c = static_cast<size_t>(cut);
  while (c > 0 && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) --c;
  return c;
}
}  // namespace

std::string CompactUTF8Section(std::string_view text, int budget) {
  if (budget <= 0 || text.empty()) return {};
  if (!base::ValidUTF8(text)) {
    if (budget < 108) return {};
    std::string marker = UTF8OmissionMarker(text);
    std::string repaired = base::ToValidUTF8(text);
    size_t head = backToBoundary(
        repaired, static_cast<int64_t>(budget) - static_cast<int64_t>(marker.size()));
    return repaired.substr(0, head) + marker;
  }
  if (static_cast<size_t>(budget) >= text.size()) return std::string(text);
  if (budget < 108) return {};
  int64_t target = budget - 108;
  int64_t cut = target;
  for (int i = 0; i < 24; ++i) {
    size_t head = backToBoundary(text, cut);
    std::string marker = UTF8OmissionMarker(text.substr(head));
    int64_t want = budget - static_cast<int64_t>(marker.size());
    if (want == cut) return std::string(text.substr(0, head)) + marker;
    cut = want;
  }
  size_t head = backToBoundary(text, target);
  return std::string(text.substr(0, head)) + UTF8OmissionMarker(text.substr(head));
}

namespace detail {

int wireMsgChars(const wireMessage& m) {
  int64_t n =
      static_cast<int64_t>(m.Role.size() + m.Name.size() + (m.Content ? m.Content->size() : 0));
  for (const auto& c : m.ToolCalls)
    n += static_cast<int64_t>(c.Function.Name.size() + c.Function.Arguments.size());
  return static_cast<int>(n);
}

int wireMessageJSONBytes(const wireMessage& m) {
  if (!m.Parts.empty()) {
    int64_t n = 64 + static_cast<int64_t>(m.Role.size() + m.Name.size() + m.ToolCallID.size());
    for (const auto& c : m.ToolCalls)
      n += static_cast<int64_t>(c.ID.size() + c.Type.size() + c.Function.Name.size() +
                                c.Function.Arguments.size());
    for (const auto& p : m.Parts)
      n += static_cast<int64_t>(p.Type.size() + p.Text.size()) + (p.ImageURL ? 1000 : 0);
    return static_cast<int>(n);
  }
  return static_cast<int>(EncodeMessage(m).size());
}

int wireToolSpecsJSONBytes(const std::vector<wireToolSpec>& specs) {
  std::string out = "[";
  bool ok = true;
  for (size_t i = 0; i < specs.size(); ++i) {
    auto v = encodeToolSpec(specs[i]);
    if (!v) {
      ok = false;
      break;
    }
    if (i) out += ',';
    out += *v;
  }
  if (ok) return static_cast<int>(out.size() + 1);
  int64_t n = 0;
  for (const auto& s : specs)
    n += static_cast<int64_t>(s.Type.size() + s.Name.size() + s.Description.size() +
                              s.Parameters.size());
  return static_cast<int>(n);
}

namespace {
int64_t promptBytes(const std::vector<wireMessage>& msgs, const std::vector<wireToolSpec>& specs) {
  int64_t b = 0;
  for (const auto& m : msgs) b += wireMessageJSONBytes(m);
  if (!specs.empty()) b += wireToolSpecsJSONBytes(specs);
  return b;
}
int64_t ceilDiv(int64_t a, int64_t d) {
  return a <= 0 ? 0 : (a + d - 1) / d;
}
}  // namespace

int estimateWirePromptTokens(const std::vector<wireMessage>& msgs,
                             const std::vector<wireToolSpec>& specs, bool conservative) {
  int64_t b = promptBytes(msgs, specs);
  int64_t div = (conservative || !specs.empty()) ? 1 : 2;
  return static_cast<int>(ceilDiv(b, div) + (specs.empty() ? 1024 : 2048));
}

int estimateWireMeasuredPromptTokens(const std::vector<wireMessage>& msgs,
                                     const std::vector<wireToolSpec>& specs) {
  int64_t b = promptBytes(msgs, specs);
  return static_cast<int>(ceilDiv(b, 3) + (specs.empty() ? 1024 : 2048));
}

base::Result<int> resolveWireMaxTokensWithFallback(const Provider& p, std::string_view model,
                                                   int estimate, int measured, int requested) {
  int64_t W = InferProviderContextWindow(p, model);
  int64_t S = EffectiveContextSafetyMargin(static_cast<int>(W));
  int64_t E = estimate < 0 ? 0 : estimate;
  int64_t room = W - S - E;
  int64_t F = (requested >= 1 && requested <= 1023) ? requested : 1024;
  if (room >= F) {
    if (requested <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(requested, room));
  }
  if (measured > 0 && measured < E) {
    int64_t room2 = W - measured - S;
    if (room2 >= F) {
      if (requested > 0 && requested < room2) return requested;
      return static_cast<int>(room2);
    }
  }
  return std::unexpected(base::WrapAs(
      ErrContextBudgetExhausted(), "llm: context window budget exhausted: estimated prompt " +
                                       std::to_string(E) + " + safety margin " + std::to_string(S) +
                                       " leaves " + std::to_string(room) + " tokens in " +
                                       std::to_string(W) + "-token window; need at least " +
                                       std::to_string(F) + " completion tokens"));
}

bool isContextOverflowMessage(std::string_view text) {
  std::string t = ToLower(text);
  for (std::string_view p :
       {"contextwindow", "context window", "context length", "context-length", "maximum context",
        "too many tokens", "prompt is too long", "input is too large", "string too long"})
    if (t.find(p) != std::string::npos) return true;
  return false;
}

OverflowCorrection correctOverflowMaxTokens(std::string_view body, int promptEstimate,
                                            int currentMax) {
  static const RE2 reWindow(
      R"((?i)(?:max(?:imum)?\s+context(?:\s+length)?(?:\s+is)?|context\s+(?:length|window)\s+is|maximum\s+length\s+is|>)\s*(\d[\d,]*))");
  static const RE2 reRequested(R"((?i)requested\s+(?:about\s+)?(\d[\d,]*))");
  static const RE2 reRequestedOutput(
      R"((?i)requested\s+(?:about\s+)?(\d[\d,]*)\s+output\s+tokens?)");
  static const RE2 rePrompt(
      R"((?i)prompt\s+(?:(?:contains|has|is)\s+)?(?:at\s+least\s+)?(\d[\d,]*)(?:\s+(?:input\s+)?tokens?)?)");
  static const RE2 reTotal(
      R"((?i)(?:=|(?:for\s+a\s+)?total(?:\s+(?:is|of))?)\s*(?:at\s+least\s+)?(\d[\d,]*))");

  std::string lower = ToLower(body);
  auto hasAny = [&](std::initializer_list<std::string_view> list) {
    for (auto p : list)
      if (lower.find(p) != std::string::npos) return true;
    return false;
  };
  bool completionSide = hasAny({"context length", "context_length", "maximum context",
                                "context window", "contextwindow", "context-length",
                                "reduce the length", "too many tokens", "maximum length"});
  bool promptSide = hasAny({"prompt is too long", "messages resulted in", "input is too large"});
  if (!completionSide && !promptSide) return {};
  int64_t W = parseFigure(body, reWindow);
  if (W == 0) return {};
  if (W > INT32_MAX) W = INT32_MAX;
  if (promptSide) return {0, static_cast<int>(W), false};
  int64_t S = EffectiveContextSafetyMargin(static_cast<int>(W));
  int64_t P = promptEstimate;
  int64_t X = currentMax;
  int64_t room = W - S - P;
  int64_t C;
  int64_t Rq = parseFigure(body, reRequested);
  if (X > 0 && Rq > W) {
    C = W + X - Rq - 512;
  } else {
    int64_t O = parseFigure(body, reRequestedOutput);
    if (X > 0 && O > 0) {
      int64_t T = parseFigure(body, reTotal);
      int64_t Pp = parseFigure(body, rePrompt);
      int64_t need = Pp > 0 ? std::max(T, Pp + O) : T;
      C = W < need ? W + X - need - 512 : 0;
    } else {
      C = room;
    }
  }
  if (room > 0) C = std::min(C, room);
  if (C >= 1024 && C < X) return {static_cast<int>(C), static_cast<int>(W), true};
  return {0, static_cast<int>(W), false};
}

}  // namespace detail
}  // namespace tessivane::llm
