// Callee and receiver names of calls, as dotted texts.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

struct MemberParts {
  const char* object;
  const char* member;
};

std::optional<MemberParts> memberParts(const std::string& kind) {
  if (kind == "attribute") return MemberParts{"object", "attribute"};
  if (kind == "member_expression") return MemberParts{"object", "property"};
  if (kind == "selector_expression") return MemberParts{"operand", "field"};
  return std::nullopt;
}

}  // namespace

std::string scopedName(std::string_view t) {
  std::string compact;
  for (char c : t)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  std::string out;
  for (size_t i = 0; i < compact.size(); ++i) {
    if (compact.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += compact[i];
    }
  }
  return out;
}

std::string receiverName(const Node* n, std::string_view src) {
  // Walk down the member chain to its base, then rebuild the dotted name outwards.
  std::vector<const Node*> members;
  const Node* cur = n;
  while (cur != nullptr) {
    auto parts = memberParts(cur->Type);
    if (!parts) break;
    const Node* obj = cur->ChildByField(parts->object);
    const Node* mem = cur->ChildByField(parts->member);
    if (obj == nullptr || mem == nullptr) return {};
    members.push_back(mem);
    cur = obj;
  }
  if (cur == nullptr) return {};
  std::string base;
  if (cur->Type == "this" || cur->Type == "super" || cur->Type == "identifier")
    base = text(cur, src);
  else if (cur->Type == "scoped_identifier" || cur->Type == "qualified_identifier")
    base = scopedName(text(cur, src));
  if (base.empty()) return {};
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    base += '.';
    base += text(*it, src);
  }
  return base;
}

std::string calleeNameJS(const Node* n, std::string_view src) {
  for (int depth = 0; n != nullptr && depth <= kMaxTypeDepth; ++depth) {
    const std::string& k = n->Type;
    if (k == "identifier" || k == "type_identifier") return std::string(text(n, src));
    if (k == "member_expression") {
      const Node* prop = n->ChildByField("property");
      if (prop == nullptr) return {};
      std::string recv = receiverName(n->ChildByField("object"), src);
      return recv.empty() ? std::string(text(prop, src))
                          : recv + "." + std::string(text(prop, src));
    }
    if (k == "generic_type" || k == "template_type") {
      const Node* next = nullptr;
      for (const auto& c : n->Children)
        if (c->Type == "type_identifier" || c->Type == "scoped_type_identifier") {
          next = c.get();
          break;
        }
      n = next;
      continue;
    }
    if (k == "generic_function") {
      n = n->ChildByField("function");
      continue;
    }
    if (k == "template_function") {
      n = n->ChildByField("name");
      continue;
    }
    if (k == "scoped_identifier" || k == "qualified_identifier" || k == "scoped_type_identifier")
      return scopedName(text(n, src));
    return {};
  }
  return {};
}

std::string calleeNamePy(const Node* n, std::string_view src) {
  if (n == nullptr) return {};
  if (n->Type == "identifier") return std::string(text(n, src));
  if (n->Type == "attribute") {
    const Node* attr = n->ChildByField("attribute");
    if (attr == nullptr) return {};
    std::string recv = receiverName(n->ChildByField("object"), src);
    return recv.empty() ? std::string(text(attr, src)) : recv + "." + std::string(text(attr, src));
  }
  return {};
}

std::string calleeNameGo(const Node* n, std::string_view src) {
  if (n == nullptr) return {};
  if (n->Type == "identifier") return std::string(text(n, src));
  if (n->Type == "selector_expression") {
    const Node* field = n->ChildByField("field");
    if (field == nullptr) return {};
    std::string recv = receiverName(n->ChildByField("operand"), src);
    return recv.empty() ? std::string(text(field, src))
                        : recv + "." + std::string(text(field, src));
  }
  return {};
}

std::string calleeName(std::string_view lang, const Node* fn, std::string_view src) {
  if (lang == "go") return calleeNameGo(fn, src);
  if (lang == "py") return calleeNamePy(fn, src);
  return calleeNameJS(fn, src);
}

}  // namespace tessivane::extract::detail
