// The six single-return forms: every own return of a function hands back the same recognised
// expression over its parameters.
#include <charconv>
#include <functional>
#include <optional>
#include <set>

#include "internal/base/strings.h"
#include "internal/verify/retshape/retshape.h"

namespace tessivane::retshape {

using astmirror::Node;

namespace {

using ParamSet = std::set<std::string, std::less<>>;

std::string text(std::string_view source, const Node* n) {
  return std::string(n->Text(source));
}

std::string trimmed(std::string_view source, const Node* n) {
  return std::string(base::TrimSpace(n->Text(source)));
}

// Runs `recognise` on every own returned expression (or on the expression body) and gives the
// one form they all agree on.
template <typename Form>
std::optional<Form> detect(const Node* body,
                           const std::function<std::optional<Form>(const Node*)>& recognise) {
  if (body == nullptr) return std::nullopt;
  if (body->Type != "statement_block") return recognise(body);
  std::optional<Form> held;
  bool cancelled = false;
  body->Walk([&](const Node& n) {
    if (cancelled) return false;
    if (&n != body && isNestedFunction(n.Type)) return false;
    if (n.Type != "return_statement") return true;
    const Node* expr = nullptr;
    for (const auto& c : n.Children)
      if (c->Named) expr = c.get();
    std::optional<Form> got = expr == nullptr ? std::nullopt : recognise(expr);
    if (!got || (held && !(*held == *got))) {
      cancelled = true;
    } else {
      held = std::move(got);
    }
    return false;
  });
  if (cancelled) return std::nullopt;
  return held;
}

// member_expression `x.length` (not looked through at the top) over a parameter.
std::optional<std::string> isLengthMemberOf(std::string_view source, const Node* n) {
  if (n == nullptr || n->Type != "member_expression") return std::nullopt;
  const Node* prop = n->ChildByField("property");
  if (prop == nullptr || prop->Type != "property_identifier" || prop->Text(source) != "length")
    return std::nullopt;
  const Node* obj = unwrap(n->ChildByField("object"));
  if (obj == nullptr || obj->Type != "identifier") return std::nullopt;
  return text(source, obj);
}

std::optional<int64_t> literalIntIndex(std::string_view source, const Node* n) {
  if (n == nullptr || n->Type != "number") return std::nullopt;
  std::string_view t = n->Text(source);
  if (t.empty() || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || ptr != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<IndexRef> isIndexAccessOf(std::string_view source, const Node* n) {
  if (n == nullptr) return std::nullopt;
  const Node* obj = nullptr;
  const Node* index = nullptr;
  if (n->Type == "call_expression") {
    const Node* fn = n->ChildByField("function");
    const Node* args = n->ChildByField("arguments");
    if (fn == nullptr || args == nullptr || fn->Type != "member_expression") return std::nullopt;
    const Node* prop = fn->ChildByField("property");
    if (prop == nullptr || prop->Type != "property_identifier" || prop->Text(source) != "at")
      return std::nullopt;
    obj = unwrap(fn->ChildByField("object"));
    for (const auto& c : args->Children)
      if (c->Type != "(" && c->Type != ")" && c->Type != ",") {
        index = c.get();
        break;
      }
    if (index == nullptr) return std::nullopt;
  } else if (n->Type == "subscript_expression") {
    obj = unwrap(n->ChildByField("object"));
    index = n->ChildByField("index");
    if (n->ChildByField("object") == nullptr || index == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (obj == nullptr || obj->Type != "identifier") return std::nullopt;
  std::optional<int64_t> v = literalIntIndex(source, index);
  if (!v) return std::nullopt;
  return IndexRef{text(source, obj), *v};
}

// A parameter and at most two property accesses below it, as written ("?." reads as ".").
std::optional<std::string> paramChain(std::string_view source, const Node* m,
                                      const ParamSet& params) {
  const Node* obj = m->ChildByField("object");
  const Node* prop = m->ChildByField("property");
  if (obj == nullptr || prop == nullptr) return std::nullopt;
  if (obj->Type == "identifier") {
    if (!params.contains(obj->Text(source))) return std::nullopt;
    return text(source, obj) + "." + text(source, prop);
  }
  if (obj->Type == "member_expression") {
    const Node* inner = obj->ChildByField("object");
    const Node* innerProp = obj->ChildByField("property");
    if (inner == nullptr || innerProp == nullptr || inner->Type != "identifier" ||
        !params.contains(inner->Text(source)))
      return std::nullopt;
    return text(source, inner) + "." + text(source, innerProp) + "." + text(source, prop);
  }
  return std::nullopt;
}

std::optional<std::string> canonicalPureOperand(std::string_view source, const Node* node,
                                                const ParamSet& params) {
  const Node* n = unwrap(node);
  if (n == nullptr) return std::nullopt;
  if (n->Type == "number") return trimmed(source, n);
  if (n->Type == "identifier") {
    if (params.contains(n->Text(source))) return text(source, n);
    return std::nullopt;
  }
  if (n->Type == "member_expression") return paramChain(source, n, params);
  return std::nullopt;
}

std::optional<std::string> quotedLiteral(std::string_view source, const Node* n) {
  std::string t = trimmed(source, n);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) return t;
  return std::nullopt;
}

std::optional<std::string> canonicalMethodArgOperand(std::string_view source, const Node* n,
                                                     const ParamSet& params) {
  if (n == nullptr) return std::nullopt;
  if (n->Type == "number") return trimmed(source, n);
  if (n->Type == "string") return quotedLiteral(source, n);
  if (n->Type == "identifier") {
    if (params.contains(n->Text(source))) return text(source, n);
    return std::nullopt;
  }
  if (n->Type == "member_expression") return paramChain(source, n, params);
  return std::nullopt;
}

std::optional<std::string> resolvedForm(std::string_view source, const Node* n,
                                        const ParamSet& params) {
  if (n == nullptr) return std::nullopt;
  const std::string& t = n->Type;
  if (t == "number") return trimmed(source, n);
  if (t == "string") return quotedLiteral(source, n);
  if (t == "undefined" || t == "null" || t == "true" || t == "false") return t;
  if (t == "identifier" && params.contains(n->Text(source))) return text(source, n);
  return std::nullopt;
}

// The only named child of an argument list, or null when there is not exactly one.
const Node* soleNamed(const Node* n) {
  if (n == nullptr) return nullptr;
  const Node* only = nullptr;
  for (const auto& c : n->Children) {
    if (!c->Named) continue;
    if (only != nullptr) return nullptr;
    only = c.get();
  }
  return only;
}

}  // namespace

std::string singleReturnsParamFromBody(std::string_view source, const Node* body,
                                       const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<std::string>(body, [&](const Node* e) -> std::optional<std::string> {
    const Node* n = unwrap(e);
    if (n != nullptr && n->Type == "identifier" && ps.contains(n->Text(source)))
      return text(source, n);
    return std::nullopt;
  });
  return form.value_or("");
}

std::string singleReturnsLengthOfFromBody(std::string_view source, const Node* body,
                                          const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<std::string>(body, [&](const Node* e) -> std::optional<std::string> {
    auto name = isLengthMemberOf(source, e);
    if (name && ps.contains(*name)) return name;
    return std::nullopt;
  });
  return form.value_or("");
}

IndexRef singleReturnsIndexOfFromBody(std::string_view source, const Node* body,
                                      const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<IndexRef>(body, [&](const Node* e) -> std::optional<IndexRef> {
    auto ref = isIndexAccessOf(source, e);
    if (ref && ps.contains(ref->Param)) return ref;
    return std::nullopt;
  });
  return form.value_or(IndexRef{});
}

std::string singleReturnsBinaryExprFromBody(std::string_view source, const Node* body,
                                            const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<std::string>(body, [&](const Node* e) -> std::optional<std::string> {
    const Node* n = unwrap(e);
    if (n == nullptr || n->Type != "binary_expression") return std::nullopt;
    const Node* left = nullptr;
    const Node* right = nullptr;
    std::string op;
    bool haveOp = false;
    for (const auto& c : n->Children) {
      if (c->Named) {
        if (left == nullptr) {
          left = c.get();
        } else {
          right = c.get();
        }
      } else if (!haveOp) {
        op = text(source, c.get());
        haveOp = true;
      }
    }
    if (op != "+" && op != "-" && op != "*" && op != "/" && op != "%" && op != "**")
      return std::nullopt;
    if (left == nullptr || right == nullptr) return std::nullopt;
    auto l = canonicalPureOperand(source, left, ps);
    auto r = canonicalPureOperand(source, right, ps);
    if (!l || !r) return std::nullopt;
    return *l + " " + op + " " + *r;
  });
  return form.value_or("");
}

MethodCall singleReturnsMethodCallFromBody(std::string_view source, const Node* body,
                                           const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<MethodCall>(body, [&](const Node* e) -> std::optional<MethodCall> {
    const Node* n = unwrap(e);
    if (n == nullptr || n->Type != "call_expression") return std::nullopt;
    const Node* fn = n->ChildByField("function");
    if (fn == nullptr || fn->Type != "member_expression") return std::nullopt;
    const Node* recv = fn->ChildByField("object");
    const Node* method = fn->ChildByField("property");
    if (recv == nullptr || recv->Type != "identifier" || !ps.contains(recv->Text(source)) ||
        method == nullptr || method->Type != "property_identifier")
      return std::nullopt;
    MethodCall mc{text(source, recv), text(source, method), {}};
    if (const Node* args = n->ChildByField("arguments")) {
      for (const auto& a : args->Children) {
        if (!a->Named) continue;
        auto arg = canonicalMethodArgOperand(source, unwrap(a.get()), ps);
        if (!arg) return std::nullopt;
        mc.Args.push_back(*arg);
      }
    }
    return mc;
  });
  return form.value_or(MethodCall{});
}

PromiseWrapper singleReturnsPromiseWrapperFromBody(std::string_view source, const Node* body,
                                                   const std::vector<std::string>& params) {
  ParamSet ps(params.begin(), params.end());
  auto form = detect<PromiseWrapper>(body, [&](const Node* e) -> std::optional<PromiseWrapper> {
    const Node* n = unwrap(e);
    if (n == nullptr) return std::nullopt;
    if (n->Type == "call_expression") {
      const Node* fn = n->ChildByField("function");
      if (fn != nullptr && fn->Type == "member_expression") {
        const Node* obj = fn->ChildByField("object");
        const Node* prop = fn->ChildByField("property");
        if (obj != nullptr && obj->Type == "identifier" && obj->Text(source) == "Promise" &&
            prop != nullptr && prop->Type == "property_identifier" &&
            prop->Text(source) == "resolve") {
          if (auto v = resolvedForm(source, soleNamed(n->ChildByField("arguments")), ps))
            return PromiseWrapper{*v, 1};
        }
      }
    }
    if (n->Type == "new_expression") {
      const Node* ctor = n->ChildByField("constructor");
      if (ctor == nullptr || ctor->Type != "identifier" || ctor->Text(source) != "Promise")
        return std::nullopt;
      const Node* exec = soleNamed(n->ChildByField("arguments"));
      if (exec == nullptr || exec->Type != "arrow_function") return std::nullopt;
      const Node* call = exec->ChildByField("body");
      if (call == nullptr || call->Type != "call_expression") return std::nullopt;
      const Node* callee = call->ChildByField("function");
      if (callee == nullptr || callee->Type != "identifier") return std::nullopt;
      if (auto v = resolvedForm(source, soleNamed(call->ChildByField("arguments")), ps))
        return PromiseWrapper{*v, 2};
    }
    return std::nullopt;
  });
  return form.value_or(PromiseWrapper{});
}

}  // namespace tessivane::retshape
