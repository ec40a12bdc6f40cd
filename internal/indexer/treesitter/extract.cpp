// Symbol and import extraction from one tree: Go, Python, the JavaScript family and a generic
// extractor over the structural classification of definitions. Every walk is iterative and
// carries its ancestor stack, so no parent is looked up in the tree.
#include <set>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::indexer::treesitter::detail {
namespace {

constexpr size_t kMaxWalkDepth = 4096;
using Ancestors = std::span<const ts::Node>;
using Emit = std::function<void(rawSymbol)>;

std::string childText(ts::Node n, std::string_view field, std::string_view src) {
  if (n.IsNull()) return {};
  return nodeText(n.ChildByField(field), src);
}

// Pre-order over named nodes under `root` (itself included); `visit` gets each node and its
// ancestors (outermost first).
void walkNamed(ts::Node root, const std::function<void(ts::Node, Ancestors)>& visit) {
  if (root.IsNull()) return;
  std::vector<ts::Node> ancestors;
  std::vector<std::pair<ts::Node, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    ancestors.resize(depth);
    visit(node, ancestors);
    if (depth >= kMaxWalkDepth) continue;
    ancestors.push_back(node);
    auto kids = node.NamedChildren();
    for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, depth + 1});
  }
}

bool anyNamedNode(ts::Node root, const std::function<bool(ts::Node)>& match,
                  const std::function<bool(ts::Node)>& descend) {
  std::vector<std::pair<ts::Node, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.IsNull()) continue;
    if (match(node)) return true;
    if (depth >= kMaxWalkDepth || !descend(node)) continue;
    for (const ts::Node& c : node.NamedChildren()) stack.push_back({c, depth + 1});
  }
  return false;
}

bool isJSXType(std::string_view t) {
  return t == "jsx_element" || t == "jsx_self_closing_element" || t == "jsx_fragment";
}

bool nodeContainsJSX(ts::Node n) {
  return anyNamedNode(
      n, [](ts::Node x) { return isJSXType(x.Type()); }, [](ts::Node) { return true; });
}

bool nodeIsArrowWithJSX(ts::Node n) {
  if (n.Type() == "arrow_function") return nodeContainsJSX(n);
  for (const ts::Node& c : n.NamedChildren()) {
    bool found = anyNamedNode(
        c, [](ts::Node x) { return x.Type() == "arrow_function" && nodeContainsJSX(x); },
        [](ts::Node x) { return x.Type() != "arrow_function"; });
    if (found) return true;
  }
  return false;
}

std::string arrowParams(ts::Node n, std::string_view src) {
  std::vector<std::pair<ts::Node, size_t>> stack{{n, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.IsNull()) continue;
    if (node.Type() == "arrow_function") {
      std::string p = childText(node, "parameters", src);
      if (!p.empty()) return p;
      continue;
    }
    if (depth >= kMaxWalkDepth) continue;
    auto kids = node.NamedChildren();
    for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, depth + 1});
  }
  return {};
}

bool nodeIsFunctionValue(ts::Node n) { return !tsFunctionValueNode(n).IsNull(); }

bool pythonPublic(std::string_view name) { return !name.empty() && name[0] != '_'; }

// The first "type_identifier" under a Go receiver, depth-first.
std::string firstTypeIdentifier(ts::Node receiver, std::string_view src) {
  std::vector<std::pair<ts::Node, size_t>> stack{{receiver, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.IsNull()) continue;
    if (node.Type() == "type_identifier") return nodeText(node, src);
    if (depth >= kMaxWalkDepth) continue;
    auto kids = node.NamedChildren();
    for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, depth + 1});
  }
  return {};
}

bool isModuleScopedVariableDeclaration(Ancestors ancestors) {
  for (size_t i = ancestors.size(); i > 0; --i) {
    std::string_view t = ancestors[i - 1].Type();
    if (t == "program") return true;
    if (t != "export_statement") return false;
  }
  return false;
}

std::pair<bool, bool> tsExportInfo(ts::Node n, Ancestors ancestors, std::string_view src) {
  if (ancestors.empty() || ancestors.back().Type() != "export_statement") return {false, false};
  ts::Node stmt = ancestors.back();
  for (const ts::Node& c : stmt.Children())
    if (c.Type() == "default") return {true, true};
  (void)n;
  return {true, base::TrimSpace(nodeText(stmt, src)).starts_with("export default")};
}

