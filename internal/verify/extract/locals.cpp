// Local variable facts: the locals whose type a declaration spells, and whether that type
// admits an absent value.
#include "internal/base/strings.h"
#include "internal/verify/extract/passing.h"

namespace tessivane::extract::detail {

bool nullishLocalType(std::string_view t) {
  if (base::HasPrefix(t, "*")) return true;
  if (base::HasPrefix(t, "map[") || base::HasPrefix(t, "chan ") || base::HasPrefix(t, "func(") ||
      base::HasSuffix(t, "*"))
    return true;
  if (base::HasSuffix(t, "?") || base::HasPrefix(t, "Option<") || base::HasPrefix(t, "Optional<") ||
      base::HasPrefix(t, "std::optional<"))
    return true;
  std::string lower = base::ToLower(t);
  for (auto part : base::Split(lower, "|")) {
    part = base::TrimSpace(part);
    if (part == "none" || part == "null" || part == "undefined") return true;
  }
  return base::HasPrefix(t, "Optional[");
}

void passCtx::addLocal(std::string_view name, std::string_view type) {
  std::string t = trimSpace(type);
  if (name.empty() || name == "_" || t.empty() || params.contains(name) ||
      localFactNames_.contains(name))
    return;
  localFactNames_.insert(std::string(name));
  verify::LocalFact f;
  f.Name = std::string(name);
  f.Nullable = nullishLocalType(t) ? "true" : "false";
  f.Type = std::move(t);
  facts.locals.push_back(std::move(f));
}

std::string passCtx::goExprType(const Node* n) const {
  // Each "&" in front of the value adds one "*" to its type.
  std::string stars;
  while (n != nullptr && n->Type == "unary_expression") {
    const Node* op = n->ChildByField("operator");
    if (op == nullptr || text(op, src) != "&") return {};
    stars += '*';
    n = n->ChildByField("operand");
  }
  if (n == nullptr) return {};
  std::string t;
  if (n->Type == "composite_literal") {
    t = std::string(text(n->ChildByField("type"), src));
  } else if (n->Type == "call_expression") {
    std::string callee = calleeText(n);
    const Node* args = n->ChildByField("arguments");
    const Node* a = args != nullptr ? firstNamed(args) : nullptr;
    if (a == nullptr) return {};
    if (callee == "new") t = "*" + std::string(text(a, src));
    if (callee == "make") t = std::string(text(a, src));
  }
  return t.empty() ? std::string() : stars + t;
}

void passCtx::goLocal(const Node* n) {
  if (n->Type == "var_spec") {
    const Node* type = n->ChildByField("type");
    if (type == nullptr) return;
    for (const auto& c : n->Children)
      if (c->Type == "identifier") addLocal(text(c.get(), src), text(type, src));
    return;
  }
  const Node* left = n->ChildByField("left");
  const Node* right = n->ChildByField("right");
  if (left == nullptr || right == nullptr) return;
  int rn = right->NamedChildCount();
  for (int i = 0; i < left->NamedChildCount(); ++i) {
    const Node* id = left->NamedChild(i);
    if (id->Type != "identifier" || i >= rn) continue;
    std::string t = goExprType(right->NamedChild(i));
    if (!t.empty()) addLocal(text(id, src), t);
  }
}

void passCtx::jsLocal(const Node* n) {
  const Node* name = n->ChildByField("name");
  if (name == nullptr || name->Type != "identifier") return;
  const Node* type = n->ChildByField("type");
  if (type == nullptr && normalizedFamily(lang) && n->Parent != nullptr) {
    const std::string& pk = n->Parent->Type;
    if (pk == "resource" || pk == "declaration" || pk == "field_declaration" ||
        pk == "local_variable_declaration")
      type = n->Parent->ChildByField("type");
  }
  if (type != nullptr) {
    if (type->Type == "type_annotation" || type->Type == "opting_type_annotation" ||
        type->Type == "type_predicate_annotation")
      type = firstNamed(type);
    if (type == nullptr) return;
    std::string_view t = text(type, src);
    if (t == "let" || t == "val" || t == "var" || t == "const" || t == "auto") return;
    addLocal(text(name, src), t);
    return;
  }
  const Node* value = n->ChildByField("value");
  if (value == nullptr || value->Type != "new_expression") return;
  const Node* ctor = value->ChildByField("constructor");
  if (ctor != nullptr && (ctor->Type == "identifier" || ctor->Type == "member_expression"))
    addLocal(text(name, src), text(ctor, src));
}

void passCtx::pyLocal(const Node* n) {
  const Node* left = n->ChildByField("left");
  const Node* type = n->ChildByField("type");
  if (left == nullptr || type == nullptr || left->Type != "identifier") return;
  addLocal(text(left, src), text(type, src));
}

}  // namespace tessivane::extract::detail
