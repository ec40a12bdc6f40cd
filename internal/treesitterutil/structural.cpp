#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/treesitterutil/treesitterutil.h"

namespace tessivane::treesitterutil {

namespace {

bool containsAny(std::string_view t, std::span<const std::string_view> words) {
  for (auto w : words)
    if (base::Contains(t, w)) return true;
  return false;
}

constexpr std::array<std::string_view, 8> kNonDefinition = {
    "call", "invocation", "reference", "expression", "literal", "anonymous", "lambda", "closure"};
constexpr std::array<std::string_view, 8> kContainerMarker = {
    "class", "struct", "interface", "enum", "object", "trait", "protocol", "record"};
constexpr std::array<std::string_view, 3> kInterfaceMarker = {"interface", "protocol", "trait"};
constexpr std::array<std::string_view, 3> kAnonymousScope = {"lambda", "anonymous", "closure"};

std::string lowerType(Node n) {
  return base::ToLower(n.Type());
}

std::string nodeText(Node n, std::string_view source) {
  if (n.IsNull()) return {};
  uint32_t a = n.StartByte(), b = n.EndByte();
  if (b > source.size() || a >= b) return {};
  return std::string(source.substr(a, b - a));
}

bool isNonDefinitionNodeType(std::string_view t) {
  return containsAny(t, kNonDefinition);
}

bool containsContainerMarker(std::string_view t) {
  return t == "module" || t == "impl_item" || containsAny(t, kContainerMarker);
}

bool isBodyNode(Node n) {
  if (n.IsNull()) return false;
  static constexpr std::array<std::string_view, 9> kBodies = {"block",
                                                              "do_block",
                                                              "statements",
                                                              "body_statement",
                                                              "statement_block",
                                                              "block_expression",
                                                              "declaration_list",
                                                              "compound_statement",
                                                              "field_declaration_list"};
  std::string t = lowerType(n);
  if (std::find(kBodies.begin(), kBodies.end(), t) != kBodies.end()) return true;
  return base::HasSuffix(t, "body");
}

Node definitionBody(Node n) {
  if (n.IsNull()) return {};
  if (Node b = n.ChildByField("body"); !b.IsNull()) return b;
  for (Node c : n.NamedChildren())
    if (isBodyNode(c)) return c;
  return {};
}

bool isAnonymousExecutableScope(Node n) {
  return !n.IsNull() && containsAny(lowerType(n), kAnonymousScope) && !definitionBody(n).IsNull();
}

bool identifierStart(char32_t r) {
  return r == '_' || r == '$' || (r != base::kRuneError && base::IsLetter(r));
}
bool identifierContinue(char32_t r) {
  return identifierStart(r) || (r != base::kRuneError && base::IsDigit(r));
}

// Calls `run` for each identifier run of the text, left to right.
template <typename F>
void forEachIdentifier(std::string_view text, F run) {
  size_t i = 0;
  while (i < text.size()) {
    auto [r, w] = base::DecodeRune(text.substr(i));
    if (w == 0) break;
    if (!identifierStart(r)) {
      i += w;
      continue;
    }
    size_t start = i;
    i += w;
    while (i < text.size()) {
      auto [r2, w2] = base::DecodeRune(text.substr(i));
      if (w2 == 0 || !identifierContinue(r2)) break;
      i += w2;
    }
    if (!run(text.substr(start, i - start))) return;
  }
}

std::string identifierText(Node n, std::string_view source) {
  if (n.IsNull()) return {};
  return detail::identifierFromText(base::TrimSpace(nodeText(n, source)));
}

std::string firstIdentifierLeaf(Node root, std::string_view source) {
  std::vector<Node> stack;
  if (!root.IsNull()) stack.push_back(root);
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    auto children = n.NamedChildren();
    if (children.empty()) {
      if (base::Contains(lowerType(n), "identifier")) {
        std::string id = detail::lastIdentifier(nodeText(n, source));
        if (!id.empty()) return id;
      }
      continue;
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return {};
}

std::string firstParameterGroup(Node root, std::string_view source) {
  std::vector<Node> stack;
  if (!root.IsNull()) stack.push_back(root);
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.IsNull()) continue;
    if (!ts_node_eq(n.raw(), root.raw()) && isBodyNode(n)) continue;
    std::string t = lowerType(n);
    if (base::Contains(t, "parameters") || base::HasSuffix(t, "parameter_list")) {
      std::string text(base::TrimSpace(nodeText(n, source)));
      if (!text.empty()) return text;
    }
    auto children = n.NamedChildren();
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return {};
}

bool isInterfaceContainer(Node n, std::string_view source) {
  if (containsAny(lowerType(n), kInterfaceMarker)) return true;
  std::string first = base::ToLower(detail::firstIdentifier(nodeText(n, source)));
  return first == "trait" || first == "protocol" || first == "interface";
}

bool typeDefinitionDuplicatesNamedContainer(Node typedef_node, std::string_view source) {
  std::string name = DefinitionName(typedef_node, source);
  if (name.empty()) return false;
  std::vector<Node> stack = {typedef_node};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (!ts_node_eq(n.raw(), typedef_node.raw()) && IsContainerDefinition(n) &&
        DefinitionName(n, source) == name)
      return true;
    auto children = n.NamedChildren();
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return false;
}

bool isExplicitTypeAliasDeclaration(Node n, std::string_view source) {
  if (n.IsNull()) return false;
  std::string t = lowerType(n);
  if (t == "type_alias" || t == "alias_declaration" || t == "typealias_declaration" ||
      t == "type_alias_declaration")
    return true;
  if (t == "type_definition") return !typeDefinitionDuplicatesNamedContainer(n, source);
  return false;
}

}  // namespace

namespace detail {

std::string firstIdentifier(std::string_view text) {
  std::string out;
  forEachIdentifier(text, [&](std::string_view id) {
    out = std::string(id);
    return false;
  });
  return out;
}

std::string lastIdentifier(std::string_view text) {
  std::string out;
  forEachIdentifier(text, [&](std::string_view id) {
    out = std::string(id);
    return true;
  });
  return out;
}

bool isIdentifierWithLanguageSuffix(std::string_view text) {
  if (text.empty()) return false;
  auto [first, w] = base::DecodeRune(text);
  if (!identifierStart(first)) return false;
  size_t i = w;
  while (i < text.size()) {
    auto [r, rw] = base::DecodeRune(text.substr(i));
    bool last = i + rw == text.size();
    if (!identifierContinue(r) && !(last && (r == '!' || r == '?' || r == '='))) return false;
    i += rw;
  }
  return true;
}

std::string identifierFromText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    std::string_view inside = base::TrimSpace(text.substr(1, text.size() - 2));
    if (!inside.empty()) return std::string(inside);
  }
  if (isIdentifierWithLanguageSuffix(text)) return std::string(text);
  return lastIdentifier(text);
}

