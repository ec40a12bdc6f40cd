#include "services/agentloop/carrier_candidates.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/probe_requirements.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/testrunner/testrunner.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kDynamicKinds[] = {"unit_test",       "race_test",     "api_abi_probe",
                                              "dynamic_probe",   "property_test", "mutation_probe",
                                              "integration_test"};

constexpr std::string_view kIntegrationBoundaries[] = {
    "httptest.newserver", "http.get",   "http.post",   "fetch",      "supertest",
    "testclient",         "client.get", "client.post", "client.put", "client.patch",
    "client.delete",      "request",    "sql.open",    "database",   "subprocess",
    "exec.command",       "net.dial",   "socket"};

constexpr std::string_view kNonProductionPrefixes[] = {
    "t.",     "f.",        "b.",    "testing.", "assert", "require",  "expect",
    "pytest", "unittest.", "fmt.",  "reflect.", "time.",  "sync.",    "atomic.",
    "http.",  "httptest.", "json.", "os.",      "io.",    "context.", "errors."};

constexpr std::string_view kReflectionCalls[] = {
    "reflect.typeof", "methodbyname", "inspect.signature",          "hasattr",
    "getattr",        "object.keys",  "object.getownpropertynames", "expecttypeof",
    "asserttype",     "tsd"};

constexpr std::string_view kPropertyDrivers[] = {".fuzz",       ".property",  ".forall",
                                                 "quick.check", "quickcheck", "forall"};

struct patterns {
  RE2 comparison{
      R"((?m)([A-Za-z_][A-Za-z0-9_.]*(?:\([^()\n]*\)|\[[^\n]*\])?)\s*(===|!==|==|!=|<=|>=|<|>)\s*([A-Za-z_0-9][A-Za-z0-9_."']*(?:\([^()\n]*\)|\[[^\n]*\])?))"};
  RE2 expect{
      R"((?is)expect\s*\(([^()\n]+)\)\s*\.\s*(?:toequal|tobe|tostrictequal|tomatchobject)\s*\(([^()\n]+)\))"};
  RE2 assertCall{R"((?is)\bassert(?:\.\w+)?\s*\(\s*([^,()\n]+?)\s*,\s*([^,()\n]+?)\s*[,)])"};
  RE2 mutationAssign{R"((?m)(?:\[[^\n]*\]|\.[A-Za-z_][A-Za-z0-9_]*)\s*(?:[+*/-]?=)\s*[^=])"};
  RE2 mutationMethod{
      R"((?i)\.(?:append|clear|delete|extend|pop|push|remove|set|sort|splice|update)\s*\()"};
  RE2 staticFunc{
      R"((?m)\bvar\s+(?:_|[A-Za-z_][A-Za-z0-9_]*)\s+func\s*\([^)]*\)[^=\n]*=\s*[A-Za-z_])"};
  RE2 staticBlank{R"((?m)\bvar\s+_\s+[^=\n]+\s*=\s*[^=\n]+)"};
  RE2 staticAnnotation{
      R"((?m)\b(?:const|let|var)\s+[A-Za-z_][A-Za-z0-9_]*\s*:\s*[^=\n]+\s*=\s*[^=\n]+)"};
  RE2 concurrentLaunch{R"((?m)(?:^|[;{}]\s*|\n\s*)go\s+(?:func\s*\(|[A-Za-z_]))"};
  RE2 propertyDecorator{R"((?m)^\s*@(?:hypothesis\.)?given\s*\()"};
};

const patterns& re() {
  static const patterns p;
  return p;
}

bool isDynamicKind(std::string_view kind) {
  return std::find(std::begin(kDynamicKinds), std::end(kDynamicKinds), kind) !=
         std::end(kDynamicKinds);
}

std::string lower(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

std::string noSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  return out;
}

bool anyCallContains(const std::vector<std::string>& calls, std::string_view needle) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
    return lower(c).find(needle) != std::string::npos;
  });
}

template <size_t N>
bool anyCallContainsOneOf(const std::vector<std::string>& calls,
                          const std::string_view (&names)[N]) {
  for (auto n : names)
    if (anyCallContains(calls, n)) return true;
  return false;
}

