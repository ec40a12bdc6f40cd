// Host-written prompt blocks about file scope and test ownership: which files a card may write,
// which run-start tests are locked, which upstream artifacts to reuse, and how to treat tests the
// card generated itself. An empty result means no block.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

// Run-start tables from the blackboard ("agentloop/protected/seeded-paths" and
// "agentloop/protected/snapshot"); nullptr when missing or of another type.
using SeededPaths = std::map<std::string, bool>;
using ProtectedSnapshot = std::map<std::string, std::string>;

std::string taskFileScopeInstructionsWithSeeded(std::string_view role,
                                                const std::vector<std::string>& files,
                                                const SeededPaths* seeded);
std::string taskFileScopeInstructions(std::string_view role, const std::vector<std::string>& files);
std::string companionTestPathForScope(const std::vector<std::string>& files);
std::string taskUpstreamInstructions(const std::vector<std::string>& files);
std::string generatedTaskTestRepairInstructions(std::string_view role,
                                                const std::vector<std::string>& files,
                                                const ProtectedSnapshot* snapshot,
                                                const std::vector<std::string>& evidence);
bool hasTimeoutOrDeadlockEvidence(const std::vector<std::string>& evidence);
std::string revertedProtectedTestGuidance(const std::vector<std::string>& reverted);

}  // namespace tessivane::agentloop
