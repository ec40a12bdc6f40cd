// Language-aware guards for coding agents: the moduleless Go workspace guard (no go.mod or
// go.work unless the goal asks for one, root tests stay in the root package), the spellings
// under which a TypeScript or JavaScript file can be imported, and the orientation block for Go
// "assignment mismatch" compiler errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::agentloop {

// (modulelessGoRootTestTopologyGuardEnabled and modulelessGoGoalExplicitlyWritesManifest live
// with the workspace context block.)
bool modulelessGoManifestTopologyViolation(std::string_view path, std::string_view goal);
std::vector<std::string> modulelessGoManifestTopologyViolations(
    const std::vector<std::string>& paths, std::string_view goal);
std::string modulelessGoManifestTopologyGuidance(std::string_view path);
bool modulelessGoTestTopologyViolation(std::string_view path, std::string_view content,
                                       std::string_view root_package);

struct tsconfigAlias {
  std::string prefix;  // the alias without its final "*"
  std::string target;  // the workspace-relative folder prefix it stands for

  // The aliased spelling of a workspace-relative specifier.
  std::pair<std::string, bool> rewrite(std::string_view specifier) const;
};

std::vector<tsconfigAlias> tsconfigPathAliases(std::string_view workspace);
std::vector<std::string> moduleSpecifierSpellings(std::string_view workspace,
                                                  std::string_view path);

// "ENGINE-EXTRACTED COMPILER ORIENTATION" for verified Go assignment-mismatch diagnostics, or "".
std::string CompilerDiagnosticGuidance(std::string_view workspace, std::string_view output);

namespace detail {
std::string quoteUntrustedSourceExcerpt(std::string_view text);
}  // namespace detail

}  // namespace tessivane::agentloop
