#include "services/agentloop/workspace_changed_closure_context.h"

#include <algorithm>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rulegen/rulegen.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::RuleBinding;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

const workspaceCoverageSource* supportedSource(const changedClosureCoverageSources& coverage,
                                               const std::string& path) {
  auto it = coverage.find(path);
  if (it == coverage.end() || it->second.Status != "supported" || it->second.SHA256.empty())
    return nullptr;
  return &it->second;
}

bool analysable(const verify::pipeline::SymbolOutcome& o) {
  return o.Sym && !o.Err;
}

std::string nodeHex(const verify::pipeline::SymbolOutcome& o) {
  return o.Record.NodeHash.Hex();
}

// The one canonical path of a path given alone, or none.
std::optional<std::string> canonicalOne(const std::string& path) {
  auto c = canonicalChangedClosureFiles({path});
  if (!c || c->size() != 1) return std::nullopt;
  return (*c)[0];
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (unsigned char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// ---- provenance and seeds ----

base::Result<changedClosureSourceChanges> changedClosureRunSourceChanges(
    const WorkspaceTrustRequest& req, const std::string& workspace) {
  auto start = validateRunSourceInventory(req.RunStartSourceInventory, req.RunID, workspace);
  if (!start) return base::Fail(base::Wrap(start.error(), "validate run-start source inventory"));
  auto accepted = canonicalChangedClosureFiles(req.AllAcceptedFiles);
  if (!accepted)
    return base::Fail(base::Wrap(accepted.error(), "canonicalize accepted-write ledger"));
  auto claimed = canonicalChangedClosureFiles(req.ChangedFiles);
  if (!claimed) return base::Fail(base::Wrap(claimed.error(), "canonicalize changed-file claim"));
  auto current = captureRunSourceInventory(req.RunID, workspace);
  if (!current) return base::Fail(base::Wrap(current.error(), "capture current source inventory"));
  auto delta = deriveRunSourceDelta(*start, *current);
  if (!delta) return base::Fail(delta.error());
  if (auto st = validateRunSourceDeltaOwned(*delta, *accepted, req.GoalNamed); !st)
    return base::Fail(st.error());
  if (auto st = validateRunSourceDeltaMatchesChangedFiles(*delta, *claimed); !st)
    return base::Fail(st.error());
  for (const auto& d : *delta)
    if (d.Kind == "deleted")
      return base::Fail("accepted source/config/test deletion " + base::Quote(d.Path) +
                        " cannot be certified without a deletion-proof contract");
  return changedClosureSourceChanges{*claimed, *accepted, *start, *current, *delta};
}

std::pair<std::vector<int>, std::vector<std::string>> changedClosureSeeds(
    const verify::pipeline::RunResult& result, const std::vector<std::string>& changed) {
  std::set<std::string> wanted;
  for (const auto& c : changed) wanted.insert(base::filepath::Clean(trim(c)));
  std::set<std::string> seeded;
  std::vector<int> seeds;
  for (size_t i = 0; i < result.Outcomes.size(); ++i) {
    const auto& o = result.Outcomes[i];
    if (!analysable(o) || o.Sym->File.empty()) continue;
    const std::string file = base::filepath::Clean(o.Sym->File);
    if (!wanted.contains(file)) continue;
    seeds.push_back(static_cast<int>(i));
    seeded.insert(file);
  }
  std::vector<std::string> unseeded;
  for (const auto& f : wanted)
    if (!seeded.contains(f)) unseeded.push_back(f);
  return {seeds, unseeded};
}

// ---- identity ----

base::Result<std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<ChangedClosureSymbol>>>
changedClosureIdentity(const verify::pipeline::RunResult& result, const std::vector<int>& closure,
                       const changedClosureCoverageSources& coverage,
                       const std::set<std::string>& fresh_index) {
  std::map<std::string, std::string> files;
  std::vector<ChangedClosureSymbol> symbols;
  for (int idx : closure) {
    if (idx < 0 || static_cast<size_t>(idx) >= result.Outcomes.size())
      return base::Fail("changed closure contains out-of-range pipeline symbol " +
                        std::to_string(idx));
    const auto& o = result.Outcomes[idx];
    if (!analysable(o)) return base::Fail("changed closure contains an unanalyzable symbol");
    const std::string path = coverageRelPath(o.Sym->File);
    const auto* src = supportedSource(coverage, path);
    if (!src)
      return base::Fail("changed closure source " + base::Quote(path) +
                        " is unsupported or missing");
    if (!fresh_index.contains(path))
      return base::Fail("fresh index did not include closure source " + base::Quote(path));
    files.try_emplace(path, src->SHA256);
    symbols.push_back({o.Sym->ID, path, nodeHex(o)});
  }
  std::vector<agentloop::SourceSnapshot> out;
  for (const auto& [p, sha] : files) out.push_back({p, sha});
  std::sort(symbols.begin(), symbols.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return std::pair{std::move(out), std::move(symbols)};
}

// ---- rule-failure scope ----

changedClosureRuleFailureScope changedClosureRuleFailureScopeFor(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest,
    const changedClosureSourceChanges& changes) {
  changedClosureRuleFailureScope scope;
  auto canonical = CanonicalWorkspaceDeliverableManifest(manifest);
  if (!canonical) return scope;
  std::map<std::string, const RunSourceInventoryEntry*> start, current;
  if (changes.RunStartInventory.Entries)
    for (const auto& e : *changes.RunStartInventory.Entries) start[e.Path] = &e;
  if (changes.CurrentInventory.Entries)
    for (const auto& e : *changes.CurrentInventory.Entries) current[e.Path] = &e;
  std::map<std::string, const core::WorkspaceDeliverableFile*> deliverables;
  for (const auto& f : canonical->Files) {
    auto path = canonicalOne(f.Path);
    if (!path) continue;
    deliverables[*path] = &f;
    if (f.Disposition != core::kDispositionReadOnlySeeded || !f.Seeded) continue;
    auto s = start.find(*path);
    auto c = current.find(*path);
    if (s == start.end() || c == current.end()) continue;
    if (!s->second->SHA256.empty() && s->second->SHA256 == c->second->SHA256)
      scope.readOnlySeeded[*path] = s->second->SHA256;
  }
  auto ledger = canonicalChangedClosureFiles(changes.AcceptedFiles);
  if (!ledger) return scope;
  const std::set<std::string> accepted(ledger->begin(), ledger->end());
  for (const auto& d : changes.Delta) {
    if (d.Kind != "added" && d.Kind != "modified") continue;
    auto path = canonicalOne(d.Path);
    if (!path || !accepted.contains(*path) || !agentloop::IsEvidenceArtifactPath(*path)) continue;
    auto del = deliverables.find(*path);
    if (del == deliverables.end() || del->second->Disposition != "writable") continue;
    auto c = current.find(*path);
    if (c == current.end() || c->second->Kind != "test" || c->second->SHA256.empty() ||
        c->second->SHA256 != d.AfterSHA256)
      continue;
    scope.changedWritableTests[*path] = c->second->SHA256;
  }
  return scope;
}

bool changedClosureRuleFailureScope::allowsChangedWritableTestPerformanceFailure(
    std::string_view path, std::string_view sha256, const verify::RuleResult& result) const {
  const std::string p = base::filepath::Clean(trim(path));
  if (trim(path).empty() || sha256.empty()) return false;
  auto it = changedWritableTests.find(p);
  if (it == changedWritableTests.end() || it->second != sha256) return false;
  return result.Category == "allocation" || result.Category == "complexity" ||
         result.Category == "iteration_over_collection";
}

std::vector<verify::RuleResult> changedClosureTerminalRuleFindings(
    std::string_view path, std::string_view sha256, const std::vector<verify::RuleResult>& results,
    const changedClosureRuleFailureScope& scope) {
  const std::string p = coverageRelPath(path);
  if (p != "." && !sha256.empty()) {
    auto it = scope.readOnlySeeded.find(p);
    if (it != scope.readOnlySeeded.end() && it->second == sha256) return {};
  }
  std::vector<verify::RuleResult> terminal;
  bool anyFail = false;
  for (const auto& r : results) {
    if (r.Status != "fail") continue;
    anyFail = true;
    if (!scope.allowsChangedWritableTestPerformanceFailure(path, sha256, r)) terminal.push_back(r);
  }
  if (anyFail) return terminal;
  return results;
}

std::string changedClosureRuleViolationDetail(std::string_view symbol_id,
                                              const std::vector<verify::RuleResult>& findings) {
  const std::string start = "fresh rule evaluation found a violation in " + base::Quote(symbol_id);
  std::vector<std::string> parts;
  for (const auto& f : findings) {
    if (parts.size() == 2) break;
    if (f.Status != "fail") continue;
    const std::string id = trim(f.RuleID);
    std::string reason = collapseSpace(f.Reason);
    if (base::RuneCount(reason) > 320)
      reason = std::string(base::TruncateRunes(reason, 320)) + "\u2026";
    std::string part;
    if (!id.empty() && !reason.empty())
      part = id + ": " + reason;
    else if (!id.empty())
      part = id;
    else if (!reason.empty())
      part = reason;
    else
      continue;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return start;
  return start + ": " + base::Join(parts, "; ");
}

base::Error newChangedClosureRuleViolationError(std::string detail) {
  auto d = std::make_shared<changedClosureRuleViolationError>(detail);
  return base::Error::WithDetail(std::move(detail), std::move(d));
}

// ---- bindings ----

agentloop::SourceSpan changedClosureRuleSpan(int64_t start_line, int64_t end_line,
                                             const verify::pipeline::SymbolOutcome& outcome) {
  const auto& sym = *outcome.Sym;
  return agentloop::SourceSpan{.Path = coverageRelPath(sym.File),
                               .StartLine = start_line < 1 ? sym.Span.StartLine : start_line,
                               .StartColumn = sym.Span.StartCol,
                               .EndLine = end_line < 1 ? sym.Span.EndLine : end_line,
                               .EndColumn = sym.Span.EndCol};
}

std::string changedClosureRuleBindingDigest(const RuleBinding& b) {
  auto span = base::Obj().Field("path", b.Span.Path);
  if (b.Span.StartLine != 0) span.Field("startLine", b.Span.StartLine);
  if (b.Span.StartColumn != 0) span.Field("startColumn", b.Span.StartColumn);
  if (b.Span.EndLine != 0) span.Field("endLine", b.Span.EndLine);
  if (b.Span.EndColumn != 0) span.Field("endColumn", b.Span.EndColumn);
  auto doc = base::Obj()
                 .Field("origin", b.Origin)
                 .Field("symbolId", b.SymbolID)
                 .Field("nodeHash", b.NodeHash)
                 .Field("specSha256", b.SpecSHA256)
                 .Field("ruleHash", b.RuleHash)
                 .Field("clauseId", b.ClauseID)
                 .Field("status", b.Status)
                 .Field("sourceSha256", b.SourceSHA256)
                 .Field("span", span.Build())
                 .Build();
  return changedClosureHash("tessivane/changed-closure-rule-binding/v1",
                            base::Marshal(doc).value_or(""));
}

std::vector<RuleBinding> changedClosureExtractedRuleBindings(
    const workspaceCoverageSource& source, const verify::pipeline::SymbolOutcome& outcome) {
  const auto& sym = *outcome.Sym;
  std::vector<RuleBinding> out;
  for (const auto& r : rulegen::RulesFor(sym.Name, outcome.Verdict.Rules, outcome.Record.NodeHash,
                                         outcome.Extraction.Spec)) {
    RuleBinding b{.ID = "extract:" + sym.ID + ":" + r.RuleHash,
                  .Origin = "extracted",
                  .SymbolID = sym.ID,
                  .NodeHash = nodeHex(outcome),
                  .SpecSHA256 = outcome.Record.SpecHash.Hex(),
                  .RuleHash = r.RuleHash,
                  .Status = r.Status,
                  .SourceSHA256 = source.SHA256,
                  .Span = changedClosureRuleSpan(r.LineStart, r.LineEnd, outcome)};
    b.SHA256 = changedClosureRuleBindingDigest(b);
    out.push_back(std::move(b));
  }
  return out;
}

RuleBinding changedClosureSealedClauseRuleBinding(const workspaceCoverageSource& source,
                                                  const verify::pipeline::SymbolOutcome& outcome,
                                                  const agentloop::ContractClause& clause) {
  const auto& sym = *outcome.Sym;
  RuleBinding b{
      .ID = "sealed:" + clause.ID + ":" + sym.ID,
      .Origin = "sealed_clause",
      .SymbolID = sym.ID,
      .NodeHash = nodeHex(outcome),
      .SpecSHA256 = outcome.Record.SpecHash.Hex(),
      .RuleHash = changedClosureHash("tessivane/sealed-clause-rule/v1",
                                     clause.ID + '\0' + clause.Text + '\0' + clause.Category),
      .ClauseID = clause.ID,
      .Status = outcome.Verdict.Status,
      .SourceSHA256 = source.SHA256,
      .Span = changedClosureRuleSpan(0, 0, outcome)};
  b.SHA256 = changedClosureRuleBindingDigest(b);
  return b;
}

bool changedClosureFacadeMatchesOutcome(const changedClosureTransparentFacade& facade,
                                        const verify::pipeline::SymbolOutcome& outcome) {
  if (!analysable(outcome)) return false;
  const auto& sym = *outcome.Sym;
  return coverageRelPath(sym.File) == facade.TargetPath && sym.QualifiedName == sym.Name &&
         sym.Exported &&
         std::count(facade.TargetNames.begin(), facade.TargetNames.end(), sym.Name) == 1;
}

RuleBinding changedClosureFacadeSealedClauseRuleBinding(
    const agentloop::ContractClause& clause, const verify::pipeline::SymbolOutcome& outcome,
    const changedClosureTransparentFacade& facade) {
  const auto& sym = *outcome.Sym;
  RuleBinding b{
      .ID = "sealed-facade:" + facade.SourceSnapshot.ID + ":" + clause.ID + ":" + sym.ID,
      .Origin = "sealed_clause",
      .SymbolID = sym.ID,
      .NodeHash = nodeHex(outcome),
      .SpecSHA256 = outcome.Record.SpecHash.Hex(),
      .RuleHash = changedClosureHash(
          "tessivane/transparent-ts-facade-sealed-clause/v2",
          clause.ID + '\0' + clause.Text + '\0' + clause.Category + '\0' + facade.StructuralSHA256),
      .ClauseID = clause.ID,
      .Status = outcome.Verdict.Status,
      .SourceSHA256 = facade.SourceSnapshot.SHA256,
      .Span = {.Path = facade.SourceSnapshot.ID,
               .StartLine = 1,
               .StartColumn = 1,
               .EndLine = 1,
               .EndColumn = 1}};
  b.SHA256 = changedClosureRuleBindingDigest(b);
  return b;
}

std::string changedClosureRuleSetDigest(const std::vector<RuleBinding>& bindings) {
  std::vector<std::string> lines;
  for (const auto& b : bindings) lines.push_back(b.ID + '\0' + b.SHA256);
  std::sort(lines.begin(), lines.end());
  return changedClosureHash("tessivane/changed-closure-rule-set/v1", base::Join(lines, "\n"));
}

std::vector<agentloop::SymbolReference> changedClosureSymbolReferences(
    const verify::pipeline::RunResult& result, const std::vector<int>& indices,
    const std::set<int>& closure) {
  std::vector<agentloop::SymbolReference> out;
  for (int idx : indices) {
    if (!closure.contains(idx) || idx < 0 || static_cast<size_t>(idx) >= result.Outcomes.size())
      continue;
    const auto& o = result.Outcomes[idx];
    if (!analysable(o)) continue;
    out.push_back({o.Sym->ID, coverageRelPath(o.Sym->File), nodeHex(o)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

base::Result<changedClosureProofContext> changedClosureFreshProofContext(
    const verify::pipeline::RunResult* result, const std::vector<int>& closure,
    const changedClosureCoverageSources& coverage,
    const std::vector<changedClosureTransparentFacade>& facades,
    const changedClosureRuleFailureScope& scope, const agentloop::SealedTaskContract& contract) {
  if (!result) return base::Fail("fresh pipeline produced no graph for proof context");
  const auto& graph = result->Graph;
  if (result->Outcomes.size() != graph.Symbols.size())
    return base::Fail("fresh pipeline outcome/graph symbol counts differ");
  if (closure.empty()) return base::Fail("fresh changed closure is empty");
  if (contract.Clauses.empty()) return base::Fail("sealed task contract has no clauses");
  std::set<int> inClosure;
  for (int idx : closure) {
    if (idx < 0 || static_cast<size_t>(idx) >= result->Outcomes.size())
      return base::Fail("fresh changed closure contains out-of-range symbol " +
                        std::to_string(idx));
    inClosure.insert(idx);
  }
  changedClosureProofContext ctx;
  for (int idx : closure) {
    const auto& o = result->Outcomes[idx];
    if (!analysable(o)) return base::Fail("fresh changed closure contains an unanalyzable symbol");
    const std::string path = coverageRelPath(o.Sym->File);
    const auto* src = supportedSource(coverage, path);
    if (!src)
      return base::Fail("fresh changed closure source " + base::Quote(path) +
                        " is unsupported or missing");
    if (o.Verdict.Status == "failed") {
      auto findings = changedClosureTerminalRuleFindings(path, src->SHA256, o.Verdict.Rules, scope);
      if (!findings.empty())
        return base::Fail(newChangedClosureRuleViolationError(
            changedClosureRuleViolationDetail(o.Sym->ID, findings)));
    }
    std::vector<RuleBinding> own = changedClosureExtractedRuleBindings(*src, o);
    for (const auto& clause : contract.Clauses)
      own.push_back(changedClosureSealedClauseRuleBinding(*src, o, clause));
    for (const auto& f : facades) {
      if (!changedClosureFacadeMatchesOutcome(f, o)) continue;
      for (const auto& clause : contract.Clauses)
        if (contractRulesClauseTaskID(clause.ID) == f.OwnerTaskID &&
            base::EqualFold(trim(clause.Category), "source_shape"))
          own.push_back(changedClosureFacadeSealedClauseRuleBinding(clause, o, f));
    }
    agentloop::AffectedSymbol a{
        .ID = o.Sym->ID,
        .Path = path,
        .SHA256 = nodeHex(o),
        .SpecSHA256 = o.Record.SpecHash.Hex(),
        .RuleSHA256 = changedClosureRuleSetDigest(own),
        .Callers = idx < static_cast<int>(graph.Callers.size())
                       ? changedClosureSymbolReferences(*result, graph.Callers[idx], inClosure)
                       : std::vector<agentloop::SymbolReference>{},
        .Callees = idx < static_cast<int>(graph.Callees.size())
                       ? changedClosureSymbolReferences(*result, graph.Callees[idx], inClosure)
                       : std::vector<agentloop::SymbolReference>{}};
    ctx.Affected.push_back(std::move(a));
    ctx.Bindings.insert(ctx.Bindings.end(), own.begin(), own.end());
  }
  std::sort(ctx.Affected.begin(), ctx.Affected.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::sort(ctx.Bindings.begin(), ctx.Bindings.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return ctx;
}

}  // namespace tessivane::services
