// Commits that change extracted rules, the function summaries they imply and the run state in
// one transaction of the project database, so readers see a rule change and its summary
// together with exactly one new run-state revision.
#include <set>

#include "internal/base/strings.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

// The two repositories' databases: both nullptr-free and equal, or why not.
struct SharedDB {
  DBHandle DB;  // nullptr: nothing to do
  bool Mismatch = false;
};

SharedDB resolveShared(const ContractChecksRepo& checks, const VerifyFunctionsRepo& functions,
                       std::string_view root) {
  DBHandle a = checks.DB(root);
  DBHandle b = functions.DB(root);
  if (!a || !b) return {};
  if (a != b) return {nullptr, true};
  return {a, false};
}

// The summary row of a symbol: the summary's result bound to the root and the stored row.
VerifyFunction summarize(std::string_view root, const VerifyFunction& stored,
                         const std::vector<ContractCheck>& checks,
                         const ExtractedSummary& summary) {
  VerifyFunction next = summary(stored, checks);
  next.ProjectRoot = std::string(root);
  next.SymbolID = stored.SymbolID;
  if (next.FilePath.empty()) next.FilePath = stored.FilePath;
  return next;
}

}  // namespace

Status ContractChecksRepo::applyExtractedMutationTx(
    Tx* tx, std::string_view root, const std::vector<ContractCheck>& checks,
    const std::vector<std::string>& deleteIDs) const {
  if (!tx) return base::Fail("contract checks: atomic extracted reconciliation requires storage");
  std::string now = detail::nowRFC3339();
  std::set<std::string> written;
  for (const auto& in : checks) {
    if (in.ID.empty())
      return base::Fail("contract checks: extracted reconciliation requires check id");
    if (!written.insert(in.ID).second) continue;  // the first occurrence wins
    ContractCheck c = in;
    if (c.ProjectRoot.empty()) c.ProjectRoot = std::string(root);
    if (c.ProjectRoot != root) {
      return base::Fail(
          "contract checks: atomic extracted reconciliation cannot span project roots");
    }
    if (c.CreatedAt.empty()) c.CreatedAt = now;
    if (c.UpdatedAt.empty()) c.UpdatedAt = c.CreatedAt;
    TRY_STATUS(upsertWith(*tx, std::move(c)));
  }
  std::set<std::string> deleted;
  for (const auto& id : deleteIDs) {
    if (id.empty() || written.contains(id) || deleted.contains(id)) continue;
    TRY_STATUS(tx->Exec("DELETE FROM contract_checks WHERE id = ?", id));
    deleted.insert(id);
  }
  return base::Ok();
}

Result<VerifySnapshot> ContractChecksRepo::commitExtractedRulesAndVerifyState(
    std::string_view root, const VerifyFunctionsRepo* functions,
    const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
    const std::vector<VerifyFunction>& rows, const std::vector<std::string>& deleteSymbolIDs,
    const std::optional<VerifyRunState>& state) const {
  if (!functions) {
    return base::Fail("contract checks: atomic verification mutation requires both repositories");
  }
  SharedDB shared = resolveShared(*this, *functions, root);
  if (shared.Mismatch) {
    return base::Fail(
        "contract checks: atomic verification mutation requires a shared project database");
  }
  if (!shared.DB) return IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(Tx tx, shared.DB->Begin());
  TRY_STATUS(applyExtractedMutationTx(&tx, root, checks, deleteIDs));
  ASSIGN_OR_RETURN(VerifySnapshot snap, functions->commitFunctionMutationAndRunStateTx(
                                            &tx, root, rows, deleteSymbolIDs, state));
  TRY_STATUS(tx.Commit());
  return snap;
}

Result<VerifySnapshot> ContractChecksRepo::CommitExtractedRulesAndVerifyState(
    std::string_view root, const VerifyFunctionsRepo* functions,
    const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
    const std::vector<VerifyFunction>& rows, const VerifyRunState& state) const {
  return commitExtractedRulesAndVerifyState(root, functions, checks, deleteIDs, rows, {}, state);
}

