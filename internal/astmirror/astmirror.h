// A plain copy of a tree-sitter subtree: every node's kind, field name, named flag and byte span,
// linked to its parent and children, readable after the parser's tree is gone. Nodes live in the
// arena of their Mirror, so deep trees are built and freed without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/treesitter/treesitter.h"

namespace tessivane::astmirror {

struct Node {
  std::string Type;   // the grammar's node kind; an anonymous token's kind is its text
  std::string Field;  // field name under the parent, "" when none (always "" for the root)
  bool Named = false;
  uint32_t Start = 0;  // byte offsets into the source, End exclusive
  uint32_t End = 0;
  const Node* Parent = nullptr;  // null for the root
  std::vector<const Node*> Children;

  // The bytes Start..End of `source` ("" when the span lies outside it).
  std::string_view Text(std::string_view source) const;
  // The first child whose Field is `name`, or null.
  const Node* ChildByField(std::string_view name) const;
  size_t NamedChildCount() const;
  // The i-th named child (from 0), or null.
  const Node* NamedChild(size_t i) const;
  // Whether `other`'s span lies within this node's span.
  bool Contains(const Node& other) const { return other.Start >= Start && other.End <= End; }
  // Pre-order walk without recursion; `visit` returns false to skip a node's children.
  void Walk(const std::function<bool(const Node&)>& visit) const;
  size_t CountNodes() const;
};

// Owner of a mirrored subtree.
class Mirror {
 public:
  Mirror() = default;
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  const Node* Root() const { return root_; }
  // A fresh node owned by this mirror (for callers that build or rewrite trees).
  Node* NewNode();
  void SetRoot(const Node* root) { root_ = root; }

 private:
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Mirrors the subtree under `node` (an empty mirror, Root() null, for a null node). The root's
// field name is cleared and it has no parent, whatever `node`'s place in its tree.
std::unique_ptr<Mirror> Build(const treesitter::Node& node);

}  // namespace tessivane::astmirror
