#include "services/verification/workspace_fixed_on_main.h"

#include <map>
#include <string>

#include "internal/base/strings.h"
#include "internal/verify/rulegen/rulegen.h"

namespace tessivane::services {

std::vector<data::ContractCheck> projectChecksForSymbol(const data::ContractChecksRepo* repo,
                                                        std::string_view root,
                                                        const data::VerifyWorkspaceSymbol& row) {
  std::vector<data::ContractCheck> out;
  if (!repo) return out;
  if (!row.SymbolID.empty())
    if (auto l = repo->List(root, "symbol", row.SymbolID))
      out.insert(out.end(), l->begin(), l->end());
  if (!row.FilePath.empty())
    if (auto l = repo->ListByFile(root, row.FilePath)) out.insert(out.end(), l->begin(), l->end());
  return out;
}

bool preexistingIssueFixedOnMain(const std::vector<data::ContractCheck>& rules,
                                 const data::VerifyWorkspaceSymbol& row) {
  if (!row.CodeHash.empty() || row.State == "unknown") return false;
  if (row.State != "failed" && row.State != "warning") return false;
  const std::string_view name = base::TrimSpace(row.Name);
  const std::string_view reason = base::TrimSpace(row.Reason);
  if (name.empty() || reason.empty()) return false;
  const std::string hash = rulegen::RuleHashFor(name, reason, row.PrimaryCategory);
  if (hash.empty()) return false;
  for (const auto& r : rules)
    if (r.Enabled && r.Kind != "test" && r.RuleHash == hash) return r.Status == "passing";
  return false;
}

void annotateFixedOnMain(const data::ContractChecksRepo* repo, std::string_view root,
                         const std::vector<data::VerifyWorkspaceSymbol>& symbols,
                         std::vector<FunctionState>& states) {
  if (!repo || root.empty() || states.empty()) return;
  std::map<std::string, const data::VerifyWorkspaceSymbol*> byID;
  for (const auto& s : symbols) byID[s.SymbolID] = &s;
  for (auto& st : states) {
    if (st.Changed || (st.State != "failed" && st.State != "warning")) continue;
    auto it = byID.find(st.SymbolID);
    if (it == byID.end()) continue;
    st.FixedOnMain =
        preexistingIssueFixedOnMain(projectChecksForSymbol(repo, root, *it->second), *it->second);
  }
}

}  // namespace tessivane::services
