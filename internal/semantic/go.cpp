// The Go builder: package-level names and imports, then one environment per function
// declaration, method declaration and function literal.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/semantic/builder.h"

namespace tessivane::semantic::detail {
namespace {

using depsPtr = std::shared_ptr<depSet>;

bool isGoIdentifier(std::string_view s) {
  if (s.empty()) return false;
  bool first = true;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    s.remove_prefix(n == 0 ? 1 : n);
    bool ok = r == U'_' || base::IsLetter(r) || (!first && base::IsDigit(r));
    if (!ok) return false;
    first = false;
  }
  return true;
}

// The package name an unnamed import is guessed to bind; empty when there is none.
std::string importCandidate(std::string_view path) {
  std::string p = trimmed(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string last;
  if (p.empty()) {
    last = trimmed(path).empty() ? "." : "/";
  } else {
    size_t slash = p.rfind('/');
    last = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  return isGoIdentifier(last) ? last : "";
}

bool isStructFieldKey(const Node* id) {
  const Node* el = id->Parent;
  if (el == nullptr || el->Type != "literal_element") return false;
  const Node* keyed = el->Parent;
  if (keyed == nullptr || keyed->Type != "keyed_element" || keyed->NamedChild(0) != el) {
    return false;
  }
  const Node* lv = keyed->Parent;
  if (lv == nullptr || lv->Type != "literal_value") return false;
  const Node* comp = lv->Parent;
  if (comp == nullptr || comp->Type != "composite_literal") return true;
  const Node* type = comp->ChildByField("type");
  if (type == nullptr) return true;
  const std::string& t = type->Type;
  return t != "map_type" && t != "array_type" && t != "slice_type" &&
         t != "implicit_length_array_type";
}

bool isValueReference(const Node* id) {
  const Node* parent = id->Parent;
  if (parent == nullptr) return true;
  for (std::string_view f : {"name", "type", "label", "field", "key"}) {
    if (parent->ChildByField(f) == id) return false;
  }
  if (parent->Type == "selector_expression") return parent->ChildByField("operand") == id;
  return !isStructFieldKey(id);
}

// Named children of `decl` of type `specType`, looking through "*_spec_list" children.
std::vector<const Node*> specsOf(const Node* decl, std::string_view specType) {
  std::vector<const Node*> out;
  std::vector<const Node*> stack;
  auto pushKids = [&](const Node* n) {
    auto kids = namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  pushKids(decl);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->Type == specType) {
      out.push_back(n);
    } else if (base::HasSuffix(n->Type, "_spec_list")) {
      pushKids(n);
    }
  }
  return out;
}

// Nodes of `type` in `root` and its named descendants, not below a match.
std::vector<const Node*> findAll(const Node* root, std::string_view type) {
  std::vector<const Node*> out;
  if (root == nullptr) return out;
  std::vector<std::pair<const Node*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (n->Type == type) {
      out.push_back(n);
      continue;
    }
    if (depth >= kMaxWalkDepth) continue;
    auto kids = namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return out;
}

std::vector<const Node*> fieldChildren(const Node* n, std::string_view name) {
  std::vector<const Node*> out;
  for (const auto& c : n->Children) {
    // Separators between listed names sit in the same field; only named children are names.
    if (c->Named && c->Field == name) out.push_back(c.get());
  }
  return out;
}

class goBuilder {
 public:
  explicit goBuilder(builderContext& c) : c_(c) {}

  void run(const Node* root) {
    module_ = c_.newScope(nullptr, nullptr);
    for (const Node* n : namedChildren(root)) {
      const std::string& t = n->Type;
      if (t == "var_declaration" || t == "const_declaration" || t == "type_declaration") {
        declareSpecs(n, module_, true);
      } else if (t == "import_declaration") {
        declareImports(n);
      } else if (t == "function_declaration") {
        const Node* name = n->ChildByField("name");
        declare(module_, name, "function", "value", "module", "");
      }
    }
    std::vector<std::pair<const Node*, int>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "function_declaration" || t == "method_declaration" || t == "func_literal") {
        processFunction(n, module_, depth, nullptr);
        c_.tasks.run();
        continue;
      }
      if (depth >= kMaxWalkDepth) continue;
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
    }
  }

 private:
  builderContext& c_;
  scope* module_ = nullptr;

  void declare(scope* s, const Node* nameNode, std::string_view kind, std::string_view ns,
               std::string_view origin, std::string_view declaredType) {
    std::string name = c_.text(nameNode);
    if (name == "_") return;
    c_.declare(s, nameNode, name, kind, ns, origin, declaredType);
  }

