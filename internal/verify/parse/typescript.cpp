// The TypeScript and JavaScript symbol walker: declared functions, methods and functions bound to
// variables or class fields, qualified by their enclosing classes and functions.
#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

constexpr std::array<std::string_view, 13> kIterMethods = {
    "map",  "filter",    "forEach",  "reduce",        "reduceRight", "some", "every",
    "find", "findIndex", "findLast", "findLastIndex", "flatMap",     "sort"};

bool isOneOf(std::string_view t, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

Node tsFunctionValue(Node n) {
  Node value = n.ChildByField("value");
  if (value.IsNull()) return {};
  if (!isOneOf(value.Type(),
               {"function", "function_expression", "arrow_function", "generator_function"}))
    return {};
  if (n.Type() == "variable_declarator") {
    Node name = n.ChildByField("name");
    if (name.IsNull() || name.Type() != "identifier") return {};
  }
  return value;
}

bool tsIsExtractedDef(Node n) {
  std::string_view t = n.Type();
  if (isOneOf(t, {"function_declaration", "generator_function_declaration", "method_definition"}))
    return true;
  if (isOneOf(t, {"variable_declarator", "field_definition", "public_field_definition"}))
    return !tsFunctionValue(n).IsNull();
  return false;
}

// The index in `ancestors` of the doc anchor's parent, and the anchor itself.
std::pair<Node, Node> tsDocAnchor(Node n, const std::vector<Node>& ancestors) {
  size_t i = ancestors.size();
  Node anchor = n;
  while (i > 0 && isOneOf(ancestors[i - 1].Type(),
                          {"export_statement", "lexical_declaration", "variable_declaration",
                           "variable_declarator", "field_definition", "public_field_definition"})) {
    anchor = ancestors[i - 1];
    --i;
  }
  return {anchor, i > 0 ? ancestors[i - 1] : Node()};
}

bool tsExported(const std::vector<Node>& ancestors) {
  for (size_t i = ancestors.size(); i-- > 0;) {
    std::string_view t = ancestors[i].Type();
    if (t == "export_statement") return true;
    if (!isOneOf(t, {"class", "class_body", "class_declaration", "abstract_class_declaration",
                     "lexical_declaration", "variable_declaration", "variable_declarator",
                     "field_definition", "public_field_definition"}))
      return false;
  }
  return false;
}

std::string tsSignature(Node n, std::string_view source) {
  Node params = n.ChildByField("parameters");
  if (params.IsNull()) params = n.ChildByField("parameter");
  std::string sig = NodeText(params, source);
  if (Node ret = n.ChildByField("return_type"); !ret.IsNull()) sig += NodeText(ret, source);
  return sig;
}

void tsPatternBindings(Node root, std::string_view source, std::vector<std::string>& out) {
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.IsNull()) continue;
    std::string_view t = n.Type();
    if (t == "identifier" || t == "shorthand_property_identifier_pattern") {
      out.push_back(NodeText(n, source));
    } else if (t == "required_parameter" || t == "optional_parameter") {
      stack.push_back(n.ChildByField("pattern"));
    } else if (t == "assignment_pattern" || t == "object_assignment_pattern") {
      stack.push_back(n.ChildByField("left"));
    } else if (t == "pair_pattern") {
      stack.push_back(n.ChildByField("value"));
    } else if (t == "object_pattern" || t == "array_pattern" || t == "rest_pattern") {
      auto named = n.NamedChildren();
      for (auto it = named.rbegin(); it != named.rend(); ++it) stack.push_back(*it);
    }
  }
}

std::vector<std::string> tsParams(Node n, std::string_view source) {
  std::vector<std::string> out;
  if (Node params = n.ChildByField("parameters"); !params.IsNull()) {
    for (Node p : params.NamedChildren()) tsPatternBindings(p, source, out);
  } else if (Node param = n.ChildByField("parameter"); !param.IsNull()) {
    out.push_back(NodeText(param, source));
  }
  return out;
}

bool tsSimpleChain(Node n) {
  while (true) {
    std::string_view t = n.Type();
    if (t == "this" || t == "super" || t == "identifier") return true;
    if (t == "member_expression") {
      n = n.ChildByField("object");
      continue;
    }
    if (t == "non_null_expression") {
      auto named = n.NamedChildren();
      if (named.size() != 1) return false;
      n = named[0];
      continue;
    }
    return false;
  }
}

std::string tsRenderChain(Node n, std::string_view source) {
  std::vector<std::string> props;
  while (true) {
    if (n.Type() == "member_expression") {
      props.push_back(fieldText(n, "property", source));
      n = n.ChildByField("object");
    } else if (n.Type() == "non_null_expression") {
      auto named = n.NamedChildren();
      n = named.empty() ? Node() : named[0];
    } else {
      break;
    }
  }
  std::string out = NodeText(n, source);
  for (auto it = props.rbegin(); it != props.rend(); ++it) out += "." + *it;
  return out;
}

std::string tsRenderCallee(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (t == "identifier" || t == "super") return NodeText(n, source);
    if (t == "member_expression") {
      std::string prop = fieldText(n, "property", source);
      Node object = n.ChildByField("object");
      if (!object.IsNull() && tsSimpleChain(object))
        return tsRenderChain(object, source) + "." + prop;
      return prop;
    }
    if (t == "non_null_expression" || t == "parenthesized_expression") {
      auto named = n.NamedChildren();
      if (named.size() != 1) return {};
      n = named[0];
      continue;
    }
    return {};
  }
  return {};
}

