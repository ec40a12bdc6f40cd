// The project facts every agent working on a project is handed inside its system prompt: the
// environment record a caller fills (`agentContextEnv`), the rendered block, the skill list with
// the project's bound framework playbook, and the toolchain guidance of coding-agent cards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::services {

// One skill as an agent sees it. `Bound` marks the project's bound framework playbook, whose body
// goes into the context.
struct AgentSkill {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Source;
  std::string Role;
  std::string Framework;
  std::string Family;
  bool Bound = false;
};

// The input of the context block, filled by the caller.
struct agentContextEnv {
  std::string ProjectRoot;  // trimmed empty or "." means no block at all
  std::string ProjectName;
  std::string MemoryProjectID;
  std::string TmpDir;  // empty: RunTmpDir(root, "")
  std::string Index;
  bool StaticSnapshot = false;  // the receiving agent has no browse tools
  std::string ActiveSwarmID;
  std::string ActiveSwarmName;
  std::string ActiveSwarmState;
  std::string ActiveSwarmGoal;
  std::string ActiveFile;
  std::vector<std::string> OpenFiles;
  std::vector<AgentSkill> Skills;  // bound playbooks first, then the user's enabled skills
  bool BoundSkillsOnly = false;
  bool InlineBoundPlaybooks = false;
};

// The default record of a root: trimmed root, its base name (none for "" or ".") and the memory
// project resolved for the root.
agentContextEnv buildAgentContextEnv(std::string_view root);

// The block text; empty for a blank root or ".". Without `lockedSupplied` the root's locked files
// are looked up through the installed lookup (none when nothing is installed).
std::string agentContextBlock(const std::vector<std::string>& locked, bool lockedSupplied,
                              const agentContextEnv& env);

// The lookup of a root's locked files that the block uses when the caller supplies none.
using LockedFilesLookup = std::vector<std::string> (*)(std::string_view root);
void SetAgentContextLockedFilesLookup(LockedFilesLookup fn);

// Adds the enabled skills of the application data folder's skill store (not bound), then the
// project's framework playbook (`prependProjectFrameworkSkill`).
void appendEnabledAgentSkillsForProject(agentContextEnv& env, std::string_view root);
// Puts the built-in skill named by the project's framework binding ("framework-skill.json" in
// its state folder) first, bound, replacing any skill of the same name.
void prependProjectFrameworkSkill(agentContextEnv& env, std::string_view root);

// The one-line stack of a project root, or empty.
std::string detectProjectStack(std::string_view root);

// The detected toolchain lines of a root (each ending in a line break), or empty.
std::string agentProjectToolchain(std::string_view root);
// The fixed "## Project toolchain" section.
std::string projectToolchainGuidance();
// The toolchain guidance of a coding-agent card: "\n\n", the toolchain lines, the fixed section
// and the read-only sentence or the write-capable sections.
std::string piProjectToolchainContext(std::string_view root, bool readOnly);

// The trimmed text's first line, trimmed, cut to `max` characters with "…" (max 0: no cut).
std::string firstLine(std::string_view text, size_t max);
// Trimmed, non-empty entries, first occurrences in order.
std::vector<std::string> nonEmptyUnique(const std::vector<std::string>& list);

}  // namespace tessivane::services