  void declareSpecs(const Node* decl, scope* s, bool packageLevel) {
    std::string_view specType;
    std::string_view ns = "value";
    if (decl->Type == "type_declaration") {
      specType = "type_spec";
      ns = "type";
    } else if (decl->Type == "const_declaration") {
      specType = "const_spec";
    } else {
      specType = "var_spec";
    }
    for (const Node* spec : specsOf(decl, specType)) {
      std::string declaredType = c_.text(spec->ChildByField("type"));
      for (const Node* name : fieldChildren(spec, "name")) {
        declare(s, name, packageLevel ? "module" : "local", ns,
                packageLevel ? "module" : "enclosing", declaredType);
      }
    }
  }

  void declareImports(const Node* decl) {
    for (const Node* spec : findAll(decl, "import_spec")) {
      std::string path(base::Trim(c_.text(spec->ChildByField("path")), "\"`"));
      if (path.empty()) continue;
      core::ImportBinding ib;
      ib.LocalName = c_.text(spec->ChildByField("name"));
      ib.Kind = "package";
      if (ib.LocalName.empty()) {
        ib.LocalName = importCandidate(path);
        ib.Kind = "package_ambiguous";
      }
      if (ib.LocalName.empty() || ib.LocalName == "." || ib.LocalName == "_") continue;
      ib.ImportedName = "*";
      ib.Namespace = "namespace";
      ib.Source = path;
      c_.declareImport(module_, ib, spec, spec, "namespace");
    }
  }

  void bindParameters(const Node* fn, scope* s) {
    for (std::string_view f : {"receiver", "parameters", "result"}) {
      const Node* list = fn->ChildByField(f);
      if (list == nullptr || list->Type != "parameter_list") continue;
      for (const Node* decl : namedChildren(list)) {
        if (decl->Type != "parameter_declaration" &&
            decl->Type != "variadic_parameter_declaration") {
          continue;
        }
        std::string type = c_.text(decl->ChildByField("type"));
        for (const Node* name : fieldChildren(decl, "name")) {
          declare(s, name, "parameter", "value", "enclosing", type);
        }
      }
    }
    for (const Node* decl :
         findAll(fn->ChildByField("type_parameters"), "type_parameter_declaration")) {
      std::string type = c_.text(decl->ChildByField("type"));
      for (const Node* name : fieldChildren(decl, "name")) {
        declare(s, name, "parameter", "type", "enclosing", type);
      }
    }
  }

  void processFunction(const Node* fn, scope* outer, int depth,
                       std::function<void(const depList&)> done) {
    if (fn == nullptr || !c_.processed.insert(fn).second) return;
    scope* s = c_.newFunctionScope(outer);
    bindParameters(fn, s);
    auto deps = std::make_shared<depSet>();
    c_.tasks.push([this, fn, deps, done = std::move(done)] {
      depList list = c_.assemble(fn, *deps);
      if (done) done(list);
    });
    walk(fn->ChildByField("body"), s, s, deps, true, depth + 1);
  }

  // Schedules the walk of `n`; steps scheduled later run earlier.
  void walk(const Node* n, scope* cur, scope* fn, const depsPtr& deps, bool same, int depth) {
    if (n == nullptr || depth > kMaxWalkDepth) return;
    c_.tasks.push([=, this] { visit(n, cur, fn, deps, same, depth); });
  }

