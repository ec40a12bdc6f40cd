// Mirror normalisation: a rewritten copy of a Rust, Java, C, C++ or Kotlin function tree in which
// calls, members, declarations, loops, returns and literals carry the node kinds and field names
// of the JavaScript grammar, so that one set of analyses reads every language.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using NodePtr = std::unique_ptr<Node>;

Node* childByField(Node* n, std::string_view field) {
  for (auto& c : n->Children)
    if (c->Field == field) return c.get();
  return nullptr;
}

Node* childOfKind(Node* n, std::string_view kind) {
  for (auto& c : n->Children)
    if (c->Type == kind) return c.get();
  return nullptr;
}

std::vector<Node*> namedKids(Node* n) {
  std::vector<Node*> out;
  for (auto& c : n->Children)
    if (c->Named) out.push_back(c.get());
  return out;
}

void renameField(Node* n, std::string_view from, std::string_view to) {
  for (auto& c : n->Children)
    if (c->Field == from) c->Field = to;
}

NodePtr makeNode(std::string_view type, std::string_view field, Node* parent) {
  auto n = std::make_unique<Node>();
  n->Type = type;
  n->Field = field;
  n->Named = true;
  n->Parent = parent;
  return n;
}

// Wraps `x` (a child of its parent) in a new node of kind `type`, at x's position.
Node* wrap(Node* x, std::string_view type) {
  Node* parent = x->Parent;
  if (parent == nullptr) return nullptr;
  for (auto& slot : parent->Children) {
    if (slot.get() != x) continue;
    NodePtr w = makeNode(type, x->Field, parent);
    w->Start = x->Start;
    w->End = x->End;
    x->Field.clear();
    x->Parent = w.get();
    NodePtr inner = std::move(slot);
    w->Children.push_back(std::move(inner));
    Node* out = w.get();
    slot = std::move(w);
    return out;
  }
  return nullptr;
}

// Removes every child of `n` and returns them in order.
std::vector<NodePtr> detachAll(Node* n) {
  std::vector<NodePtr> out = std::move(n->Children);
  n->Children.clear();
  return out;
}

NodePtr takeFrom(std::vector<NodePtr>& kids, const Node* which) {
  for (auto& k : kids)
    if (k.get() == which) return std::move(k);
  return nullptr;
}

void adopt(Node* parent, NodePtr child) {
  child->Parent = parent;
  parent->Children.push_back(std::move(child));
}

// A new named node of kind `type` over `kids`, spanning them.
NodePtr compose(std::string_view type, std::vector<NodePtr> kids) {
  NodePtr n = makeNode(type, "", nullptr);
  bool first = true;
  for (auto& k : kids) {
    if (!k) continue;
    if (first) {
      n->Start = k->Start;
      n->End = k->End;
      first = false;
    } else {
      n->Start = std::min(n->Start, k->Start);
      n->End = std::max(n->End, k->End);
    }
    adopt(n.get(), std::move(k));
  }
  return n;
}

// `n` takes the kind and children of `from` (re-parented), keeping its own field and span.
void become(Node* n, NodePtr from) {
  n->Type = from->Type;
  n->Children.clear();
  for (auto& c : detachAll(from.get())) adopt(n, std::move(c));
}

struct Rewriter {
  virtual ~Rewriter() = default;
  virtual void finish(Node* root, std::string_view src) = 0;
  virtual void node(Node* n, std::string_view src) = 0;
};

// ---- Rust ----

void wrapTail(Node* block, std::string_view src);

void wrapIfAlternatives(Node* ifNode, std::string_view src) {
  // Else-if chains are followed with a loop rather than by nesting calls.
  std::vector<Node*> pending = {ifNode};
  while (!pending.empty()) {
    Node* current = pending.back();
    pending.pop_back();
    Node* alt = childByField(current, "alternative");
    if (alt == nullptr) continue;
    for (auto& c : alt->Children) {
      if (c->Type == "block") {
        wrapTail(c.get(), src);
      } else if (c->Type == "if_statement") {
        wrapTail(childByField(c.get(), "consequence"), src);
        pending.push_back(c.get());
      }
    }
  }
}

