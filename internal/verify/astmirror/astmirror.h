// A plain copy of a tree-sitter subtree: every node, named and anonymous, with its type, field
// name, byte range, parent and children. It holds no reference to the tree, so it stays valid
// after the tree is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/treesitter/treesitter.h"

namespace tessivane::astmirror {

class Node {
 public:
  std::string Type;
  std::string Field;
  bool Named = false;
  uint32_t Start = 0;
  uint32_t End = 0;
  Node* Parent = nullptr;
  std::vector<std::unique_ptr<Node>> Children;

  std::string_view Text(std::string_view source) const;
  const Node* ChildByField(std::string_view field) const;
  int NamedChildCount() const;
  const Node* NamedChild(int index) const;
  bool Contains(const Node& other) const;
  // Pre-order; the children of a node are visited only when `visit` returned true for it.
  // Iterative, so a deep mirror cannot exhaust the stack.
  void Walk(const std::function<bool(const Node&)>& visit) const;
  int CountNodes() const;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Children are released iteratively, so a deep mirror cannot exhaust the stack either.
  ~Node();
};

// Mirrors the subtree rooted at `node` with one cursor pass; null for a null node.
std::unique_ptr<Node> Build(treesitter::Node node);

}  // namespace tessivane::astmirror
