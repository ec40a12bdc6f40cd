// Helpers over tree-sitter trees of any grammar: parse-defect regions with merge-conflict
// recognition, and the structural classification of definitions (functions, containers, names,
// signatures) from node-type names and a few field names. Every walk here is iterative.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/treesitter/treesitter.h"

namespace tessivane::treesitterutil {

using treesitter::Node;

// ---- Parse defects ----

using ParseDefectKind = std::string;
inline constexpr std::string_view kDefectSyntax = "syntax";
inline constexpr std::string_view kDefectConflictMarker = "conflict_marker";

struct ParseDefect {
  ParseDefectKind Kind;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Witness;  // at most 200 bytes, cut on a character boundary
};

// Every defect region under `root`, in document order; empty when the tree has no error.
std::vector<ParseDefect> CollectParseDefects(Node root, std::string_view source);
// The defect, or a conflict-marker defect when source[start, end) shows a merge conflict.
ParseDefect ClassifyParseDefect(const ParseDefect& defect, std::string_view source, int64_t start,
                                int64_t end);

struct ConflictMarker {
  std::string Line;
  size_t Offset = 0;
  bool Found = false;
};
// The first conflict-marker line of a text and its offset, when the text shows a conflict (some
// marker other than "=======" occurs).
ConflictMarker ConflictMarkerLine(std::string_view text);

// ---- Structural classification ----

struct Declaration {
  std::string Kind;  // "function", "class", "interface", "type"
  std::string Name;
  std::string Signature;
  bool Found = false;
};

Declaration ClassifyDeclaration(Node node, std::string_view source);
bool IsFunctionDefinition(Node node);
bool IsContainerDefinition(Node node);
std::string DefinitionName(Node node, std::string_view source);
std::string DefinitionSignature(Node node, std::string_view source);
// Whether any of the node's ancestors (outermost first, the parent last) is a function
// definition or an anonymous executable scope. The walk that reached the node passes them, so no
// parent is looked up in the tree.
bool IsNestedExecutableScope(std::span<const Node> ancestors);
// The names of the named container and function definitions among the ancestors, joined with ".".
std::string EnclosingDeclarationPath(std::span<const Node> ancestors, std::string_view source);

namespace detail {
std::string firstIdentifier(std::string_view text);
std::string lastIdentifier(std::string_view text);
bool isIdentifierWithLanguageSuffix(std::string_view text);
std::string identifierFromText(std::string_view text);
std::string declaratorName(Node declarator, std::string_view source);
std::string typeHeadIdentifier(Node node, std::string_view source);
int64_t lineNumberAt(std::string_view source, int64_t offset);
std::string excerpt(std::string_view text);
}  // namespace detail

}  // namespace tessivane::treesitterutil
