// Parsing with tree-sitter: a syntax tree for one source text, its nodes with their type, text
// and range, and an iterative walk (no recursion, so deep input cannot exhaust the stack).
// Grammars are tree-sitter's own C parsers, one library each.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::treesitter {

// The grammars built in: the public tree-sitter grammars of these languages (kTsx is the TypeScript
// grammar with JSX, kMarkdown the block grammar, kPhp the grammar of PHP files with embedded text).
enum class Grammar {
  kGo,
  kTypeScript,
  kTsx,
  kJavaScript,
  kPython,
  kSwift,
  kKotlin,
  kJava,
  kRust,
  kRuby,
  kC,
  kCpp,
  kCSharp,
  kPhp,
  kBash,
  kLua,
  kScala,
  kElixir,
  kHtml,
  kCss,
  kYaml,
  kToml,
  kMarkdown,
  kSql,
  kSvelte,
};

// The grammar's tree-sitter language (never null for a listed grammar).
const TSLanguage* Language(Grammar grammar);

struct Point {
  uint32_t row = 0;
  uint32_t column = 0;  // in bytes
};

// A node of a Tree; valid while its tree lives. A default node is null.
class Node {
 public:
  Node() = default;
  explicit Node(TSNode n) : n_(n) {}

  bool IsNull() const { return ts_node_is_null(n_); }
  std::string_view Type() const { return IsNull() ? std::string_view() : ts_node_type(n_); }
  bool IsNamed() const { return !IsNull() && ts_node_is_named(n_); }
  // An ERROR node, or a node the parser inserted to recover (missing).
  bool IsError() const { return !IsNull() && (ts_node_is_error(n_) || ts_node_is_missing(n_)); }
  bool HasError() const { return !IsNull() && ts_node_has_error(n_); }
  uint32_t StartByte() const { return IsNull() ? 0 : ts_node_start_byte(n_); }
  uint32_t EndByte() const { return IsNull() ? 0 : ts_node_end_byte(n_); }
  Point Start() const;
  Point End() const;

  uint32_t ChildCount() const { return IsNull() ? 0 : ts_node_child_count(n_); }
  Node Child(uint32_t i) const { return Node(ts_node_child(n_, i)); }
  uint32_t NamedChildCount() const { return IsNull() ? 0 : ts_node_named_child_count(n_); }
  Node NamedChild(uint32_t i) const { return Node(ts_node_named_child(n_, i)); }
  // The first child in the grammar's field `name`, or a null node.
  Node ChildByField(std::string_view name) const;
  // The name of the field child `i` sits in, or "".
  std::string_view FieldNameOfChild(uint32_t i) const;
  // Re-descends from the root: linear in the depth. Walks keep their own ancestor stacks.
  Node Parent() const { return Node(ts_node_parent(n_)); }
  // All children, or the named ones, in order, gathered with one cursor pass (Child(i) and
  // NamedChild(i) each scan from the first child, so loops over them are quadratic).
  std::vector<Node> Children() const;
  std::vector<Node> NamedChildren() const;
  bool operator==(const Node& o) const { return ts_node_eq(n_, o.n_); }

  // The node's bytes in the source the tree was parsed from.
  std::string_view Text(std::string_view source) const;

  const TSNode& raw() const { return n_; }

 private:
  TSNode n_{};
};

// The depth of the subtree under `from` (1 for a leaf), counting no further than `cap` + 1.
size_t Depth(Node from, size_t cap);

class Tree {
 public:
  // Parses `source` (UTF-8). Fails only when the parser cannot run (out of memory, no grammar);
  // syntax errors give a tree with error nodes.
  static base::Result<Tree> Parse(Grammar grammar, std::string_view source);
  // The same with any tree-sitter language; a context that ends stops the parse with its error.
  static base::Result<Tree> Parse(const TSLanguage* language, std::string_view source,
                                  const base::Context* ctx = nullptr);

  // The same on a parser the caller owns (a pooled one); the parser's language is set to
  // `language` and it is left as the parse left it.
  static base::Result<Tree> ParseWith(TSParser* parser, const TSLanguage* language,
                                      std::string_view source,
                                      const base::Context* ctx = nullptr);

  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  ~Tree() = default;

  Node Root() const;
  // Whether the parse met a syntax error anywhere.
  bool HasError() const { return Root().HasError(); }
  // The parsed text (a copy owned by the tree).
  std::string_view Source() const { return source_; }
  std::string_view Text(const Node& n) const { return n.Text(source_); }

  // Visits every node below and including `from` (the root when null) in pre-order; `visit`
  // returns false to skip the node's children.
  void Walk(const std::function<bool(const Node&)>& visit, Node from = Node()) const;

 private:
  struct Deleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  Tree() = default;
  std::string source_;
  std::unique_ptr<TSTree, Deleter> tree_;
};

}  // namespace tessivane::treesitter
