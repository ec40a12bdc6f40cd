// The error model of a function (how it signals failure) and the callees whose results it
// returns directly.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using verify::ErrorModel;

struct BuiltinModel {
  std::string kind, sentinel;
};

const std::map<std::string, BuiltinModel, std::less<>>& builtinReturnModels() {
  static const std::map<std::string, BuiltinModel, std::less<>> m = {
      {"indexOf", {"sentinel", "-1"}},
      {"lastIndexOf", {"sentinel", "-1"}},
      {"findIndex", {"sentinel", "-1"}},
      {"search", {"sentinel", "-1"}},
      {"find", {"null", ""}},
      {"get", {"null", ""}}};
  return m;
}

bool isNullish(const Node* v, std::string_view src) {
  const std::string& k = v->Type;
  if (k == "nil" || k == "none" || k == "null" || k == "undefined") return true;
  if (k == "identifier") return text(v, src) == "undefined" || text(v, src) == "nil";
  return text(v, src) == "None";
}

bool isNumberKind(const std::string& k) {
  return k == "float" || k == "number" || k == "integer" || k == "int_literal" ||
         k == "float_literal";
}

bool isConstLiteral(const Node* v, std::string_view src) {
  const std::string& k = v->Type;
  if (k == "true" || k == "false" || k == "string" || k == "boolean" || isNumberKind(k))
    return true;
  if (k == "unary_operator" || k == "unary_expression") {
    const Node* f = firstNamed(v);
    return f != nullptr && isNumberKind(f->Type) && trimSpace(text(v, src)).starts_with("-");
  }
  return false;
}

bool hasNullishFallbackToNull(const Node* v, std::string_view src) {
  const Node* op = nullptr;
  for (const auto& c : v->Children)
    if (!c->Named) {
      op = c.get();
      break;
    }
  if (op == nullptr || (op->Type != "??" && op->Type != "||")) return false;
  const Node* right = v->ChildByField("right");
  return right != nullptr && isNullish(right, src);
}

const Node* returnedValue(const Node* ret) {
  const Node* v = firstNamed(ret);
  if (v != nullptr && v->Type == "expression_list") v = firstNamed(v);
  return v;
}

std::string dottedName(const Node* n, std::string_view src) {
  std::vector<const Node*> attrs;
  while (n != nullptr && n->Type == "attribute") {
    const Node* a = n->ChildByField("attribute");
    if (a == nullptr) return {};
    attrs.push_back(a);
    n = n->ChildByField("object");
  }
  if (n == nullptr || n->Type != "identifier") return {};
  std::string out(text(n, src));
  if (out.empty()) return {};
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) out += "." + std::string(text(*it, src));
  return out;
}

std::string raisedClassName(std::string_view lang, const Node* raise, std::string_view src) {
  if (lang != "py") return {};
  const Node* v = firstNamed(raise);
  if (v == nullptr) return {};
  if (v->Type == "identifier" || v->Type == "attribute") return dottedName(v, src);
  if (v->Type == "call") return dottedName(v->ChildByField("function"), src);
  return {};
}

struct WalkState {
  bool throws = false;
  std::string handlerConst;
  std::vector<std::string> raised;
  std::set<std::string> raisedSeen;
  std::set<std::string> constants;
  bool otherReturn = false, nullReturn = false;
  std::optional<BuiltinModel> table;
  std::vector<std::string> callees;
  std::set<std::string> calleeSeen;
};

void classifyReturn(std::string_view lang, const Node* v, std::string_view src, WalkState& st) {
  if (v == nullptr) return;
  if (isNullish(v, src)) {
    st.nullReturn = true;
    return;
  }
  if (isConstLiteral(v, src)) {
    st.constants.insert(trimSpace(text(v, src)));
    return;
  }
  if (lang == "js" && v->Type == "binary_expression" && hasNullishFallbackToNull(v, src)) {
    st.nullReturn = true;
    return;
  }
  st.otherReturn = true;
  if ((v->Type == "call_expression" || v->Type == "call") &&
      (lang == "go" || lang == "js" || lang == "py")) {
    std::string callee = calleeName(lang, v->ChildByField("function"), src);
    size_t dot = callee.rfind('.');
    std::string last = dot == std::string::npos ? callee : callee.substr(dot + 1);
    auto it = builtinReturnModels().find(last);
    if (it != builtinReturnModels().end() && dot != std::string::npos) {
      if (!st.table) st.table = it->second;
    } else if (!callee.empty() && st.calleeSeen.insert(callee).second) {
      st.callees.push_back(callee);
    }
  }
}

