// Constant declarations: top-level named values whose initial value is a short literal-like
// expression, with the compacted text of that value.
#include <span>
#include <string_view>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

constexpr size_t kMaxConstValue = 48;

bool isFileRoot(std::string_view t) {
  return t == "module" || t == "program" || t == "source_file" || t == "translation_unit" ||
         t == "compilation_unit";
}

// Whether the node at the end of `path` (root first, the node last) stands at the top level.
bool topLevel(std::span<const Node> path) {
  if (path.size() < 2) return false;
  std::string_view parent = path[path.size() - 2].Type();
  if (isFileRoot(parent)) return true;
  if (path.size() < 3) return false;
  Node grand = path[path.size() - 3];
  if (parent == "class_body")
    return grand.Type() == "class_declaration" && topLevel(path.first(path.size() - 2));
  if (parent == "namespace_body" || parent == "export_statement" || parent == "declaration_list" ||
      parent == "expression_statement") {
    std::string_view g = grand.Type();
    return g == "program" || g == "module" || g == "source_file" || g == "translation_unit" ||
           g == "namespace_definition";
  }
  return false;
}

bool hasChildOfType(Node n, std::string_view type) {
  for (uint32_t i = 0; i < n.ChildCount(); ++i)
    if (n.Child(i).Type() == type) return true;
  return false;
}

// Whether `word` is an anonymous child token of `n`. Kotlin's grammar wraps the val/var keyword
// of a property in a binding_pattern_kind node, so its anonymous children count as well.
bool hasKeywordToken(Node n, std::string_view word) {
  for (uint32_t i = 0; i < n.ChildCount(); ++i) {
    Node c = n.Child(i);
    if (!c.IsNamed() && c.Type() == word) return true;
    if (c.Type() == "binding_pattern_kind") {
      for (uint32_t j = 0; j < c.ChildCount(); ++j) {
        Node k = c.Child(j);
        if (!k.IsNamed() && k.Type() == word) return true;
      }
    }
  }
  return false;
}

bool hasModifiers(Node n, std::string_view source, std::initializer_list<std::string_view> words) {
  for (Node c : n.NamedChildren()) {
    if (c.Type() != "modifiers") continue;
    std::string joined = " " + base::Join(base::Fields(NodeText(c, source)), " ") + " ";
    for (std::string_view w : words)
      if (!base::Contains(joined, " " + std::string(w) + " ")) return false;
    return true;
  }
  return words.size() == 1 && hasKeywordToken(n, *words.begin());
}

bool isTypeChild(std::string_view t) {
  return t == "type_identifier" || t == "primitive_type" || t == "predefined_type" ||
         base::HasSuffix(t, "_type");
}

bool constExpr(Node root) {
  static const std::unordered_set<std::string_view> leaves = {
      // iota is a node of its own in the Go grammar and stands for a constant like a name.
      "nil",
      "iota",
      "none",
      "true",
      "null",
      "false",
      "float",
      "number",
      "string",
      "integer",
      "attribute",
      "undefined",
      "identifier",
      "string_lit",
      "int_literal",
      "null_literal",
      "real_literal",
      "rune_literal",
      "char_literal",
      "field_access",
      "long_literal",
      "float_literal",
      "number_literal",
      "string_literal",
      "integer_literal",
      "type_identifier",
      "boolean_literal",
      "field_expression",
      "member_expression",
      "scoped_identifier",
      "simple_identifier",
      "character_literal",
      "raw_string_literal",
      "hex_integer_literal",
      "selector_expression",
      "concatenated_string",
      "navigation_expression",
      "decimal_integer_literal",
      "integer_literal_expression",
      "interpreted_string_literal",
      "decimal_floating_point_literal"};
  static const std::unordered_set<std::string_view> composites = {"as_expression",
                                                                  "unary_operator",
                                                                  "binary_operator",
                                                                  "cast_expression",
                                                                  "shift_expression",
                                                                  "unary_expression",
                                                                  "binary_expression",
                                                                  "additive_expression",
                                                                  "type_cast_expression",
                                                                  "parenthesized_expression",
                                                                  "multiplicative_expression"};
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    if (leaves.contains(t)) continue;
    if (t == "template_string") {
      if (hasChildOfType(n, "template_substitution")) return false;
      continue;
    }
    if (!composites.contains(t)) return false;
    for (Node c : n.NamedChildren())
      if (!isTypeChild(c.Type())) stack.push_back(c);
  }
  return true;
}

bool hasLineSpace(std::string_view s) {
  return s.find_first_of(" \t\n\r") != std::string_view::npos;
}

std::optional<std::string> constValue(Node n, std::string_view source) {
  if (n.IsNull()) return std::nullopt;
  std::string text = trimmed(NodeText(n, source));
  if (n.Type() == "preproc_arg") {
    if (text.empty() || text.size() > kMaxConstValue ||
        text.find_first_of(" \t\n\r(),;{}[]") != std::string::npos)
      return std::nullopt;
    return text;
  }
  if (!constExpr(n)) return std::nullopt;
  static const std::unordered_set<std::string_view> strings = {"string",
                                                               "string_lit",
                                                               "string_literal",
                                                               "char_literal",
                                                               "rune_literal",
                                                               "character_literal",
                                                               "raw_string_literal",
                                                               "template_string",
                                                               "concatenated_string",
                                                               "interpreted_string_literal"};
  if (strings.contains(n.Type())) {
    if (text.size() > kMaxConstValue || hasLineSpace(text)) return std::nullopt;
    return text;
  }
  text = removeAllSpace(text);
  if (text.empty() || text.size() > kMaxConstValue) return std::nullopt;
  return text;
}

