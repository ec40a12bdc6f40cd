// Content hashes of a verification workspace: one streaming SHA-256 per hash over a domain,
// length-prefixed texts and 32-bit big-endian numbers.
#include <algorithm>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/data/verify_workspace_repo.h"

namespace tessivane::data {

namespace {

void writeNumber(base::Sha256Hasher& h, int64_t v) {
  const auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
  const uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  h.Update(std::span<const uint8_t>(b, 4));
}

void writeVerifyHashField(base::Sha256Hasher& h, std::string_view text) {
  writeNumber(h, static_cast<int64_t>(static_cast<uint32_t>(text.size())));
  h.Update(text);
}

void folded(base::Sha256Hasher& h, std::string_view text) {
  writeVerifyHashField(h, base::ToLower(base::TrimSpace(text)));
}

void pathField(base::Sha256Hasher& h, std::string_view path) {
  writeVerifyHashField(h, normalizeVerifyWorkspacePath(path));
}

std::vector<VerifyWorkspaceSymbol> sortVerifyWorkspaceSymbols(
    std::vector<VerifyWorkspaceSymbol> symbols) {
  std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) {
    if (a.FilePath != b.FilePath) return a.FilePath < b.FilePath;
    return a.SymbolID < b.SymbolID;
  });
  return symbols;
}

}  // namespace

std::pair<std::string, std::string> ComputeVerifyWorkspaceHashes(
    const std::vector<VerifyWorkspaceFile>& filesIn,
    const std::vector<VerifyWorkspaceSymbol>& symbolsIn) {
  auto files = filesIn;
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.FilePath < b.FilePath; });
  base::Sha256Hasher patch;
  patch.Update(std::string_view("tessivane/workspace-patch/v1\0", 29));
  writeNumber(patch, static_cast<int64_t>(files.size()));
  for (const auto& f : files) {
    pathField(patch, f.FilePath);
    folded(patch, f.ContentHash);
    writeVerifyHashField(patch, f.Deleted ? "deleted" : "present");
  }
  const std::string patchHash = patch.FinalHex();

  const auto symbols = sortVerifyWorkspaceSymbols(symbolsIn);
  base::Sha256Hasher inv;
  inv.Update(std::string_view("tessivane/workspace-inventory/v1\0", 33));
  writeVerifyHashField(inv, patchHash);
  writeNumber(inv, static_cast<int64_t>(symbols.size()));
  for (const auto& s : symbols) {
    writeVerifyHashField(inv, s.SymbolID);
    pathField(inv, s.FilePath);
    for (const auto* t : {&s.CodeHash, &s.ContractInputHash, &s.ContractHash, &s.NodeHash}) {
      folded(inv, *t);
    }
    for (const auto* t : {&s.State, &s.Signature, &s.Signer}) writeVerifyHashField(inv, *t);
  }
  return {patchHash, inv.FinalHex()};
}

std::string ComputeVerifyWorkspaceSummaryHash(const VerifyWorkspace& w) {
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/workspace-summary/v1\0", 31));
  for (const auto* t : {&w.WorkspaceID, &w.AgentRunID, &w.State, &w.InventoryHash, &w.PatchHash}) {
    writeVerifyHashField(h, *t);
  }
  for (int64_t n : {w.FilesTotal, w.FilesChanged, w.FunctionsTotal, w.FunctionsAffected,
                    w.ContractHits, w.VerdictHits, w.PendingContracts, w.Issues, w.Passing,
                    w.Warnings, w.Failed, w.Pending, w.NeedsReview, w.BasePassing, w.BaseWarnings,
                    w.BaseFailed, w.BasePending, w.BaseNeedsReview}) {
    writeNumber(h, n);
  }
  writeVerifyHashField(h, w.Exact ? "exact" : "partial");
  return h.FinalHex();
}

std::string ComputeVerifyWorkspaceDetailsHash(const std::vector<VerifyWorkspaceSymbol>& in) {
  const bool any = std::any_of(in.begin(), in.end(), [](const VerifyWorkspaceSymbol& s) {
    return !s.Name.empty() || !s.QualifiedName.empty() || !s.Complexity.empty() ||
           !s.PrimaryCategory.empty() || !s.Reason.empty() || s.LineStart != 0 || s.LineEnd != 0 ||
           s.RulesTotal != 0 || s.RulesFailing != 0 || s.RulesBlocking != 0 ||
           s.RulesWarnings != 0 || s.Severity != 0 || s.RiskScore != 0;
  });
  if (!any) return "";
  const auto symbols = sortVerifyWorkspaceSymbols(in);
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/workspace-details/v1\0", 31));
  writeNumber(h, static_cast<int64_t>(symbols.size()));
  for (const auto& s : symbols) {
    writeVerifyHashField(h, s.SymbolID);
    pathField(h, s.FilePath);
    writeVerifyHashField(h, s.Name);
    writeVerifyHashField(h, s.QualifiedName);
    writeNumber(h, s.LineStart);
    writeNumber(h, s.LineEnd);
    writeVerifyHashField(h, s.Complexity);
    for (int64_t n : {s.RulesTotal, s.RulesFailing, s.RulesBlocking, s.RulesWarnings, s.Severity,
                      s.RiskScore}) {
      writeNumber(h, n);
    }
    writeVerifyHashField(h, s.PrimaryCategory);
    writeVerifyHashField(h, s.Reason);
  }
  return h.FinalHex();
}

}  // namespace tessivane::data
