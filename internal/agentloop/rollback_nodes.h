// The rollback and salvage nodes: a rollback returns the workspace to a checkpoint's shadow tree,
// a salvage closes a failing run with its exit status and a hand-over summary. Also the
// workspace listing tables the package's workspace walks consult.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct RollbackSpec {
  std::string Checkpoint;
  std::vector<std::string> FallbackCheckpoints;
};

struct salvageSpec {
  std::string SummaryMode;
};

// Decoding is lenient: what cannot be read stays empty.
RollbackSpec decodeRollbackSpec(const nlohmann::json& spec);
salvageSpec decodeSalvageSpec(const nlohmann::json& spec);

std::string taskInstancePrefix(std::string_view nodeID);
std::string resolveCheckpointShadowKey(const nlohmann::json& blackboard, std::string_view nodeID,
                                       std::string_view checkpointID);
std::string deterministicSalvageSummary(std::string_view lastFailure, std::string_view history);

base::Status execRollback(const base::Context& ctx, ExecContext& ec);
base::Status execSalvage(const base::Context& ctx, ExecContext& ec);

// (The rollback executor keeps coder-write evidence honest through
// invalidateRolledBackCoderWriteEvidence, write_evidence.h.)

// Registers "rollback" and "salvage".
void registerWorkspaceExecutors(ExecutorRegistry& registry);

// Folder names the workspace walks never enter, and file extensions never shown to models.
const std::set<std::string>& workspaceContextSkipDirs();
const std::set<std::string>& deniedFileExtensions();
bool deniedFileExt(std::string_view name);

}  // namespace tessivane::agentloop
