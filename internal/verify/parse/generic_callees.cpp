// The method-only callee rule shared by all walkers, and the callee collection of the generic
// walker.
#include <algorithm>
#include <array>
#include <map>

#include "internal/base/strings.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

constexpr std::array<std::string_view, 5> kMemberAccess = {
    "selector_expression", "member_expression", "attribute", "field_expression",
    "navigation_expression"};

bool isMemberAccess(std::string_view t) {
  return std::find(kMemberAccess.begin(), kMemberAccess.end(), t) != kMemberAccess.end();
}

std::string foldPath(std::string_view text) {
  std::string joined;
  for (auto f : base::Fields(text)) joined += f;
  return base::ReplaceAll(joined, "::", ".");
}

bool isOneOf(std::string_view t, std::initializer_list<std::string_view> types) {
  for (auto x : types)
    if (t == x) return true;
  return false;
}

// The text of the last "simple_identifier" among the named children of `n`.
std::string lastSimpleIdentifier(Node n, std::string_view source) {
  std::string out;
  for (Node c : n.NamedChildren())
    if (c.Type() == "simple_identifier") out = NodeText(c, source);
  return out;
}

// Receiver chains are all-or-nothing: a part that cannot be rendered empties the whole chain.
// Iterative: the chain is unwound into its parts first, then rendered from the innermost.
std::string genericChain(Node n, std::string_view source) {
  std::vector<std::string> suffixes;  // ".field" parts, outermost last
  while (true) {
    if (n.IsNull()) return {};
    std::string_view t = n.Type();
    if (isOneOf(t, {"identifier", "field_identifier", "simple_identifier", "self", "this", "super",
                    "this_expression"})) {
      std::string out = NodeText(n, source);
      for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) out += *it;
      return out;
    }
    if (isOneOf(t, {"scoped_identifier", "qualified_identifier"})) {
      std::string out = foldPath(NodeText(n, source));
      if (out.empty()) return {};
      for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) out += *it;
      return out;
    }
    if (t == "field_access") {
      std::string field = fieldText(n, "field", source);
      if (field.empty()) return {};
      suffixes.push_back("." + field);
      n = n.ChildByField("object");
      continue;
    }
    if (t == "field_expression") {
      std::string field = fieldText(n, "field", source);
      if (field.empty()) return {};
      suffixes.push_back("." + field);
      Node v = n.ChildByField("value");
      n = v.IsNull() ? n.ChildByField("argument") : v;
      continue;
    }
    if (t == "navigation_expression") {
      auto named = n.NamedChildren();
      if (named.size() < 2) return {};
      std::string member = lastSimpleIdentifier(named[1], source);
      if (member.empty()) return {};
      suffixes.push_back("." + member);
      n = named[0];
      continue;
    }
    if (t == "parenthesized_expression") {
      auto named = n.NamedChildren();
      if (named.size() != 1) return {};
      n = named[0];
      continue;
    }
    return {};
  }
}

std::string genericCalleeName(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (isOneOf(t, {"identifier", "field_identifier", "simple_identifier"}))
      return NodeText(n, source);
    if (isOneOf(t, {"scoped_identifier", "qualified_identifier"}))
      return foldPath(NodeText(n, source));
    if (t == "field_expression") {
      std::string field = fieldText(n, "field", source);
      Node recv = n.ChildByField("value");
      if (recv.IsNull()) recv = n.ChildByField("argument");
      std::string chain = genericChain(recv, source);
      if (!chain.empty() && !field.empty()) return chain + "." + field;
      return field;
    }
    if (t == "generic_function") {
      n = n.ChildByField("function");
      continue;
    }
    if (t == "template_function") {
      n = n.ChildByField("name");
      continue;
    }
    if (t == "navigation_expression") {
      auto named = n.NamedChildren();
      if (named.size() < 2) return {};
      std::string member = lastSimpleIdentifier(named[1], source);
      if (member.empty()) return {};
      std::string chain = genericChain(named[0], source);
      return chain.empty() ? member : chain + "." + member;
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

std::string genericTypeName(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (t == "identifier" || t == "type_identifier") return NodeText(n, source);
    if (t == "qualified_identifier" || t == "scoped_type_identifier")
      return foldPath(NodeText(n, source));
    if (t == "generic_type" || t == "template_type") {
      auto named = n.NamedChildren();
      if (named.empty()) return {};
      n = named[0];
      continue;
    }
    return {};
  }
  return {};
}

}  // namespace

