// Imports of Python, JavaScript/TypeScript, Java, Kotlin, Rust, C and C++ files, the package
// imports of Go files, and the top-level re-exports of JavaScript/TypeScript files.
#include <functional>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

namespace {

using Report = std::function<void(std::string_view, std::string_view, std::string_view)>;

void pyFromImport(Node n, std::string_view source, const Report& report) {
  Node module_node = n.ChildByField("module_name");
  if (module_node.IsNull()) return;
  std::string module = removeAllSpace(NodeText(module_node, source));
  for (uint32_t i = 0; i < n.ChildCount(); ++i) {
    Node c = n.Child(i);
    std::string_view field = n.FieldNameOfChild(i);
    std::string_view t = c.Type();
    if (field == "name" && (t == "identifier" || t == "dotted_name")) {
      std::string text = NodeText(c, source);
      if (!base::Contains(text, ".")) report(text, text, module);
    } else if (field == "name" && t == "aliased_import") {
      Node alias = c.ChildByField("alias"), name = c.ChildByField("name");
      if (!alias.IsNull() && !name.IsNull())
        report(NodeText(alias, source), NodeText(name, source), module);
    } else if (t == "wildcard_import" && (field == "name" || field.empty())) {
      report("*", "*", module);
    }
  }
}

void jsImport(Node n, std::string_view source, const Report& report) {
  Node src = n.ChildByField("source");
  if (src.IsNull()) return;
  std::string module = trimChars(NodeText(src, source), "'\"`");
  for (Node clause : n.NamedChildren()) {
    if (clause.Type() != "import_clause") continue;
    for (Node c : clause.NamedChildren()) {
      if (c.Type() == "identifier") {
        report(NodeText(c, source), "default", module);
      } else if (c.Type() == "named_imports") {
        for (Node spec : c.NamedChildren()) {
          if (spec.Type() != "import_specifier") continue;
          Node name = spec.ChildByField("name");
          if (name.IsNull()) continue;
          Node alias = spec.ChildByField("alias");
          std::string name_text = NodeText(name, source);
          report(alias.IsNull() ? name_text : NodeText(alias, source), name_text, module);
        }
      }
    }
  }
}

// Strips the leading "import" keyword (and, for Java, one final ";").
std::string importBody(std::string_view text, bool semicolon) {
  std::string_view s = base::TrimSpace(text);
  if (semicolon) {
    if (base::HasSuffix(s, ";")) s.remove_suffix(1);
    s = base::TrimSpace(s);
  }
  if (s.size() >= 6 && base::HasPrefix(s, "import")) s.remove_prefix(6);
  return trimmed(s);
}

void reportQualified(std::string_view qualified, std::string_view alias, const Report& report) {
  if (qualified.size() >= 2 && base::HasSuffix(qualified, ".*")) {
    report("*", "*", qualified.substr(0, qualified.size() - 2));
    return;
  }
  size_t dot = qualified.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string_view simple = qualified.substr(dot + 1);
  report(alias.empty() ? simple : alias, simple, qualified);
}

void javaImport(Node n, std::string_view source, const Report& report) {
  std::string text = importBody(NodeText(n, source), true);
  if (text.size() > 6 && base::HasPrefix(text, "static ")) return;
  reportQualified(removeAllSpace(text), "", report);
}

void kotlinImport(Node n, std::string_view source, const Report& report) {
  std::string text = importBody(NodeText(n, source), false);
  std::string alias;
  if (auto cut = base::Cut(text, " as ")) {
    alias = trimmed(cut->second);
    text = trimmed(cut->first);
  }
  reportQualified(removeAllSpace(text), alias, report);
}

std::string joinRust(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  return std::string(prefix) + "::" + std::string(text);
}

std::string lastRustSegment(std::string_view path) {
  size_t at = path.rfind("::");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 2));
}

// Reads a use tree; nested lists are followed with an explicit stack of (node, prefix).
void rustUse(Node node, std::string prefix, std::string_view source, const Report& report) {
  std::vector<std::pair<Node, std::string>> stack = {{node, std::move(prefix)}};
  while (!stack.empty()) {
    auto [n, pre] = std::move(stack.back());
    stack.pop_back();
    std::string_view t = n.Type();
    if (t == "identifier" || t == "scoped_identifier" || t == "self" || t == "crate" ||
        t == "super") {
      std::string path = joinRust(pre, NodeText(n, source));
      std::string last = lastRustSegment(path);
      report(last, last, path);
    } else if (t == "use_as_clause") {
      Node alias = n.ChildByField("alias"), path_node = n.ChildByField("path");
      if (alias.IsNull() || path_node.IsNull()) continue;
      std::string path = joinRust(pre, NodeText(path_node, source));
      report(NodeText(alias, source), lastRustSegment(path), path);
    } else if (t == "use_wildcard") {
      std::string path =
          n.NamedChildCount() > 0 ? joinRust(pre, NodeText(n.NamedChild(0), source)) : pre;
      report("*", "*", path);
    } else if (t == "use_list") {
      auto children = n.NamedChildren();
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, pre});
    } else if (t == "scoped_use_list") {
      Node path_node = n.ChildByField("path");
      std::string next = path_node.IsNull() ? pre : joinRust(pre, NodeText(path_node, source));
      Node list = n.ChildByField("list");
      if (!list.IsNull()) stack.push_back({list, std::move(next)});
    }
  }
}