Result<VerifySnapshot> ContractChecksRepo::CommitExtractedMaterialization(
    std::string_view root, const VerifyFunctionsRepo* functions,
    const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
    const std::vector<VerifyFunction>& rows,
    const std::vector<std::string>& deleteSymbolIDs) const {
  return commitExtractedRulesAndVerifyState(root, functions, checks, deleteIDs, rows,
                                            deleteSymbolIDs, std::nullopt);
}

Result<VerifySnapshot> ContractChecksRepo::CommitExtractedMaterializationBatch(
    std::string_view root, const VerifyFunctionsRepo* functions,
    const std::vector<ExtractedFileMutation>& mutations) const {
  if (!functions) {
    return base::Fail("contract checks: atomic verification mutation requires both repositories");
  }
  SharedDB shared = resolveShared(*this, *functions, root);
  if (shared.Mismatch) {
    return base::Fail(
        "contract checks: atomic verification mutation requires a shared project database");
  }
  if (!shared.DB) return IdleVerifySnapshot(root);
  std::vector<const ExtractedFileMutation*> live;
  for (const auto& m : mutations) {
    if (!m.Empty()) live.push_back(&m);
  }
  if (live.empty()) return IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(Tx tx, shared.DB->Begin());
  for (const auto* m : live) {
    TRY_STATUS(applyExtractedMutationTx(&tx, root, m->Upserts, m->DeleteIDs));
    TRY_STATUS(functions->applyFunctionMutationTx(&tx, root, m->Functions, m->DeleteSymbolIDs));
  }
  ASSIGN_OR_RETURN(VerifySnapshot snap, detail::advanceRunStateTx(&tx, root, std::nullopt));
  TRY_STATUS(tx.Commit());
  return snap;
}

Result<ContractChecksRepo::AppliedSnapshot>
ContractChecksRepo::CommitExtractedRuleVerdictAndVerifyState(
    std::string_view root, const VerifyFunctionsRepo* functions, const ContractCheck& check,
    const ExtractedSummary& summary) const {
  if (!functions || !summary) {
    return base::Fail("contract checks: atomic direct verdict requires repositories and summary");
  }
  if (check.ID.empty() || check.ScopeType != "symbol" || check.ScopeID.empty() ||
      check.Source != "extracted") {
    return base::Fail("contract checks: atomic direct verdict requires an extracted symbol rule");
  }
  ContractCheck c = check;
  if (c.ProjectRoot.empty()) c.ProjectRoot = std::string(root);
  if (c.ProjectRoot != root) {
    return base::Fail("contract checks: atomic direct verdict cannot span project roots");
  }
  AppliedSnapshot out{IdleVerifySnapshot(root), false};
  SharedDB shared = resolveShared(*this, *functions, root);
  if (shared.Mismatch) {
    return base::Fail("contract checks: atomic direct verdict requires a shared project database");
  }
  if (!shared.DB) return out;
  ASSIGN_OR_RETURN(Tx tx, shared.DB->Begin());
  ASSIGN_OR_RETURN(VerifyFunctionsRepo::Found stored, functions->getTx(&tx, root, c.ScopeID));
  if (!stored.Found) return out;  // the verdict is not stored without its function
  std::string scopeType = c.ScopeType;
  std::string scopeID = c.ScopeID;
  TRY_STATUS(upsertWith(tx, std::move(c)));
  ASSIGN_OR_RETURN(auto scopeChecks, listScopeTx(tx, scopeType, scopeID));
  VerifyFunction next = summarize(root, stored.Function, scopeChecks, summary);
  ASSIGN_OR_RETURN(VerifyRunState state, detail::loadVerifyRunState(tx, root));
  ASSIGN_OR_RETURN(out.Snapshot,
                   functions->commitFunctionMutationAndRunStateTx(&tx, root, {next}, {}, state));
  TRY_STATUS(tx.Commit());
  out.Applied = true;
  return out;
}