void wrapTail(Node* start, std::string_view src) {
  static const std::set<std::string, std::less<>> notValues = {"mod_item",
                                                               "enum_item",
                                                               "impl_item",
                                                               "type_item",
                                                               "const_item",
                                                               "trait_item",
                                                               "static_item",
                                                               "struct_item",
                                                               "function_item",
                                                               "attribute_item",
                                                               "inner_attribute_item",
                                                               "macro_definition",
                                                               "use_declaration",
                                                               "let_declaration",
                                                               "variable_declarator",
                                                               "empty_statement",
                                                               "expression_statement",
                                                               "assignment_expression",
                                                               "augmented_assignment_expression",
                                                               "loop_expression",
                                                               "while_statement",
                                                               "for_in_statement",
                                                               "break_statement",
                                                               "continue_statement",
                                                               "return_statement"};
  std::vector<Node*> blocks = {start};
  while (!blocks.empty()) {
    Node* block = blocks.back();
    blocks.pop_back();
    if (block == nullptr || block->Type != "block") continue;
    Node* tail = nullptr;
    for (auto& c : block->Children)
      if (c->Named && c->Type != "line_comment" && c->Type != "block_comment") tail = c.get();
    if (tail == nullptr) continue;
    if (tail->Type == "expression_statement" && tail->Children.size() == 1) {
      Node* only = tail->Children[0].get();
      if (only->Type == "block" || only->Type == "if_statement" || only->Type == "unsafe_block" ||
          only->Type == "match_expression")
        tail = only;
    }
    if (tail->Type == "block") {
      blocks.push_back(tail);
    } else if (tail->Type == "if_statement") {
      blocks.push_back(childByField(tail, "consequence"));
      wrapIfAlternatives(tail, src);
    } else if (tail->Type == "match_expression") {
      Node* body = childByField(tail, "body");
      if (body == nullptr) continue;
      for (auto& arm : body->Children) {
        if (arm->Type != "match_arm") continue;
        Node* v = childByField(arm.get(), "value");
        if (v == nullptr) continue;
        if (v->Type == "block")
          blocks.push_back(v);
        else if (v->Type != "return_statement" && v->Type != "break_statement" &&
                 v->Type != "continue_statement")
          wrap(v, "return_statement");
      }
    } else if (tail->Type == "unsafe_block" || notValues.contains(tail->Type)) {
      continue;
    } else {
      wrap(tail, "return_statement");
    }
  }
}

