// The Go symbol walker: every top-level function and method of a Go file.
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

bool goExported(std::string_view name) {
  auto [r, w] = base::DecodeRune(name);
  return w > 0 && r != base::kRuneError && base::IsUpper(r);
}

std::string goReceiverTypeName(Node decl, std::string_view source) {
  Node recv = decl.ChildByField("receiver");
  auto params = recv.NamedChildren();
  if (params.empty()) return {};
  Node t = params[0].ChildByField("type");
  while (!t.IsNull()) {
    if (t.Type() == "generic_type") {
      t = t.ChildByField("type");
    } else if (t.Type() == "pointer_type") {
      auto named = t.NamedChildren();
      t = named.empty() ? Node() : named[0];
    } else {
      break;
    }
  }
  if (t.IsNull()) return {};
  return std::string(base::TrimPrefix(NodeText(t, source), "*"));
}

std::string goSignature(Node decl, std::string_view source) {
  std::string sig = fieldText(decl, "parameters", source);
  if (Node result = decl.ChildByField("result"); !result.IsNull())
    sig += " " + NodeText(result, source);
  return sig;
}

void goParamListNames(Node list, std::string_view source, std::vector<std::string>& out) {
  for (Node p : list.NamedChildren()) {
    if (p.Type() == "parameter_declaration") {
      // Every child in the "name" field, in order (two names may share one type).
      TSTreeCursor cur = ts_tree_cursor_new(p.raw());
      if (ts_tree_cursor_goto_first_child(&cur)) {
        do {
          const char* field = ts_tree_cursor_current_field_name(&cur);
          if (field && std::string_view(field) == "name")
            out.push_back(NodeText(Node(ts_tree_cursor_current_node(&cur)), source));
        } while (ts_tree_cursor_goto_next_sibling(&cur));
      }
      ts_tree_cursor_delete(&cur);
    } else if (p.Type() == "variadic_parameter_declaration") {
      if (Node name = p.ChildByField("name"); !name.IsNull()) out.push_back(NodeText(name, source));
    }
  }
}

std::vector<std::string> goParams(Node decl, std::string_view source) {
  std::vector<std::string> out;
  if (Node recv = decl.ChildByField("receiver"); !recv.IsNull())
    goParamListNames(recv, source, out);
  goParamListNames(decl.ChildByField("parameters"), source, out);
  if (Node result = decl.ChildByField("result");
      !result.IsNull() && result.Type() == "parameter_list")
    goParamListNames(result, source, out);
  return out;
}

std::string goRenderCallee(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (t == "identifier") return NodeText(n, source);
    if (t == "index_expression") {
      n = n.ChildByField("operand");
      continue;
    }
    if (t == "selector_expression") {
      std::string field = fieldText(n, "field", source);
      Node operand = n.ChildByField("operand");
      if (!operand.IsNull() && isSimpleChain(operand, "selector_expression", "operand"))
        return renderChain(operand, source, "selector_expression", "operand", "field") + "." +
               field;
      return field;
    }
    if (t == "parenthesized_expression") {
      auto named = n.NamedChildren();
      if (named.size() != 1) return {};
      n = named[0];
      continue;
    }
    return {};
  }
  return {};
}

class GoExtractor : public langExtractor {
 public:
  SymbolList extract(Node root, std::string_view source, std::string_view path) const override {
    SymbolList out;
    // (node, parent) pairs; declarations are not entered.
    std::vector<std::pair<Node, Node>> stack = {{root, Node()}};
    while (!stack.empty()) {
      auto [n, parent] = stack.back();
      stack.pop_back();
      std::string_view t = n.Type();
      if (t == "method_declaration" || t == "function_declaration") {
        std::string name = fieldText(n, "name", source);
        if (name.empty()) continue;
        std::string qualified = name;
        if (t == "method_declaration") {
          std::string recv = goReceiverTypeName(n, source);
          if (!recv.empty()) qualified = recv + "." + name;
        }
        out.push_back(emit(n, parent, name, qualified, source, path));
        continue;
      }
      auto children = n.NamedChildren();
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, n});
    }
    return out;
  }

 private:
  static std::shared_ptr<Symbol> emit(Node n, Node parent, const std::string& name,
                                      const std::string& qualified, std::string_view source,
                                      std::string_view path) {
    auto s = std::make_shared<Symbol>();
    Callees c = goCallees(n, source);
    s->CalleeNames = std::move(c.Names);
    s->MethodOnlyCallees = std::move(c.MethodOnly);
    s->Name = name;
    s->QualifiedName = qualified;
    s->Span = SpanOf(n);
    s->StartByte = n.StartByte();
    s->EndByte = n.EndByte();
    s->Doc = LeadingComment(n, parent, source);
    s->SignatureText = goSignature(n, source);
    s->Exported = goExported(name);
    s->Params = goParams(n, source);
    s->Node = n;
    s->File = std::string(path);
    return s;
  }
};

}  // namespace

Callees goCallees(Node decl, std::string_view source) {
  Callees out;
  std::vector<std::string> collapsed;
  std::vector<Node> stack = {decl};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.Type() == "call_expression") {
      Node fn = n.ChildByField("function");
      std::string name = goRenderCallee(fn, source);
      if (!name.empty()) {
        if (collapsedMethodCall(fn, name)) collapsed.push_back(name);
        out.Names.push_back(std::move(name));
      }
    }
    auto children = n.NamedChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  out.MethodOnly = methodOnlyNames(out.Names, collapsed);
  return out;
}

const langExtractor& goExtractor() {
  static const GoExtractor e;
  return e;
}

}  // namespace tessivane::parse::detail
