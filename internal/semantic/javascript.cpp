// The JavaScript and TypeScript builder: module, function and block scopes, import clauses,
// JSX component names and type references in signatures.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/semantic/builder.h"

namespace tessivane::semantic::detail {
namespace {

using depsPtr = std::shared_ptr<depSet>;

bool isFunctionNode(const Node* n) {
  if (n == nullptr) return false;
  const std::string& t = n->Type;
  return t == "function" || t == "arrow_function" || t == "method_definition" ||
         t == "generator_function" || t == "function_expression" || t == "function_declaration" ||
         t == "generator_function_declaration";
}

bool isJSValueReference(const Node* n) {
  if (n->Type != "identifier" && n->Type != "shorthand_property_identifier") return false;
  const Node* parent = n->Parent;
  if (parent == nullptr) return true;
  for (std::string_view f : {"name", "property", "key", "type", "label"}) {
    if (parent->ChildByField(f) == n) return false;
  }
  const std::string& p = parent->Type;
  return p != "jsx_attribute" && p != "predefined_type" && p != "type_identifier" &&
         p != "jsx_opening_element" && p != "jsx_closing_element";
}

std::string_view jsUsage(const Node* n) {
  const Node* parent = n->Parent;
  if (parent == nullptr) return "read";
  if (parent->Type == "call_expression" && parent->ChildByField("function") == n) return "call";
  if (parent->Type == "new_expression" && parent->ChildByField("constructor") == n) {
    return "construct";
  }
  if ((parent->Type == "assignment_expression" ||
       parent->Type == "augmented_assignment_expression") &&
      parent->ChildByField("left") == n) {
    return "write";
  }
  return "read";
}

bool isJSXComponentName(std::string_view name) {
  if (name.empty()) return false;
  return base::IsUpper(base::DecodeRune(name).first);
}

std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = s.find(',');
    out.push_back(base::TrimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

core::ImportBinding defaultImport(std::string_view local, std::string_view ns,
                                  std::string_view source) {
  return {std::string(local), "default", std::string(ns), "default", std::string(source)};
}

// '* as NS': one binding when the name after the last " as " is not empty.
void namespaceImport(std::string_view clause, std::string_view source,
                     std::vector<core::ImportBinding>& out) {
  size_t as = clause.rfind(" as ");
  if (as == std::string_view::npos) return;
  std::string local = trimmed(clause.substr(as + 4));
  if (!local.empty()) out.push_back({local, "*", "namespace", "namespace", std::string(source)});
}

void parseJSImportClauseParts(std::string_view clause, std::string_view source, std::string_view ns,
                              std::vector<core::ImportBinding>& out) {
  clause = base::TrimSpace(clause);
  if (clause.empty()) return;
  if (clause.front() == '*') {
    namespaceImport(clause, source, out);
    return;
  }
  if (size_t comma = clause.find(','); comma != std::string_view::npos) {
    std::string_view head = base::TrimSpace(clause.substr(0, comma));
    std::string_view tail = base::TrimSpace(clause.substr(comma + 1));
    if (!head.empty() && !tail.empty() && tail.front() == '*') {
      out.push_back(defaultImport(head, ns, source));
      namespaceImport(tail, source, out);
      return;
    }
  }
  size_t open = clause.find('{');
  if (open == std::string_view::npos) {
    for (auto piece : splitCommas(clause)) {
      if (!piece.empty()) out.push_back(defaultImport(piece, ns, source));
    }
    return;
  }
  std::string_view head = base::TrimSpace(base::Trim(base::TrimSpace(clause.substr(0, open)), ","));
  if (!head.empty()) out.push_back(defaultImport(head, ns, source));
  size_t close = clause.rfind('}');
  if (close == std::string_view::npos || close <= open) return;
  for (auto member : splitCommas(clause.substr(open + 1, close - open - 1))) {
    if (member.empty()) continue;
    std::string_view memberNs = ns;
    if (member.size() > 4 && base::HasPrefix(member, "type ")) {
      memberNs = "type";
      member = base::TrimSpace(member.substr(5));
    }
    std::string imported(member), local(member);
    if (size_t as = member.rfind(" as "); as != std::string_view::npos) {
      imported = trimmed(member.substr(0, as));
      local = trimmed(member.substr(as + 4));
    }
    if (!local.empty()) {
      out.push_back({local, imported, std::string(memberNs), "named", std::string(source)});
    }
  }
}

std::vector<core::ImportBinding> parseJSImportClause(std::string_view statement,
                                                     std::string_view source) {
  std::vector<core::ImportBinding> out;
  std::string_view text = base::TrimSpace(statement);
  if (source.empty() || text.size() < 6 || !base::HasPrefix(text, "import")) return out;
  std::string_view rest = base::TrimSpace(text.substr(6));
  std::string_view ns = "value";
  if (rest.size() > 4 && base::HasPrefix(rest, "type ")) {
    ns = "type";
    rest = base::TrimSpace(rest.substr(5));
  }
  std::string_view clause;
  if (size_t from = rest.rfind(" from "); from != std::string_view::npos) {
    clause = base::TrimSpace(rest.substr(0, from));
  } else if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    clause = "";
  } else {
    clause = rest;
  }
  parseJSImportClauseParts(clause, source, ns, out);
  return out;
}

class jsBuilder {
 public:
  explicit jsBuilder(builderContext& c) : c_(c) {}