struct RustRewriter : Rewriter {
  void finish(Node* root, std::string_view src) override {
    if (Node* body = childByField(root, "body")) wrapTail(body, src);
  }
  void node(Node* n, std::string_view src) override {
    static const std::map<std::string, std::string, std::less<>> plain = {
        {"self", "identifier"},
        {"closure_expression", "arrow_function"},
        {"if_expression", "if_statement"},
        {"while_expression", "while_statement"},
        {"return_expression", "return_statement"},
        {"break_expression", "break_statement"},
        {"continue_expression", "continue_statement"},
        {"type_cast_expression", "as_expression"},
        {"compound_assignment_expr", "augmented_assignment_expression"},
        {"struct_expression", "object"},
        {"shorthand_field_initializer", "shorthand_property_identifier"},
        {"tuple_expression", "array"},
        {"array_expression", "array"},
        {"integer_literal", "number"},
        {"float_literal", "number"},
        {"string_literal", "string"},
        {"raw_string_literal", "string"},
        {"char_literal", "string"}};
    const std::string kind = n->Type;
    if (auto it = plain.find(kind); it != plain.end()) {
      n->Type = it->second;
      return;
    }
    if (kind == "token_tree") {
      for (size_t i = 0; i < n->Children.size(); ++i) {
        Node* c = n->Children[i].get();
        if (c->Type != "identifier") continue;
        const Node* before = i > 0 ? n->Children[i - 1].get() : nullptr;
        const Node* after = i + 1 < n->Children.size() ? n->Children[i + 1].get() : nullptr;
        bool member = (before != nullptr && !before->Named &&
                       (text(before, src) == "." || text(before, src) == "::")) ||
                      (after != nullptr && !after->Named && text(after, src) == "::");
        if (member) c->Type = "property_identifier";
      }
    } else if (kind == "async_block") {
      n->Type = "arrow_function";
      if (Node* b = childOfKind(n, "block")) b->Field = "body";
    } else if (kind == "for_expression") {
      n->Type = "for_in_statement";
      renameField(n, "pattern", "left");
      renameField(n, "value", "right");
    } else if (kind == "let_declaration") {
      n->Type = "variable_declarator";
      renameField(n, "pattern", "name");
    } else if (kind == "macro_invocation") {
      n->Type = "call_expression";
      renameField(n, "macro", "function");
      if (Node* t = childOfKind(n, "token_tree")) {
        t->Type = "arguments";
        t->Field = "arguments";
      }
    } else if (kind == "field_expression") {
      n->Type = "member_expression";
      renameField(n, "value", "object");
      if (Node* f = childByField(n, "field")) {
        f->Type = "property_identifier";
        f->Field = "property";
      }
    } else if (kind == "index_expression") {
      n->Type = "subscript_expression";
      auto kids = namedKids(n);
      if (kids.size() > 0) kids[0]->Field = "object";
      if (kids.size() > 1) kids[1]->Field = "index";
    } else if (kind == "reference_expression") {
      n->Type = "address_of_expression";
      renameField(n, "value", "operand");
    } else if (kind == "unary_expression") {
      Node *op = nullptr, *operand = nullptr;
      for (auto& c : n->Children) {
        if (!c->Named && op == nullptr) op = c.get();
        if (c->Named && operand == nullptr) operand = c.get();
      }
      if (op != nullptr && text(op, src) == "*") {
        n->Type = "deref_expression";
        if (operand) operand->Field = "operand";
      } else {
        if (op) op->Field = "operator";
        if (operand) operand->Field = "argument";
      }
    } else if (kind == "field_initializer") {
      n->Type = "pair";
      renameField(n, "field", "key");
    } else if (kind == "boolean_literal") {
      n->Type = text(n, src) == "true" ? "true" : "false";
    }
  }
};

// ---- Java ----

void keepValueAndType(Node* n) {
  Node* value = childByField(n, "value");
  Node* type = childByField(n, "type");
  if (value == nullptr || type == nullptr) return;
  auto kids = detachAll(n);
  NodePtr v = takeFrom(kids, value);
  NodePtr t = takeFrom(kids, type);
  adopt(n, std::move(v));
  adopt(n, std::move(t));
}

struct JavaRewriter : Rewriter {
  void finish(Node*, std::string_view) override {}
  void node(Node* n, std::string_view src) override {
    static const std::map<std::string, std::string, std::less<>> plain = {
        {"method_declaration", "method_definition"},
        {"constructor_declaration", "method_definition"},
        {"lambda_expression", "arrow_function"},
        {"method_reference", "function"},
        {"instanceof_expression", "binary_expression"},
        {"try_with_resources_statement", "try_statement"},
        {"switch_rule", "switch_case"},
        {"switch_block_statement_group", "switch_case"},
        {"array_initializer", "array"},
        {"null_literal", "null"},
        {"decimal_integer_literal", "number"},
        {"hex_integer_literal", "number"},
        {"octal_integer_literal", "number"},
        {"binary_integer_literal", "number"},
        {"decimal_floating_point_literal", "number"},
        {"hex_floating_point_literal", "number"},
        {"string_literal", "string"},
        {"text_block", "string"},
        {"character_literal", "string"}};
    const std::string kind = n->Type;
    if (auto it = plain.find(kind); it != plain.end()) {
      n->Type = it->second;
      return;
    }
    if (kind == "method_invocation") {
      Node* obj = childByField(n, "object");
      Node* name = childByField(n, "name");
      Node* args = childByField(n, "arguments");
      n->Type = "call_expression";
      auto kids = detachAll(n);
      NodePtr callee;
      if (name != nullptr && obj != nullptr) {
        name->Type = "property_identifier";
        name->Field = "property";
        std::vector<NodePtr> parts;
        parts.push_back(takeFrom(kids, obj));
        parts.push_back(takeFrom(kids, name));
        callee = compose("member_expression", std::move(parts));
        callee->Field = "function";
      } else if (name != nullptr) {
        name->Field = "function";
        callee = takeFrom(kids, name);
      }
      if (callee) adopt(n, std::move(callee));
      if (args != nullptr) {
        args->Type = "arguments";
        args->Field = "arguments";
        adopt(n, takeFrom(kids, args));
      }
    } else if (kind == "object_creation_expression" || kind == "array_creation_expression") {
      n->Type = "new_expression";
      renameField(n, "type", "constructor");
      if (Node* a = childByField(n, "arguments")) a->Type = "arguments";
    } else if (kind == "field_access") {
      n->Type = "member_expression";
      if (Node* f = childByField(n, "field")) {
        f->Type = "property_identifier";
        f->Field = "property";
      }
    } else if (kind == "array_access") {
      n->Type = "subscript_expression";
      renameField(n, "array", "object");
    } else if (kind == "cast_expression") {
      n->Type = "as_expression";
      keepValueAndType(n);
    } else if (kind == "assignment_expression") {
      Node* op = childByField(n, "operator");
      if (op != nullptr && text(op, src) != "=") n->Type = "augmented_assignment_expression";
    } else if (kind == "update_expression") {
      if (auto kids = namedKids(n); !kids.empty()) kids[0]->Field = "argument";
    } else if (kind == "enhanced_for_statement") {
      n->Type = "for_in_statement";
      renameField(n, "name", "left");
      renameField(n, "value", "right");
    } else if (kind == "resource") {
      if (childByField(n, "name") != nullptr) n->Type = "variable_declarator";
    } else if (kind == "catch_formal_parameter") {
      n->Field = "parameter";
    }
  }
};

