// The current-workspace block of writing and reviewing agents' prompts: the listing of the files
// present, the contents of the few files most relevant to the task within a fixed budget, the
// files shown whole and clipped, a reuse rule, and for Go sources without a module manifest the
// package and test layout the host verifies. Reads only; never fails. Files are read below the
// workspace root without following links, so a planted link shows nothing from outside.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {

// The block, or "" when there is nothing to show (a blank or missing root).
std::string BuildWorkspaceContext(std::string_view root, std::string_view objective,
                                  const std::vector<std::string>& hints);
// The root package of a moduleless Go workspace whose topology guard applies to the goal.
std::optional<std::string> ModulelessGoPackage(std::string_view root, std::string_view goal);
// Up to 4 listed files that the task's text imports as local modules.
std::vector<std::string> taskDirectedLocalModuleFiles(std::string_view root, std::string_view text,
                                                      const std::vector<std::string>& approved);
// The paths a task and its action's instructions name.
std::vector<std::string> hintPathsFor(const Node* task, std::string_view instructions);

// Task-instruction helpers of the action executor the workspace hints rely on.
std::string taskExecutionInstructions(const std::vector<std::string>& clauses,
                                      std::string_view instructions);
std::string sanitizeTaskActionInstructions(const Node* task, std::string_view text);
bool modulelessGoRootTestTopologyGuardEnabled(std::string_view goal);
bool modulelessGoGoalExplicitlyWritesManifest(std::string_view goal, std::string_view manifest);

namespace detail {
std::vector<std::string> pickRelevantFiles(std::string_view objective,
                                           const std::vector<std::string>& hints,
                                           const std::vector<std::string>& listing,
                                           const std::set<std::string>& listed);
std::vector<std::string> routeExemplarFiles(std::string_view objective,
                                            const std::vector<std::string>& listing);
std::vector<std::string> resolveImportedLocalFiles(std::string_view root,
                                                   const std::vector<std::string>& chosen,
                                                   const std::set<std::string>& listed);
std::vector<std::string> importCandidatePaths(std::string_view base,
                                              const std::vector<std::string>& exts);
std::vector<std::string> resolveTaskDirectedLocalModuleFiles(
    std::string_view text, const std::vector<std::string>& approved,
    const std::set<std::string>& listed);
std::string appendModulelessGoTopology(std::string text, std::string_view root,
                                       std::string_view goal,
                                       const std::vector<std::string>& listing);
bool isModulelessGoWorkspace(std::string_view root);
bool hasRootGoSource(const std::vector<std::string>& listing);
std::string rootGoPackage(std::string_view root, const std::vector<std::string>& listing);
std::string goalGoPackage(std::string_view goal);
bool goalNamesGoSource(std::string_view goal);
}  // namespace detail

}  // namespace tessivane::agentloop
