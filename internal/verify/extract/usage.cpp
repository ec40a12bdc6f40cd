// Call sites of a function body with their callee names, how the result of each call is used
// (tested, compared, indexed, mutated, coalesced, guarded, passed on), and the attachment of
// those usage facts to the call facts of the complexity walk.
#include <functional>

#include "internal/base/strings.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

constexpr size_t kUsageDetailLimit = 60;

const std::map<std::string, bool, std::less<>>& jsIterCallbackMethods() {
  static const std::map<std::string, bool, std::less<>> m = {
      {"map", true},         {"filter", true},   {"forEach", true},       {"reduce", true},
      {"reduceRight", true}, {"some", true},     {"every", true},         {"find", true},
      {"findIndex", true},   {"findLast", true}, {"findLastIndex", true}, {"flatMap", true},
      {"sort", false}};
  return m;
}

bool rewrittenFamily(std::string_view lang) {
  return lang == "c" || lang == "cpp" || lang == "java" || lang == "kotlin" || lang == "rust";
}

bool isNestedDecl(const Node* n, const Node* fn) {
  if (n == fn) return false;
  const std::string& k = n->Type;
  return k == "method_definition" || k == "function_definition" || k == "function_declaration" ||
         k == "generator_function_declaration";
}

bool isAssignmentKind(std::string_view k) {
  return k == "assignment" || k == "augmented_assignment" || k == "assignment_expression" ||
         k == "augmented_assignment_expression" || k == "assignment_statement" ||
         k == "short_var_declaration" || k == "variable_declarator" || k == "update_expression" ||
         k == "inc_statement" || k == "dec_statement";
}

// The names an assignment-like node writes itself (not through the nodes below it).
void directWrites(const Node& x, std::string_view src, std::vector<std::string>& out) {
  auto add = [&](const Node* t) {
    if (t != nullptr && t->Type == "identifier") out.emplace_back(text(t, src));
  };
  const std::string& k = x.Type;
  if (k == "assignment" || k == "augmented_assignment" || k == "assignment_expression" ||
      k == "augmented_assignment_expression") {
    add(x.ChildByField("left"));
  } else if (k == "assignment_statement" || k == "short_var_declaration") {
    if (const Node* left = x.ChildByField("left"))
      for (const auto& c : left->Children) add(c.get());
  } else if (k == "inc_statement" || k == "dec_statement") {
    add(firstNamed(&x));
  } else if (k == "update_expression") {
    add(x.ChildByField("argument"));
  } else if (k == "variable_declarator") {
    add(x.ChildByField("name"));
  }
}

bool within(const Node* inner, const Node* outer) {
  return outer != nullptr && inner->Start >= outer->Start && inner->End <= outer->End;
}

bool isMutatingMethod(std::string_view lang, std::string_view m) {
  static const NameSet none;
  auto generic = mutatingMethods().find(lang);
  return familyLookup(familyMutators(), generic != mutatingMethods().end() ? generic->second : none,
                      lang, m);
}

bool isNegation(const Node* p, std::string_view src) {
  if (p->Type == "not_operator") return true;
  if (p->Type != "unary_expression" && p->Type != "prefix_expression" &&
      p->Type != "prefix_unary_expression")
    return false;
  for (const auto& c : p->Children)
    if (!c->Named) return text(c.get(), src) == "!";
  return false;
}

const Node* skipParens(const Node* n) {
  while (n->Parent != nullptr && n->Parent->Type == "parenthesized_expression") n = n->Parent;
  return n;
}