// ---- C and C++ ----

struct CxxRewriter : Rewriter {
  void finish(Node*, std::string_view) override {}
  void node(Node* n, std::string_view src) override {
    static const std::map<std::string, std::string, std::less<>> plain = {
        {"compound_statement", "statement_block"},
        {"condition_clause", "parenthesized_expression"},
        {"case_statement", "switch_case"},
        {"co_return_statement", "return_statement"},
        {"co_await_expression", "await_expression"},
        {"conditional_expression", "ternary_expression"},
        {"comma_expression", "sequence_expression"},
        {"initializer_list", "array"},
        {"number_literal", "number"},
        {"string_literal", "string"},
        {"raw_string_literal", "string"},
        {"concatenated_string", "string"},
        {"char_literal", "string"}};
    const std::string kind = n->Type;
    if (auto it = plain.find(kind); it != plain.end()) {
      n->Type = it->second;
      return;
    }
    if (kind == "declaration") {
      static const std::set<std::string, std::less<>> wrapped = {
          "identifier",           "array_declarator",         "pointer_declarator",
          "reference_declarator", "parenthesized_declarator", "structured_binding_declarator"};
      std::vector<Node*> decls;
      for (auto& c : n->Children)
        if (c->Field == "declarator") decls.push_back(c.get());
      for (Node* d : decls) {
        if (wrapped.contains(d->Type)) {
          wrap(d, "variable_declarator");
          d->Field = "name";
        } else if (d->Type == "function_declarator") {
          Node* inner = childByField(d, "declarator");
          if (inner == nullptr ||
              (inner->Type != "identifier" && inner->Type != "field_identifier"))
            continue;
          d->Type = "variable_declarator";
          inner->Field = "name";
          if (Node* p = childByField(d, "parameters")) {
            p->Type = "arguments";
            p->Field = "value";
          }
        }
      }
    } else if (kind == "init_declarator") {
      n->Type = "variable_declarator";
      renameField(n, "declarator", "name");
      Node* v = childByField(n, "value");
      if (v != nullptr && v->Type == "argument_list") v->Type = "arguments";
    } else if (kind == "for_range_loop") {
      n->Type = "for_in_statement";
      renameField(n, "declarator", "left");
    } else if (kind == "catch_clause") {
      renameField(n, "parameters", "parameter");
    } else if (kind == "lambda_expression") {
      n->Type = "arrow_function";
      Node* decl = childByField(n, "declarator");
      Node* params = decl ? childByField(decl, "parameters") : nullptr;
      if (params != nullptr) {
        for (auto& slot : n->Children) {
          if (slot.get() != decl) continue;
          auto declKids = detachAll(decl);
          NodePtr p = takeFrom(declKids, params);
          for (auto& rest : declKids)
            if (rest) adopt(decl, std::move(rest));
          p->Field = "parameters";
          p->Parent = n;
          slot = std::move(p);
          break;
        }
      }
    } else if (kind == "call_expression") {
      if (Node* a = childByField(n, "arguments")) a->Type = "arguments";
    } else if (kind == "new_expression") {
      renameField(n, "type", "constructor");
      Node* a = childByField(n, "arguments");
      if (a != nullptr && a->Type == "argument_list") a->Type = "arguments";
    } else if (kind == "field_expression") {
      n->Type = "member_expression";
      renameField(n, "argument", "object");
      if (Node* f = childByField(n, "field")) {
        f->Type = "property_identifier";
        f->Field = "property";
      }
    } else if (kind == "subscript_expression") {
      renameField(n, "argument", "object");
    } else if (kind == "pointer_expression") {
      Node* op = childByField(n, "operator");
      n->Type =
          op != nullptr && text(op, src) == "*" ? "deref_expression" : "address_of_expression";
      renameField(n, "argument", "operand");
    } else if (kind == "assignment_expression") {
      Node* op = childByField(n, "operator");
      if (op != nullptr && text(op, src) != "=") n->Type = "augmented_assignment_expression";
    } else if (kind == "cast_expression") {
      n->Type = "as_expression";
      keepValueAndType(n);
    }
  }
};