void addConst(std::vector<ConstDecl>& out, Node name, Node value, std::string_view kind,
              std::string_view source, std::string_view path) {
  if (name.IsNull()) return;
  auto v = constValue(value, source);
  if (!v) return;
  out.push_back({NodeText(name, source), std::string(kind), std::move(*v), std::string(path)});
}

std::vector<ConstDecl> constDeclsFromNode(std::string_view lang, std::span<const Node> path_nodes,
                                          std::string_view source, std::string_view path) {
  std::vector<ConstDecl> out;
  Node n = path_nodes.back();
  std::string_view t = n.Type();
  if (!topLevel(path_nodes)) return out;
  auto named = [&](Node x, const char* f) { return x.ChildByField(f); };
  if (t == "const_item" || t == "static_item" || t == "preproc_def") {
    Node name = named(n, "name"), value = named(n, "value");
    if (name.IsNull() || value.IsNull()) return out;
    addConst(out, name, value,
             t == "const_item"    ? "const"
             : t == "static_item" ? "static"
                                  : "define",
             source, path);
  } else if (t == "declaration") {
    if (!hasChildOfType(n, "type_qualifier")) return out;
    for (Node c : n.NamedChildren()) {
      if (c.Type() != "init_declarator") continue;
      Node decl = named(c, "declarator");
      if (decl.Type() != "identifier") continue;
      addConst(out, decl, named(c, "value"), "const", source, path);
    }
  } else if (t == "const_declaration" || t == "var_declaration") {
    std::string_view kind = t == "const_declaration" ? "const" : "var";
    for (Node spec : n.NamedChildren()) {
      if (spec.Type() != "const_spec" && spec.Type() != "var_spec") continue;
      std::vector<Node> names;
      for (Node c : spec.NamedChildren())
        if (c.Type() == "identifier") names.push_back(c);
      Node value = named(spec, "value");
      if (value.IsNull() || value.Type() != "expression_list" ||
          value.NamedChildCount() != names.size())
        continue;
      for (size_t i = 0; i < names.size(); ++i)
        addConst(out, names[i], value.NamedChild(static_cast<uint32_t>(i)), kind, source, path);
    }
  } else if (t == "field_declaration") {
    if (lang != "java" || !hasModifiers(n, source, {"static", "final"})) return out;
    for (Node c : n.NamedChildren()) {
      if (c.Type() != "variable_declarator") continue;
      Node name = named(c, "name"), value = named(c, "value");
      if (name.IsNull() || value.IsNull()) continue;
      addConst(out, name, value, "final", source, path);
    }
  } else if (t == "lexical_declaration" || t == "variable_declaration") {
    std::string kind = "let";
    for (uint32_t i = 0; i < n.ChildCount(); ++i) {
      Node c = n.Child(i);
      if (!c.IsNamed() && (c.Type() == "const" || c.Type() == "var")) kind = std::string(c.Type());
    }
    for (Node c : n.NamedChildren()) {
      if (c.Type() != "variable_declarator") continue;
      Node name = named(c, "name");
      if (name.Type() != "identifier") continue;
      addConst(out, name, named(c, "value"), kind, source, path);
    }
  } else if (t == "expression_statement") {
    if (n.NamedChildCount() == 0) return out;
    Node a = n.NamedChild(0);
    if (a.Type() != "assignment") return out;
    Node left = named(a, "left");
    if (left.Type() != "identifier") return out;
    addConst(out, left, named(a, "right"), "var", source, path);
  } else if (t == "property_declaration") {
    if (!hasModifiers(n, source, {"const"}) && !hasModifiers(n, source, {"val"})) return out;
    Node name, value;
    for (Node c : n.NamedChildren()) {
      std::string_view ct = c.Type();
      if (ct == "variable_declaration") {
        if (c.NamedChildCount() > 0 && c.NamedChild(0).Type() == "simple_identifier")
          name = c.NamedChild(0);
      } else if (ct != "modifiers" && ct != "type_modifiers" && !name.IsNull() && value.IsNull()) {
        value = c;
      }
    }
    if (name.IsNull() || value.IsNull()) return out;
    addConst(out, name, value, "const", source, path);
  }
  return out;
}

}  // namespace

std::vector<ConstDecl> collectConstDecls(std::string_view lang, Node root, std::string_view source,
                                         std::string_view path) {
  std::vector<ConstDecl> out;
  if (root.IsNull()) return out;
  // Each entry is the path from the root to the node; the walk stops below depth 3.
  std::vector<std::vector<Node>> stack = {{root}};
  while (!stack.empty()) {
    std::vector<Node> nodes = std::move(stack.back());
    stack.pop_back();
    auto found = constDeclsFromNode(lang, nodes, source, path);
    out.insert(out.end(), found.begin(), found.end());
    if (nodes.size() > 3) continue;
    auto children = nodes.back().Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      std::vector<Node> child = nodes;
      child.push_back(*it);
      stack.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace tessivane::parse::detail
