// Type declarations: classes, structs, unions, enums, interfaces, traits, type definitions and
// aliases, each with its text in which function bodies are elided.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/verify/member_type.h"
#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

constexpr size_t kMaxTypeBody = 4096;
// Each record walks and copies its whole declaration, so types nested below this many recorded
// types are not recorded: that keeps the work linear in the file for any nesting.
constexpr int kMaxNestedTypes = 64;

const std::unordered_set<std::string_view>& functionNodeTypes() {
  static const std::unordered_set<std::string_view> types = {
      "method_definition",
      "function_declaration",
      "function_expression",
      "function",
      "arrow_function",
      "generator_function_declaration",
      "generator_function",
      "function_definition",
      "method_declaration",
      "func_literal",
      "constructor_declaration",
      "function_item",
      "compact_constructor_declaration",
      "secondary_constructor",
      "getter",
      "setter",
  };
  return types;
}

const std::unordered_map<std::string_view, std::string_view>& typeKinds() {
  static const std::unordered_map<std::string_view, std::string_view> kinds = {
      {"type_spec", "type"},
      {"type_declaration", "type"},
      {"class_definition", "class"},
      {"class_declaration", "class"},
      {"interface_declaration", "interface"},
      {"enum_declaration", "enum"},
      {"type_alias_declaration", "alias"},
      {"record_declaration", "class"},
      {"object_declaration", "class"},
      {"struct_item", "struct"},
      {"enum_item", "enum"},
      {"trait_item", "interface"},
      {"type_item", "alias"},
      {"struct_specifier", "struct"},
      {"union_specifier", "struct"},
      {"enum_specifier", "enum"},
      {"class_specifier", "class"},
      {"type_definition", "alias"},
  };
  return kinds;
}

struct ByteRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

bool isSpecifier(std::string_view t) {
  return t == "struct_specifier" || t == "union_specifier" || t == "enum_specifier" ||
         t == "class_specifier";
}

bool specifierParentOK(std::string_view t) {
  return t == "translation_unit" || t == "type_definition" || t == "declaration_list" ||
         t == "namespace_definition" || t == "declaration";
}

std::string typeDeclName(Node n, std::string_view source) {
  if (Node name = n.ChildByField("name"); !name.IsNull()) return trimmed(NodeText(name, source));
  for (Node c : n.Children()) {
    std::string_view t = c.Type();
    if (t == "identifier" || t == "type_identifier" || t == "property_identifier")
      return trimmed(NodeText(c, source));
  }
  return {};
}

std::vector<ByteRange> functionBodyRanges(Node node) {
  std::vector<ByteRange> out;
  std::vector<Node> stack = {node};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (!(n == node) && functionNodeTypes().contains(n.Type())) {
      Node body = n.ChildByField("body");
      if (!body.IsNull() && body.StartByte() < body.EndByte()) {
        out.push_back({body.StartByte(), body.EndByte()});
        continue;
      }
    }
    auto children = n.Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

template <typename Replace>
std::string spliceRanges(Node node, std::string_view source, const std::vector<ByteRange>& ranges,
                         Replace replace) {
  uint32_t cursor = node.StartByte();
  uint32_t limit = std::min<uint32_t>(node.EndByte(), static_cast<uint32_t>(source.size()));
  if (cursor > limit) return {};
  if (ranges.empty()) return NodeText(node, source);
  std::string out;
  out.reserve(limit - cursor);
  for (const auto& r : ranges) {
    if (r.start < cursor || r.end > limit) continue;
    out.append(source.substr(cursor, r.start - cursor));
    out += replace(r.start, r.end);
    cursor = r.end;
  }
  out.append(source.substr(cursor, limit - cursor));
  return out;
}

std::string elisionMark(std::string_view source, uint32_t start) {
  if (start < source.size() && source[start] == '{') return "{ \u2026 }";
  return "\u2026";
}

std::string elideFunctionBodies(Node node, std::string_view source) {
  return spliceRanges(node, source, functionBodyRanges(node),
                      [&](uint32_t s, uint32_t) { return elisionMark(source, s); });
}

std::string stripComments(Node node, std::string_view source,
                          const std::vector<ByteRange>& bodies) {
  std::vector<ByteRange> all = bodies;
  std::vector<Node> stack = {node};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    if (t == "comment" || t == "line_comment" || t == "block_comment") {
      all.push_back({n.StartByte(), n.EndByte()});
      continue;
    }
    auto children = n.Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> kept;
  for (const auto& r : all)
    if (kept.empty() || r.start >= kept.back().end) kept.push_back(r);
  std::string spliced = spliceRanges(node, source, kept, [&](uint32_t s, uint32_t e) {
    for (const auto& b : bodies)
      if (b.start == s && b.end == e) return elisionMark(source, s);
    return std::string();
  });
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Split(spliced, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    lines.push_back(base::TrimRight(line, " \t"));
  }
  return base::Join(lines, "\n");
}

std::optional<TypeDecl> typeDeclFromNode(Node n, Node parent, std::string_view source,
                                         std::string_view path) {
  auto kind = typeKinds().find(n.Type());
  if (kind == typeKinds().end()) return std::nullopt;
  if (isSpecifier(n.Type()) &&
      (parent.IsNull() || !specifierParentOK(parent.Type()) || n.ChildByField("body").IsNull()))
    return std::nullopt;
  std::string name;
  if (n.Type() == "type_definition") {
    Node decl = n.ChildByField("declarator");
    if (!decl.IsNull() && decl.Type() == "type_identifier") name = trimmed(NodeText(decl, source));
  } else {
    name = typeDeclName(n, source);
  }
  if (name.empty()) return std::nullopt;
  std::string body = trimmed(elideFunctionBodies(n, source));
  if (body.empty()) return std::nullopt;
  if (body.size() > kMaxTypeBody) body = trimmed(stripComments(n, source, functionBodyRanges(n)));
  if (body.size() > kMaxTypeBody) body = verify::BoundDeclLines(body, kMaxTypeBody);
  return TypeDecl{std::move(name), std::string(kind->second), std::move(body), std::string(path)};
}

}  // namespace

std::vector<TypeDecl> collectTypeDecls(std::string_view, Node root, std::string_view source,
                                       std::string_view path) {
  std::vector<TypeDecl> out;
  if (root.IsNull()) return out;
  struct Frame {
    Node node;
    Node parent;
    int enclosing;  // recorded types around the node
  };
  std::vector<Frame> stack = {{root, Node(), 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.enclosing >= kMaxNestedTypes) continue;
    int enclosing = f.enclosing;
    if (auto d = typeDeclFromNode(f.node, f.parent, source, path)) {
      out.push_back(std::move(*d));
      ++enclosing;
    }
    auto children = f.node.Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back({*it, f.node, enclosing});
  }
  return out;
}

}  // namespace tessivane::parse::detail
