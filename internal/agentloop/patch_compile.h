// The compile check after a coder's patch: which command checks the workspace (Go modules, Go
// trees without a module file, TypeScript projects), how it runs (time limit, environment,
// output cap), the per-node baseline taken before the node's first agent invocation, whether a
// post-patch failure is new, and the evidence records of all patch checks.
//
// The Go check compiles every package and its test binaries but runs none of them (the test
// binary is handed to /bin/true), so no code of the workspace runs on the host. A run that hits
// its time limit has its whole process group killed and counts as a failure of the patch.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/api_inventory.h"
#include "internal/agentloop/go_symbols.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Engine;

struct patchCompileResult {
  std::string Command;
  bool Ran = false;
  int ExitCode = 0;
  std::string Output;
  bool TimedOut = false;  // the run was ended by its time limit

  bool operator==(const patchCompileResult&) const = default;
};

nlohmann::ordered_json ToJSON(const patchCompileResult& r);
base::Result<patchCompileResult> decodePatchCompileResult(std::string_view json);

struct patchValidationEvidence {
  int Version = 1;
  std::string Stage;   // "compile" or "symbol_inventory"
  std::string Status;  // "passed", "failed" or "skipped"
  std::string Detail;
  std::optional<goPatchSymbolInventory> Inventory;
  std::optional<sourceAPIInventory> SourceAPI;
  std::optional<patchCompileResult> Baseline;
  std::optional<patchCompileResult> Compile;
  std::vector<std::string> Approved;
  std::vector<std::string> Touched;
};

std::string encodePatchValidationEvidence(const std::vector<patchValidationEvidence>& records);

struct patchCompileCommand {
  std::vector<std::string> Words;
  std::vector<std::string> Env;  // extra entries appended to the environment
  bool TypeScript = false;
};

// What a compile run takes from its host; tests replace these.
struct patchCompileOptions {
  // The base environment (default: the host tool environment).
  std::function<std::vector<std::string>()> Environ;
  // The dependency refresh before a TypeScript compile (default: install without a lock file).
  std::function<base::Status(std::string_view root)> EnsureNodeDeps;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(120);
  // Finds a program on the program's own search path (default: base::LookPath).
  std::function<base::Result<std::string>(std::string_view name)> LookPath;
  // Advisory text for compiler diagnostics appended to the failure detail (default: none).
  std::function<std::string(std::string_view root, std::string_view failure)> Guidance;
};

inline constexpr size_t kPatchCompileOutputCap = 12000;

patchCompileCommand detectPatchCompileCommand(std::string_view root);
patchCompileResult runPatchCompile(const base::Context& ctx, std::string_view root,
                                   const patchCompileOptions& opts = {});
bool CompilerToolUnavailable(std::string_view command, std::string_view output);
bool patchCompileNoPackages(std::string_view output);
std::string workspaceNodeBinExecutable(std::string_view root, std::string_view name);
std::vector<std::string> workspaceNodeBinPathEnv(std::vector<std::string> env,
                                                 std::string_view root);

std::string patchCompileBaselineKey(std::string_view nodeID);
// The stored baseline of a node (nullopt when none is stored), or an error for a corrupt entry.
base::Result<std::optional<patchCompileResult>> storedPatchCompileBaseline(
    const nlohmann::json* blackboard, std::string_view nodeID);
// The node's baseline: the stored one, or a compile run that is stored on the blackboard and
// saved with the run snapshot before it is returned. nullopt when no baseline applies.
base::Result<std::optional<patchCompileResult>> patchCompileBaselineForNode(
    const base::Context& ctx, Engine* engine, std::string_view nodeID, std::string_view graphJSON,
    const patchCompileOptions& opts = {});
bool patchCompileIntroducedFailure(const std::optional<patchCompileResult>& baseline,
                                   const patchCompileResult& current);
std::string normalizePatchCompileFailure(std::string_view output);
std::string dropPlainModuleTypeDiagnostics(std::string_view command, std::string_view output);
std::string stripCompilerNoise(std::string_view output);
std::string compileFailureDetail(std::string_view root, const patchCompileResult& result,
                                 const patchCompileOptions& opts = {});
bool shouldRunPatchCompile(const std::vector<std::string>& touched);
std::vector<std::string> runGoimportsOnTouchedGoFiles(const base::Context& ctx,
                                                      std::string_view root,
                                                      const std::vector<std::string>& touched,
                                                      const patchCompileOptions& opts = {});

}  // namespace tessivane::agentloop
