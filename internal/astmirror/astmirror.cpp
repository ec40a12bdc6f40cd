#include "internal/astmirror/astmirror.h"

#include <tree_sitter/api.h>

namespace tessivane::astmirror {

std::string_view Node::Text(std::string_view source) const {
  if (Start > End || End > source.size()) return {};
  return source.substr(Start, End - Start);
}

const Node* Node::ChildByField(std::string_view name) const {
  for (const Node* c : Children)
    if (c->Field == name) return c;
  return nullptr;
}

size_t Node::NamedChildCount() const {
  size_t n = 0;
  for (const Node* c : Children) n += c->Named ? 1 : 0;
  return n;
}

const Node* Node::NamedChild(size_t i) const {
  for (const Node* c : Children) {
    if (!c->Named) continue;
    if (i == 0) return c;
    --i;
  }
  return nullptr;
}

void Node::Walk(const std::function<bool(const Node&)>& visit) const {
  std::vector<const Node*> stack{this};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!visit(*n)) continue;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(*it);
  }
}

size_t Node::CountNodes() const {
  size_t n = 0;
  Walk([&](const Node&) {
    ++n;
    return true;
  });
  return n;
}

Node* Mirror::NewNode() {
  return &nodes_.emplace_back();
}

std::unique_ptr<Mirror> Build(const treesitter::Node& node) {
  auto m = std::make_unique<Mirror>();
  if (node.IsNull()) return m;
  TSTreeCursor cur = ts_tree_cursor_new(node.raw());
  auto record = [&](Node* parent) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    Node* out = m->NewNode();
    out->Type = ts_node_type(n);
    if (parent) {
      const char* f = ts_tree_cursor_current_field_name(&cur);
      if (f) out->Field = f;
    }
    out->Named = ts_node_is_named(n);
    out->Start = ts_node_start_byte(n);
    out->End = ts_node_end_byte(n);
    out->Parent = parent;
    if (parent) parent->Children.push_back(out);
    return out;
  };
  Node* current = record(nullptr);
  m->SetRoot(current);
  // Depth-first with the cursor: descend when possible, else move to the next sibling, else
  // climb until a sibling exists or the subtree's root is reached again.
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cur)) {
      current = record(current);
      continue;
    }
    bool done = false;
    for (;;) {
      if (current == m->Root()) {
        done = true;
        break;
      }
      if (ts_tree_cursor_goto_next_sibling(&cur)) {
        current = record(const_cast<Node*>(current->Parent));
        break;
      }
      ts_tree_cursor_goto_parent(&cur);
      current = const_cast<Node*>(current->Parent);
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cur);
  return m;
}

}  // namespace tessivane::astmirror
