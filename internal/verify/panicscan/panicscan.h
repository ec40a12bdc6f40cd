// Per language, the constructs of a function body that can abort the program at run time (a
// panic or throw, an assertion, a forced unwrap, an unchecked cast), each with the syntax node
// kinds it can occur at and an optional matcher over the parsed file's tree-sitter nodes. Also two
// patterns for reading numbered source listings: a numbered line and a truncation notice.
// Everything here is built once at start-up and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/treesitter/treesitter.h"

namespace re2 {
class RE2;
}

namespace tessivane::panicscan {

using Matcher = std::function<bool(const treesitter::Node&, std::string_view src)>;

struct construct {
  std::string what;
  std::vector<std::string> types;
  Matcher match;  // empty: every node of `types` is the construct
};

// Constructs by language key ("go", "rust", "py", "java", "kotlin", "csharp", "swift", and "ts",
// "tsx", "js", "vue-sfc" sharing one list); no entry for "c" or "cpp".
const std::map<std::string, std::vector<construct>, std::less<>>& walkers();
// The list the TypeScript and JavaScript keys share.
const std::vector<construct>& tsWalker();
// The constructs of `lang`, or null for a language without an entry.
const std::vector<construct>* constructsFor(std::string_view lang);

// "^\s*\d+\|": a line of a numbered source listing.
const re2::RE2& lineNumber();
// "^\[truncated: [^\]]*\]\s*$": a line that is only a truncation notice.
const re2::RE2& truncationMarker();

// The node's bytes, or "" for a null node or one whose range is empty or passes the source's end.
std::string_view text(const treesitter::Node& n, std::string_view src);

// Matchers.
bool goUnchecked(const treesitter::Node& n, std::string_view src);
bool goPanicCall(const treesitter::Node& n, std::string_view src);
bool javaReferenceCast(const treesitter::Node& n, std::string_view src);
bool swiftForcedCast(const treesitter::Node& n, std::string_view src);
Matcher hasChildOfType(std::string kind);
Matcher rustMacro(std::string name);
Matcher rustMethod(std::string name);

}  // namespace tessivane::panicscan
