// Declarative JavaScript modules: static data modules of literal constants, and router modules
// of one fixed static shape. Anything else is refused.
#include "internal/indexer/treesitter/declarative.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/treesitterlang/treesitterlang.h"

namespace tessivane::indexer::treesitter {
namespace detail {

std::optional<ts::Tree> parseDeclarativeModule(const base::Context* ctx, std::string_view path,
                                               std::string_view src,
                                               std::initializer_list<std::string_view> dialects) {
  auto [d, found] = treesitterlang::ForPath(path);
  if (!found || !d.Grammar) return std::nullopt;
  if (std::find(dialects.begin(), dialects.end(), d.Dialect) == dialects.end())
    return std::nullopt;
  const TSLanguage* grammar = d.Grammar();
  if (!grammar) return std::nullopt;
  base::Context background = base::Context::Background();
  auto tree = ts::Tree::Parse(grammar, src, ctx ? ctx : &background);
  if (!tree) return std::nullopt;
  ts::Node root = tree->Root();
  if (root.IsNull() || root.HasError()) return std::nullopt;
  return std::move(*tree);
}

namespace {

// Statement-level patterns, each matched against one whole trimmed statement.
#define JS_SPACE "[\\t\\n\\f\\r ]"
#define JS_IDENT "[A-Za-z_$][A-Za-z0-9_$]*"
const RE2& javascriptLocalExportRE() {
  static const RE2 re("^export" JS_SPACE "*\\{" JS_SPACE "*(" JS_IDENT "(?:" JS_SPACE "*," JS_SPACE
                      "*" JS_IDENT ")*)" JS_SPACE "*\\}" JS_SPACE "*;?$");
  return re;
}
const RE2& vueRouterRuntimeImportRE() {
  static const RE2 re("^import" JS_SPACE "*\\{" JS_SPACE "*([^}]+)" JS_SPACE "*\\}" JS_SPACE
                      "*from" JS_SPACE "*[\"']vue-router[\"']" JS_SPACE "*;?$");
  return re;
}
const RE2& vueRouterComponentImportRE() {
  static const RE2 re("^import" JS_SPACE "+(" JS_IDENT ")" JS_SPACE "+from" JS_SPACE
                      "+[\"'](\\.[^\"']+\\.vue)[\"']" JS_SPACE "*;?$");
  return re;
}
const RE2& vueRouterDefaultExportRE() {
  static const RE2 re("^export" JS_SPACE "+default" JS_SPACE "+(" JS_IDENT ")" JS_SPACE "*;?$");
  return re;
}
#undef JS_SPACE
#undef JS_IDENT

constexpr size_t kMaxValueDepth = 256;

std::string trimmed(ts::Node n, std::string_view src) {
  return std::string(base::TrimSpace(nodeText(n, src)));
}

bool isComment(ts::Node n) { return n.Type() == "comment"; }

bool javascriptStaticValue(ts::Node node, std::string_view src) {
  std::vector<std::pair<ts::Node, size_t>> stack{{node, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (n.IsNull() || depth > kMaxValueDepth) return false;
    std::string_view t = n.Type();
    if (t == "null" || t == "true" || t == "false" || t == "number" || t == "string") continue;
    if (t == "array") {
      for (const ts::Node& c : n.NamedChildren()) {
        if (isComment(c)) continue;
        if (c.Type() == "spread_element") return false;
        stack.push_back({c, depth + 1});
      }
      continue;
    }
    if (t == "object") {
      for (const ts::Node& c : n.NamedChildren()) {
        if (isComment(c)) continue;
        if (c.Type() != "pair") return false;
        ts::Node key = c.ChildByField("key"), value = c.ChildByField("value");
        if (key.IsNull() || value.IsNull()) return false;
        std::string_view kt = key.Type();
        if (kt != "property_identifier" && kt != "string" && kt != "number") return false;
        stack.push_back({value, depth + 1});
      }
      continue;
    }
    if (t == "unary_expression") {
      std::string text = trimmed(n, src);
      if (n.ChildByField("argument").Type() != "number" ||
          !(text.starts_with("-") || text.starts_with("+")))
        return false;
      continue;
    }
    return false;
  }
  return true;
}

bool staticDataDeclarationNames(ts::Node decl, std::string_view src,
                                std::vector<std::string>& out) {
  if (decl.Type() != "lexical_declaration" || !trimmed(decl, src).starts_with("const "))
    return false;
  auto kids = decl.NamedChildren();
  if (kids.empty()) return false;
  for (const ts::Node& d : kids) {
    if (d.Type() != "variable_declarator") return false;
    ts::Node name = d.ChildByField("name");
    if (name.Type() != "identifier" || !javascriptStaticValue(d.ChildByField("value"), src))
      return false;
    std::string text = trimmed(name, src);
    if (text.empty()) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool staticDataLocalExportNames(ts::Node stmt, std::string_view src,
                                std::vector<std::string>& out) {
  if (!stmt.ChildByField("source").IsNull()) return false;
  std::string names;
  if (!RE2::FullMatch(trimmed(stmt, src), javascriptLocalExportRE(), &names)) return false;
  for (std::string_view part : base::Split(names, ",")) {
    part = base::TrimSpace(part);
    if (part.empty()) return false;
    out.emplace_back(part);
  }
  return !out.empty();
}

bool vueRouterRuntimeImportNames(const std::string& text, std::vector<std::string>& out) {
  std::string names;
  if (!RE2::FullMatch(text, vueRouterRuntimeImportRE(), &names)) return false;
  for (std::string_view part : base::Split(names, ",")) {
    part = base::TrimSpace(part);
    if (part.empty() || part.find(' ') != std::string_view::npos) return false;
    out.emplace_back(part);
  }
  std::sort(out.begin(), out.end());
  return true;
}

ts::Node vueRouterCallObject(ts::Node n, std::string_view callee, std::string_view src) {
  if (n.Type() != "call_expression" || trimmed(n.ChildByField("function"), src) != callee)
    return {};
  ts::Node args = n.ChildByField("arguments");
  if (args.IsNull() || args.NamedChildCount() != 1) return {};
  ts::Node obj = args.NamedChild(0);
  return obj.Type() == "object" ? obj : ts::Node();
}

bool vueRouterHistoryCall(ts::Node n, std::string_view src) {
  if (n.Type() != "call_expression" ||
      trimmed(n.ChildByField("function"), src) != "createWebHistory")
    return false;
  ts::Node args = n.ChildByField("arguments");
  if (args.IsNull()) return false;
  auto kids = args.NamedChildren();
  return kids.empty() ||
         (kids.size() == 1 && trimmed(kids[0], src) == "import.meta.env.BASE_URL");
}

using ComponentSet = std::set<std::string, std::less<>>;

std::pair<std::string, bool> vueRouterStaticRoute(ts::Node n, std::string_view src,
                                                  const ComponentSet& components) {
  if (n.Type() != "object") return {};
  bool path = false;
  std::string component;
  for (const ts::Node& p : n.NamedChildren()) {
    if (p.Type() != "pair") return {};
    std::string key = trimmed(p.ChildByField("key"), src);
    ts::Node value = p.ChildByField("value");
    if (key == "path") {
      if (path || value.Type() != "string") return {};
      path = true;
    } else if (key == "name") {
      if (value.Type() != "string") return {};
    } else if (key == "component") {
      std::string name = trimmed(value, src);
      if (!component.empty() || value.Type() != "identifier" || !components.contains(name))
        return {};
      component = std::move(name);
    } else {
      return {};
    }
  }
  if (!path || component.empty()) return {};
  return {component, true};
}

std::pair<VueRouterModule, bool> parseVueRouterDeclaration(ts::Node decl, std::string_view src,
                                                           const ComponentSet& components) {
  if (decl.Type() != "lexical_declaration" || !trimmed(decl, src).starts_with("const ") ||
      decl.NamedChildCount() != 1)
    return {};
  ts::Node d = decl.NamedChild(0);
  if (d.Type() != "variable_declarator") return {};
  VueRouterModule m;
  m.RouterName = trimmed(d.ChildByField("name"), src);
  if (m.RouterName.empty()) return {};
  ts::Node options = vueRouterCallObject(d.ChildByField("value"), "createRouter", src);
  if (options.IsNull()) return {};
  bool routes = false, history = false;
  for (const ts::Node& p : options.NamedChildren()) {
    if (p.Type() != "pair") return {};
    std::string key = trimmed(p.ChildByField("key"), src);
    ts::Node value = p.ChildByField("value");
    if (key == "routes" && !routes && value.Type() == "array") {
      routes = true;
      for (const ts::Node& r : value.NamedChildren()) {
        auto [component, ok] = vueRouterStaticRoute(r, src, components);
        if (!ok) return {};
        ++m.RouteCount;
        if (std::find(m.RouteComponents.begin(), m.RouteComponents.end(), component) ==
            m.RouteComponents.end())
          m.RouteComponents.push_back(std::move(component));
      }
    } else if (key == "history" && !history && vueRouterHistoryCall(value, src)) {
      history = true;
    } else {
      return {};
    }
  }
  if (!routes || !history || m.RouteCount == 0) return {};
  return {std::move(m), true};
}

}  // namespace
}  // namespace detail

using namespace detail;

std::pair<std::vector<std::string>, bool> ParseJavaScriptStaticDataModule(
    const base::Context* ctx, std::string_view path, std::string_view src) {
  auto tree = parseDeclarativeModule(ctx, path, src, {"js", "ts", "jsx", "tsx"});
  if (!tree) return {};
  std::string_view text = tree->Source();
  std::set<std::string> declared, exported;
  for (const ts::Node& stmt : tree->Root().NamedChildren()) {
    if (stmt.IsNull() || isComment(stmt)) continue;
    std::string_view t = stmt.Type();
    std::vector<std::string> names;
    if (t == "export_statement" && !stmt.ChildByField("declaration").IsNull()) {
      if (!staticDataDeclarationNames(stmt.ChildByField("declaration"), text, names)) return {};
      for (const auto& n : names)
        if (declared.contains(n) || exported.contains(n)) return {};
      for (const auto& n : names) declared.insert(n);
      for (const auto& n : names) exported.insert(n);
    } else if (t == "export_statement") {
      if (!staticDataLocalExportNames(stmt, text, names)) return {};
      for (const auto& n : names)
        if (!exported.insert(n).second) return {};
    } else if (t == "lexical_declaration") {
      if (!staticDataDeclarationNames(stmt, text, names)) return {};
      for (const auto& n : names)
        if (!declared.insert(n).second) return {};
    } else {
      return {};
    }
  }
  if (declared.empty() || declared.size() != exported.size()) return {};
  for (const auto& n : exported)
    if (!declared.contains(n)) return {};
  return {std::vector<std::string>(exported.begin(), exported.end()), true};
}

std::pair<VueRouterModule, bool> ParseVueRouterModule(const base::Context* ctx,
                                                      std::string_view path,
                                                      std::string_view src) {
  auto tree = parseDeclarativeModule(ctx, path, src, {"js", "ts", "jsx", "tsx"});
  if (!tree) return {};
  std::string_view text = tree->Source();
  ComponentSet components;
  bool runtime = false, declared = false;
  VueRouterModule m;
  for (const ts::Node& stmt : tree->Root().NamedChildren()) {
    if (stmt.IsNull() || isComment(stmt)) continue;
    std::string st = trimmed(stmt, text);
    std::string_view t = stmt.Type();
    if (t == "import_statement") {
      std::vector<std::string> names;
      if (vueRouterRuntimeImportNames(st, names)) {
        if (runtime || names != std::vector<std::string>{"createRouter", "createWebHistory"})
          return {};
        runtime = true;
        continue;
      }
      std::string local, specifier;
      if (!RE2::FullMatch(st, vueRouterComponentImportRE(), &local, &specifier)) return {};
      if (!components.insert(local).second) return {};
    } else if (t == "export_statement") {
      std::string name;
      if (!m.DefaultExport.empty() || !RE2::FullMatch(st, vueRouterDefaultExportRE(), &name))
        return {};
      m.DefaultExport = std::move(name);
    } else if (t == "lexical_declaration") {
      if (declared) return {};
      auto [decl, ok] = parseVueRouterDeclaration(stmt, text, components);
      if (!ok) return {};
      m = std::move(decl);
      declared = true;
    } else {
      return {};
    }
  }
  if (!runtime || !declared || m.RouteCount == 0 || m.DefaultExport.empty() ||
      m.DefaultExport != m.RouterName)
    return {};
  return {std::move(m), true};
}

}  // namespace tessivane::indexer::treesitter