// Steps 4 to 6 of the classification of one use, for a node whose parent is no negation.
std::optional<verify::UsageFact> classifyPosition(std::string_view lang, std::string_view src,
                                                  const Node* node, const Node* parent) {
  const std::string& pk = parent->Type;
  const std::string& f = node->Field;
  if (pk == "block" || pk == "statement_block" || pk == "expression_statement") return std::nullopt;
  if ((pk == "attribute" || pk == "member_expression") && (f == "object" || f == "value")) {
    std::string m = mutatingCallOn(src, parent);
    if (!m.empty() && isMutatingMethod(lang, m)) return verify::UsageFact{"mutated", m, ""};
  } else if (pk == "subscript" && f == "subscript") {
    return verify::UsageFact{"indexed", receiverName(parent->ChildByField("value"), src), ""};
  } else if (pk == "index_expression" && f == "index") {
    return verify::UsageFact{"indexed", receiverName(parent->ChildByField("operand"), src), ""};
  } else if (pk == "subscript_expression" && f == "index") {
    return verify::UsageFact{"indexed", receiverName(parent->ChildByField("object"), src), ""};
  } else if (pk == "boolean_operator" || pk == "binary_expression" || pk == "comparison_operator") {
    return classifyCmp(src, parent, node);
  }
  if (f == "condition" &&
      (pk == "if_statement" || pk == "while_statement" || pk == "do_statement" ||
       pk == "ternary_expression" || pk == "conditional_expression"))
    return verify::UsageFact{"truthy", "", ""};
  return verify::UsageFact{"plain", "", useDetail(src, node, parent)};
}

bool nullLike(const Node* n, std::string_view src) {
  const std::string& k = n->Type;
  if (k == "nil" || k == "none" || k == "null" || k == "undefined") return true;
  std::string_view t = text(n, src);
  if (k == "identifier") return t == "undefined" || t == "nil";
  return t == "None";
}

bool isIntNode(const Node* n) {
  return n != nullptr && (n->Type == "number" || n->Type == "integer" || n->Type == "int_literal");
}

bool allDigits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// Types named in a C-family catch clause, reduced to their bare names.
void addCatchType(std::string_view raw, std::vector<std::string>& out) {
  std::string t = trimSpace(raw);
  if (t.empty()) return;
  // The catch-all ellipsis is read before the name is cut at its last dot.
  if (t == "...") t = "*";
  if (auto i = t.rfind("::"); i != std::string::npos) t = t.substr(i + 2);
  if (auto i = t.rfind('.'); i != std::string::npos) t = t.substr(i + 1);
  if (auto i = t.find('<'); i != std::string::npos) t = t.substr(0, i);
  if (t.empty()) return;
  if (t == "Exception" || t == "Throwable") t = "*";
  for (const auto& e : out)
    if (e == t) return;
  out.push_back(std::move(t));
}

const std::set<std::string, std::less<>>& javaNullTests() {
  static const std::set<std::string, std::less<>> s = {"isPresent", "ifPresent", "ifPresentOrElse",
                                                       "orElse",    "orElseGet", "orElseThrow"};
  return s;
}

const std::map<std::string, std::string, std::less<>>& rustMethodTests() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"ok", "err_checked"},         {"err", "err_checked"},         {"is_ok", "err_checked"},
      {"is_err", "err_checked"},     {"is_ok_and", "err_checked"},   {"is_err_and", "err_checked"},
      {"map_err", "err_checked"},    {"or_else", "err_checked"},     {"unwrap_err", "err_checked"},
      {"expect_err", "err_checked"}, {"inspect_err", "err_checked"}, {"ok_or", "null_check"},
      {"ok_or_else", "null_check"},  {"is_some", "null_check"},      {"is_none", "null_check"},
      {"is_some_and", "null_check"}, {"is_none_or", "null_check"}};
  return m;
}

}  // namespace

std::string mirrorFamily(std::string_view lang) {
  if (rewrittenFamily(lang)) return "js";
  return std::string(lang);
}