// Go's regexp.QuoteMeta.
std::string quoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether some match of `pattern` has two captured operands that differ once white space is
// removed (and, with `need_both`, are both non-empty).
bool operandsDiffer(const RE2& pattern, std::string_view text, int left, int right) {
  const int groups = pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(groups + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!pattern.Match(text, pos, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) break;
    const std::string a = noSpace(std::string_view(sub[left].data(), sub[left].size())),
                      b = noSpace(std::string_view(sub[right].data(), sub[right].size()));
    if (!a.empty() && !b.empty() && a != b) return true;
    const size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

}  // namespace

bool contractRulesTestHasNonVacuousOracle(std::string_view source) {
  const std::string_view text = base::TrimSpace(source);
  return operandsDiffer(re().comparison, text, 1, 3) || operandsDiffer(re().expect, text, 1, 2) ||
         operandsDiffer(re().assertCall, text, 1, 2);
}

bool contractRulesTestHasAnyCall(const std::vector<std::string>& calls,
                                 const std::vector<std::string_view>& names) {
  for (auto n : names) {
    const std::string want = lower(n);
    if (!want.empty() && anyCallContains(calls, want)) return true;
  }
  return false;
}

int contractRulesTestCallCount(const std::vector<std::string>& calls, std::string_view name) {
  const std::string want = lower(name);
  if (want.empty()) return 0;
  int n = 0;
  for (const auto& c : calls)
    if (lower(c).ends_with(want)) ++n;
  return n;
}

int contractRulesTestProductionCallCount(const std::vector<std::string>& calls) {
  std::set<std::string> seen;
  for (const auto& c : calls) {
    const std::string l = lower(c);
    if (l.empty()) continue;
    bool library = false;
    for (auto p : kNonProductionPrefixes) library = library || l.starts_with(p);
    if (!library) seen.insert(l);
  }
  return static_cast<int>(seen.size());
}

bool contractRulesTestHasPropertyDriver(std::string_view source,
                                        const std::vector<std::string>& calls) {
  return RE2::PartialMatch(base::TrimSpace(source), re().propertyDecorator) ||
         anyCallContainsOneOf(calls, kPropertyDrivers);
}

bool contractRulesTestHasIntegrationBoundary(const std::vector<std::string>& calls) {
  return anyCallContainsOneOf(calls, kIntegrationBoundaries);
}

bool contractRulesTestBodySupportsProofKind(std::string_view kind, std::string_view language,
                                            std::string_view source,
                                            const std::vector<std::string>& calls) {
  const std::string_view text = base::TrimSpace(source);
  if (text.empty()) return false;
  const bool production = contractRulesTestProductionCallCount(calls) >= 1;
  const std::string low = base::ToLower(text);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (kind == "race_test") {
    if (language != "go" || !production) return false;
    const bool launch = RE2::PartialMatch(text, re().concurrentLaunch) ||
                        (has(".parallel(") && anyCallContains(calls, "t.run"));
    const bool sync = has("waitgroup") || has(".wait(") || has(".parallel(") || has("errgroup") ||
                      has("mutex") || has("atomic.") || text.find("<-") != std::string_view::npos;
    return launch && sync;
  }
  if (kind == "integration_test")
    return contractRulesTestHasNonVacuousOracle(text) &&
           contractRulesTestHasIntegrationBoundary(calls);
  if (!production) return false;
  if (kind == "api_abi_probe")
    return RE2::PartialMatch(text, re().staticFunc) || RE2::PartialMatch(text, re().staticBlank) ||
           RE2::PartialMatch(text, re().staticAnnotation) ||
           (contractRulesTestHasNonVacuousOracle(text) &&
            anyCallContainsOneOf(calls, kReflectionCalls));
  if (!contractRulesTestHasNonVacuousOracle(text)) return false;
  if (kind == "dynamic_probe") {
    const bool timed = anyCallContains(calls, "time.now") && anyCallContains(calls, "time.since");
    return timed || contractRulesTestCallCount(calls, "performance.now") >= 2 ||
           anyCallContains(calls, "allocsperrun") || anyCallContains(calls, "benchmark") ||
           anyCallContains(calls, ".pedantic");
  }
  if (kind == "property_test") return contractRulesTestHasPropertyDriver(text, calls);
  if (kind == "mutation_probe")
    return RE2::PartialMatch(text, re().mutationAssign) ||
           RE2::PartialMatch(text, re().mutationMethod);
  return false;
}

std::string contractRulesSpaceSeparatedTestName(std::string_view name) {
  return std::string(base::TrimSpace(base::ReplaceAll(name, " > ", " ")));
}

bool contractRulesProofCarrierTargetMatches(std::string_view target, const std::string& test_file,
                                            const std::vector<std::string>& names) {
  std::string t(base::TrimSpace(target));
  if (t.empty()) return false;
  const std::string file = agentloop::NormalizeEvidenceArtifactPath(test_file);
  const std::string asPath = agentloop::NormalizeEvidenceArtifactPath(t);
  if (!asPath.empty() && asPath == file) return true;
  if (!test_file.empty() && t.starts_with(test_file + "::")) t = t.substr(test_file.size() + 2);
  const std::string dotted = base::ReplaceAll(t, "::", ".");
  for (const auto& n : names) {
    const std::string name(base::TrimSpace(n));
    if (name.empty()) continue;
    if (t == name || dotted == base::ReplaceAll(name, "::", ".")) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::string> contractRulesProofCarrierCommand(
    std::string_view runner_id, const std::string& path, const std::string& qualified_name,
    const std::string& test_name, std::string_view kind) {
  if (!isDynamicKind(kind) || (kind == "race_test" && runner_id != "gotest")) return {};
  if (runner_id == "gotest") {
    std::vector<std::string> cmd{"go", "test"};
    if (kind == "race_test") cmd.push_back("-race");
    const std::string dir = base::filepath::Dir(path);
    cmd.push_back("-v");
    cmd.push_back(dir == "." ? "." : "./" + dir);
    cmd.push_back("-run");
    cmd.push_back("^" + quoteMeta(test_name) + "$");
    return {cmd, test_name};
  }
  if (runner_id == "pytest") {
    const std::string target = base::ReplaceAll(qualified_name, ".", "::");
    return {{"pytest", path + "::" + target, "-v"}, target};
  }
  const std::string spaced =
      "^" + quoteMeta(contractRulesSpaceSeparatedTestName(qualified_name)) + "$";
  if (runner_id == "vitest")
    return {{"vitest", "run", path, "-t", spaced, "--reporter=verbose"}, qualified_name};
  if (runner_id == "jest")
    return {{"jest", path, "-t", spaced, "--runInBand", "--verbose"}, qualified_name};
  if (runner_id == "nodetest") {
    const std::string name(base::TrimSpace(test_name));
    if (name.empty()) return {};
    return {{"node", "--test", "--test-reporter=tap",
             "--test-name-pattern=^" + quoteMeta(test_name) + "$", path},
            name};
  }
  return {};
}

std::vector<std::string> contractRulesRequiredDynamicProofKinds(
    const agentloop::SealedTaskContract& contract) {
  std::set<std::string> kinds;
  for (const auto& c : contract.Clauses)
    for (const auto& k : agentloop::MinimumProofKindsForCategory(c.Category))
      if (isDynamicKind(k)) kinds.insert(k);
  return {kinds.begin(), kinds.end()};
}

bool contractRulesTestSupportsProofKind(std::string_view kind, const std::string& test_file,
                                        const std::vector<std::string>& names,
                                        std::string_view language, std::string_view source,
                                        const std::vector<std::string>& calls,
                                        std::string_view clause_id,
                                        const agentloop::SealedTaskContract& contract) {
  if (kind == "unit_test") return true;
  if (!isDynamicKind(kind)) return false;
  if (contractRulesTestBodySupportsProofKind(kind, language, source, calls)) return true;
  const std::string file = agentloop::NormalizeEvidenceArtifactPath(test_file);
  for (const auto& b : contract.ValidationBindings) {
    if (b.ProofKind != kind || !b.RequireGreen || b.ProbeRequirements.empty()) continue;
    if (!clause_id.empty() && b.ClauseID != clause_id) continue;
    if (file.empty() || agentloop::NormalizeEvidenceArtifactPath(b.EvidencePath) != file) continue;
    if (!contractRulesProofCarrierTargetMatches(b.Target, test_file, names)) continue;
    auto clause =
        std::find_if(contract.Clauses.begin(), contract.Clauses.end(),
                     [&](const agentloop::ContractClause& c) { return c.ID == b.ClauseID; });
    if (clause == contract.Clauses.end()) continue;
    if (agentloop::ContractProbeRequirementsForClause(*clause, kind).empty()) continue;
    if (!agentloop::ValidateContractProbeRequirements(*clause, kind, b.ProbeRequirements)) continue;
    return true;
  }
  return false;
}

bool contractRulesCandidateSupportsProofKind(
    std::string_view kind, const agentloop::SealedTaskContract& contract,
    const agentloop::ResolvedProofCarrierComponent& candidate, std::string_view clause_id) {
  if (candidate.ProofKind != kind) return false;
  return contractRulesTestSupportsProofKind(
      kind, candidate.EvidencePath, {candidate.Target, candidate.TestName},
      parse::LangForPath(candidate.EvidencePath), candidate.TestSource, candidate.CalleeRefs,
      clause_id, contract);
}

base::Result<std::vector<agentloop::ResolvedProofCarrierComponent>>
contractRulesHostProofCarrierCandidates(
    const std::string& workspace, const verify::pipeline::RunResult* run,
    const agentloop::SealedTaskContract& contract,
    const std::vector<agentloop::AffectedSymbol>& affected,
    const std::map<std::string, workspaceCoverageSource>& coverage) {
  if (!run) return base::Fail("fresh verification run has no directed graph");
  const auto& graph = run->Graph;
  std::set<std::string> affectedIDs;
  for (const auto& a : affected) affectedIDs.insert(a.ID);
  const auto kinds = contractRulesRequiredDynamicProofKinds(contract);
  std::vector<agentloop::ResolvedProofCarrierComponent> out;
  for (const auto& tc : run->TestCases) {
    auto src = coverage.find(tc.Path);
    if (src == coverage.end() || base::TrimSpace(src->second.SHA256).empty()) continue;
    auto [runner, root] = testrunner::DetectForFile(workspace, tc.Path);
    if (!runner || base::TrimSpace(root).empty()) continue;
    auto reached = graph.DirectedReachableFromTestCase(tc);
    if (!reached) return std::unexpected(reached.error());
    std::vector<std::string> reachedIDs;
    for (int idx : *reached) {
      if (idx < 0 || static_cast<size_t>(idx) >= graph.Symbols.size() || !graph.Symbols[idx])
        return base::Fail("directed test reachability returned an invalid symbol index");
      if (affectedIDs.contains(graph.Symbols[idx]->ID))
        reachedIDs.push_back(graph.Symbols[idx]->ID);
    }
    auto runnerRoot = base::filepath::Rel(workspace, root);
    if (!runnerRoot) return std::unexpected(runnerRoot.error());
    auto rel = base::filepath::Rel(root, base::filepath::Join(workspace, tc.Path));
    if (!rel) return std::unexpected(rel.error());
    const std::string relPath = base::filepath::Clean(*rel);
    for (const auto& kind : kinds) {
      if (!contractRulesTestSupportsProofKind(kind, tc.Path, {tc.Name, tc.QualifiedName},
                                              tc.Language, tc.SourceText, tc.CalleeRefs, "",
                                              contract))
        continue;
      auto [command, target] =
          contractRulesProofCarrierCommand(runner->ID(), relPath, tc.QualifiedName, tc.Name, kind);
      if (command.empty() || target.empty()) continue;
      agentloop::ResolvedProofCarrierComponent c{.ProofKind = kind,
                                                 .RunnerID = runner->ID(),
                                                 .RunnerRoot = base::filepath::Clean(*runnerRoot),
                                                 .Command = command,
                                                 .Target = target,
                                                 .TestCaseID = tc.ID,
                                                 .TestName = tc.QualifiedName,
                                                 .TestSource = tc.SourceText,
                                                 .TestSpan = {.Path = tc.Path,
                                                              .StartLine = tc.Span.StartLine,
                                                              .StartColumn = tc.Span.StartCol,
                                                              .EndLine = tc.Span.EndLine,
                                                              .EndColumn = tc.Span.EndCol},
                                                 .CalleeRefs = tc.CalleeRefs,
                                                 .ReachedSymbolIDs = reachedIDs,
                                                 .EvidencePath = tc.Path,
                                                 .EvidenceSHA256 = src->second.SHA256,
                                                 .ExpectedResult = "PASS",
                                                 .RequireGreen = true,
                                                 .Disabled = tc.Disabled,
                                                 .Focused = tc.Focused};
      auto candidate = agentloop::NewProofCarrierCandidate(c);
      if (!candidate) return std::unexpected(candidate.error());
      out.push_back(std::move(*candidate));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.CandidateID < b.CandidateID; });
  return out;
}

}  // namespace tessivane::services
