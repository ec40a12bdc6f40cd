// The Python symbol walker: every function at any depth, qualified by its enclosing classes and
// functions.
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

std::string pyDocstring(Node fn, std::string_view source) {
  auto body = fn.ChildByField("body").NamedChildren();
  if (body.empty() || body[0].Type() != "expression_statement") return {};
  auto inner = body[0].NamedChildren();
  if (inner.size() != 1 || inner[0].Type() != "string") return {};
  return NodeText(inner[0], source);
}

std::string pySignature(Node fn, std::string_view source) {
  std::string sig = fieldText(fn, "parameters", source);
  if (Node ret = fn.ChildByField("return_type"); !ret.IsNull())
    sig += " -> " + NodeText(ret, source);
  return sig;
}

// Appends the names a parameter binds (explicit stack over nested patterns, in order).
void pyParamBindings(Node param, std::string_view source, std::vector<std::string>& out) {
  std::vector<Node> stack = {param};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    std::vector<Node> next;
    if (t == "identifier") {
      out.push_back(NodeText(n, source));
    } else if (t == "typed_parameter") {
      Node type = n.ChildByField("type");
      for (Node c : n.NamedChildren())
        if (!(c == type)) next.push_back(c);
    } else if (t == "default_parameter" || t == "typed_default_parameter") {
      if (Node name = n.ChildByField("name"); !name.IsNull()) next.push_back(name);
    } else if (t == "tuple_pattern" || t == "list_splat_pattern" ||
               t == "dictionary_splat_pattern") {
      next = n.NamedChildren();
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
}

std::vector<std::string> pyParams(Node fn, std::string_view source) {
  std::vector<std::string> out;
  for (Node p : fn.ChildByField("parameters").NamedChildren()) pyParamBindings(p, source, out);
  return out;
}

std::string pyRenderCallee(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (t == "identifier") return NodeText(n, source);
    if (t == "attribute") {
      std::string attr = fieldText(n, "attribute", source);
      Node object = n.ChildByField("object");
      if (!object.IsNull() && isSimpleChain(object, "attribute", "object"))
        return renderChain(object, source, "attribute", "object", "attribute") + "." + attr;
      return attr;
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

class PyExtractor : public langExtractor {
 public:
  SymbolList extract(Node root, std::string_view source, std::string_view path) const override {
    SymbolList out;
    struct Frame {
      Node node;
      Node parent;
      Scope scope;
    };
    std::vector<Frame> stack = {{root, Node(), Scope()}};
    auto pushChildren = [&](Node n, const Scope& scope) {
      auto children = n.NamedChildren();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({*it, n, scope});
    };
    while (!stack.empty()) {
      Frame f = std::move(stack.back());
      stack.pop_back();
      Node n = f.node;
      std::string_view t = n.Type();
      if (t == "function_definition") {
        std::string name = fieldText(n, "name", source);
        if (!name.empty()) out.push_back(emit(n, f.parent, name, f.scope, source, path));
        pushChildren(n, name.empty() ? f.scope : f.scope.Extend(name));
      } else if (t == "decorated_definition") {
        Node def = n.ChildByField("definition");
        if (def.IsNull()) {
          pushChildren(n, f.scope);
        } else if (def.Type() == "function_definition") {
          std::string name = fieldText(def, "name", source);
          if (!name.empty()) {
            auto s = emit(def, n, name, f.scope, source, path);
            s->HashNode = n;
            out.push_back(std::move(s));
          }
          pushChildren(def, name.empty() ? f.scope : f.scope.Extend(name));
        } else {
          stack.push_back({def, n, f.scope});
        }
      } else if (t == "class_definition") {
        std::string name = fieldText(n, "name", source);
        pushChildren(n, name.empty() ? f.scope : f.scope.Extend(name));
      } else {
        pushChildren(n, f.scope);
      }
    }
    return out;
  }

 private:
  static std::shared_ptr<Symbol> emit(Node fn, Node parent, const std::string& name,
                                      const Scope& scope, std::string_view source,
                                      std::string_view path) {
    (void)parent;
    auto s = std::make_shared<Symbol>();
    Callees c = pyCallees(fn, source);
    s->CalleeNames = std::move(c.Names);
    s->MethodOnlyCallees = std::move(c.MethodOnly);
    s->Name = name;
    s->QualifiedName = scope.Qualify(name);
    s->Span = SpanOf(fn);
    s->StartByte = fn.StartByte();
    s->EndByte = fn.EndByte();
    s->Doc = pyDocstring(fn, source);
    s->SignatureText = pySignature(fn, source);
    s->Params = pyParams(fn, source);
    s->Exported = name.front() != '_';
    s->Node = fn;
    s->File = std::string(path);
    return s;
  }
};

}  // namespace

Callees pyCallees(Node fn, std::string_view source) {
  Callees out;
  std::vector<std::string> collapsed;
  std::vector<Node> stack;
  auto children = fn.NamedChildren();
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    if (t == "function_definition" || t == "decorated_definition") continue;
    if (t == "call") {
      Node callee = n.ChildByField("function");
      std::string name = pyRenderCallee(callee, source);
      if (!name.empty()) {
        if (collapsedMethodCall(callee, name)) collapsed.push_back(name);
        out.Names.push_back(std::move(name));
      }
    }
    auto kids = n.NamedChildren();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  out.MethodOnly = methodOnlyNames(out.Names, collapsed);
  return out;
}

const langExtractor& pyExtractor() {
  static const PyExtractor e;
  return e;
}

}  // namespace tessivane::parse::detail