// ---- Kotlin ----

void ktBlockBody(Node* n) {
  if (Node* s = childOfKind(n, "statements")) {
    s->Type = "statement_block";
    s->Field = "body";
    return;
  }
  const Node *open = nullptr, *close = nullptr;
  for (auto& c : n->Children) {
    if (!c->Named && c->Type == "{" && open == nullptr) open = c.get();
    if (!c->Named && c->Type == "}") close = c.get();
  }
  if (open == nullptr || close == nullptr) return;
  NodePtr b = makeNode("statement_block", "body", n);
  b->Start = open->Start;
  b->End = close->End;
  n->Children.push_back(std::move(b));
}

NodePtr ktArguments(Node* suffix, Node* parent) {
  NodePtr args = makeNode("arguments", "arguments", parent);
  args->Start = suffix->Start;
  args->End = suffix->End;
  auto kids = detachAll(suffix);
  for (auto& k : kids) {
    if (k->Type == "value_arguments") {
      auto vas = detachAll(k.get());
      for (auto& va : vas) {
        if (va->Type != "value_argument") continue;
        bool hasEq = false, spread = false;
        for (auto& c : va->Children) {
          if (!c->Named && c->Type == "=") hasEq = true;
          if (!c->Named && c->Type == "*") spread = true;
        }
        Node* name = hasEq ? childOfKind(va.get(), "identifier") : nullptr;
        Node* value = nullptr;
        for (auto& c : va->Children)
          if (c->Named && c.get() != name) {
            value = c.get();
            break;
          }
        if (value == nullptr) continue;
        if (name != nullptr) {
          name->Field = "name";
          value->Field = "value";
          va->Type = "keyword_argument";
          adopt(args.get(), std::move(va));
        } else if (spread) {
          va->Type = "spread_element";
          adopt(args.get(), std::move(va));
        } else {
          auto inner = detachAll(va.get());
          NodePtr v = takeFrom(inner, value);
          v->Field.clear();
          adopt(args.get(), std::move(v));
        }
      }
    } else if (k->Type == "annotated_lambda") {
      auto inner = detachAll(k.get());
      for (auto& c : inner) {
        if (c->Type != "arrow_function") continue;
        c->Field.clear();
        adopt(args.get(), std::move(c));
      }
    }
  }
  return args;
}

void ktCall(Node* n) {
  Node* callee = nullptr;
  Node* suffix = nullptr;
  for (auto& c : n->Children) {
    if (!c->Named) continue;
    if (callee == nullptr) {
      callee = c.get();
    } else if (c->Type == "call_suffix") {
      suffix = c.get();
    }
  }
  if (callee == nullptr) return;
  callee->Field = "function";
  auto kids = detachAll(n);
  adopt(n, takeFrom(kids, callee));
  if (suffix != nullptr) {
    NodePtr s = takeFrom(kids, suffix);
    adopt(n, ktArguments(s.get(), n));
  }
}

