// Loop bounds of Go, JavaScript and Python loops, and the locally bound names they may name.
#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string firstUnnamedText(const Node* n, std::string_view src) {
  for (const auto& c : n->Children)
    if (!c->Named) return std::string(text(c.get(), src));
  return {};
}

// Names a binding target declares (explicit stack over nested patterns).
void bindNames(const Node* target, std::string_view src, std::map<std::string, std::string>& out) {
  std::vector<const Node*> stack{target};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (n->Type == "identifier" || n->Type == "shorthand_property_identifier_pattern") {
      std::string name(text(n, src));
      if (!name.empty() && name != "_") out[name] = name;
    } else if (n->Type == "pair_pattern" || n->Type == "object_assignment_pattern") {
      stack.push_back(n->ChildByField("value"));
    } else if (n->Type == "assignment_pattern") {
      stack.push_back(n->ChildByField("left"));
    } else {
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if ((*it)->Named) stack.push_back(it->get());
    }
  }
}

}  // namespace

bool isConstantBound(std::string_view b) {
  return isDigits(b);
}

std::map<std::string, std::string> iteratedLocalBindings(std::string_view, std::string_view src,
                                                         const Node* fn) {
  std::map<std::string, std::string> out;
  if (fn == nullptr) return out;
  fn->Walk([&](const Node& n) {
    if (n.Type == "assignment" || n.Type == "assignment_statement" ||
        n.Type == "short_var_declaration")
      bindNames(n.ChildByField("left"), src, out);
    else if (n.Type == "variable_declarator")
      bindNames(n.ChildByField("name"), src, out);
    return true;
  });
  return out;
}

std::string walkCtx::boundOfExpr(const Node* e) const {
  // Parenthesised expressions are unwrapped in a loop rather than by recursion.
  while (e != nullptr && e->Type == "parenthesized_expression") e = firstNamed(e);
  if (e == nullptr) return "?";
  const std::string& k = e->Type;
  if (k == "number" || k == "integer" || k == "int_literal") return std::string(text(e, src));
  if (k == "identifier") {
    std::string name(text(e, src));
    if (auto it = sizeOf.find(name); it != sizeOf.end()) return it->second.empty() ? name : it->second;
    if (auto it = localSizeOf.find(name); it != localSizeOf.end()) return it->second;
    return "?";
  }
  const char* objField = nullptr;
  const char* propField = nullptr;
  if (k == "attribute") objField = "object", propField = "attribute";
  if (k == "member_expression") objField = "object", propField = "property";
  if (k == "selector_expression") objField = "operand", propField = "field";
  if (objField != nullptr) {
    const Node* obj = e->ChildByField(objField);
    const Node* prop = e->ChildByField(propField);
    if (obj != nullptr && prop != nullptr && obj->Type == "identifier") {
      std::string name(text(obj, src));
      if (sizeOf.count(name) > 0 || localSizeOf.count(name) > 0)
        return name + "." + std::string(text(prop, src));
    }
  }
  return "?";
}

walkCtx::GoBound walkCtx::goForBound(const Node* stmt) const {
  const Node* cond = nullptr;
  for (const auto& c : stmt->Children) {
    const std::string& k = c->Type;
    if (k == "for_clause") {
      cond = c->ChildByField("condition");
    } else if (k == "identifier" || k == "call_expression" || k == "unary_expression" ||
               k == "binary_expression" || k == "parenthesized_expression") {
      cond = c.get();
    } else if (k == "range_clause") {
      return {boundOfExpr(c->ChildByField("right")), false, true};
    }
  }
  if (cond == nullptr) {
    const Node* body = stmt->ChildByField("body");
    if (body == nullptr) return {"?", false, false};
    return {"?", !hasExit(family, body, src), false};
  }
  if (cond->Type == "binary_expression") {
    std::string op = firstUnnamedText(cond, src);
    if (op == "<" || op == "<=") {
      const Node* right = cond->ChildByField("right");
      if (right != nullptr && right->Type == "call_expression") {
        const Node* fnc = right->ChildByField("function");
        const Node* args = right->ChildByField("arguments");
        if (fnc != nullptr && text(fnc, src) == "len" && args != nullptr)
          return {boundOfExpr(args->NamedChild(0)), false, true};
        return {"?", false, false};
      }
      return {boundOfExpr(right), false, false};
    }
  }
  return {"?", false, false};
}

std::string goRangeValueName(const Node* stmt, std::string_view src) {
  const Node* rc = nullptr;
  for (const auto& c : stmt->Children)
    if (c->Type == "range_clause") rc = c.get();
  if (rc == nullptr) return {};
  const Node* left = rc->ChildByField("left");
  if (left == nullptr) return {};
  std::string name;
  for (const auto& c : left->Children)
    if (c->Type == "identifier" && text(c.get(), src) != "_") name = std::string(text(c.get(), src));
  return name;
}