void extractGo(ts::Node n, Ancestors anc, std::string_view src, const Emit& emit) {
  std::string_view t = n.Type();
  if (t == "function_declaration" || t == "method_declaration") {
    rawSymbol s;
    s.name = childText(n, "name", src);
    s.signature = childText(n, "parameters", src);
    s.kind = "function";
    s.exported = isPascalCase(s.name);
    s.startByte = n.StartByte();
    s.endByte = n.EndByte();
    s.node = n;
    s.facts = std::make_shared<FunctionFacts>(goFunctionFacts(n, anc, src));
    if (t == "method_declaration") {
      std::string recv = firstTypeIdentifier(n.ChildByField("receiver"), src);
      if (!recv.empty()) {
        s.parentIdentityName = recv;
        s.identityName = recv + "." + s.name;
      }
    }
    emit(std::move(s));
    return;
  }
  if (t == "type_declaration") {
    ts::Node spec = n.ChildByField("type");
    if (spec.IsNull())
      for (const ts::Node& c : n.NamedChildren())
        if (c.Type() == "type_spec") {
          spec = c;
          break;
        }
    if (spec.IsNull() || spec.ChildByField("name").IsNull()) return;
    rawSymbol s;
    s.name = childText(spec, "name", src);
    s.kind = "class";
    for (const ts::Node& c : spec.NamedChildren())
      if (c.Type() == "interface_type") s.kind = "interface";
    s.exported = isPascalCase(s.name);
    s.startByte = n.StartByte();
    s.endByte = n.EndByte();
    s.node = n;
    emit(std::move(s));
  }
}

void extractPython(ts::Node n, std::string_view src, const Emit& emit) {
  std::string_view t = n.Type();
  if (t != "class_definition" && t != "function_definition") return;
  rawSymbol s;
  s.name = childText(n, "name", src);
  s.exported = pythonPublic(s.name);
  s.startByte = n.StartByte();
  s.endByte = n.EndByte();
  s.node = n;
  if (t == "class_definition") {
    s.kind = "class";
  } else {
    s.kind = "function";
    s.signature = childText(n, "parameters", src);
    s.facts = std::make_shared<FunctionFacts>(pythonFunctionFacts(n, src));
  }
  emit(std::move(s));
}

void extractTS(ts::Node n, Ancestors anc, std::string_view src, extractionLanguage lang,
               const Emit& emit) {
  std::string_view t = n.Type();
  auto [exported, isDefault] = tsExportInfo(n, anc, src);
  auto base = [&](std::string kind) {
    rawSymbol s;
    s.name = childText(n, "name", src);
    s.kind = std::move(kind);
    s.exported = exported;
    s.isDefaultExport = isDefault;
    s.startByte = n.StartByte();
    s.endByte = n.EndByte();
    s.node = n;
    return s;
  };
  if (t == "class_declaration") {
    emit(base("class"));
  } else if (t == "method_definition") {
    rawSymbol s = base("method");
    s.exported = s.isDefaultExport = false;
    s.signature = childText(n, "parameters", src);
    s.facts = tsFunctionFacts(n, n, anc, src);
    emit(std::move(s));
  } else if (t == "function_declaration" || t == "generator_function_declaration") {
    rawSymbol s = base("function");
    if (lang == langTSX && isPascalCase(s.name) && nodeContainsJSX(n)) s.kind = "ui-component";
    s.signature = childText(n, "parameters", src);
    s.facts = tsFunctionFacts(n, n, anc, src);
    emit(std::move(s));
  } else if (t == "interface_declaration") {
    emit(base("interface"));
  } else if (t == "type_alias_declaration") {
    emit(base("type"));
  } else if ((t == "lexical_declaration" || t == "variable_declaration") &&
             isModuleScopedVariableDeclaration(anc)) {
    std::vector<ts::Node> decl_anc(anc.begin(), anc.end());
    decl_anc.push_back(n);
    for (const ts::Node& d : n.NamedChildren()) {
      if (d.Type() != "variable_declarator") continue;
      ts::Node name = d.ChildByField("name"), value = d.ChildByField("value");
      if (name.IsNull() || value.IsNull()) continue;
      rawSymbol s;
      s.name = nodeText(name, src);
      if (s.name.empty()) continue;
      bool fn = nodeIsFunctionValue(value);
      s.kind = fn ? "function" : "constant";
      if (isPascalCase(s.name) &&
          ((lang == langTSX && nodeContainsJSX(value)) || nodeIsArrowWithJSX(value)))
        s.kind = "ui-component";
      s.signature = arrowParams(value, src);
      s.exported = exported;
      s.isDefaultExport = isDefault;
      s.startByte = d.StartByte();
      s.endByte = d.EndByte();
      s.node = d;
      if (fn) s.facts = tsFunctionFacts(tsFunctionValueNode(value), d, decl_anc, src);
      emit(std::move(s));
    }
  }
}

void extractGeneric(ts::Node n, Ancestors anc, std::string_view src, const Emit& emit) {
  if (treesitterutil::IsNestedExecutableScope(anc)) return;
  treesitterutil::Declaration d = treesitterutil::ClassifyDeclaration(n, src);
  if (!d.Found) return;
  if (d.Kind != "function" && d.Kind != "class" && d.Kind != "interface" && d.Kind != "type")
    return;
  rawSymbol s;
  s.name = d.Name;
  s.kind = d.Kind;
  if (d.Kind == "function") s.signature = d.Signature;
  s.startByte = n.StartByte();
  s.endByte = n.EndByte();
  s.node = n;
  emit(std::move(s));
}