bool isNestedFunction(const Node* n) {
  static const std::set<std::string, std::less<>> always = {
      "lambda", "function", "func_literal", "arrow_function", "function_expression"};
  static const std::set<std::string, std::less<>> decls = {
      "method_definition", "function_definition", "function_declaration",
      "generator_function_declaration"};
  return always.contains(n->Type) || decls.contains(n->Type);
}

bool isHandler(const Node* n) {
  return n->Type == "catch_clause" || n->Type == "except_clause";
}

void bodyWalk(std::string_view lang, const Node* body, std::string_view src, WalkState& st) {
  struct Item {
    const Node* node;
    int depth;
    bool handler;
  };
  std::vector<Item> stack = {{body, 0, false}};
  auto pushChildren = [&](const Node* n, int depth) {
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
      stack.push_back({it->get(), depth, false});
  };
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const Node* n = item.node;
    if (item.handler) {
      n->Walk([&](const Node& r) {
        if (r.Type == "return_statement" && st.handlerConst.empty()) {
          const Node* v = returnedValue(&r);
          if (v != nullptr && isConstLiteral(v, src)) st.handlerConst = trimSpace(text(v, src));
        }
        return true;
      });
      pushChildren(n, item.depth);
      continue;
    }
    if (n != body && isNestedFunction(n)) continue;
    if (n->Type == "try_statement") {
      bool hasHandler = false;
      for (const auto& c : n->Children)
        if (isHandler(c.get())) hasHandler = true;
      int inner = hasHandler ? item.depth + 1 : item.depth;
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
        bool h = isHandler(it->get());
        stack.push_back({it->get(), h ? item.depth : inner, h});
      }
      continue;
    }
    if (n->Type == "raise_statement" || n->Type == "throw_statement") {
      if (item.depth > 0) continue;
      st.throws = true;
      std::string name = raisedClassName(lang, n, src);
      if (!name.empty() && st.raisedSeen.insert(name).second) st.raised.push_back(name);
      continue;
    }
    if (n->Type == "return_statement") classifyReturn(lang, returnedValue(n), src, st);
    pushChildren(n, item.depth);
  }
}

ErrorModel normalizedErrorModel(std::string_view lang, std::string_view src, const Node* fn) {
  ErrorModel m{.Kind = "none"};
  if (lang == "rust") return rustSignatureErrorModel(src, fn);
  if (lang == "java") {
    for (const auto& c : fn->Children)
      if (c->Type == "throws") return ErrorModel{.Kind = "throws"};
  }
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) return m;
  static const std::set<std::string, std::less<>> stops = {
      "function",          "class_body",          "arrow_function",
      "method_definition", "function_expression", "function_declaration"};
  std::vector<std::pair<const Node*, int>> stack = {{body, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (n != body && stops.contains(n->Type)) continue;
    if (n->Type == "throw_statement" && depth == 0) return ErrorModel{.Kind = "throws"};
    const Node* tryBody = n->Type == "try_statement" ? n->ChildByField("body") : nullptr;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
      stack.push_back({it->get(), it->get() == tryBody ? depth + 1 : depth});
  }
  return m;
}

}  // namespace

std::pair<ErrorModel, std::vector<std::string>> analyzeErrorModel(std::string_view lang,
                                                                  std::string_view src,
                                                                  const Node* fn, bool resultTuple,
                                                                  const verify::Output& out) {
  if (resultTuple) return {ErrorModel{.Kind = "result_tuple"}, {}};
  if (lang == "c" || lang == "cpp" || lang == "java" || lang == "rust" || lang == "kotlin")
    return {normalizedErrorModel(lang, src, fn), {}};
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) return {ErrorModel{.Kind = "none"}, {}};
  WalkState st;
  bodyWalk(lang, body, src, st);
  bool nullable = lang == "go" ? false : out.Nullable;
  ErrorModel m{.Kind = "none"};
  if (st.throws) {
    m.Kind = "throws";
    m.Raises = st.raised;
  } else if (!st.handlerConst.empty()) {
    const std::string& h = st.handlerConst;
    if (h == "0" || h == "\"\"" || h == "''") {
      m.Kind = "zero_on_error";
    } else {
      m.Kind = "sentinel";
      m.Sentinel = h;
    }
  } else if (st.otherReturn && st.constants.size() == 1 && *st.constants.begin() != "true" &&
             *st.constants.begin() != "false") {
    m.Kind = "sentinel";
    m.Sentinel = *st.constants.begin();
  } else if (st.table) {
    m.Kind = st.table->kind;
    m.Sentinel = st.table->sentinel;
  } else if (st.nullReturn || nullable) {
    m.Kind = "null";
  }
  return {m, st.callees};
}

}  // namespace tessivane::extract::detail