  void run(const Node* root) {
    module_ = c_.newScope(nullptr, nullptr);
    addDirectBindings(root, module_, true);
    std::vector<std::pair<const Node*, int>> stack;
    auto pushKids = [&](const Node* n, int depth) {
      if (depth >= kMaxWalkDepth) return;
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
    };
    pushKids(root, 0);
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (isFunctionNode(n)) {
        processFunction(n, module_, depth, nullptr);
      } else if (t == "variable_declarator") {
        const Node* value = n->ChildByField("value");
        if (isFunctionNode(value)) processFunction(value, module_, depth, nullptr);
      } else if (t == "lexical_declaration" || t == "variable_declaration" ||
                 t == "export_statement" || t == "class_declaration" ||
                 t == "abstract_class_declaration" || t == "class" || t == "class_body") {
        pushKids(n, depth);
      }
      c_.tasks.run();
    }
  }

 private:
  builderContext& c_;
  scope* module_ = nullptr;

  void addNamedBinding(scope* s, const Node* nameNode, std::string_view kind) {
    c_.declare(s, nameNode, c_.text(nameNode), kind, "value",
               s->function == nullptr ? "module" : "enclosing", "");
  }

  void addPatternBindings(scope* s, const Node* pattern, std::string_view kind) {
    std::vector<std::pair<const Node*, int>> stack;
    if (pattern != nullptr) stack.push_back({pattern, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "identifier" || t == "shorthand_property_identifier_pattern") {
        addNamedBinding(s, n, kind);
      } else if (t == "assignment_pattern") {
        if (const Node* left = n->ChildByField("left")) stack.push_back({left, depth + 1});
      } else if (t == "pair_pattern" || t == "object_assignment_pattern") {
        if (const Node* value = n->ChildByField("value")) stack.push_back({value, depth + 1});
      } else if (depth < kMaxWalkDepth) {
        auto kids = namedChildren(n);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
      }
    }
  }

  void addJSImportBindings(const Node* stmt) {
    std::string source(base::Trim(c_.text(stmt->ChildByField("source")), "\"'"));
    for (const auto& ib : parseJSImportClause(c_.text(stmt), source)) {
      c_.declareImport(module_, ib, stmt, stmt, ib.Namespace);
    }
  }

  void addDirectBindings(const Node* node, scope* s, bool importsAllowed) {
    std::vector<const Node*> stack;
    auto pushKids = [&](const Node* n) {
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    };
    pushKids(node);
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      const std::string& t = n->Type;
      if (t == "export_statement") {
        pushKids(n);
      } else if (t == "import_statement") {
        if (importsAllowed) addJSImportBindings(n);
      } else if (t == "class_declaration" || t == "abstract_class_declaration") {
        addNamedBinding(s, n->ChildByField("name"), "class");
      } else if (t == "function_declaration" || t == "generator_function_declaration") {
        addNamedBinding(s, n->ChildByField("name"), "function");
      } else if (t == "lexical_declaration" || t == "variable_declaration") {
        for (const Node* d : namedChildren(n)) {
          if (d->Type == "variable_declarator") {
            addPatternBindings(s, d->ChildByField("name"), "local");
          }
        }
      }
    }
  }