std::pair<std::set<std::string, std::less<>>, std::string> collectTSExports(ts::Node root,
                                                                            std::string_view src) {
  std::set<std::string, std::less<>> names;
  std::string def;
  walkNamed(root, [&](ts::Node n, Ancestors) {
    if (n.Type() != "export_statement") return;
    bool hasDefault = false;
    for (const ts::Node& c : n.Children())
      if (c.Type() == "default") hasDefault = true;
    ts::Node value = n.ChildByField("value");
    if (hasDefault && value.Type() == "identifier") def = nodeText(value, src);
    for (const ts::Node& clause : n.NamedChildren()) {
      if (clause.Type() != "export_clause") continue;
      for (const ts::Node& spec : clause.NamedChildren()) {
        if (spec.Type() != "export_specifier") continue;
        ts::Node name = spec.ChildByField("name");
        if (!name.IsNull()) names.insert(nodeText(name, src));
      }
    }
  });
  return {std::move(names), std::move(def)};
}

}  // namespace

bool isPascalCase(std::string_view name) {
  if (name.empty()) return false;
  char32_t r = base::DecodeRune(name).first;
  return base::IsUpper(r);
}

std::vector<rawSymbol> extractSymbols(ts::Node root, std::string_view src,
                                      extractionLanguage lang, std::string_view /*path*/) {
  std::vector<rawSymbol> out;
  std::set<std::string, std::less<>> seen;
  Ancestors current;
  auto emit = [&](rawSymbol s) {
    if (s.name.empty()) return;
    if (s.identityName.empty() && !s.node.IsNull()) {
      std::string path = treesitterutil::EnclosingDeclarationPath(current, src);
      if (!path.empty()) {
        s.identityName = path + "." + s.name;
        s.parentIdentityName = path;
      }
    }
    std::string key = rawIdentityName(s) + "|" + s.kind + "|" + s.signature;
    if (!seen.insert(key).second) return;
    out.push_back(std::move(s));
  };
  walkNamed(root, [&](ts::Node n, Ancestors anc) {
    current = anc;
    switch (lang) {
      case langGo: extractGo(n, anc, src, emit); break;
      case langJavaScript:
      case langTypeScript:
      case langTSX: extractTS(n, anc, src, lang, emit); break;
      case langPython: extractPython(n, src, emit); break;
      case langGeneric: extractGeneric(n, anc, src, emit); break;
      case langNone: break;
    }
  });
  if (lang == langJavaScript || lang == langTypeScript || lang == langTSX) {
    auto [names, def] = collectTSExports(root, src);
    for (rawSymbol& s : out) {
      if (names.contains(s.name)) s.exported = true;
      if (!def.empty() && def == s.name) s.exported = s.isDefaultExport = true;
    }
  }
  return out;
}

std::vector<std::string> pythonImportSources(std::string_view statement) {
  std::string_view t = base::TrimSpace(statement);
  std::vector<std::string> out;
  if (t.starts_with("from ")) {
    std::string_view rest = base::TrimSpace(t.substr(5));
    size_t at = rest.find(" import ");
    if (at == std::string_view::npos) return out;
    std::string_view src = base::TrimSpace(rest.substr(0, at));
    if (!src.empty()) out.emplace_back(src);
  } else if (t.starts_with("import ")) {
    for (std::string_view part : base::Split(base::TrimSpace(t.substr(7)), ",")) {
      part = base::TrimSpace(part);
      size_t as = part.find(" as ");
      if (as != std::string_view::npos) part = base::TrimSpace(part.substr(0, as));
      if (!part.empty()) out.emplace_back(part);
    }
  }
  return out;
}

std::vector<std::string> extractImports(ts::Node root, std::string_view src,
                                        extractionLanguage lang) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view s) {
    s = base::TrimSpace(s);
    s = base::Trim(s, "\"");
    s = base::Trim(s, "'");
    if (s.empty() || !seen.emplace(s).second) return;
    out.emplace_back(s);
  };
  walkNamed(root, [&](ts::Node n, Ancestors) {
    std::string_view t = n.Type();
    if (t == "import_spec" && lang == langGo) {
      add(base::Trim(childText(n, "path", src), "\""));
    } else if (t == "import_statement" || (t == "import_from_statement" && lang == langPython)) {
      if (lang == langPython) {
        for (const std::string& s : pythonImportSources(nodeText(n, src))) add(s);
      } else if (t == "import_statement") {
        ts::Node source = n.ChildByField("source");
        if (!source.IsNull()) add(nodeText(source, src));
      }
    }
  });
  return out;
}

}  // namespace tessivane::indexer::treesitter::detail