std::string walkCtx::jsClassicForBound(const Node* stmt) const {
  const Node* cond = stmt->ChildByField("condition");
  if (cond != nullptr && cond->Type == "expression_statement") cond = firstNamed(cond);
  if (cond == nullptr || cond->Type != "binary_expression") return "?";
  std::string op = firstUnnamedText(cond, src);
  if (op != "<" && op != "<=") return "?";
  const Node* right = cond->ChildByField("right");
  if (right == nullptr) return "?";
  if (right->Type == "member_expression") {
    const Node* prop = right->ChildByField("property");
    if (prop != nullptr && text(prop, src) == "length") return boundOfExpr(right->ChildByField("object"));
    return "?";
  }
  return boundOfExpr(right);
}

bool jsClassicForIsOverLength(const Node* stmt) {
  const Node* cond = stmt->ChildByField("condition");
  if (cond == nullptr) return false;
  bool found = false;
  cond->Walk([&](const Node& n) {
    if (n.Type == "member_expression") {
      const Node* p = n.ChildByField("property");
      if (p != nullptr && p->Type == "property_identifier") found = true;
    }
    return !found;
  });
  return found;
}

std::string jsPatternName(const Node* left, std::string_view src) {
  if (left == nullptr) return {};
  if (left->Type == "identifier") return std::string(text(left, src));
  if (left->Type == "lexical_declaration" || left->Type == "variable_declaration") {
    for (const auto& c : left->Children)
      if (c->Type == "variable_declarator") {
        const Node* name = c->ChildByField("name");
        if (name != nullptr && name->Type == "identifier") return std::string(text(name, src));
        return {};
      }
  }
  return {};
}

std::string jsForOfElementName(const Node* stmt, std::string_view src) {
  const Node* op = stmt->ChildByField("operator");
  if (op != nullptr && text(op, src) == "in") return {};
  for (const auto& c : stmt->Children)
    if (!c->Named && text(c.get(), src) == "in") return {};
  return jsPatternName(stmt->ChildByField("left"), src);
}

std::string walkCtx::pyIterableBound(const Node* right) const {
  if (right == nullptr || right->Type != "call") return "?";
  const Node* f = right->ChildByField("function");
  const Node* args = right->ChildByField("arguments");
  if (f == nullptr || f->Type != "identifier" || args == nullptr) return "?";
  std::string_view name = text(f, src);
  int count = args->NamedChildCount();
  if (name == "range") {
    if (count == 0) return "?";
    const Node* a = args->NamedChild(count >= 2 ? 1 : 0);
    if (a->Type != "call") return boundOfExpr(a);
    const Node* af = a->ChildByField("function");
    const Node* aargs = a->ChildByField("arguments");
    if (af != nullptr && text(af, src) == "len" && aargs != nullptr)
      return boundOfExpr(aargs->NamedChild(0));
    return "?";
  }
  if (name == "sorted" || name == "reversed" || name == "enumerate")
    return count == 0 ? "?" : boundOfExpr(args->NamedChild(0));
  return "?";
}

std::string firstParamName(const Node* fn, std::string_view src) {
  const Node* params = fn != nullptr ? fn->ChildByField("parameters") : nullptr;
  if (params == nullptr) return {};
  if (params->Type == "identifier") return std::string(text(params, src));
  if (params->Type != "formal_parameters") return {};
  const Node* first = params->NamedChild(0);
  if (first == nullptr) return {};
  if (first->Type == "identifier") return std::string(text(first, src));
  if (first->Type == "optional_parameter" || first->Type == "required_parameter") {
    const Node* pat = first->ChildByField("pattern");
    if (pat != nullptr && pat->Type == "identifier") return std::string(text(pat, src));
  }
  return {};
}

void walkCtx::pyMembership(const Node* cmp, int loops) {
  std::string op;
  for (const auto& c : cmp->Children) {
    if (c->Named) continue;
    std::string t(text(c.get(), src));
    if (t == "in" || t == "not in") op = t;
  }
  if (op.empty()) return;
  if (cmp->Parent != nullptr && cmp->Parent->Type == "for_statement") return;
  if (cmp->NamedChildCount() != 2) return;
  const Node* rhs = cmp->NamedChild(1);
  if (rhs->Type != "identifier") return;
  std::string name(text(rhs, src));
  auto t = typeOf.find(name);
  std::string type = t != typeOf.end() ? t->second : std::string();
  if ((type.size() > 4 && type.rfind("list<", 0) == 0) || type == "string") {
    auto s = sizeOf.find(name);
    std::string bound = s != sizeOf.end() ? s->second : std::string();
    enterLoop(bound, loops);
    noteSearchInLoop(bound, loops, "`" + op + " " + name + "`");
  } else if (type.empty() && sizeOf.count(name) > 0) {
    enterLoop("?", loops);
  }
}

}  // namespace tessivane::extract::detail