  void addParameterBindings(const Node* fn, scope* s) {
    if (const Node* params = fn->ChildByField("parameters")) {
      for (const Node* p : namedChildren(params)) addPatternBindings(s, p, "parameter");
    } else if (const Node* param = fn->ChildByField("parameter")) {
      addPatternBindings(s, param, "parameter");
    }
  }

  void dependencyFor(const Node* ref, std::string_view name, std::string_view usage, scope* cur,
                     scope* fn, depSet& deps) {
    (void)ref;
    c_.record(c_.lookup(cur, std::string(name)), name, usage, fn, deps);
  }

  void walkJSTypeReferences(const Node* subtree, scope* s, depSet& deps) {
    std::vector<std::pair<const Node*, int>> stack;
    if (subtree != nullptr) stack.push_back({subtree, 0});
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (n->Type == "type_identifier") {
        dependencyFor(n, c_.text(n), "type_use", s, s, deps);
        continue;
      }
      if (depth >= kMaxWalkDepth) continue;
      auto kids = namedChildren(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
    }
  }

  void addJSXNameUse(const Node* el, scope* cur, scope* fn, depSet& deps) {
    const Node* name = el->ChildByField("name");
    if (name == nullptr) return;
    if (name->Type == "jsx_member_expression" || name->Type == "member_expression") {
      if (const Node* obj = name->ChildByField("object")) name = obj;
    }
    std::string text = c_.text(name);
    if (!isJSXComponentName(text)) return;
    dependencyFor(name, text, jsUsage(name), cur, fn, deps);
  }

  std::function<void(const depList&)> hoistInto(const depsPtr& deps) {
    return [deps](const depList& child) {
      for (const auto& d : child) (*deps)[dependencyKey(d)] = d;
    };
  }

  void processFunction(const Node* fn, scope* outer, int depth,
                       std::function<void(const depList&)> done) {
    if (fn == nullptr || !c_.processed.insert(fn).second) return;
    scope* s = c_.newFunctionScope(outer);
    addParameterBindings(fn, s);
    const Node* body = fn->ChildByField("body");
    if (body != nullptr) addDirectBindings(body, s, false);
    auto deps = std::make_shared<depSet>();
    walkJSTypeReferences(fn->ChildByField("parameters"), s, *deps);
    walkJSTypeReferences(fn->ChildByField("return_type"), s, *deps);
    c_.tasks.push([this, fn, deps, done = std::move(done)] {
      depList list = c_.assemble(fn, *deps);
      if (done) done(list);
    });
    walk(body, s, s, deps, true, depth + 1);
  }

  void walk(const Node* n, scope* cur, scope* fn, const depsPtr& deps, bool own, int depth) {
    if (n == nullptr || depth > kMaxWalkDepth) return;
    c_.tasks.push([=, this] { visit(n, cur, fn, deps, own, depth); });
  }

  void visit(const Node* n, scope* cur, scope* fn, const depsPtr& deps, bool own, int depth) {
    const std::string& t = n->Type;
    if (isFunctionNode(n)) {
      processFunction(n, cur, depth, hoistInto(deps));
      return;
    }
    if (t == "jsx_opening_element" || t == "jsx_self_closing_element") {
      addJSXNameUse(n, cur, fn, *deps);
    }
    if (t == "variable_declarator") {
      const Node* value = n->ChildByField("value");
      if (isFunctionNode(value)) {
        processFunction(value, cur, depth, hoistInto(deps));
        return;
      }
    }
    if ((t == "statement_block" || t == "switch_body") && !own) {
      scope* block = c_.newScope(cur, fn);
      addDirectBindings(n, block, false);
      cur = block;
    }
    if (isJSValueReference(n)) dependencyFor(n, c_.text(n), jsUsage(n), cur, fn, *deps);
    auto kids = namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      walk(*it, cur, fn, deps, false, depth + 1);
    }
  }
};

}  // namespace

void buildJavaScript(builderContext& c, const Node* root) {
  jsBuilder(c).run(root);
}

}  // namespace tessivane::semantic::detail
