// Closure captures of the functions of a JavaScript or TypeScript file: the names a function
// reads that an enclosing function or block declares. Purely syntactic.
#include <algorithm>
#include <unordered_set>

#include "internal/verify/extract/extract.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract {

namespace detail {
namespace {

using Bindings = std::unordered_set<std::string>;

struct Scope {
  Bindings names;
  const Scope* outer = nullptr;
};

bool functionLike(std::string_view k) {
  return k == "function" || k == "arrow_function" || k == "generator_function" ||
         k == "function_expression" || k == "method_definition" || k == "function_declaration" ||
         k == "generator_function_declaration";
}

bool blockKind(std::string_view k) {
  return k == "program" || k == "statement_block" || k == "switch_body";
}

// Pattern nodes nest as deep as the source does; the walk keeps its own stack.
void addPatternBindings(Bindings& out, const Node* pattern, std::string_view src) {
  std::vector<const Node*> stack;
  if (pattern != nullptr) stack.push_back(pattern);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    const std::string& k = n->Type;
    if (k == "identifier" || k == "shorthand_property_identifier_pattern") {
      auto t = text(n, src);
      if (!t.empty()) out.emplace(t);
    } else if (k == "pair_pattern") {
      if (const Node* v = n->ChildByField("value")) stack.push_back(v);
    } else if (k == "assignment_pattern" || k == "object_assignment_pattern") {
      if (const Node* l = n->ChildByField("left")) stack.push_back(l);
    } else {
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if ((*it)->Named) stack.push_back(it->get());
    }
  }
}

Bindings directBlockBindings(const Node* block, std::string_view src) {
  Bindings out;
  if (block == nullptr) return out;
  for (const auto& c : block->Children) {
    const std::string& k = c->Type;
    if (k == "class_declaration" || k == "function_declaration" ||
        k == "generator_function_declaration") {
      addPatternBindings(out, c->ChildByField("name"), src);
    } else if (k == "lexical_declaration" || k == "variable_declaration") {
      for (const auto& d : c->Children)
        if (d->Type == "variable_declarator") addPatternBindings(out, d->ChildByField("name"), src);
    }
  }
  return out;
}

Bindings parameterBindings(const Node* fn, std::string_view src) {
  Bindings out;
  if (const Node* ps = fn->ChildByField("parameters")) {
    for (const auto& c : ps->Children)
      if (c->Named) addPatternBindings(out, c.get(), src);
  } else {
    addPatternBindings(out, fn->ChildByField("parameter"), src);
  }
  return out;
}

Bindings callbackBindings(const Node* fn, std::string_view src) {
  Bindings out = parameterBindings(fn, src);
  if (const Node* body = fn->ChildByField("body")) out.merge(directBlockBindings(body, src));
  return out;
}

std::set<std::string> callbackFreeReads(const Node* fn, const Bindings& own, std::string_view src) {
  std::set<std::string> out;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) return out;
  body->Walk([&](const Node& n) {
    const std::string& k = n.Type;
    if (&n != body && (k == "function" || k == "arrow_function" || k == "generator_function" ||
                       k == "function_expression"))
      return false;
    if (&n != fn && (k == "method_definition" || k == "function_declaration" ||
                     k == "generator_function_declaration"))
      return false;
    if (k != "identifier") return true;
    const std::string& f = n.Field;
    if (f == "key" || f == "name" || f == "type" || f == "label" || f == "property") return true;
    if (n.Parent != nullptr) {
      const std::string& p = n.Parent->Type;
      if (p == "jsx_attribute" || p == "jsx_opening_element" || p == "property_identifier" ||
          p == "predefined_type" || p == "type_annotation" || p == "type_identifier")
        return true;
    }
    auto t = text(&n, src);
    if (!t.empty() && !own.contains(std::string(t))) out.emplace(t);
    return true;
  });
  return out;
}

std::vector<std::string> functionCaptures(const Node* fn, const Bindings& own, const Scope* chain,
                                          std::string_view src) {
  std::vector<std::string> out;
  for (const auto& name : callbackFreeReads(fn, own, src)) {
    for (const Scope* s = chain; s != nullptr; s = s->outer) {
      if (s->names.contains(name)) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;  // sorted: the free reads are
}

}  // namespace
}  // namespace detail

std::map<FunctionSpan, std::vector<std::string>> FileClosureCaptures(std::string_view langIn,
                                                                     std::string_view src,
                                                                     const astmirror::Node* root) {
  using namespace detail;
  std::map<FunctionSpan, std::vector<std::string>> out;
  if (FamilyOf(langIn) != "js" || root == nullptr) return out;
  // Scopes live until the walk ends; a node is visited with the innermost one around it.
  std::vector<std::unique_ptr<Scope>> scopes;
  scopes.push_back(std::make_unique<Scope>());
  std::vector<std::pair<const Node*, const Scope*>> stack = {{root, scopes.back().get()}};
  while (!stack.empty()) {
    auto [n, scope] = stack.back();
    stack.pop_back();
    if (functionLike(n->Type)) {
      Bindings own = callbackBindings(n, src);
      auto captured = functionCaptures(n, own, scope, src);
      if (!captured.empty()) out[FunctionSpan{n->Start, n->End}] = std::move(captured);
      if (const Node* body = n->ChildByField("body")) {
        scopes.push_back(std::make_unique<Scope>(Scope{std::move(own), scope}));
        stack.emplace_back(body, scopes.back().get());
      }
      continue;
    }
    if (blockKind(n->Type)) {
      scopes.push_back(std::make_unique<Scope>(Scope{directBlockBindings(n, src), scope}));
      scope = scopes.back().get();
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
      stack.emplace_back(it->get(), scope);
  }
  return out;
}

}  // namespace tessivane::extract
