// Run preflights: the task-breakdown preflight record of a run folder and its stamp on the loop
// graph, and the host toolchain check that stops a run whose tools are missing before it
// changes anything.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/graph.h"
#include "internal/core/vocabulary.h"

namespace tessivane::services {

inline constexpr std::string_view kTaskBreakdownPreflightFile = "task-breakdown-preflight.json";

base::Status writeTaskBreakdownPreflight(const std::string& run_dir,
                                         const std::optional<core::TaskBreakdownPreflight>& p);
base::Result<std::optional<core::TaskBreakdownPreflight>> readTaskBreakdownPreflight(
    const std::string& run_dir);
void applyTaskBreakdownPreflightAttestation(agentloop::Graph* g,
                                            const std::optional<core::TaskBreakdownPreflight>& p);

struct hostToolRequirement {
  std::string Name;
  std::string Reason;
  std::string Remedy;
};

using ToolLookup = std::function<base::Result<std::string>(std::string_view)>;
// The host path search.
base::Result<std::string> defaultToolLookup(std::string_view name);

std::set<std::string> plannedTaskFilePaths(const agentloop::Graph* g);
std::string nodePackageManager(const std::string& workdir, const std::set<std::string>& planned);
std::vector<hostToolRequirement> requiredHostTools(const std::string& workdir,
                                                   const agentloop::Graph* g);
std::vector<hostToolRequirement> missingHostTools(const std::vector<hostToolRequirement>& reqs,
                                                  const ToolLookup& lookup);
std::string toolchainPreflightEvidence(const std::vector<hostToolRequirement>& missing);
std::optional<agentloop::ValidationResult> verifyHostToolchain(const std::string& workdir,
                                                               const agentloop::Graph* g,
                                                               const ToolLookup& lookup);

}  // namespace tessivane::services
