// Plan-scope mutation checks: which paths a card's free-text plan claims to create, edit or
// otherwise change outside the card's approved file scope, decided line by line with fixed word
// lists so that paths merely read, imported, passed to a test command or explicitly left alone do
// not count.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

using SeededPathTable = std::map<std::string, bool>;

std::vector<std::string> outOfScopePlanPathsForWorkspace(std::string_view workdir,
                                                         std::string_view plan,
                                                         const std::vector<std::string>& approved,
                                                         const SeededPathTable* seeded,
                                                         std::string_view deterministic_evidence);
std::string planScopeDenialNote(const std::vector<std::string>& denied,
                                const SeededPathTable* seeded);
bool planClaimsFileMutation(std::string_view plan, std::string_view mention);
bool planLineHasAttachedMutationVerb(std::string_view line, size_t start, size_t end);
bool planPathIsImportSpecifier(std::string_view line, size_t start);
bool planPathIsTestCommandArgument(std::string_view line, size_t start);
bool planTestCommandTailIsOnlyOptions(std::string_view tail);
bool planFragmentHasMutationVerb(std::string_view fragment);
bool planLineExplicitlyDisclaimsMutation(std::string_view line, std::string_view target);
std::vector<std::string> rawPlanMentionsEndingIn(std::string_view plan, std::string_view path);
std::set<std::string> planOwnedDirs(const std::vector<std::string>& approved);
std::string cleanPlanScopePath(std::string_view path);

}  // namespace tessivane::agentloop
