// The Python builder: one scope per function and lambda (no block scopes), `global` and
// `nonlocal` directives, and import statements as import bindings.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/semantic/builder.h"

namespace tessivane::semantic::detail {
namespace {

using depsPtr = std::shared_ptr<depSet>;

// Pushes the named children of `n` so that they pop in order.
template <typename Stack>
void pushNamed(Stack& stack, const Node* n, int depth) {
  if (depth >= kMaxWalkDepth) return;
  auto kids = namedChildren(n);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
}

std::string pythonImportLocal(std::string_view dotted) {
  std::string t = trimmed(dotted);
  size_t dot = t.find('.');
  return dot == std::string::npos ? t : trimmed(t.substr(0, dot));
}

std::vector<core::ImportBinding> pythonImportBindings(const Node* stmt, std::string_view source) {
  std::vector<core::ImportBinding> out;
  const bool plain = stmt->Type == "import_statement";
  const Node* moduleNode = stmt->ChildByField("module_name");
  const std::string module = trimmed(nodeText(source, moduleNode));
  auto add = [&](core::ImportBinding ib) {
    ib.LocalName = trimmed(ib.LocalName);
    ib.ImportedName = trimmed(ib.ImportedName);
    ib.Source = trimmed(ib.Source);
    if (ib.LocalName.empty() || ib.Source.empty()) return;
    out.push_back(std::move(ib));
  };
  std::vector<std::pair<const Node*, int>> stack;
  auto pushKids = [&](const Node* n, int depth) {
    if (depth >= kMaxWalkDepth) return;
    auto kids = namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (*it != moduleNode) stack.push_back({*it, depth + 1});
    }
  };
  pushKids(stmt, 0);
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (n->Type == "dotted_name") {
      std::string name = nodeText(source, n);
      if (plain) {
        add({pythonImportLocal(name), "*", "namespace", "package", name});
      } else {
        add({pythonImportLocal(name), name, "value", "named", module});
      }
    } else if (n->Type == "aliased_import") {
      std::string name = nodeText(source, n->ChildByField("name"));
      std::string alias = nodeText(source, n->ChildByField("alias"));
      if (plain) {
        add({alias, "*", "namespace", "package", name});
      } else {
        add({alias, name, "value", "named", module});
      }
    } else if (n->Type != "wildcard_import") {
      pushKids(n, depth);
    }
  }
  return out;
}

bool isFunctionLike(const Node* n) {
  return n->Type == "lambda" || n->Type == "class_definition" || n->Type == "function_definition" ||
         n->Type == "decorated_definition";
}

bool isExcluded(const Node* id) {
  const Node* parent = id->Parent;
  if (parent == nullptr) return false;
  if (parent->Type == "global_statement" || parent->Type == "nonlocal_statement") return true;
  for (std::string_view f : {"name", "alias", "type", "attribute", "key"}) {
    if (parent->ChildByField(f) == id) return true;
  }
  return false;
}

class pyBuilder {
 public:
  explicit pyBuilder(builderContext& c) : c_(c) {}

