// The generic symbol walker: functions of every language without a walker of its own, found by
// the structural classification and qualified by their enclosing containers and functions.
#include "internal/base/strings.h"
#include "internal/treesitterutil/treesitterutil.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

std::string userTypeHead(Node n, std::string_view source) {
  while (n.Type() == "nullable_type" || n.Type() == "parenthesized_type") {
    Node next;
    for (Node c : n.NamedChildren()) {
      std::string_view t = c.Type();
      if (t == "user_type" || t == "nullable_type" || t == "parenthesized_type") {
        next = c;
        break;
      }
    }
    if (next.IsNull()) return {};
    n = next;
  }
  if (n.Type() != "user_type") return {};
  std::string out;
  for (Node c : n.NamedChildren())
    if (c.Type() == "type_identifier") out = std::string(base::TrimSpace(NodeText(c, source)));
  return out;
}

std::string kotlinExtensionReceiver(std::string_view lang, Node n, std::string_view source) {
  if (lang != "kotlin" || n.Type() != "function_declaration") return {};
  for (Node c : n.NamedChildren()) {
    std::string_view t = c.Type();
    if (t == "user_type" || t == "nullable_type" || t == "parenthesized_type")
      return userTypeHead(c, source);
    if (t == "simple_identifier" || t == "function_value_parameters" || t == "function_body")
      return {};
  }
  return {};
}

class GenericExtractor : public langExtractor {
 public:
  SymbolList extract(Node root, std::string_view source, std::string_view path) const override {
    const Lang lang = LangForPath(path);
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
      if (treesitterutil::IsFunctionDefinition(n)) {
        std::string name = treesitterutil::DefinitionName(n, source);
        if (!name.empty()) {
          std::string receiver = kotlinExtensionReceiver(lang, n, source);
          Scope scope = receiver.empty() ? f.scope : f.scope.Extend(receiver);
          out.push_back(emit(lang, n, f.parent, name, scope, source, path));
          pushChildren(n, scope.Extend(name));
          continue;
        }
      } else if (treesitterutil::IsContainerDefinition(n)) {
        std::string name = treesitterutil::DefinitionName(n, source);
        if (!name.empty()) {
          pushChildren(n, f.scope.Extend(name));
          continue;
        }
      }
      pushChildren(n, f.scope);
    }
    return out;
  }

 private:
  static std::shared_ptr<Symbol> emit(std::string_view lang, Node n, Node parent,
                                      const std::string& name, const Scope& scope,
                                      std::string_view source, std::string_view path) {
    auto s = std::make_shared<Symbol>();
    Callees c = genericCallees(lang, n, source);
    s->CalleeNames = std::move(c.Names);
    s->MethodOnlyCallees = std::move(c.MethodOnly);
    s->Name = name;
    s->QualifiedName = scope.Qualify(name);
    s->File = std::string(path);
    s->Span = SpanOf(n);
    s->StartByte = n.StartByte();
    s->EndByte = n.EndByte();
    s->Node = n;
    s->Doc = LeadingComment(n, parent, source);
    s->SignatureText = treesitterutil::DefinitionSignature(n, source);
    s->Exported = false;
    return s;
  }
};

}  // namespace

const langExtractor& genericExtractor() {
  static const GenericExtractor e;
  return e;
}

}  // namespace tessivane::parse::detail