usageScope::usageScope(std::string_view lang_, std::string_view src_, const Node* fn_,
                       const Node* body_)
    : lang(lang_), src(src_), fn(fn_), body(body_) {
  if (body == nullptr) return;
  std::vector<const Node*> stack = {body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (isNestedDecl(n, fn)) continue;
    if (n->Type == "identifier") {
      const std::string& pk = n->Parent != nullptr ? n->Parent->Type : std::string();
      const std::string& f = n->Field;
      bool member = (pk == "attribute" && f == "attribute") ||
                    (pk == "keyword_argument" && f == "name") ||
                    (pk == "member_expression" && f == "property") ||
                    (pk == "selector_expression" && f == "field");
      if (!member) uses[std::string(text(n, src))].push_back(n);
    }
    if (isAssignmentKind(n->Type)) {
      std::vector<std::string> names;
      directWrites(*n, src, names);
      if (!names.empty()) {
        // The outermost assignment-like node above this one that the walk reaches also counts
        // as writing the name, so the write is recorded there.
        const Node* top = n;
        for (const Node* a = n->Parent; a != nullptr && a != body->Parent; a = a->Parent) {
          if (isNestedDecl(a, fn)) {
            top = nullptr;
            break;
          }
          if (isAssignmentKind(a->Type)) top = a;
          if (a == body) break;
        }
        if (top != nullptr)
          for (auto& name : names) writes[std::move(name)].push_back(top);
      }
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

std::string noSpaces(std::string_view t) {
  std::string s;
  for (auto f : base::Fields(t)) s += f;
  return s;
}

std::optional<std::string> intLiteralText(const Node* n, std::string_view src) {
  if (n == nullptr) return std::nullopt;
  if (isIntNode(n)) {
    std::string_view t = text(n, src);
    if (allDigits(t)) return std::string(t);
    // The C grammar reads a negative integer as one literal token.
    if (t.size() >= 2 && t[0] == '-' && allDigits(t.substr(1))) return std::string(t);
    return std::nullopt;
  }
  if ((n->Type == "unary_operator" || n->Type == "unary_expression") && isIntNode(firstNamed(n))) {
    std::string t = noSpaces(text(n, src));
    if (t.size() >= 2 && t[0] == '-' && allDigits(std::string_view(t).substr(1))) return t;
  }
  return std::nullopt;
}

std::string argumentOf(std::string_view src, const Node* call) {
  if (call == nullptr ||
      (call->Type != "call_expression" && call->Type != "call" && call->Type != "new_expression"))
    return "";
  const Node* f = call->ChildByField("function");
  if (f == nullptr) f = call->ChildByField("constructor");
  if (f == nullptr) return "";
  return "argument:" + compactDetail(text(f, src), kUsageDetailLimit);
}

std::string useDetail(std::string_view src, const Node* node, const Node* parent) {
  const std::string& pk = parent->Type;
  const std::string& f = node->Field;
  auto compact = [&](const Node* n) { return compactDetail(text(n, src), kUsageDetailLimit); };
  if (pk == "pair") {
    const Node* key = parent->ChildByField("key");
    if (f != "value" || key == nullptr) return "";
    std::string_view k = text(key, src);
    while (!k.empty() && (k.front() == '"' || k.front() == '\'')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == '"' || k.back() == '\'')) k.remove_suffix(1);
    return "stored:" + compactDetail(k, kUsageDetailLimit);
  }
  if (pk == "await" || pk == "await_expression") return "awaited";
  if (pk == "yield" || pk == "yield_expression") return "yielded";
  if (pk == "arguments" || pk == "argument_list") return argumentOf(src, parent->Parent);
  if (pk == "keyword_argument") {
    const Node* list = parent->Parent;
    if (f == "value" && list != nullptr && list->Type == "argument_list")
      return argumentOf(src, list->Parent);
    return "";
  }
  if (pk == "subscript") return f == "value" ? "subscript" : "";
  if (pk == "subscript_expression") return f == "object" ? "subscript" : "";
  if (pk == "assignment" || pk == "assignment_expression") {
    const Node* left = parent->ChildByField("left");
    if (f != "right" || left == nullptr) return "";
    const std::string& lk = left->Type;
    if (lk == "attribute" || lk == "subscript" || lk == "member_expression" ||
        lk == "subscript_expression")
      return "stored:" + compact(left);
    return "";
  }
  if (pk == "list_splat" || pk == "dictionary_splat" || pk == "spread_element" ||
      pk == "spread_argument")
    return "spread";
  if (pk == "for_in_clause" || pk == "for_statement" || pk == "for_in_statement")
    return f == "right" ? "iterated" : "";
  if (pk == "arrow_function") return f == "body" ? "returned" : "";
  if (pk == "return_statement") return "returned";
  if (pk == "attribute" || pk == "member_expression" || pk == "field_expression" ||
      pk == "selector_expression") {
    if (f != "object" && f != "value" && f != "operand" && f != "argument") return "";
    const Node* m = parent->ChildByField("property");
    if (m == nullptr) m = parent->ChildByField("attribute");
    if (m == nullptr) m = parent->ChildByField("field");
    if (m == nullptr) return "";
    const Node* gp = parent->Parent;
    if (gp != nullptr && (gp->Type == "call_expression" || gp->Type == "call") &&
        parent->Field == "function")
      return "method:" + compact(m);
    return "member:" + compact(m);
  }
  return "";
}

verify::UsageFact classifyCmp(std::string_view src, const Node* op, const Node* node) {
  const verify::UsageFact plain{"plain", "", ""};
  std::vector<const Node*> operands;
  std::string raw;
  for (const auto& c : op->Children) {
    if (c->Named) {
      operands.push_back(c.get());
    } else {
      if (!raw.empty()) raw += ' ';
      raw += text(c.get(), src);
    }
  }
  if (operands.size() != 2) return plain;
  std::string o = raw;
  if (o == "<>" || o == "!==" || o == "is not") o = "!=";
  if (o == "===" || o == "is") o = "==";
  bool left = operands[0] == node;
  if (!left && operands[1] != node) return plain;
  const Node* other = left ? operands[1] : operands[0];
  if (!left) {
    if (o == "<") {
      o = ">";
    } else if (o == ">") {
      o = "<";
    } else if (o == "<=") {
      o = ">=";
    } else if (o == ">=") {
      o = "<=";
    }
  }
  if (raw == "??" || raw == "||" || raw == "or" || raw == "?:")
    return left ? verify::UsageFact{"null_coalesce", raw, ""} : plain;
  if (o == "<" || o == ">" || o == "==" || o == "!=" || o == "<=" || o == ">=") {
    if (nullLike(other, src)) return {"null_check", o + noSpaces(text(other, src)), ""};
    if (auto lit = intLiteralText(other, src)) return {"cmp", o + *lit, ""};
  }
  return plain;
}

std::optional<verify::UsageFact> classifyUse(std::string_view lang, std::string_view src,
                                             const Node* node) {
  // A chain of negations is climbed without recursion: the use is "truthy" when the outermost
  // negation is a condition, and plain otherwise.
  bool negated = false;
  for (;;) {
    node = skipParens(node);
    const Node* parent = node->Parent;
    if (parent == nullptr) break;
    if (auto fact = classifyUseFamily(lang, src, node, parent)) {
      if (!negated || fact->Kind == "truthy") return fact;
      break;
    }
    if (isNegation(parent, src)) {
      negated = true;
      node = parent;
      continue;
    }
    auto fact = classifyPosition(lang, src, node, parent);
    if (!negated || (fact && fact->Kind == "truthy")) return fact;
    break;
  }
  if (negated) return verify::UsageFact{"plain", "", ""};
  return std::nullopt;
}

std::vector<verify::UsageFact> usagesOfIdent(const usageScope& scope, const std::string& name,
                                             const Node* bindingNode) {
  if (isReassigned(scope, name, bindingNode)) return {verify::UsageFact{"plain", "", ""}};
  std::vector<verify::UsageFact> out;
  auto it = scope.uses.find(name);
  if (it == scope.uses.end()) return out;
  for (const Node* use : it->second) {
    if (within(use, bindingNode)) continue;
    if (auto fact = classifyUse(scope.lang, scope.src, use)) out.push_back(std::move(*fact));
  }
  return out;
}

bool isReassigned(const usageScope& scope, const std::string& name, const Node* bindingNode) {
  auto it = scope.writes.find(name);
  if (it == scope.writes.end()) return false;
  for (const Node* w : it->second)
    if (!within(w, bindingNode)) return true;
  return false;
}

std::vector<verify::UsageFact> goTupleUsage(const usageScope& scope, const Node* decl) {
  const Node* left = decl->ChildByField("left");
  if (left == nullptr) return {};
  std::vector<std::string> names;
  for (const auto& c : left->Children) {
    if (!c->Named) continue;
    if (c->Type != "identifier" && c->Type != "blank_identifier")
      return {verify::UsageFact{"plain", "", ""}};
    names.emplace_back(text(c.get(), scope.src));
  }
  std::vector<verify::UsageFact> out;
  if (names.size() >= 2) {
    if (names.back() == "_") {
      out.push_back({"err_ignored", "_", ""});
    } else {
      for (auto& f : usagesOfIdent(scope, names.back(), decl))
        if (f.Kind == "null_check") out.push_back({"err_checked", f.Operand, ""});
    }
    if (names.front() != "_")
      for (auto& f : usagesOfIdent(scope, names.front(), decl)) out.push_back(std::move(f));
  } else if (names.size() == 1) {
    if (names.front() == "_") return {verify::UsageFact{"err_ignored", "_", ""}};
    return usagesOfIdent(scope, names.front(), decl);
  }
  return out;
}

std::vector<verify::UsageFact> usageOfCallResult(const usageScope& scope, const Node* call) {
  const Node* cur = call;
  while (cur->Parent != nullptr) {
    const std::string& k = cur->Parent->Type;
    if (k != "await" && k != "try_expression" && k != "await_expression" &&
        k != "non_null_expression" && k != "parenthesized_expression")
      break;
    cur = cur->Parent;
  }
  const Node* parent = cur->Parent;
  if (parent == nullptr) return {};
  if (auto fact = classifyUseFamily(scope.lang, scope.src, cur, parent)) return {*fact};
  if (scope.lang == "go" && parent->Type == "expression_list" && cur->Parent->Field == "right" &&
      parent->Parent != nullptr &&
      (parent->Parent->Type == "short_var_declaration" ||
       parent->Parent->Type == "assignment_statement")) {
    if (parent->NamedChildCount() == 1) return goTupleUsage(scope, parent->Parent);
    return {verify::UsageFact{"plain", "", ""}};
  }
  if (auto b = bindingOf(scope.lang, scope.src, cur, parent)) {
    if (scope.lang == "go" && b->name == "_") return {verify::UsageFact{"err_ignored", "_", ""}};
    return usagesOfIdent(scope, b->name, b->node);
  }
  if (auto fact = classifyUse(scope.lang, scope.src, cur)) return {*fact};
  return {};
}

std::vector<verify::UsageFact> usageOfCall(const usageScope& scope, const Node* call) {
  std::vector<verify::UsageFact> out = usageOfCallResult(scope, call);
  if (auto guard = tryGuardOf(scope.lang, scope.src, call))
    out.push_back({"try_guard", *guard, ""});
  return out;
}

std::vector<verify::UsageFact> usageOfCall(std::string_view lang, std::string_view src,
                                           const Node* fn, const Node* body, const Node* call) {
  return usageOfCall(usageScope(lang, src, fn, body), call);
}

// --- Error guards and language rules ---

std::optional<std::string> tryGuardOf(std::string_view, std::string_view src, const Node* call) {
  const Node* tryStmt = nullptr;
  for (const Node* a = call->Parent; a != nullptr; a = a->Parent) {
    if (a->Type != "try_statement") continue;
    const Node* b = a->ChildByField("body");
    if (b != nullptr && b->Start <= call->Start && b->End >= call->End) {
      tryStmt = a;
      break;
    }
  }
  if (tryStmt == nullptr) return std::nullopt;
  std::vector<std::string> types;
  bool clauses = false;
  for (const auto& c : tryStmt->Children) {
    if (c->Type == "catch_clause") {
      clauses = true;
      auto ts = catchTypesOf(c.get(), src);
      if (!ts.empty()) {
        types.insert(types.end(), ts.begin(), ts.end());
      } else if (types.empty()) {
        types.emplace_back("*");
      }
    } else if (c->Type == "except_clause") {
      clauses = true;
      auto ts = exceptTypesOf(c.get(), src);
      types.insert(types.end(), ts.begin(), ts.end());
    }
  }
  if (!clauses) return std::nullopt;
  return base::Join(types, ",");
}

std::vector<std::string> catchTypesOf(const Node* clause, std::string_view src) {
  std::vector<std::string> out;
  auto skipped = [](const Node* c) {
    return c->Field == "body" || c->Type == "block" || c->Type == "statement_block" ||
           c->Type == "compound_statement";
  };
  std::vector<const Node*> stack;
  for (auto it = clause->Children.rbegin(); it != clause->Children.rend(); ++it)
    if (!skipped(it->get())) stack.push_back(it->get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    const std::string& k = n->Type;
    if (k == "user_type" || k == "generic_type" || k == "template_type" || k == "type_identifier" ||
        k == "qualified_identifier" || k == "scoped_type_identifier") {
      addCatchType(text(n, src), out);
    } else if (k == "catch_type") {
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if ((*it)->Named) stack.push_back(it->get());
    } else if (!n->Named && text(n, src) == "...") {
      addCatchType("...", out);
    } else {
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if (!skipped(it->get())) stack.push_back(it->get());
    }
  }
  return out;
}

std::vector<std::string> exceptTypesOf(const Node* clause, std::string_view src) {
  std::vector<std::string> out;
  auto add = [&](std::string t) {
    if (t.empty()) return;
    for (const auto& e : out)
      if (e == t) return;
    out.push_back(std::move(t));
  };
  std::vector<const Node*> stack;
  for (const auto& c : clause->Children) {
    if (c->Named && c->Type != "block") {
      stack.push_back(c.get());
      break;
    }
  }
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    const std::string& k = n->Type;
    std::vector<const Node*> next;
    if (k == "call") {
      if (const Node* f = n->ChildByField("function")) next.push_back(f);
    } else if (k == "tuple" || k == "pattern_list" || k == "parenthesized_expression") {
      for (const auto& c : n->Children)
        if (c->Named) next.push_back(c.get());
    } else if (k == "as_pattern") {
      for (size_t i = 0; i < n->Children.size(); ++i) {
        const Node* c = n->Children[i].get();
        if (!c->Named) continue;
        if (c->Type != "identifier" || (c->Field.empty() && i + 1 < n->Children.size()))
          next.push_back(c);
      }
    } else if (k == "attribute" || k == "identifier") {
      std::string t(text(n, src));
      add(t == "Exception" || t == "BaseException" ? "*" : t);
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
  if (out.empty()) out.emplace_back("*");
  return out;
}

std::string mutatingCallOn(std::string_view src, const Node* member) {
  const Node* p = member->Parent;
  if (p == nullptr || (p->Type != "call_expression" && p->Type != "call") ||
      member->Field != "function")
    return "";
  const Node* m = member->ChildByField("property");
  if (m == nullptr) m = member->ChildByField("attribute");
  return m != nullptr ? std::string(text(m, src)) : "";
}

std::string rustPatternCheck(const Node* pattern, std::string_view src) {
  if (pattern == nullptr) return "";
  std::vector<const Node*> stack = {pattern};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->Type == "identifier") {
      std::string_view t = text(n, src);
      if (t == "Ok" || t == "Err") return "err_checked";
      if (t == "Some" || t == "None") return "null_check";
    }
    if (n != pattern && n->Type == "block") continue;
    if (n != pattern && n->Field != "pattern" &&
        (n->Type == "call_expression" || n->Type == "statement_block" ||
         n->Type == "return_statement"))
      continue;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
  return "";
}

std::optional<verify::UsageFact> classifyUseFamily(std::string_view lang, std::string_view src,
                                                   const Node* node, const Node* parent) {
  const std::string& pk = parent->Type;
  const std::string& f = node->Field;
  if (lang == "java") {
    if (pk == "member_expression" && f == "object") {
      std::string m = mutatingCallOn(src, parent);
      if (javaNullTests().contains(m)) return verify::UsageFact{"null_check", m, ""};
    }
  } else if (lang == "rust") {
    if (pk == "let_condition" && f == "value") {
      std::string k = rustPatternCheck(parent->ChildByField("pattern"), src);
      if (!k.empty()) return verify::UsageFact{k, "if let", ""};
    } else if (pk == "match_expression" && f == "value") {
      std::string k = rustPatternCheck(parent->ChildByField("body"), src);
      if (!k.empty()) return verify::UsageFact{k, "match", ""};
    } else if (pk == "try_expression") {
      return verify::UsageFact{"err_checked", "?", ""};
    } else if (pk == "member_expression" && f == "object") {
      std::string m = mutatingCallOn(src, parent);
      auto it = rustMethodTests().find(m);
      if (it != rustMethodTests().end()) return verify::UsageFact{it->second, m, ""};
    }
  } else if (lang == "kotlin") {
    if (pk == "member_expression" && f == "object") {
      for (const auto& c : parent->Children)
        if (!c->Named && text(c.get(), src) == "?.")
          return verify::UsageFact{"null_check", "?.", ""};
    }
  }
  return std::nullopt;
}

std::optional<binding> bindingOf(std::string_view lang, std::string_view src, const Node* node,
                                 const Node* parent) {
  std::string family = mirrorFamily(lang);
  if (family == "go") {
    if (parent->Type == "expression_list" && parent->Field == "value" &&
        parent->Parent != nullptr) {
      if (parent->NamedChildCount() > 1) return std::nullopt;
      parent = parent->Parent;
    }
    if (parent->Type == "var_spec") {
      const Node* name = nullptr;
      int names = 0;
      for (const auto& c : parent->Children) {
        if (c->Field == "name") {
          ++names;
          name = c.get();
        }
      }
      if (names == 1 && name->Type == "identifier")
        return binding{std::string(text(name, src)), parent};
    }
    return std::nullopt;
  }
  if (family == "js") {
    if (parent->Type == "variable_declarator" && node->Field == "value") {
      const Node* name = parent->ChildByField("name");
      if (name != nullptr && name->Type == "identifier")
        return binding{std::string(text(name, src)), parent};
    } else if (parent->Type == "assignment_expression" && node->Field == "right") {
      const Node* left = parent->ChildByField("left");
      if (left != nullptr && left->Type == "identifier")
        return binding{std::string(text(left, src)), parent};
    }
    return std::nullopt;
  }
  if (family == "py" && parent->Type == "assignment" && node->Field == "right") {
    const Node* left = parent->ChildByField("left");
    if (left != nullptr && left->Type == "identifier")
      return binding{std::string(text(left, src)), parent};
  }
  return std::nullopt;
}

// --- Call sites ---

bool isIterationCallbackSlot(std::string_view src, const Node* args) {
  const Node* call = args ? args->Parent : nullptr;
  if (call == nullptr || call->Type != "call_expression") return false;
  const Node* fn = call->ChildByField("function");
  if (fn == nullptr || fn->Type != "member_expression") return false;
  const Node* prop = fn->ChildByField("property");
  if (prop == nullptr) return false;
  auto it = jsIterCallbackMethods().find(text(prop, src));
  return it != jsIterCallbackMethods().end() && it->second;
}

void collectCallSites(std::string_view lang, std::string_view src, const Node* fn,
                      const Node* start,
                      const std::function<void(const std::string&, const Node*)>& visit) {
  if (start == nullptr) return;
  static const std::set<std::string, std::less<>> fnExprs = {
      "function", "arrow_function", "generator_function", "function_expression"};
  std::string family = mirrorFamily(lang);
  std::vector<const Node*> stack = {start};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (isNestedDecl(n, fn)) continue;
    if (family == lang && fnExprs.contains(n->Type) && n->Parent != nullptr) {
      const std::string& p = n->Parent->Type;
      if (p == "pair" || p == "variable_declarator" || p == "public_field_definition" ||
          (p == "arguments" && !isIterationCallbackSlot(src, n->Parent)))
        continue;
    }
    if (n->Type == "call" || n->Type == "call_expression") {
      std::string name = calleeName(family, n->ChildByField("function"), src);
      if (!name.empty()) visit(name, n);
    } else if (n->Type == "new_expression" && (lang == "java" || lang == "cpp")) {
      std::string name = calleeNameJS(n->ChildByField("constructor"), src);
      if (!name.empty()) visit(name, n);
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

void attachUsage(std::string_view lang, std::string_view src, const Node* fn,
                 std::vector<verify::CallFact>& calls) {
  if (calls.empty() || fn == nullptr) return;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) body = fn;
  usageScope scope(lang, src, fn, body);
  std::map<std::string, std::vector<std::vector<verify::UsageFact>>> sites;
  collectCallSites(lang, src, fn, body, [&](const std::string& name, const Node* call) {
    sites[name].push_back(usageOfCall(scope, call));
  });
  std::map<std::string, std::vector<verify::CallFact*>> facts;
  for (auto& c : calls) facts[c.Callee].push_back(&c);
  for (auto& [name, list] : facts) {
    auto it = sites.find(name);
    if (it == sites.end() || it->second.size() != list.size()) continue;
    for (size_t i = 0; i < list.size(); ++i) list[i]->Usage = it->second[i];
  }
}

}  // namespace tessivane::extract::detail
