#include "services/agentloop/service_tables.h"

namespace tessivane::services {
namespace {

const RE2* compile(const char* pattern) {
  auto* re = new RE2(pattern);
  return re;
}

std::vector<const RE2*> compileAll(std::initializer_list<const char*> patterns) {
  std::vector<const RE2*> out;
  for (const char* p : patterns) out.push_back(compile(p));
  return out;
}

}  // namespace

const std::set<std::string>& finalVerificationFlowIDs() {
  static const auto* s =
      new std::set<std::string>{"final-verification", "final-browser-verification"};
  return *s;
}

const std::set<std::string>& nodeTestScriptExtensions() {
  static const auto* s = new std::set<std::string>{".js", ".mjs", ".cjs"};
  return *s;
}

const std::vector<const RE2*>& testDeclarationPatterns() {
  static const auto* v = new std::vector<const RE2*>(compileAll({
      R"(^func (Test|Benchmark|Example|Fuzz)\w*\s*\()",
      R"(^def test_\w+)",
      R"(^(it|test|describe)(\.skip|\.only)?\s*\()",
      R"(^(public |private |protected )?(void )?test\w*\s*\()",
  }));
  return *v;
}

const std::vector<const RE2*>& caseRowPatterns() {
  static const auto* v = new std::vector<const RE2*>(compileAll({
      R"(^\{.*\},?$)",
      R"(^t\.Run\()",
      R"(^(it|test)(\.skip)?\s*\()",
      R"(^"[^"]*",?$)",
      R"(^'[^']*',$)",
      R"(^\w[\w.]*\s*:?=\s*\[\][\w*.\[\]]+\{.*\},?$)",
  }));
  return *v;
}

const RE2& quotedTokenPattern() {
  static const RE2* re = compile(R"re("([^"\\]{2,24})")re");
  return *re;
}

const std::set<std::string>& inventoryMarkerReasons() {
  static const auto* s = new std::set<std::string>{"symlink", "unreadable-dir", "unreadable",
                                                   "special", "oversized",      "unstable"};
  return *s;
}

const RE2& figmaDesignLinkPattern() {
  static const RE2* re =
      compile(R"((?i)https?://(?:www\.)?figma\.com/(?:design|file|proto)/[^\s<>()\[\]{}]+)");
  return *re;
}

const RE2& figmaPlaceholderPattern() {
  static const RE2* re = compile(R"(\{\{\s*figma\.(url|file_key|node_id|node_id_url)\s*\}\})");
  return *re;
}

const RE2& unresolvedPlaceholderPattern() {
  static const RE2* re = compile(R"(\{\{\s*[^{}]+\s*\}\})");
  return *re;
}

const RE2& customNodeIDPattern() {
  static const RE2* re = compile(R"(^[a-z0-9][a-z0-9_-]{0,63}$)");
  return *re;
}

const RE2& taskNodePrefixPattern() {
  static const RE2* re = compile(R"(^t\d+\.)");
  return *re;
}

const RE2& governanceVerdictPattern() {
  static const RE2* re = compile(R"((?i)\bVERDICT\s*[:=]\s*\**\s*(PASS|FAIL)\b)");
  return *re;
}

const RE2& thinkBlockPattern() {
  static const RE2* re = compile(R"((?is)<think>.*?</think>)");
  return *re;
}

const RE2& runtimePlaceholderPattern() {
  static const RE2* re = compile(R"(\{\{\s*([A-Za-z0-9_.:#-]+)\s*\}\})");
  return *re;
}

const RE2& productLinkPattern() {
  static const RE2* re = compile(R"(\[((?:\\.|[^\]\\])*)\]\(tessivane://[^)\s]*\))");
  return *re;
}

const RE2& escapedCharacterPattern() {
  static const RE2* re = compile(R"(\\(.))");
  return *re;
}

const std::map<std::string, std::string>& piPhaseLabels() {
  static const auto* m = new std::map<std::string, std::string>{
      {"prepare", "Preparing the workspace"}, {"agent", "Handing the task to the coding agent"}};
  return *m;
}

const RE2& terminalEscapePattern() {
  static const RE2* re = compile(
      "\x1b"
      R"(\[[0-9;?]*[ -/]*[@-~])");
  return *re;
}

const std::vector<const RE2*>& volatileValuePatterns() {
  static const auto* v = new std::vector<const RE2*>(compileAll({
      R"(\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?)",
      R"(\b1\d{9}(?:\d{3})?\b)",
      R"(\b(?:\d+(?:\.\d+)?(?:ns|us|µs|ms|s|m|h))+\b|\b\d+(?:\.\d+)?\s*(?:ms|secs?|seconds|s|mins?|minutes)\b)",
      R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
  }));
  return *v;
}

const RE2& hexRunPattern() {
  static const RE2* re = compile(R"((?i)\b[0-9a-f]{8,}\b)");
  return *re;
}

bool isTestDeclLine(std::string_view line) {
  for (const RE2* re : testDeclarationPatterns())
    if (RE2::PartialMatch(line, *re)) return true;
  return false;
}

bool isCaseRowLine(std::string_view line) {
  for (const RE2* re : caseRowPatterns())
    if (RE2::PartialMatch(line, *re)) return true;
  return false;
}

std::string maskVolatileValues(std::string_view text) {
  std::string out(text);
  for (const RE2* re : volatileValuePatterns()) RE2::GlobalReplace(&out, *re, "#");
  std::string result;
  re2::StringPiece input(out);
  re2::StringPiece m;
  size_t last = 0;
  const RE2 capture("(" + hexRunPattern().pattern() + ")");
  while (RE2::FindAndConsume(&input, capture, &m)) {
    const size_t start = static_cast<size_t>(m.data() - out.data());
    bool letter = false;
    for (char c : m) letter |= (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    result.append(out, last, start - last);
    result += letter ? std::string("#") : std::string(m);
    last = start + m.size();
  }
  result.append(out, last);
  return result;
}

}  // namespace tessivane::services