std::string declaratorName(Node declarator, std::string_view source) {
  std::string text = nodeText(declarator, source);
  size_t paren = text.find('(');
  if (paren != std::string::npos && paren > 0) {
    std::string id = lastIdentifier(std::string_view(text).substr(0, paren));
    if (!id.empty()) return id;
  }
  return firstIdentifierLeaf(declarator, source);
}

std::string typeHeadIdentifier(Node n, std::string_view source) {
  while (!n.IsNull()) {
    std::string_view t = n.Type();
    if (t == "identifier" || t == "type_identifier" || t == "primitive_type")
      return std::string(base::TrimSpace(nodeText(n, source)));
    if (t == "generic_type" || t == "pointer_type" || t == "reference_type" ||
        t == "scoped_type_identifier") {
      Node next = n.ChildByField("type");
      if (next.IsNull()) next = n.ChildByField("name");
      if (next.IsNull()) {
        uint32_t count = n.NamedChildCount();
        if (count == 0) return {};
        next = n.NamedChild(count - 1);
      }
      n = next;
      continue;
    }
    return {};
  }
  return {};
}

}  // namespace detail

bool IsFunctionDefinition(Node n) {
  if (n.IsNull()) return false;
  std::string t = lowerType(n);
  if (isNonDefinitionNodeType(t) || base::HasSuffix(t, "body")) return false;
  if (!base::Contains(t, "function") && !base::Contains(t, "method") &&
      !base::Contains(t, "constructor"))
    return false;
  return !definitionBody(n).IsNull();
}

bool IsContainerDefinition(Node n) {
  if (n.IsNull()) return false;
  std::string t = lowerType(n);
  if (isNonDefinitionNodeType(t) || base::HasSuffix(t, "body")) return false;
  if (!containsContainerMarker(t)) return false;
  bool shaped = base::Contains(t, "declaration") || base::Contains(t, "definition") ||
                base::Contains(t, "specifier") || base::HasSuffix(t, "_item") || t == "class" ||
                t == "module";
  if (!shaped) return false;
  return !definitionBody(n).IsNull();
}

std::string DefinitionName(Node n, std::string_view source) {
  if (n.IsNull()) return {};
  if (std::string id = identifierText(n.ChildByField("name"), source); !id.empty()) return id;
  if (n.Type() == "impl_item") return detail::typeHeadIdentifier(n.ChildByField("type"), source);
  if (Node decl = n.ChildByField("declarator"); !decl.IsNull()) {
    if (std::string id = detail::declaratorName(decl, source); !id.empty()) return id;
  }
  for (Node c : n.NamedChildren()) {
    if (isBodyNode(c)) break;
    std::string t = lowerType(c);
    if (base::Contains(t, "identifier") || base::Contains(t, "name")) {
      if (std::string id = identifierText(c, source); !id.empty()) return id;
    }
  }
  return {};
}

std::string DefinitionSignature(Node n, std::string_view source) {
  if (n.IsNull()) return {};
  if (std::string s(base::TrimSpace(nodeText(n.ChildByField("parameters"), source))); !s.empty())
    return s;
  if (std::string s(base::TrimSpace(nodeText(n.ChildByField("parameter"), source))); !s.empty())
    return s;
  return firstParameterGroup(n, source);
}

Declaration ClassifyDeclaration(Node n, std::string_view source) {
  if (IsFunctionDefinition(n)) {
    if (std::string name = DefinitionName(n, source); !name.empty())
      return {"function", name, DefinitionSignature(n, source), true};
  }
  if (IsContainerDefinition(n) && n.Type() != "impl_item") {
    if (std::string name = DefinitionName(n, source); !name.empty())
      return {isInterfaceContainer(n, source) ? "interface" : "class", name, "", true};
  }
  if (isExplicitTypeAliasDeclaration(n, source)) {
    if (std::string name = DefinitionName(n, source); !name.empty())
      return {"type", name, "", true};
  }
  return {};
}

bool IsNestedExecutableScope(std::span<const Node> ancestors) {
  for (size_t i = ancestors.size(); i-- > 0;)
    if (IsFunctionDefinition(ancestors[i]) || isAnonymousExecutableScope(ancestors[i])) return true;
  return false;
}

std::string EnclosingDeclarationPath(std::span<const Node> ancestors, std::string_view source) {
  std::vector<std::string> names;
  for (const Node& a : ancestors) {
    if (!IsContainerDefinition(a) && !IsFunctionDefinition(a)) continue;
    if (std::string name = DefinitionName(a, source); !name.empty()) names.push_back(name);
  }
  return base::Join(names, ".");
}

}  // namespace tessivane::treesitterutil