void ktChain(Node* n) {
  auto named = namedKids(n);
  if (named.empty()) return;
  Node* baseRaw = named[0];
  std::vector<Node*> suffixes(named.begin() + 1, named.end());
  // A suffix of another kind stops the folding; the node then keeps its kind and children.
  for (Node* s : suffixes)
    if (s->Type != "call_suffix" && s->Type != "indexing_suffix" && s->Type != "navigation_suffix")
      return;
  auto kids = detachAll(n);
  NodePtr base = takeFrom(kids, baseRaw);
  if (suffixes.empty()) {
    become(n, std::move(base));
    return;
  }
  for (Node* sRaw : suffixes) {
    NodePtr s = takeFrom(kids, sRaw);
    if (s->Type == "call_suffix") {
      base->Field = "function";
      NodePtr args = ktArguments(s.get(), nullptr);
      std::vector<NodePtr> parts;
      parts.push_back(std::move(base));
      parts.push_back(std::move(args));
      base = compose("call_expression", std::move(parts));
    } else if (s->Type == "indexing_suffix") {
      base->Field = "object";
      Node* idx = nullptr;
      for (auto& c : s->Children)
        if (c->Named) {
          idx = c.get();
          break;
        }
      std::vector<NodePtr> parts;
      parts.push_back(std::move(base));
      if (idx != nullptr) {
        idx->Field = "index";
        auto sk = detachAll(s.get());
        parts.push_back(takeFrom(sk, idx));
      }
      base = compose("subscript_expression", std::move(parts));
    } else if (s->Type == "navigation_suffix") {
      base->Field = "object";
      Node *member = nullptr, *op = nullptr;
      for (auto& c : s->Children) {
        if (c->Named && (c->Type == "identifier" || c->Type == "property_identifier"))
          member = c.get();
        if (!c->Named) op = c.get();
      }
      auto sk = detachAll(s.get());
      std::vector<NodePtr> parts;
      parts.push_back(std::move(base));
      if (op != nullptr) parts.push_back(takeFrom(sk, op));
      if (member != nullptr) {
        member->Type = "property_identifier";
        member->Field = "property";
        parts.push_back(takeFrom(sk, member));
      }
      base = compose("member_expression", std::move(parts));
    }
  }
  become(n, std::move(base));
}

void ktProperty(Node* n) {
  n->Type = "variable_declarator";
  auto kids = detachAll(n);
  bool sawEq = false, valueSet = false;
  for (auto& k : kids) {
    if (k->Type == "variable_declaration") {
      Node* name = childOfKind(k.get(), "identifier");
      Node* type = nullptr;
      bool after = false;
      for (auto& c : k->Children) {
        if (c.get() == name) {
          after = true;
          continue;
        }
        if (after && c->Named) {
          type = c.get();
          break;
        }
      }
      auto inner = detachAll(k.get());
      if (name != nullptr) {
        name->Field = "name";
        adopt(n, takeFrom(inner, name));
      }
      if (type != nullptr) {
        type->Field = "type";
        adopt(n, takeFrom(inner, type));
      }
      continue;
    }
    if (k->Type == "multi_variable_declaration") {
      k->Field = "name";
    } else if (!k->Named && k->Type == "=") {
      sawEq = true;
    } else if (sawEq && !valueSet && k->Named && k->Field.empty()) {
      k->Field = "value";
      valueSet = true;
    }
    adopt(n, std::move(k));
  }
}

void spliceStatements(Node* n) {
  auto kids = detachAll(n);
  for (auto& k : kids) {
    if (k->Type == "statements") {
      for (auto& c : detachAll(k.get())) adopt(n, std::move(c));
    } else {
      adopt(n, std::move(k));
    }
  }
}

