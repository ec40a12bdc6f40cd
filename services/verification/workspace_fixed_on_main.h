// The fixed-on-main mark of a worktree's function states: an inherited failure or warning whose
// rule passes in the main project now.
#pragma once

#include <string_view>
#include <vector>

#include "internal/data/contract_check.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "services/verification/verify_status.h"

namespace tessivane::services {

// The project's rules of the symbol: its symbol-scoped rules, then those of its file; a failed
// listing leaves that part out.
std::vector<data::ContractCheck> projectChecksForSymbol(const data::ContractChecksRepo* repo,
                                                        std::string_view root,
                                                        const data::VerifyWorkspaceSymbol& row);
// Whether the inherited issue of the row is decided "passing" by the first enabled non-test rule
// with the row's rule hash.
bool preexistingIssueFixedOnMain(const std::vector<data::ContractCheck>& rules,
                                 const data::VerifyWorkspaceSymbol& row);
// Sets FixedOnMain of the unchanged failed or warning states whose rule passes on main.
void annotateFixedOnMain(const data::ContractChecksRepo* repo, std::string_view root,
                         const std::vector<data::VerifyWorkspaceSymbol>& symbols,
                         std::vector<FunctionState>& states);

}  // namespace tessivane::services
