// The public surface a goal names exactly (files, exported functions, receiver methods, types,
// complete declarations): extracted as sorted tokens, turned into the coder's hint, checked
// against workspace texts, and the goal's paths that are still missing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

struct SpecToken {
  std::string Ident;
  std::string Kind;  // "decl", "func", "method", "path", "ref", "symbol", "type"
  std::string Source;

  bool operator==(const SpecToken&) const = default;
};

std::vector<SpecToken> ExtractSpecSurface(const std::vector<std::string>& texts);
std::string RequiredSurfaceHint(const std::vector<std::string>& texts);
// The tokens the files (path -> full text) do not satisfy, in input order.
std::vector<SpecToken> CheckSpecSurface(const std::vector<SpecToken>& tokens,
                                        const std::map<std::string, std::string>& files);
std::vector<std::string> MissingGoalPaths(std::string_view goal, std::string_view root,
                                          const std::set<std::string>& seeded);
bool isConcreteRequiredPath(std::string_view path);

namespace detail {
struct PathLoc {
  size_t start = 0, end = 0;
};
std::vector<PathLoc> goalPathLocs(std::string_view text);
std::vector<std::string_view> splitSpecSurfaceClauses(std::string_view text);
bool isLiteralSourcePath(std::string_view span);
bool isRelativeModuleSpecifier(std::string_view text, size_t start, std::string_view span);
bool isPathLikeInvocation(std::string_view text, size_t end);
bool isReferenceIdent(std::string_view word);
std::string normalizeSpecDecl(std::string_view decl);
bool specDeclLooksComplete(std::string_view decl);
bool containsReceiverMethod(std::string_view text, std::string_view name);
bool containsIdent(std::string_view text, std::string_view name);
bool anyPathSatisfies(const std::vector<std::string>& paths, std::string_view wanted);
std::string stemRoot(std::string_view name);
bool goalPathExists(std::string_view root, std::string_view path);
bool workspaceHasPath(std::string_view root, std::string_view wanted);
}  // namespace detail

}  // namespace tessivane::agentloop
