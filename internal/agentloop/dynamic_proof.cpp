#include "internal/agentloop/dynamic_proof.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/agentloop/validation_commands.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr std::array<std::string_view, 10> kEvidenceDecorations = {"task-owned test/probe path",
                                                                   "task-owned test/probe",
                                                                   "task-owned test file",
                                                                   "task-owned test",
                                                                   "task-owned probe",
                                                                   "task-owned",
                                                                   "seeded read-only test",
                                                                   "seeded read-only",
                                                                   "read-only test",
                                                                   "read-only"};

std::string BaseLower(std::string_view w) {
  return base::ToLower(base::filepath::Base(w));
}

bool AsciiHasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view TrimLeftBlank(std::string_view s) {
  return base::TrimLeft(s, " \t\r\n");
}

bool HasTrimmedNonEmpty(std::string_view s) {
  return !base::TrimSpace(s).empty();
}

// The command's canonical argument list when it is a recognised test command.
std::optional<std::vector<std::string>> TestArgv(std::string_view command) {
  auto parts = CanonicalValidationCommandParts(command);
  if (!parts || parts->Argv.empty() || !detail::validationTestArgv(parts->Argv))
    return std::nullopt;
  return std::move(parts->Argv);
}

bool RunnableGoSuite(const PlannedValidation& v, std::string_view mode) {
  if (v.EvidenceMode != mode || !HasTrimmedNonEmpty(v.ID) ||
      !HasTrimmedNonEmpty(v.ExpectedResult) || !v.RequireGreen)
    return false;
  std::string evidence = NormalizeEvidenceArtifactPath(v.EvidencePath);
  if (evidence.empty() || evidence != NormalizeEvidenceArtifactPath(v.Target)) return false;
  if (mode == kEvidenceModeGoalAuthoredGoSuite && (base::TrimSpace(v.ExpectedResult) != "PASS" ||
                                                   !base::ToLower(evidence).ends_with("_test.go")))
    return false;
  auto canonical = CanonicalHostSeededGoSuiteCommand(v.Command);
  return canonical && *canonical == base::TrimSpace(v.Command);
}

}  // namespace

namespace detail {

bool hostSeededGoSuiteGoalCommandUnsafeLead(char c) {
  return std::string_view("\"$&'()*;<>?[\\]`{|}~").find(c) != std::string_view::npos;
}

bool goTestPatternSelectsExactTarget(std::string_view pattern, std::string_view target) {
  std::string_view p = base::TrimSpace(pattern);
  std::string t(target);
  return p == t || p == "^" + t + "$" || p == "^" + t + "(?:/.*)?$" || p == "^" + t + "/.*$";
}

std::string stripEvidencePathDecoration(std::string_view text) {
  for (auto decoration : kEvidenceDecorations) {
    if (!AsciiHasPrefixFold(text, decoration) || text.size() <= decoration.size()) continue;
    char next = text[decoration.size()];
    if (next != ' ' && next != '\t') continue;
    std::string_view rest = base::TrimSpace(text.substr(decoration.size()));
    if (!rest.empty() && base::Fields(rest).size() == 1) return std::string(rest);
  }
  return std::string(text);
}

bool hostSeededGoSuiteGoalCommandHasSafeMarkdownBulletContinuation(std::string_view rest) {
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  if (rest.substr(0, nl).find_first_not_of(" \t\r") != std::string_view::npos) return false;
  std::string_view line = rest.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  line = base::TrimLeft(line, " \t\r");
  if (line.size() <= 2 || line[0] != '-' || (line[1] != ' ' && line[1] != '\t')) return false;
  std::string_view item = base::TrimSpace(line.substr(2));
  if (item.empty() || hostSeededGoSuiteGoalCommandUnsafeLead(item[0]) || item[0] == '-' ||
      item[0] == '/' || item.starts_with("./") || item.starts_with("../"))
    return false;
  std::string first = base::ToLower(base::Fields(item)[0]);
  for (std::string_view shell : {"go", "sh", "bun", "npm", "zsh", "pnpm", "yarn", "bash", "node",
                                 "pytest", "python", "python3"})
    if (first == shell) return false;
  return true;
}

bool hostSeededGoSuiteGoalCommandHasUnsafeContinuation(std::string_view rest, bool after_backtick) {
  if (rest.empty()) return after_backtick;
  if (after_backtick) {
    if (rest[0] != '`' && hostSeededGoSuiteGoalCommandUnsafeLead(rest[0])) return true;
    std::string_view r = TrimLeftBlank(rest);
    if (!r.starts_with('`')) return true;
    rest = r.substr(1);
    if (rest.empty()) return false;
  }
  if (hostSeededGoSuiteGoalCommandHasSafeMarkdownBulletContinuation(rest)) return false;
  char c = rest[0];
  if (hostSeededGoSuiteGoalCommandUnsafeLead(c) || IsAsciiAlnum(c) ||
      std::string_view("_./-=").find(c) != std::string_view::npos)
    return true;
  std::string_view r = TrimLeftBlank(rest);
  if (r.empty()) return false;
  return hostSeededGoSuiteGoalCommandUnsafeLead(r[0]) || r[0] == '-' || r[0] == '/' ||
         r.starts_with("./") || r.starts_with("../");
}

}  // namespace detail