  void walkInOrder(const std::vector<const Node*>& nodes, scope* cur, scope* fn,
                   const depsPtr& deps, int depth) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      walk(*it, cur, fn, deps, false, depth);
    }
  }

  void then(std::function<void()> step) { c_.tasks.push(std::move(step)); }

  void use(const Node* id, scope* cur, scope* fn, depSet& deps, std::string_view usage) {
    std::string name = c_.text(id);
    c_.record(c_.lookup(cur, name), name, usage, fn, deps);
  }

  void bindShort(const Node* left, scope* cur) {
    for (const Node* id : namedChildren(left)) {
      if (id->Type != "identifier") continue;
      std::string name = c_.text(id);
      if (name == "_" || cur->bindings.contains(name)) continue;
      declare(cur, id, "local", "value", "enclosing", "");
    }
  }

  void markWrites(const Node* target, scope* cur, scope* fn, depSet& deps) {
    std::vector<std::pair<const Node*, int>> stack;
    if (target != nullptr) stack.push_back({target, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (n->Type == "identifier") {
        if (isValueReference(n)) use(n, cur, fn, deps, "write");
        continue;
      }
      if (depth >= kMaxWalkDepth) continue;
      if (n->Type == "selector_expression") {
        if (const Node* op = n->ChildByField("operand")) stack.push_back({op, depth + 1});
        continue;
      }
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
    }
  }

  void visit(const Node* n, scope* cur, scope* fn, const depsPtr& deps, bool same, int depth) {
    const std::string& t = n->Type;
    const int next = depth + 1;
    if (t == "block") {
      scope* s = same ? cur : c_.newScope(cur, fn);
      walkInOrder(namedChildren(n), s, fn, deps, next);
    } else if (t == "identifier") {
      if (!isValueReference(n)) return;
      const bool call = n->Parent != nullptr && n->Parent->Type == "call_expression" &&
                        n->Parent->ChildByField("function") == n;
      use(n, cur, fn, *deps, call ? "call" : "read");
    } else if (t == "func_literal") {
      processFunction(n, cur, depth,
                      [deps](const depList& child) { mergeOuterDependencies(child, *deps); });
    } else if (t == "if_statement") {
      scope* s = c_.newScope(cur, fn);
      walkInOrder({n->ChildByField("initializer"), n->ChildByField("condition"),
                   n->ChildByField("consequence"), n->ChildByField("alternative")},
                  s, fn, deps, next);
    } else if (t == "for_statement") {
      scope* s = c_.newScope(cur, fn);
      const Node* range = nullptr;
      for (const Node* k : namedChildren(n)) {
        if (k->Type == "range_clause") range = k;
      }
      const Node* body = n->ChildByField("body");
      if (range != nullptr) {
        walk(body, s, fn, deps, false, next);
        then([=, this] { declareOrWrite(range, s, fn, *deps); });
        walk(range->ChildByField("right"), s, fn, deps, false, next);
      } else {
        std::vector<const Node*> order;
        for (const Node* k : namedChildren(n)) {
          if (k != body) order.push_back(k);
        }
        order.push_back(body);
        walkInOrder(order, s, fn, deps, next);
      }
    } else if (t == "var_declaration" || t == "const_declaration") {
      then([=, this] { declareSpecs(n, cur, false); });
      std::vector<const Node*> values;
      for (std::string_view specType : {"var_spec", "const_spec"}) {
        for (const Node* spec : specsOf(n, specType)) {
          for (const Node* v : fieldChildren(spec, "value")) values.push_back(v);
        }
      }
      walkInOrder(values, cur, fn, deps, next);
    } else if (t == "type_declaration") {
      declareSpecs(n, cur, false);
    } else if (t == "short_var_declaration") {
      then([=, this] { bindShort(n->ChildByField("left"), cur); });
      walk(n->ChildByField("right"), cur, fn, deps, false, next);
    } else if (t == "assignment_statement") {
      then([=, this] { markWrites(n->ChildByField("left"), cur, fn, *deps); });
      walk(n->ChildByField("right"), cur, fn, deps, false, next);
    } else if (t == "receive_statement") {
      then([=, this] { declareOrWrite(n, cur, fn, *deps); });
      walk(n->ChildByField("right"), cur, fn, deps, false, next);
    } else if (t == "type_switch_statement") {
      scope* s = c_.newScope(cur, fn);
      std::vector<const Node*> cases;
      for (const Node* k : namedChildren(n)) {
        if (k->Type == "type_case" || k->Type == "default_case") cases.push_back(k);
      }
      walkInOrder(cases, s, fn, deps, next);
      then([=, this] { bindShort(n->ChildByField("alias"), s); });
      walkInOrder({n->ChildByField("initializer"), n->ChildByField("value")}, s, fn, deps, next);
    } else if (t == "selector_expression") {
      walk(n->ChildByField("operand"), cur, fn, deps, false, next);
    } else if (t == "function_declaration" || t == "method_declaration") {
      return;
    } else {
      walkInOrder(namedChildren(n), cur, fn, deps, next);
    }
  }

  // The left side of a range clause or receive statement: declared after ":=", else written.
  void declareOrWrite(const Node* n, scope* cur, scope* fn, depSet& deps) {
    bool declares = false;
    for (const auto& k : n->Children) {
      if (k->Type == ":=") declares = true;
    }
    if (declares) {
      bindShort(n->ChildByField("left"), cur);
    } else {
      markWrites(n->ChildByField("left"), cur, fn, deps);
    }
  }
};

}  // namespace

void buildGo(builderContext& c, const Node* root) {
  goBuilder(c).run(root);
}

}  // namespace tessivane::semantic::detail
