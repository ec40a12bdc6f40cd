#include "internal/core/vocabulary.h"

#include <charconv>

#include "internal/base/saturating.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::core {
namespace {

constexpr size_t kShortDescriptionMax = 120;

bool isBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

// The text with every run of white space collapsed to one space and no space at the ends.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char32_t r : base::DecodeRunes(s)) {
    if (base::IsSpace(r)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out += base::EncodeRunes(std::u32string(1, r));
  }
  return out;
}

// The line cut after the first ".", "!" or "?" that ends it or precedes white space.
std::string firstSentence(std::string_view line) {
  const std::u32string runes = base::DecodeRunes(line);
  for (size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    if (r != '.' && r != '!' && r != '?') continue;
    if (i + 1 == runes.size() || base::IsSpace(runes[i + 1]))
      return base::EncodeRunes(runes.substr(0, i + 1));
  }
  return std::string(line);
}

std::string clipAtWord(const std::string& text) {
  const std::u32string runes = base::DecodeRunes(text);
  if (runes.size() <= kShortDescriptionMax) return text;
  std::string prefix = base::EncodeRunes(runes.substr(0, kShortDescriptionMax));
  if (auto space = prefix.rfind(' '); space != std::string::npos && space > 0) prefix.resize(space);
  while (!prefix.empty() && std::string_view(" ,;:").find(prefix.back()) != std::string_view::npos)
    prefix.pop_back();
  return prefix + "\u2026";
}

// Heading and list marks stripped from the start of a line.
std::string stripMarks(std::string_view line) {
  return std::string(base::TrimSpace(base::TrimLeft(base::TrimSpace(line), "#-*\u2022 \t")));
}

std::string firstSentenceLine(std::string_view text) {
  const std::string trimmed = std::string(base::TrimSpace(text));
  if (trimmed.empty()) return "";
  std::string_view rest = trimmed;
  std::string line;
  for (;;) {
    const auto nl = rest.find('\n');
    line = stripMarks(rest.substr(0, nl));
    if (!line.empty() || nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (line.empty()) return "";
  return clipAtWord(collapseSpace(firstSentence(line)));
}

}  // namespace

ProviderKind ProviderKind::Normalized() const {
  std::string v = base::ToLower(std::string(base::TrimSpace(value_)));
  if (v.empty()) v = kProviderOpenAICompatible;
  return ProviderKind(std::move(v));
}

std::string ProviderKind::String() const {
  return Normalized().value_;
}

const std::map<ModelAlias, std::string>& BuiltinModelAliases() {
  static const std::map<ModelAlias, std::string> aliases = {
      {"swarm-architect", "tessivane-architect-level-1"},
      {"swarm-coder", "tessivane-coder-level-1"},
      {"tessivane-verifier", "tessivane-verifier-level-1"},
      {"tessivane-verifier-gptoss", "tessivane-verifier-level-2"},
  };
  return aliases;
}

std::optional<std::string> LookupModelAlias(std::string_view name) {
  const auto& aliases = BuiltinModelAliases();
  auto it = aliases.find(std::string(name));
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

void TokenUsage::Add(std::string_view model, int64_t input, int64_t output) {
  // Counts come from model replies: sums stop at the limits rather than overflow.
  TotalInput = base::SaturatingAdd(TotalInput, input);
  TotalOutput = base::SaturatingAdd(TotalOutput, output);
  if (model.empty()) return;
  if (!ByModel) ByModel.emplace();
  ModelTokens& t = (*ByModel)[std::string(model)];
  t.Input = base::SaturatingAdd(t.Input, input);
  t.Output = base::SaturatingAdd(t.Output, output);
}

TokenUsage TokenUsage::Clone() const {
  TokenUsage out;
  out.TotalInput = TotalInput;
  out.TotalOutput = TotalOutput;
  if (ByModel && !ByModel->empty()) out.ByModel = *ByModel;
  return out;
}

bool FunctionFacts::IsZero() const {
  return *this == FunctionFacts{};
}

bool IsZero(const FunctionFacts* facts) {
  return facts == nullptr || facts->IsZero();
}

bool EqualFunctionFacts(const FunctionFacts* a, const FunctionFacts* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

std::optional<int64_t> TaskOrdinalFromID(std::string_view id) {
  const std::string t = std::string(base::TrimSpace(id));
  if (t.size() <= 1 || t[0] != 't') return std::nullopt;
  std::string_view digits = std::string_view(t).substr(1);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative || n <= 0) return std::nullopt;
  return n;
}

std::string TaskDisplayName(std::string_view id, std::string_view name, int ordinal) {
  if (std::string n = std::string(base::TrimSpace(name)); !n.empty()) return n;
  if (ordinal > 0) return "Task " + std::to_string(ordinal);
  if (auto n = TaskOrdinalFromID(id)) return "Task " + std::to_string(*n);
  if (std::string t = std::string(base::TrimSpace(id)); !t.empty()) return t;
  return "Task";
}

std::string TaskShortDescription(std::string_view rationale, std::string_view description,
                                 std::string_view goal) {
  for (std::string_view text : {rationale, description, goal})
    if (std::string line = firstSentenceLine(text); !line.empty()) return line;
  return "";
}

void TaskNode::EnsureDisplay(int ordinal) {
  if (isBlank(DisplayName)) DisplayName = TaskDisplayName(ID, Name, ordinal);
  if (!isBlank(ShortDescription)) return;
  ShortDescription = TaskShortDescription(Rationale, Description, Goal);
}

void EnsureDisplay(TaskNode* task, int ordinal) {
  if (task != nullptr) task->EnsureDisplay(ordinal);
}

void EnsureTaskDisplay(std::vector<TaskNode>& tasks) {
  for (size_t i = 0; i < tasks.size(); ++i) tasks[i].EnsureDisplay(static_cast<int>(i) + 1);
}

bool ManifestStatusIsTerminal(std::string_view status) {
  return status.empty() || status == "ready" || status == "failed" || status == "skipped" ||
         status == "interrupted";
}

}  // namespace tessivane::core