bool GoTestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target) {
  std::string_view t = base::TrimSpace(target);
  if (t.empty() || argv.empty()) return false;
  auto rest = argv.subspan(1);
  bool test = false, verbose = false, selects = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto& a = rest[i];
    if (a == "test") test = true;
    if (a == "-v") verbose = true;
    if (a == "-run" && i + 1 < rest.size() &&
        detail::goTestPatternSelectsExactTarget(rest[i + 1], t))
      selects = true;
    if (a.starts_with("-run=") &&
        detail::goTestPatternSelectsExactTarget(std::string_view(a).substr(5), t))
      selects = true;
  }
  return test && verbose && selects;
}

bool NodeTestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target) {
  std::string want = NormalizeEvidenceArtifactPath(target);
  if (want.empty() || argv.size() != 3) return false;
  return BaseLower(argv[0]) == "node" && argv[1] == "--test" &&
         NormalizeEvidenceArtifactPath(argv[2]) == want;
}

bool VitestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target) {
  std::string_view t = base::TrimSpace(target);
  if (t.empty() || argv.size() < 2 || BaseLower(argv[0]) != "vitest") return false;
  auto rest = argv.subspan(1);
  bool run = false, verbose = false;
  std::string pattern;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto& a = rest[i];
    if (a == "run") run = true;
    if (a == "--reporter=verbose" ||
        (a == "--reporter" && i + 1 < rest.size() && rest[i + 1] == "verbose"))
      verbose = true;
    if ((a == "-t" || a == "--testNamePattern") && i + 1 < rest.size()) pattern = rest[i + 1];
    if (a.starts_with("-t=") || a.starts_with("--testNamePattern="))
      pattern = a.substr(a.find('=') + 1);
  }
  if (!run || !verbose) return false;
  if (!pattern.empty()) return pattern == t.substr(0, t.find(' '));
  std::string want = NormalizeEvidenceArtifactPath(t);
  if (want.empty()) return false;
  return std::any_of(rest.begin(), rest.end(), [&](const std::string& a) {
    return NormalizeEvidenceArtifactPath(a) == want;
  });
}

bool RunnableTargetedTestValidation(const PlannedValidation& v) {
  if (!HasTrimmedNonEmpty(v.ID) || !HasTrimmedNonEmpty(v.Target) ||
      !HasTrimmedNonEmpty(v.ExpectedResult) || !v.RequireGreen)
    return false;
  auto argv = TestArgv(v.Command);
  if (!argv) return false;
  std::string_view target = base::TrimSpace(v.Target);
  std::string exe = BaseLower((*argv)[0]);
  if (exe == "go") return GoTestCommandSelectsTarget(*argv, target);
  if (exe == "node") return NodeTestCommandSelectsTarget(*argv, target);
  if (exe == "vitest") return VitestCommandSelectsTarget(*argv, target);
  std::vector<std::string> rest(argv->begin() + 1, argv->end());
  return base::Join(rest, " ").find(target) != std::string::npos;
}

bool RunnableHostSeededGoSuiteValidation(const PlannedValidation& v) {
  return RunnableGoSuite(v, kEvidenceModeHostSeededGoSuite);
}

bool RunnableGoalAuthoredGoSuiteValidation(const PlannedValidation& v) {
  return RunnableGoSuite(v, kEvidenceModeGoalAuthoredGoSuite);
}