bool collapsedMethodCall(Node n, std::string_view name) {
  if (n.IsNull() || name.empty() || name.find('.') != std::string_view::npos) return false;
  while (true) {
    std::string_view t = n.Type();
    Node next;
    if (t == "generic_function") {
      next = n.ChildByField("function");
    } else if (t == "index_expression") {
      next = n.ChildByField("operand");
    } else if (t == "template_function") {
      next = n.ChildByField("name");
    } else if (t == "non_null_expression" || t == "parenthesized_expression") {
      auto named = n.NamedChildren();
      if (named.size() != 1) return false;
      next = named[0];
    } else {
      return isMemberAccess(t);
    }
    if (next.IsNull()) return false;
    n = next;
  }
}

std::optional<std::vector<std::string>> methodOnlyNames(const std::vector<std::string>& callees,
                                                        const std::vector<std::string>& collapsed) {
  if (collapsed.empty()) return std::nullopt;
  std::map<std::string, int, std::less<>> in_callees, in_collapsed;
  for (const auto& c : callees) ++in_callees[c];
  for (const auto& c : collapsed) ++in_collapsed[c];
  std::vector<std::string> out;
  for (const auto& [name, count] : in_collapsed)  // map order: ascending by bytes
    if (in_callees[name] == count) out.push_back(name);
  return out;
}

Callees genericCallees(std::string_view lang, Node root, std::string_view source) {
  Callees out;
  std::string_view nested;  // definition type whose subtree is not entered
  if (lang == "c" || lang == "cpp")
    nested = "function_definition";
  else if (lang == "rust")
    nested = "function_item";
  else if (lang == "kotlin")
    nested = "function_declaration";
  else if (lang != "java")
    return out;
  std::vector<std::string> collapsed;
  auto record = [&](std::string name, bool is_collapsed) {
    if (name.empty()) return;
    if (is_collapsed) collapsed.push_back(name);
    out.Names.push_back(std::move(name));
  };
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    bool is_root = n == root;
    if (!is_root) {
      if (lang == "java" ? (t == "method_declaration" || t == "constructor_declaration")
                         : t == nested)
        continue;
    }
    if (lang == "c" || lang == "cpp") {
      if (t == "call_expression") {
        Node fn = n.ChildByField("function");
        std::string name = genericCalleeName(fn, source);
        record(name, collapsedMethodCall(fn, name));
      } else if (t == "new_expression") {
        record(genericTypeName(n.ChildByField("type"), source), false);
      }
    } else if (lang == "java") {
      if (t == "method_invocation") {
        std::string member = fieldText(n, "name", source);
        Node object = n.ChildByField("object");
        std::string name = member;
        if (!object.IsNull() && !member.empty()) {
          std::string chain = genericChain(object, source);
          if (!chain.empty()) name = chain + "." + member;
        }
        record(name, !object.IsNull() && name.find('.') == std::string::npos);
      } else if (t == "object_creation_expression") {
        record(genericTypeName(n.ChildByField("type"), source), false);
      }
    } else if (lang == "rust") {
      if (t == "call_expression") {
        Node fn = n.ChildByField("function");
        std::string name = genericCalleeName(fn, source);
        record(name, collapsedMethodCall(fn, name));
      } else if (t == "macro_invocation") {
        record(genericCalleeName(n.ChildByField("macro"), source), false);
      }
    } else if (lang == "kotlin") {
      if (t == "call_expression") {
        auto named = n.NamedChildren();
        if (!named.empty()) {
          std::string name = genericCalleeName(named[0], source);
          record(name, collapsedMethodCall(named[0], name));
        }
      }
    }
    auto children = n.NamedChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  out.MethodOnly = methodOnlyNames(out.Names, collapsed);
  return out;
}

std::string Scope::Qualify(std::string_view name, std::string_view sep) const {
  std::vector<std::string_view> parts;
  for (const Link* l = head_.get(); l; l = l->parent.get()) parts.push_back(l->name);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += *it;
    out += sep;
  }
  out += name;
  return out;
}

}  // namespace tessivane::parse::detail
