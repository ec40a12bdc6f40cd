#include "internal/verify/astmirror/astmirror.h"

namespace tessivane::astmirror {

namespace {

std::unique_ptr<Node> mirror(const TSTreeCursor& cur) {
  auto n = std::make_unique<Node>();
  TSNode ts = ts_tree_cursor_current_node(&cur);
  n->Type = ts_node_type(ts);
  if (const char* f = ts_tree_cursor_current_field_name(&cur)) n->Field = f;
  n->Named = ts_node_is_named(ts);
  n->Start = ts_node_start_byte(ts);
  n->End = ts_node_end_byte(ts);
  return n;
}

}  // namespace

Node::~Node() {
  // Move every descendant into a flat list before releasing, so no destructor recurses deeply.
  std::vector<std::unique_ptr<Node>> pending = std::move(Children);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->Children) pending.push_back(std::move(c));
    n->Children.clear();
  }
}

std::string_view Node::Text(std::string_view source) const {
  if (End > source.size() || Start > End) return {};
  return source.substr(Start, End - Start);
}

const Node* Node::ChildByField(std::string_view field) const {
  for (const auto& c : Children)
    if (c->Field == field) return c.get();
  return nullptr;
}

int Node::NamedChildCount() const {
  int n = 0;
  for (const auto& c : Children) n += c->Named ? 1 : 0;
  return n;
}

const Node* Node::NamedChild(int index) const {
  if (index < 0) return nullptr;
  for (const auto& c : Children) {
    if (!c->Named) continue;
    if (index-- == 0) return c.get();
  }
  return nullptr;
}

bool Node::Contains(const Node& other) const {
  return other.Start >= Start && other.End <= End;
}

void Node::Walk(const std::function<bool(const Node&)>& visit) const {
  std::vector<const Node*> stack = {this};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!visit(*n)) continue;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

int Node::CountNodes() const {
  int count = 0;
  Walk([&](const Node&) {
    ++count;
    return true;
  });
  return count;
}

std::unique_ptr<Node> Build(treesitter::Node node) {
  if (node.IsNull()) return nullptr;
  TSTreeCursor cur = ts_tree_cursor_new(node.raw());
  std::unique_ptr<Node> root = mirror(cur);
  root->Field.clear();
  Node* current = root.get();
  bool descend = true;
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&cur)) {
      auto child = mirror(cur);
      child->Parent = current;
      current->Children.push_back(std::move(child));
      current = current->Children.back().get();
    } else if (current != root.get() && ts_tree_cursor_goto_next_sibling(&cur)) {
      auto sib = mirror(cur);
      Node* parent = current->Parent;
      sib->Parent = parent;
      parent->Children.push_back(std::move(sib));
      current = parent->Children.back().get();
      descend = true;
    } else if (current != root.get() && ts_tree_cursor_goto_parent(&cur)) {
      current = current->Parent;
      descend = false;
    } else {
      break;
    }
  }
  ts_tree_cursor_delete(&cur);
  return root;
}

}  // namespace tessivane::astmirror