Result<ContractChecksRepo::AppliedSnapshot> ContractChecksRepo::ResummarizeExtractedFunction(
    std::string_view root, const VerifyFunctionsRepo* functions, std::string_view symbolID,
    const ExtractedSummary& summary) const {
  if (!functions || !summary || detail::trimSpace(symbolID).empty()) {
    return base::Fail(
        "contract checks: re-summarizing a function requires repositories, a symbol and a "
        "summary");
  }
  AppliedSnapshot out{IdleVerifySnapshot(root), false};
  SharedDB shared = resolveShared(*this, *functions, root);
  if (shared.Mismatch) {
    return base::Fail(
        "contract checks: re-summarizing a function requires a shared project database");
  }
  if (!shared.DB) return out;
  ASSIGN_OR_RETURN(Tx tx, shared.DB->Begin());
  ASSIGN_OR_RETURN(VerifyFunctionsRepo::Found stored, functions->getTx(&tx, root, symbolID));
  if (!stored.Found) return out;
  ASSIGN_OR_RETURN(auto scopeChecks, listScopeTx(tx, "symbol", symbolID));
  VerifyFunction next = summarize(root, stored.Function, scopeChecks, summary);
  ASSIGN_OR_RETURN(VerifyRunState state, detail::loadVerifyRunState(tx, root));
  ASSIGN_OR_RETURN(out.Snapshot,
                   functions->commitFunctionMutationAndRunStateTx(&tx, root, {next}, {}, state));
  TRY_STATUS(tx.Commit());
  out.Applied = true;
  return out;
}

Result<ExtractedVerdictBatch> ContractChecksRepo::CommitExtractedRuleVerdictsAndVerifyState(
    std::string_view root, const VerifyFunctionsRepo* functions, std::vector<ContractCheck>& checks,
    const std::function<std::optional<ExtractedSummary>(std::string_view symbolID)>& summaries)
    const {
  ExtractedVerdictBatch out{IdleVerifySnapshot(root), {}};
  if (!functions || !summaries) {
    return base::Fail(
        "contract checks: batched direct verdicts require repositories and a summary");
  }
  if (checks.empty()) return out;
  for (auto& c : checks) {
    if (c.ID.empty())
      return base::Fail("contract checks: batched direct verdict requires a check id");
    if (c.ProjectRoot.empty()) c.ProjectRoot = std::string(root);
    if (c.ProjectRoot != root) {
      return base::Fail("contract checks: batched direct verdicts cannot span project roots");
    }
  }
  SharedDB shared = resolveShared(*this, *functions, root);
  if (shared.Mismatch) {
    return base::Fail("contract checks: batched direct verdicts require a shared project database");
  }
  if (!shared.DB) return out;
  ASSIGN_OR_RETURN(Tx tx, shared.DB->Begin());
  std::vector<std::string> symbols;
  std::set<std::string> seen;
  for (const auto& c : checks) {
    TRY_STATUS(upsertWith(tx, c));
    if (c.Source == "extracted" && c.ScopeType == "symbol" && !c.ScopeID.empty() &&
        seen.insert(c.ScopeID).second) {
      symbols.push_back(c.ScopeID);
    }
  }
  std::vector<VerifyFunction> rows;
  for (const auto& symbol : symbols) {
    ASSIGN_OR_RETURN(VerifyFunctionsRepo::Found stored, functions->getTx(&tx, root, symbol));
    if (!stored.Found) continue;
    ASSIGN_OR_RETURN(auto scopeChecks, listScopeTx(tx, "symbol", symbol));
    std::optional<ExtractedSummary> summary = summaries(symbol);
    if (!summary || !*summary) {
      return base::Fail("contract checks: batched direct verdict has no summary for " + symbol);
    }
    rows.push_back(summarize(root, stored.Function, scopeChecks, *summary));
    out.Summarized.insert(symbol);
  }
  if (!rows.empty()) {
    ASSIGN_OR_RETURN(VerifyRunState state, detail::loadVerifyRunState(tx, root));
    ASSIGN_OR_RETURN(out.Snapshot,
                     functions->commitFunctionMutationAndRunStateTx(&tx, root, rows, {}, state));
  }
  TRY_STATUS(tx.Commit());
  return out;
}

}  // namespace tessivane::data