bool RunnableDynamicProofValidation(const PlannedValidation& v) {
  if (v.EvidenceMode == kEvidenceModeTargeted) return RunnableTargetedTestValidation(v);
  if (v.EvidenceMode == kEvidenceModeHostSeededGoSuite)
    return RunnableHostSeededGoSuiteValidation(v);
  if (v.EvidenceMode == kEvidenceModeGoalAuthoredGoSuite)
    return RunnableGoalAuthoredGoSuiteValidation(v);
  return false;
}

std::optional<std::string> CanonicalHostSeededGoSuiteCommand(std::string_view command) {
  auto parts = CanonicalValidationCommandParts(command);
  if (!parts || !parts->Env.empty() || parts->Argv.size() < 3) return std::nullopt;
  const auto& argv = parts->Argv;
  if (base::ToLower(argv[0]) != "go" || argv[1] != "test") return std::nullopt;
  bool race = false;
  int suites = 0;
  for (size_t i = 2; i < argv.size(); ++i) {
    if (argv[i] == "-race") {
      race = true;
    } else if (argv[i] == "./...") {
      ++suites;
    } else if (argv[i] != "-v") {
      return std::nullopt;
    }
  }
  if (suites != 1) return std::nullopt;
  return race ? "go test -race -v ./..." : "go test -v ./...";
}

std::optional<std::string> HostSeededGoSuiteGoalCommand(std::string_view goal) {
  static const RE2 kSuite(
      R"((?i)(?:^|[^A-Za-z0-9_./-])(go[ \t]+test(?:[ \t]+(?:-race|-v))*[ \t]+\./\.\.\.))");
  std::optional<std::string> found;
  size_t pos = 0;
  re2::StringPiece m[2];
  while (pos <= goal.size() && kSuite.Match(goal, pos, goal.size(), RE2::UNANCHORED, m, 2)) {
    size_t cmd_start = static_cast<size_t>(m[1].data() - goal.data());
    size_t end = static_cast<size_t>(m[0].data() - goal.data()) + m[0].size();
    bool after_backtick = cmd_start > 0 && goal[cmd_start - 1] == '`';
    if (detail::hostSeededGoSuiteGoalCommandHasUnsafeContinuation(goal.substr(end), after_backtick))
      return std::nullopt;
    auto canonical = CanonicalHostSeededGoSuiteCommand(std::string_view(m[1].data(), m[1].size()));
    if (!canonical || (found && *found != *canonical)) return std::nullopt;
    found = std::move(canonical);
    pos = end > pos ? end : pos + 1;
  }
  return found;
}

std::string NormalizeEvidenceArtifactPath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  p = detail::stripEvidencePathDecoration(base::TrimSpace(p));
  std::string_view v = p;
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.empty() || v.starts_with('/') || v.find('\0') != std::string_view::npos ||
      v.find(':') != std::string_view::npos)
    return "";
  std::string cleaned = base::filepath::Clean(v);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return "";
  return IsEvidenceArtifactPath(cleaned) ? cleaned : "";
}

bool IsEvidenceArtifactPath(std::string_view path) {
  std::string p = base::ToLower(base::TrimSpace(base::ReplaceAll(path, "\\", "/")));
  if (p.empty()) return false;
  std::string_view b = p;
  if (auto slash = b.rfind('/'); slash != std::string_view::npos) b.remove_prefix(slash + 1);
  auto has = [](std::string_view s, std::string_view sub) {
    return s.find(sub) != std::string_view::npos;
  };
  if (has(p, "/__tests__/") || has(p, "/tests/") || has(p, "/test/") ||
      p.starts_with("__tests__/") || p.starts_with("tests/") || p.starts_with("test/"))
    return true;
  if (b.ends_with("_test.go") || b.ends_with("_test.py") || has(b, ".test.") || has(b, ".spec.") ||
      has(b, "test.") || has(b, "tests.") || b.starts_with("test"))
    return true;
  if (has(b, "probe") || has(b, "verify") || has(b, "check") || has(b, "assert")) return true;
  return has(p, "/probes/") || has(p, "/verification/") || p.starts_with("probes/") ||
         p.starts_with("verification/");
}

}  // namespace tessivane::agentloop