void includeRule(Node n, std::string_view source, const Report& report) {
  Node path = n.ChildByField("path");
  if (path.IsNull() || path.Type() != "string_literal") return;
  report("*", "*", trimChars(NodeText(path, source), "\""));
}

}  // namespace

std::vector<ImportDecl> collectImportDecls(std::string_view lang, Node root,
                                           std::string_view source, std::string_view path) {
  std::vector<ImportDecl> out;
  if (lang == "go" || root.IsNull()) return out;
  Report report = [&](std::string_view name, std::string_view exported, std::string_view module) {
    ImportDecl d{trimmed(name), trimmed(exported), trimmed(module), std::string(path)};
    if (d.Name.empty() || d.Exported.empty() || d.Module.empty()) return;
    out.push_back(std::move(d));
  };
  std::vector<std::pair<Node, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    std::string_view t = n.Type();
    if (t == "import_from_statement") {
      pyFromImport(n, source, report);
    } else if (t == "import_statement") {
      if (lang != "py") jsImport(n, source, report);
    } else if (t == "import_declaration") {
      javaImport(n, source, report);
    } else if (t == "import_header") {
      kotlinImport(n, source, report);
    } else if (t == "use_declaration") {
      rustUse(n.ChildByField("argument"), "", source, report);
    } else if (t == "preproc_include") {
      includeRule(n, source, report);
    } else if (depth <= 2) {
      auto children = n.Children();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({*it, depth + 1});
    }
  }
  return out;
}

std::string goImportName(std::string_view import_path) {
  auto segments = base::Split(import_path, "/");
  auto allDigits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::string_view seg = segments.back();
  if (segments.size() > 1 && seg.size() > 1 && seg[0] == 'v' && allDigits(seg.substr(1)))
    seg = segments[segments.size() - 2];
  size_t v = seg.rfind(".v");
  if (v != std::string_view::npos && v > 0 && allDigits(seg.substr(v + 2))) seg = seg.substr(0, v);
  std::string name(seg);
  if (name.size() >= 3 && base::HasPrefix(name, "go-")) name = name.substr(3);
  if (name.size() >= 3 && base::HasSuffix(name, "-go")) name.resize(name.size() - 3);
  if (name.size() >= 3 && base::HasSuffix(name, ".go")) name.resize(name.size() - 3);
  for (char& c : name)
    if (c == '-' || c == '.') c = '_';
  return name;
}

std::vector<ImportDecl> collectGoPackageImports(Node root, std::string_view source,
                                                std::string_view path) {
  std::vector<ImportDecl> out;
  if (root.IsNull()) return out;
  std::vector<std::pair<Node, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (n.Type() == "import_spec") {
      std::string import_path = trimChars(fieldText(n, "path", source), "\"`");
      std::string name = fieldText(n, "name", source);
      if (name == "." || name == "_") continue;
      if (name.empty()) name = goImportName(import_path);
      if (!import_path.empty() && !name.empty())
        out.push_back({std::move(name), "", std::move(import_path), std::string(path)});
      continue;
    }
    if (depth >= 3) continue;
    auto children = n.NamedChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back({*it, depth + 1});
  }
  return out;
}

std::vector<ImportDecl> collectReExports(std::string_view lang, Node root, std::string_view source,
                                         std::string_view path) {
  std::vector<ImportDecl> out;
  if ((lang != "ts" && lang != "js" && lang != "tsx") || root.IsNull()) return out;
  for (Node stmt : root.NamedChildren()) {
    if (stmt.Type() != "export_statement" || !stmt.ChildByField("declaration").IsNull()) continue;
    std::string module = trimChars(fieldText(stmt, "source", source), "'\"`");
    bool star = false, named_star = false;
    Node clause;
    for (Node c : stmt.Children()) {
      if (c.Type() == "*") star = true;
      if (c.Type() == "as" || c.Type() == "namespace_export") named_star = true;
      if (c.Type() == "export_clause") clause = c;
    }
    if (!clause.IsNull()) {
      for (Node spec : clause.NamedChildren()) {
        if (spec.Type() != "export_specifier") continue;
        Node name = spec.ChildByField("name");
        if (name.IsNull()) continue;
        std::string from = trimChars(NodeText(name, source), "'\"");
        Node alias = spec.ChildByField("alias");
        std::string exported = alias.IsNull() ? from : trimChars(NodeText(alias, source), "'\"");
        if (!from.empty() && !exported.empty())
          out.push_back({std::move(exported), std::move(from), module, std::string(path)});
      }
    } else if (star && !named_star && !module.empty()) {
      out.push_back({"*", "*", module, std::string(path)});
    }
  }
  return out;
}

}  // namespace tessivane::parse::detail
