// Module-level variables of Python, Go, JavaScript and TypeScript files, with the type that a
// direct construction in the initial value names.
#include <string_view>

#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

std::string goCompositeType(Node value, std::string_view source) {
  if (value.IsNull()) return {};
  if (value.Type() == "unary_expression") {
    Node op = value.ChildByField("operator");
    Node operand = value.ChildByField("operand");
    if (op.IsNull() || operand.IsNull() || NodeText(op, source) != "&") return {};
    value = operand;
  }
  if (value.Type() != "composite_literal") return {};
  Node type = value.ChildByField("type");
  if (type.Type() != "type_identifier") return {};
  return NodeText(type, source);
}

void add(std::vector<InstanceDecl>& out, std::string_view name, std::string_view ctor,
         std::string_view path) {
  std::string n = trimmed(name);
  if (n.empty()) return;
  out.push_back({std::move(n), trimmed(ctor), std::string(path)});
}

void pyInstances(Node stmt, std::string_view source, std::string_view path,
                 std::vector<InstanceDecl>& out) {
  if (stmt.Type() != "expression_statement") return;
  for (Node a : stmt.NamedChildren()) {
    if (a.Type() != "assignment") continue;
    Node left = a.ChildByField("left");
    if (left.Type() != "identifier") continue;
    Node right = a.ChildByField("right");
    std::string ctor;
    if (right.Type() == "call") {
      Node fn = right.ChildByField("function");
      if (fn.Type() == "identifier") ctor = NodeText(fn, source);
    }
    add(out, NodeText(left, source), ctor, path);
  }
}

void goInstances(Node decl, std::string_view source, std::string_view path,
                 std::vector<InstanceDecl>& out) {
  if (decl.Type() != "var_declaration") return;
  std::vector<Node> specs;
  for (Node c : decl.NamedChildren()) {
    if (c.Type() == "var_spec") specs.push_back(c);
    if (c.Type() == "var_spec_list")
      for (Node s : c.NamedChildren())
        if (s.Type() == "var_spec") specs.push_back(s);
  }
  for (Node spec : specs) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < spec.ChildCount(); ++i)
      if (spec.FieldNameOfChild(i) == "name") names.push_back(NodeText(spec.Child(i), source));
    std::vector<Node> values = spec.ChildByField("value").NamedChildren();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string ctor =
          values.size() == names.size() ? goCompositeType(values[i], source) : std::string();
      add(out, names[i], ctor, path);
    }
  }
}

void jsInstances(Node stmt, std::string_view source, std::string_view path,
                 std::vector<InstanceDecl>& out) {
  if (stmt.Type() == "export_statement") stmt = stmt.ChildByField("declaration");
  if (stmt.Type() != "lexical_declaration" && stmt.Type() != "variable_declaration") return;
  for (Node d : stmt.NamedChildren()) {
    if (d.Type() != "variable_declarator") continue;
    Node name = d.ChildByField("name");
    if (name.Type() != "identifier") continue;
    Node value = d.ChildByField("value");
    std::string ctor;
    if (value.Type() == "new_expression") {
      Node c = value.ChildByField("constructor");
      if (c.Type() == "identifier") ctor = NodeText(c, source);
    }
    add(out, NodeText(name, source), ctor, path);
  }
}

}  // namespace

std::vector<InstanceDecl> collectInstanceDecls(std::string_view lang, Node root,
                                               std::string_view source, std::string_view path) {
  std::vector<InstanceDecl> out;
  if (root.IsNull()) return out;
  for (Node stmt : root.NamedChildren()) {
    if (lang == "py") {
      pyInstances(stmt, source, path, out);
    } else if (lang == "go") {
      goInstances(stmt, source, path, out);
    } else if (lang == "js" || lang == "ts" || lang == "tsx") {
      jsInstances(stmt, source, path, out);
    }
  }
  return out;
}

}  // namespace tessivane::parse::detail