  void run(const Node* root) {
    module_ = c_.newScope(nullptr, nullptr);
    collectBindings(root, module_, true);
    std::vector<std::pair<const Node*, int>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      const Node* def = n->ChildByField("definition");
      if (t == "lambda") {
        processLambda(n, module_, depth, nullptr);
      } else if (t == "class_definition") {
        walkClass(n, module_, depth);
      } else if (t == "function_definition") {
        processFunction(n, module_, depth, nullptr);
      } else if (t == "decorated_definition" && def != nullptr &&
                 def->Type == "function_definition") {
        processFunction(def, module_, depth, nullptr);
      } else {
        pushNamed(stack, n, depth);
      }
      c_.tasks.run();
    }
  }

 private:
  builderContext& c_;
  scope* module_ = nullptr;

  void walkClass(const Node* cls, scope* s, int depth) {
    std::vector<std::pair<const Node*, int>> stack;
    pushNamed(stack, cls, depth);
    while (!stack.empty()) {
      auto [n, d] = stack.back();
      stack.pop_back();
      const Node* def = n->ChildByField("definition");
      if (n->Type == "lambda") {
        processLambda(n, s, d, nullptr);
      } else if (n->Type == "function_definition") {
        processFunction(n, s, d, nullptr);
      } else if (n->Type == "decorated_definition") {
        if (def != nullptr && def->Type == "function_definition") {
          processFunction(def, s, d, nullptr);
        }
      } else {
        pushNamed(stack, n, d);
      }
    }
  }

  void directives(const Node* body, scope* s) {
    std::vector<std::pair<const Node*, int>> stack;
    if (body != nullptr) stack.push_back({body, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (n->Type == "global_statement" || n->Type == "nonlocal_statement") {
        auto& set = n->Type == "global_statement" ? s->globals : s->nonlocal;
        for (const Node* k : namedChildren(n)) {
          std::string name = c_.text(k);
          if (!name.empty()) set.insert(name);
        }
      }
      if (depth >= kMaxWalkDepth) continue;
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!isFunctionLike(*it)) stack.push_back({*it, depth + 1});
      }
    }
  }

  void bindParameter(scope* s, const Node* param) {
    std::vector<std::pair<const Node*, int>> stack{{param, 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "identifier") {
        std::string name = c_.text(n);
        if (name != "_") c_.declare(s, n, name, "parameter", "value", "enclosing", "");
      } else if (t == "list_pattern" || t == "tuple_pattern" || t == "list_splat_pattern" ||
                 t == "dictionary_splat_pattern") {
        pushNamed(stack, n, depth);
      } else if (t == "typed_parameter") {
        const Node* type = n->ChildByField("type");
        auto kids = namedChildren(n);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
          if (*it != type && depth < kMaxWalkDepth) stack.push_back({*it, depth + 1});
        }
      } else if (t == "default_parameter" || t == "typed_default_parameter") {
        if (const Node* name = n->ChildByField("name")) stack.push_back({name, depth + 1});
      }
    }
  }

  void bindTarget(scope* s, const Node* nameNode, std::string_view kind, bool moduleLevel) {
    std::string name = c_.text(nameNode);
    if (name.empty() || name == "_") return;
    if (!moduleLevel && (s->globals.contains(name) || s->nonlocal.contains(name))) return;
    if (moduleLevel && kind == "local") kind = "module";
    c_.declare(s, nameNode, name, kind, "value", moduleLevel ? "module" : "enclosing", "");
  }

  void bindTargetPatterns(scope* s, const Node* target, bool moduleLevel) {
    std::vector<std::pair<const Node*, int>> stack;
    if (target != nullptr) stack.push_back({target, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "identifier") {
        bindTarget(s, n, "local", moduleLevel);
      } else if (t == "as_pattern") {
        if (const Node* alias = n->ChildByField("alias")) stack.push_back({alias, depth + 1});
      } else if (t == "pattern_list" || t == "list_pattern" || t == "tuple_pattern" ||
                 t == "list_splat_pattern" || t == "dictionary_splat_pattern" || t == "pattern" ||
                 t == "as_pattern_target") {
        // The grammar wraps an `as` alias in an "as_pattern_target" node; its name is inside.
        pushNamed(stack, n, depth);
      }
    }
  }

  void collectBindings(const Node* root, scope* s, bool moduleLevel) {
    std::vector<std::pair<const Node*, int>> stack;
    if (root != nullptr) stack.push_back({root, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "lambda") continue;
      if (t == "function_definition") {
        bindTarget(s, n->ChildByField("name"), "function", moduleLevel);
        continue;
      }
      if (t == "class_definition") {
        bindTarget(s, n->ChildByField("name"), "class", moduleLevel);
        continue;
      }
      if (t == "decorated_definition") {
        if (const Node* def = n->ChildByField("definition")) stack.push_back({def, depth + 1});
        continue;
      }
      if (t == "import_statement" || t == "import_from_statement") {
        for (const auto& ib : pythonImportBindings(n, c_.source)) {
          c_.declareImport(s, ib, n, n, ib.Namespace);
        }
        continue;
      }
      if (t == "assignment" || t == "augmented_assignment" || t == "for_statement" ||
          t == "for_in_clause") {
        bindTargetPatterns(s, n->ChildByField("left"), moduleLevel);
      } else if (t == "named_expression") {
        bindTargetPatterns(s, n->ChildByField("name"), moduleLevel);
      } else if (t == "with_item") {
        if (const Node* alias = n->ChildByField("alias")) {
          bindTargetPatterns(s, alias, moduleLevel);
        } else if (const Node* value = n->ChildByField("value");
                   value != nullptr && value->Type == "as_pattern") {
          // The grammar puts `with x as y` in the item's value as an "as_pattern".
          bindTargetPatterns(s, value->ChildByField("alias"), moduleLevel);
        }
      } else if (t == "except_clause" || t == "except_group_clause") {
        // The grammar holds `except E as e` in the clause's own "alias" field; an
        // "as_pattern" inside the clause is read the same way.
        bindTargetPatterns(s, n->ChildByField("alias"), moduleLevel);
        std::vector<std::pair<const Node*, int>> inner;
        pushNamed(inner, n, depth);
        while (!inner.empty()) {
          auto [k, d] = inner.back();
          inner.pop_back();
          if (k->Type == "as_pattern") {
            bindTargetPatterns(s, k->ChildByField("alias"), moduleLevel);
          } else {
            pushNamed(inner, k, d);
          }
        }
      }
      pushNamed(stack, n, depth);
    }
  }

  std::function<void(const depList&)> mergeInto(const depsPtr& deps) {
    return [deps](const depList& child) { mergeOuterDependencies(child, *deps); };
  }

  void processFunction(const Node* fn, scope* outer, int depth,
                       std::function<void(const depList&)> done) {
    if (fn == nullptr || !c_.processed.insert(fn).second) return;
    const Node* body = fn->ChildByField("body");
    scope* s = c_.newFunctionScope(outer);
    directives(body, s);
    for (const Node* p : namedChildren(fn->ChildByField("parameters"))) bindParameter(s, p);
    collectBindings(body, s, false);
    start(fn, body, s, depth, std::move(done));
  }

  void processLambda(const Node* fn, scope* outer, int depth,
                     std::function<void(const depList&)> done) {
    if (fn == nullptr || !c_.processed.insert(fn).second) return;
    scope* s = c_.newFunctionScope(outer);
    for (const Node* p : namedChildren(fn->ChildByField("parameters"))) bindParameter(s, p);
    start(fn, fn->ChildByField("body"), s, depth, std::move(done));
  }

  void start(const Node* fn, const Node* body, scope* s, int depth,
             std::function<void(const depList&)> done) {
    auto deps = std::make_shared<depSet>();
    c_.tasks.push([this, fn, deps, done = std::move(done)] {
      depList list = c_.assemble(fn, *deps);
      if (done) done(list);
    });
    walk(body, s, deps, depth + 1);
  }

  void walk(const Node* n, scope* s, const depsPtr& deps, int depth) {
    if (n == nullptr || depth > kMaxWalkDepth) return;
    c_.tasks.push([=, this] { visit(n, s, deps, depth); });
  }

  void walkInOrder(const std::vector<const Node*>& nodes, scope* s, const depsPtr& deps,
                   int depth) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) walk(*it, s, deps, depth);
  }

  const binding* lookupFor(const scope* s, const std::string& name) const {
    if (s->globals.contains(name)) {
      while (s->parent != nullptr) s = s->parent;
      auto it = s->bindings.find(name);
      return it == s->bindings.end() ? nullptr : &it->second;
    }
    if (s->nonlocal.contains(name)) {
      for (const scope* p = s->parent; p != nullptr && p->function != nullptr; p = p->parent) {
        auto it = p->bindings.find(name);
        if (it != p->bindings.end()) return &it->second;
      }
      return nullptr;
    }
    return c_.lookup(s, name);
  }

  void use(const Node* id, scope* s, depSet& deps, std::string_view usage) {
    std::string name = c_.text(id);
    c_.record(lookupFor(s, name), name, usage, s, deps);
  }

  void walkWrite(const Node* target, scope* s, depSet& deps) {
    std::vector<std::pair<const Node*, int>> stack;
    if (target != nullptr) stack.push_back({target, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (n->Type == "identifier") {
        use(n, s, deps, "write");
      } else if (n->Type == "attribute") {
        if (const Node* obj = n->ChildByField("object")) stack.push_back({obj, depth + 1});
      } else {
        pushNamed(stack, n, depth);
      }
    }
  }

  void then(std::function<void()> step) { c_.tasks.push(std::move(step)); }

  void visit(const Node* n, scope* s, const depsPtr& deps, int depth) {
    const std::string& t = n->Type;
    const int next = depth + 1;
    if (t == "lambda") {
      processLambda(n, s, depth, mergeInto(deps));
    } else if (t == "function_definition") {
      processFunction(n, s, depth, mergeInto(deps));
    } else if (t == "decorated_definition") {
      const Node* def = n->ChildByField("definition");
      if (def != nullptr && def->Type == "function_definition") {
        processFunction(def, s, depth, mergeInto(deps));
      }
    } else if (t == "class_definition") {
      walkClass(n, s, depth);
    } else if (t == "attribute") {
      walk(n->ChildByField("object"), s, deps, next);
    } else if (t == "assignment") {
      then([=, this] { walkWrite(n->ChildByField("left"), s, *deps); });
      walk(n->ChildByField("right"), s, deps, next);
    } else if (t == "augmented_assignment") {
      walk(n->ChildByField("right"), s, deps, next);
      then([=, this] { walkWrite(n->ChildByField("left"), s, *deps); });
    } else if (t == "named_expression") {
      then([=, this] { walkWrite(n->ChildByField("name"), s, *deps); });
      walk(n->ChildByField("value"), s, deps, next);
    } else if (t == "for_statement" || t == "for_in_clause") {
      walkInOrder({n->ChildByField("body"), n->ChildByField("alternative")}, s, deps, next);
      then([=, this] { walkWrite(n->ChildByField("left"), s, *deps); });
      walk(n->ChildByField("right"), s, deps, next);
    } else if (t == "identifier") {
      if (isExcluded(n)) return;
      const bool call = n->Parent != nullptr && n->Parent->Type == "call" &&
                        n->Parent->ChildByField("function") == n;
      use(n, s, *deps, call ? "call" : "read");
    } else if (t == "dotted_name" || t == "import_statement" || t == "import_from_statement" ||
               t == "future_import_statement" || t == "global_statement" ||
               t == "nonlocal_statement" || t == "list_comprehension" || t == "set_comprehension" ||
               t == "dictionary_comprehension" || t == "generator_expression") {
      return;
    } else {
      walkInOrder(namedChildren(n), s, deps, next);
    }
  }
};

}  // namespace

void buildPython(builderContext& c, const Node* root) {
  pyBuilder(c).run(root);
}

}  // namespace tessivane::semantic::detail