std::string tsJSXComponentReference(Node element, std::string_view source) {
  std::string name(base::TrimSpace(NodeText(element.ChildByField("name"), source)));
  if (name.empty()) return {};
  auto [r, w] = base::DecodeRune(name);
  if (w == 0 || r == base::kRuneError || !base::IsUpper(r)) return {};
  return name;
}

std::vector<std::string> tsIterCallbackRefs(Node call, std::string_view source) {
  std::vector<std::string> out;
  Node fn = call.ChildByField("function");
  if (fn.Type() != "member_expression") return out;
  Node prop = fn.ChildByField("property");
  if (prop.IsNull()) return out;
  std::string method = NodeText(prop, source);
  if (std::find(kIterMethods.begin(), kIterMethods.end(), method) == kIterMethods.end()) return out;
  for (Node arg : call.ChildByField("arguments").NamedChildren())
    if (arg.Type() == "identifier") out.push_back(NodeText(arg, source));
  return out;
}

class TsExtractor : public langExtractor {
 public:
  SymbolList extract(Node root, std::string_view source, std::string_view path) const override {
    SymbolList out;
    struct Frame {
      Node node;
      size_t depth;  // number of ancestors
      Scope scope;
    };
    std::vector<Frame> stack = {{root, 0, Scope()}};
    std::vector<Node> ancestors;
    auto pushChildren = [&](Node n, size_t depth, const Scope& scope) {
      auto children = n.NamedChildren();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({*it, depth, scope});
    };
    while (!stack.empty()) {
      Frame f = std::move(stack.back());
      stack.pop_back();
      ancestors.resize(f.depth);
      Node n = f.node;
      std::string_view t = n.Type();
      if (isOneOf(
              t, {"function_declaration", "generator_function_declaration", "method_definition"})) {
        std::string name = fieldText(n, "name", source);
        if (!name.empty()) out.push_back(emit(n, ancestors, name, f.scope, source, path));
        ancestors.push_back(n);
        pushChildren(n, f.depth + 1, name.empty() ? f.scope : f.scope.Extend(name));
        continue;
      }
      if (isOneOf(t, {"variable_declarator", "field_definition", "public_field_definition"})) {
        if (Node value = tsFunctionValue(n); !value.IsNull()) {
          Node name_node = n.ChildByField("name");
          if (name_node.IsNull() && t != "variable_declarator")
            name_node = n.ChildByField("property");
          std::string name = NodeText(name_node, source);
          ancestors.push_back(n);
          if (!name.empty()) out.push_back(emit(value, ancestors, name, f.scope, source, path));
          ancestors.push_back(value);
          pushChildren(value, f.depth + 2, name.empty() ? f.scope : f.scope.Extend(name));
          continue;
        }
      }
      Scope scope = f.scope;
      if (isOneOf(t, {"class", "class_declaration", "abstract_class_declaration"})) {
        std::string name = fieldText(n, "name", source);
        if (!name.empty()) scope = scope.Extend(name);
      }
      ancestors.push_back(n);
      pushChildren(n, f.depth + 1, scope);
    }
    return out;
  }

 private:
  static std::shared_ptr<Symbol> emit(Node n, const std::vector<Node>& ancestors,
                                      const std::string& name, const Scope& scope,
                                      std::string_view source, std::string_view path) {
    auto s = std::make_shared<Symbol>();
    Callees c = tsCallees(n, source);
    s->CalleeNames = std::move(c.Names);
    s->MethodOnlyCallees = std::move(c.MethodOnly);
    s->QualifiedName = scope.Qualify(name);
    s->Span = SpanOf(n);
    s->StartByte = n.StartByte();
    s->EndByte = n.EndByte();
    auto [anchor, anchor_parent] = tsDocAnchor(n, ancestors);
    s->Doc = LeadingComment(anchor, anchor_parent, source);
    s->SignatureText = tsSignature(n, source);
    s->Exported = tsExported(ancestors);
    s->Params = tsParams(n, source);
    s->Name = name;
    s->File = std::string(path);
    s->Node = n;
    return s;
  }
};

}  // namespace

Callees tsCallees(Node root, std::string_view source) {
  Callees out;
  std::vector<std::string> collapsed;
  std::vector<Node> stack;
  auto push = [&](Node n) {
    auto children = n.NamedChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  };
  push(root);
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (tsIsExtractedDef(n)) continue;
    std::string_view t = n.Type();
    if (t == "new_expression") {
      std::string name = tsRenderCallee(n.ChildByField("constructor"), source);
      if (!name.empty()) out.Names.push_back(std::move(name));
    } else if (t == "call_expression") {
      Node fn = n.ChildByField("function");
      std::string name = tsRenderCallee(fn, source);
      if (!name.empty()) {
        if (collapsedMethodCall(fn, name)) collapsed.push_back(name);
        out.Names.push_back(std::move(name));
      }
      for (auto& ref : tsIterCallbackRefs(n, source)) out.Names.push_back(std::move(ref));
    } else if (t == "jsx_opening_element" || t == "jsx_self_closing_element") {
      std::string ref = tsJSXComponentReference(n, source);
      if (!ref.empty()) out.Names.push_back(std::move(ref));
    }
    push(n);
  }
  out.MethodOnly = methodOnlyNames(out.Names, collapsed);
  return out;
}

const langExtractor& tsExtractor() {
  static const TsExtractor e;
  return e;
}

}  // namespace tessivane::parse::detail
