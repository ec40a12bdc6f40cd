// TypeScript declaration facades and direct named exports: narrow, read-only answers about one
// module, each from its own parser and tree.
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/indexer/treesitter/declarative.h"
#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::indexer::treesitter {
namespace detail {
namespace {

constexpr size_t kMaxCanonicalDepth = 512;

std::string trimmed(ts::Node n, std::string_view src) {
  return std::string(base::TrimSpace(nodeText(n, src)));
}

bool isAbsentOrComment(ts::Node n) { return n.IsNull() || n.Type() == "comment"; }

struct typeDecl {
  std::string name, canonical;
  bool ok = false;
};

typeDecl typeScriptFacadeTypeDeclaration(ts::Node stmt, ts::Node decl, std::string_view src) {
  if (decl.IsNull()) return {};
  std::string text = trimmed(stmt, src);
  bool alias = decl.Type() == "type_alias_declaration" && text.starts_with("export type ");
  bool iface = decl.Type() == "interface_declaration" && text.starts_with("export interface ");
  if (!alias && !iface) return {};
  typeDecl d{trimmed(decl.ChildByField("name"), src),
             typeScriptFacadeCanonicalDeclaration(decl, src), false};
  d.ok = !d.name.empty() && !d.canonical.empty();
  return d;
}

std::pair<TypeScriptDeclarationFacadeReexport, bool> typeScriptFacadeNamedReexport(
    ts::Node stmt, std::string_view src) {
  if (stmt.IsNull() || !stmt.ChildByField("declaration").IsNull()) return {};
  std::string text = trimmed(stmt, src);
  if (!text.starts_with("export") ||
      !base::TrimSpace(std::string_view(text).substr(6)).starts_with("{"))
    return {};
  ts::Node source = stmt.ChildByField("source");
  if (source.Type() != "string") return {};
  ts::Node clause;
  int others = 0;
  for (const ts::Node& c : stmt.NamedChildren()) {
    if (c == source) continue;
    if (c.Type() == "export_clause" && clause.IsNull())
      clause = c;
    else
      ++others;
  }
  if (clause.IsNull() || others != 0) return {};
  auto specs = clause.NamedChildren();
  if (specs.empty()) return {};
  std::set<std::string> names;
  for (const ts::Node& spec : specs) {
    if (spec.Type() != "export_specifier" || spec.NamedChildCount() != 1) return {};
    if (trimmed(spec, src).starts_with("type ")) return {};
    std::string name = trimmed(spec.NamedChild(0), src);
    if (name.empty() || name == "default" || !names.insert(name).second) return {};
  }
  std::string quoted = trimmed(source, src);
  if (quoted.size() < 3) return {};
  char q = quoted.front();
  if ((q != '"' && q != '\'') || quoted.back() != q) return {};
  std::string spec = quoted.substr(1, quoted.size() - 2);
  if (spec.find_first_of("\\\r\n") != std::string::npos) return {};
  if (!spec.starts_with("./") && !spec.starts_with("../")) return {};
  if (spec.substr(spec.rfind('/') + 1).find('.') == std::string::npos) return {};
  return {{spec, std::vector<std::string>(names.begin(), names.end())}, true};
}

// Operands of a union or intersection, flattened through nested nodes of the same type.
std::vector<ts::Node> associativeOperands(ts::Node node) {
  std::string_view type = node.Type();
  std::string_view sep = type == "union_type" ? "|" : "&";
  std::vector<ts::Node> out;
  std::vector<std::pair<ts::Node, size_t>> stack{{node, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (isAbsentOrComment(n) || n.Type() == sep) continue;
    if (n.Type() == type && depth < kMaxCanonicalDepth) {
      auto kids = n.Children();
      for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, depth + 1});
      continue;
    }
    out.push_back(n);
  }
  return out;
}

bool namesOf(ts::Node decl, std::string_view src, std::vector<std::string>& out) {
  std::string_view t = decl.Type();
  if (t == "class_declaration" || t == "function_declaration" ||
      t == "generator_function_declaration") {
    std::string name = trimmed(decl.ChildByField("name"), src);
    if (name.empty()) return false;
    out.push_back(std::move(name));
    return true;
  }
  if (t != "lexical_declaration" && t != "variable_declaration") return false;
  auto kids = decl.NamedChildren();
  if (kids.empty()) return false;
  for (const ts::Node& d : kids) {
    if (d.Type() != "variable_declarator") return false;
    ts::Node name = d.ChildByField("name");
    if (name.Type() != "identifier") return false;
    std::string text = trimmed(name, src);
    if (text.empty()) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// Whether the text after "export" starts a default, ambient or type-only export.
bool restIsExcluded(std::string_view text) {
  std::string_view rest = base::TrimSpace(text.substr(6));
  return rest.starts_with("default") || rest.starts_with("declare") || rest.starts_with("type");
}

std::vector<std::string> directNamedFunctionExportDeclarationNames(ts::Node decl,
                                                                   std::string_view src) {
  std::vector<std::string> out;
  std::string_view t = decl.Type();
  if (t == "function_declaration" || t == "generator_function_declaration") {
    std::string name = trimmed(decl.ChildByField("name"), src);
    if (!name.empty()) out.push_back(std::move(name));
  } else if (t == "lexical_declaration" || t == "variable_declaration") {
    for (const ts::Node& d : decl.NamedChildren()) {
      if (d.Type() != "variable_declarator") continue;
      std::string name = trimmed(d.ChildByField("name"), src);
      std::string_view vt = d.ChildByField("value").Type();
      if (!name.empty() && (vt == "function" || vt == "function_expression" ||
                            vt == "arrow_function" || vt == "generator_function"))
        out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace

std::string typeScriptFacadeCanonicalDeclaration(ts::Node node, std::string_view src) {
  std::string out;
  struct Frame {
    std::vector<ts::Node> items;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  // Writes one node's head, or the whole node when it is a leaf; false when it cannot be written.
  auto open = [&](ts::Node n) -> bool {
    if (isAbsentOrComment(n)) return false;
    std::string_view type = n.Type();
    if (type == "union_type" || type == "intersection_type") {
      auto operands = associativeOperands(n);
      if (operands.empty()) return false;
      out.append(type).append("(");
      frames.push_back({std::move(operands)});
      return true;
    }
    if (n.ChildCount() == 0) {
      out.append(type).append(":").append(base::Quote(nodeText(n, src)));
      return true;
    }
    std::vector<ts::Node> items;
    for (const ts::Node& c : n.Children())
      if (!isAbsentOrComment(c)) items.push_back(c);
    if (items.empty()) return false;
    out.append(type).append("(");
    frames.push_back({std::move(items)});
    return true;
  };
  if (!open(node)) return {};
  while (!frames.empty()) {
    if (frames.size() > kMaxCanonicalDepth) return {};
    Frame& f = frames.back();
    if (f.next == f.items.size()) {
      out += ")";
      frames.pop_back();
      continue;
    }
    if (f.next > 0) out += ",";
    ts::Node child = f.items[f.next++];
    if (!open(child)) return {};  // `f` may dangle after open(); it is not used again here
  }
  return out;
}

}  // namespace detail

using namespace detail;

std::pair<TypeScriptDeclarationFacade, bool> ParseTypeScriptDeclarationFacade(
    const base::Context* ctx, std::string_view path, std::string_view src) {
  std::string lower = base::ToLower(base::TrimSpace(path));
  if (!lower.ends_with(".ts") || lower.ends_with(".d.ts")) return {};
  auto tree = parseDeclarativeModule(ctx, path, src, {"ts"});
  if (!tree) return {};
  std::string_view text = tree->Source();
  TypeScriptDeclarationFacade f;
  std::set<std::string> type_names, sources;
  for (const ts::Node& stmt : tree->Root().NamedChildren()) {
    if (isAbsentOrComment(stmt)) continue;
    if (stmt.Type() != "export_statement") return {};
    ts::Node decl = stmt.ChildByField("declaration");
    if (!decl.IsNull()) {
      typeDecl d = typeScriptFacadeTypeDeclaration(stmt, decl, text);
      if (!d.ok || !stmt.ChildByField("source").IsNull() || !type_names.insert(d.name).second)
        return {};
      f.TypeDeclarations.push_back({std::move(d.name), std::move(d.canonical)});
      ++f.TypeDeclarationCount;
      ++f.PublicExportCount;
      continue;
    }
    auto [re, ok] = typeScriptFacadeNamedReexport(stmt, text);
    if (!ok || !sources.insert(re.Source).second) return {};
    f.PublicExportCount += static_cast<int64_t>(re.Names.size());
    f.Reexports.push_back(std::move(re));
  }
  if (f.TypeDeclarationCount == 0 || f.PublicExportCount == f.TypeDeclarationCount ||
      f.Reexports.empty())
    return {};
  std::sort(f.Reexports.begin(), f.Reexports.end(),
            [](const auto& a, const auto& b) { return a.Source < b.Source; });
  std::sort(f.TypeDeclarations.begin(), f.TypeDeclarations.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return {std::move(f), true};
}

std::pair<std::vector<std::string>, bool> DirectNamedValueExports(const base::Context* ctx,
                                                                  std::string_view path,
                                                                  std::string_view src) {
  auto tree = parseDeclarativeModule(ctx, path, src, {"js", "ts", "jsx", "tsx"});
  if (!tree) return {};
  std::string_view text = tree->Source();
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ts::Node& stmt : tree->Root().NamedChildren()) {
    if (stmt.Type() != "export_statement") continue;
    std::string t = trimmed(stmt, text);
    ts::Node decl = stmt.ChildByField("declaration");
    if (!stmt.ChildByField("source").IsNull() || !t.starts_with("export") ||
        restIsExcluded(t) || decl.IsNull())
      return {};
    std::vector<std::string> got;
    if (!namesOf(decl, text, got)) return {};
    for (auto& n : got) {
      if (!seen.insert(n).second) return {};
      names.push_back(std::move(n));
    }
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  return {std::move(names), true};
}

std::pair<std::vector<std::string>, bool> DirectNamedFunctionExports(const base::Context* ctx,
                                                                     std::string_view path,
                                                                     std::string_view src) {
  auto tree = parseDeclarativeModule(ctx, path, src, {"js", "ts", "jsx", "tsx"});
  if (!tree) return {};
  std::string_view text = tree->Source();
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ts::Node& stmt : tree->Root().NamedChildren()) {
    if (stmt.Type() != "export_statement" || !stmt.ChildByField("source").IsNull()) continue;
    std::string t = trimmed(stmt, text);
    ts::Node decl = stmt.ChildByField("declaration");
    if (!t.starts_with("export") || restIsExcluded(t) || decl.IsNull()) continue;
    for (auto& n : directNamedFunctionExportDeclarationNames(decl, text)) {
      if (!seen.insert(n).second) return {};
      names.push_back(std::move(n));
    }
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), true};
}

}  // namespace tessivane::indexer::treesitter