struct KotlinRewriter : Rewriter {
  void finish(Node*, std::string_view) override {}
  void node(Node* n, std::string_view src) override {
    for (auto& c : n->Children)
      if (!c->Named && c->Type == "null") c->Named = true;
    static const std::map<std::string, std::string, std::less<>> plain = {
        {"simple_identifier", "identifier"},
        {"integer_literal", "number"},
        {"long_literal", "number"},
        {"real_literal", "number"},
        {"hex_literal", "number"},
        {"bin_literal", "number"},
        {"unsigned_literal", "number"},
        {"character_literal", "string"},
        {"this_expression", "this"},
        {"super_expression", "super"},
        {"spread_expression", "spread_element"},
        {"callable_reference", "function"},
        {"collection_literal", "array"},
        {"when_entry", "switch_case"}};
    static const std::set<std::string, std::less<>> binaries = {
        "additive_expression", "multiplicative_expression", "comparison_expression",
        "equality_expression", "conjunction_expression",    "disjunction_expression",
        "range_expression",    "elvis_expression",          "check_expression",
        "infix_expression"};
    const std::string kind = n->Type;
    if (auto it = plain.find(kind); it != plain.end()) {
      n->Type = it->second;
      return;
    }
    auto firstUnnamed = [&]() -> Node* {
      for (auto& c : n->Children)
        if (!c->Named) return c.get();
      return nullptr;
    };
    if (kind == "string_literal") {
      bool interp = false;
      for (auto& c : n->Children)
        if (c->Type == "interpolated_expression" || c->Type == "interpolated_identifier") {
          c->Type = "template_substitution";
          interp = true;
        }
      n->Type = interp ? "template_string" : "string";
    } else if (kind == "boolean_literal") {
      n->Type = text(n, src) == "true" ? "true" : "false";
    } else if (binaries.contains(kind)) {
      n->Type = "binary_expression";
      auto named = namedKids(n);
      if (named.size() == 2) {
        named[0]->Field = "left";
        named[1]->Field = "right";
      }
      if (Node* op = firstUnnamed()) op->Field = "operator";
    } else if (kind == "prefix_expression") {
      n->Type = "unary_expression";
      if (Node* op = firstUnnamed()) op->Field = "operator";
      if (auto named = namedKids(n); !named.empty()) named[0]->Field = "argument";
    } else if (kind == "postfix_expression") {
      Node* last = nullptr;
      for (auto& c : n->Children)
        if (!c->Named) last = c.get();
      auto t = text(last, src);
      if (last != nullptr && (t == "++" || t == "--")) {
        n->Type = "update_expression";
        if (auto named = namedKids(n); !named.empty()) named[0]->Field = "argument";
      } else if (last != nullptr && t == "!!") {
        n->Type = "non_null_expression";
      }
    } else if (kind == "assignment") {
      Node* op = firstUnnamed();
      n->Type = op != nullptr && text(op, src) != "=" ? "augmented_assignment_expression"
                                                      : "assignment_expression";
      auto named = namedKids(n);
      if (named.size() == 2) {
        named[0]->Field = "left";
        named[1]->Field = "right";
      }
    } else if (kind == "call_expression") {
      ktCall(n);
    } else if (kind == "navigation_expression" || kind == "indexing_expression" ||
               kind == "directly_assignable_expression" ||
               kind == "parenthesized_directly_assignable_expression") {
      ktChain(n);
    } else if (kind == "property_declaration") {
      ktProperty(n);
    } else if (kind == "function_declaration" || kind == "anonymous_function") {
      if (kind == "anonymous_function") n->Type = "function_expression";
      for (auto& c : n->Children)
        if (c->Type == "function_value_parameters") c->Field = "parameters";
    } else if (kind == "lambda_literal") {
      n->Type = "arrow_function";
      Node *stmts = nullptr, *params = nullptr;
      for (auto& c : n->Children) {
        if (c->Type == "statements") stmts = c.get();
        if (c->Type == "lambda_parameters") params = c.get();
      }
      if (stmts != nullptr) {
        stmts->Type = "statement_block";
        stmts->Field = "body";
      }
      if (params != nullptr) params->Field = "parameters";
    } else if (kind == "function_body") {
      n->Type = "statement_block";
      n->Field = "body";
      spliceStatements(n);
      if (!n->Children.empty() && !n->Children[0]->Named &&
          text(n->Children[0].get(), src) == "=") {
        auto named = namedKids(n);
        if (!named.empty()) wrap(named[0], "return_statement");
      }
    } else if (kind == "control_structure_body") {
      n->Type = "statement_block";
      spliceStatements(n);
    } else if (kind == "if_expression") {
      n->Type = "if_statement";
      auto named = namedKids(n);
      if (named.size() >= 2) {
        named[0]->Field = "condition";
        named[1]->Field = "consequence";
      }
      if (named.size() >= 3) {
        Node* alt = named[2];
        alt->Field = "alternative";
        auto inner = namedKids(alt);
        if (alt->Type == "statement_block" && inner.size() == 1 &&
            inner[0]->Type == "if_statement") {
          for (auto& slot : n->Children) {
            if (slot.get() != alt) continue;
            auto altKids = detachAll(alt);
            NodePtr innerIf = takeFrom(altKids, inner[0]);
            innerIf->Field = "alternative";
            innerIf->Parent = n;
            slot = std::move(innerIf);
            break;
          }
        }
      }
    } else if (kind == "for_statement") {
      n->Type = "for_in_statement";
      std::vector<Node*> named;
      for (auto& c : n->Children)
        if (c->Named && c->Type != "annotation") named.push_back(c.get());
      if (named.size() >= 3) {
        named[0]->Field = "left";
        named[1]->Field = "right";
        named.back()->Field = "body";
      }
    } else if (kind == "while_statement") {
      auto named = namedKids(n);
      if (named.size() >= 2) {
        named[0]->Field = "condition";
        named.back()->Field = "body";
      }
    } else if (kind == "do_while_statement") {
      n->Type = "do_statement";
      auto named = namedKids(n);
      if (named.size() >= 2) {
        named[0]->Field = "body";
        named.back()->Field = "condition";
      }
    } else if (kind == "jump_expression") {
      Node* op = firstUnnamed();
      std::string_view t = text(op, src);
      if (t.size() > 5 && t.starts_with("return"))
        n->Type = "return_statement";
      else if (t == "throw")
        n->Type = "throw_statement";
      else if (t.size() > 4 && t.starts_with("break"))
        n->Type = "break_statement";
      else if (t.size() > 7 && t.starts_with("continue"))
        n->Type = "continue_statement";
    } else if (kind == "try_expression") {
      n->Type = "try_statement";
      ktBlockBody(n);
    } else if (kind == "catch_block") {
      n->Type = "catch_clause";
      if (Node* id = childOfKind(n, "identifier")) id->Field = "parameter";
      ktBlockBody(n);
    } else if (kind == "finally_block") {
      n->Type = "finally_clause";
      ktBlockBody(n);
    }
  }
};

// Copies `in` and rewrites every copied node, children before their parents.
NodePtr copyRewrite(const Node* in, std::string_view src, Rewriter& rw) {
  NodePtr root = std::make_unique<Node>();
  std::vector<Node*> order;
  std::vector<std::pair<const Node*, Node*>> stack = {{in, root.get()}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    to->Type = from->Type;
    to->Field = from->Field;
    to->Named = from->Named;
    to->Start = from->Start;
    to->End = from->End;
    order.push_back(to);
    to->Children.reserve(from->Children.size());
    for (size_t i = 0; i < from->Children.size(); ++i) {
      auto copy = std::make_unique<Node>();
      copy->Parent = to;
      to->Children.push_back(std::move(copy));
    }
    for (size_t i = from->Children.size(); i-- > 0;)
      stack.push_back({from->Children[i].get(), to->Children[i].get()});
  }
  // Reverse pre-order visits every node after all of its descendants.
  for (auto it = order.rbegin(); it != order.rend(); ++it) rw.node(*it, src);
  return root;
}

}  // namespace

std::unique_ptr<Node> normalizeMirror(std::string_view lang, std::string_view src, const Node* fn) {
  if (fn == nullptr) return nullptr;
  std::unique_ptr<Rewriter> rw;
  if (lang == "c" || lang == "cpp")
    rw = std::make_unique<CxxRewriter>();
  else if (lang == "java")
    rw = std::make_unique<JavaRewriter>();
  else if (lang == "rust")
    rw = std::make_unique<RustRewriter>();
  else if (lang == "kotlin")
    rw = std::make_unique<KotlinRewriter>();
  else
    return nullptr;
  NodePtr root = copyRewrite(fn, src, *rw);
  root->Field.clear();
  root->Parent = nullptr;
  rw->finish(root.get(), src);
  return root;
}

}  // namespace tessivane::extract::detail
