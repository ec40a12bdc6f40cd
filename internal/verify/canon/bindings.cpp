#include <algorithm>
#include <array>

#include "internal/verify/canon/canon.h"

namespace tessivane::verify::canon {

using astmirror::Node;

namespace {

template <size_t N>
bool In(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 3> kGoFunc = {"func_literal", "method_declaration",
                                                     "function_declaration"};
constexpr std::array<std::string_view, 7> kGoBlock = {
    "block",         "func_literal",     "if_statement",
    "for_statement", "select_statement", "type_switch_statement",
    "expression_switch_statement"};
constexpr std::array<std::string_view, 7> kJsFunc = {
    "function",           "arrow_function",       "method_definition",
    "generator_function", "function_expression",  "function_declaration",
    "generator_function_declaration"};
constexpr std::array<std::string_view, 12> kJsBlock = {
    "function",           "arrow_function",       "method_definition",
    "generator_function", "function_expression",  "function_declaration",
    "generator_function_declaration",
    "class_body",         "catch_clause",         "for_statement",
    "statement_block",    "for_in_statement"};
constexpr std::array<std::string_view, 2> kPyFunc = {"lambda", "function_definition"};
constexpr std::array<std::string_view, 6> kPyBlock = {
    "lambda", "function_definition", "set_comprehension", "list_comprehension",
    "dictionary_comprehension", "generator_expression"};

bool FormsScope(std::string_view lang, std::string_view type, ScopeMode mode) {
  bool block = mode == ScopeMode::kBlock;
  if (lang == "go") return block ? In(type, kGoBlock) : In(type, kGoFunc);
  if (lang == "js") return block ? In(type, kJsBlock) : In(type, kJsFunc);
  if (lang == "py") return block ? In(type, kPyBlock) : In(type, kPyFunc);
  return false;
}

constexpr std::array<std::string_view, 7> kNoVariable = {
    "attribute",           "subscript",           "index_expression",
    "member_expression",   "property_identifier", "selector_expression",
    "subscript_expression"};

class Collector {
 public:
  Collector(std::string_view lang, const Node* root, std::string_view source, Bindings& out)
      : lang_(lang), root_(root), source_(source), out_(out) {}

  void Run() {
    std::vector<const Node*> stack{root_};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      Visit(n);
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(*it);
    }
  }

 private:
  std::string Text(const Node* n) const { return std::string(n->Text(source_)); }

  void Bind(const Node* n, const Node* scope) {
    if (n->Type != "identifier") return;
    std::string name = Text(n);
    if (name.empty()) return;
    if (scope == root_) scope = nullptr;
    auto it = out_.scope.find(name);
    if (it == out_.scope.end()) {
      out_.scope.emplace(std::move(name), scope);
      return;
    }
    const Node* old = it->second;
    if (old == nullptr) return;
    if (scope != nullptr && (old->Start < scope->Start || old->End > scope->End)) return;
    it->second = scope;
  }

  void Declare(const Node* n, const Node* decl, ScopeMode mode) {
    Bind(n, nearestScope(lang_, decl, root_, mode));
  }

  void DeclarePattern(const Node* n, const Node* decl, ScopeMode mode) {
    std::vector<const Node*> stack;
    if (n) stack.push_back(n);
    while (!stack.empty()) {
      const Node* p = stack.back();
      stack.pop_back();
      if (In(p->Type, kNoVariable)) continue;
      if (p->Type == "identifier") {
        Declare(p, decl, mode);
      } else if (p->Type == "shorthand_property_identifier" ||
                 p->Type == "shorthand_property_identifier_pattern") {
        out_.keep.insert(Text(p));
      } else {
        for (auto it = p->Children.rbegin(); it != p->Children.rend(); ++it) stack.push_back(*it);
      }
    }
  }

  void Visit(const Node* n) {
    const std::string& t = n->Type;
    const bool is_root = n == root_;
    if (lang_ == "go") {
      if (t == "var_spec" || t == "const_spec") {
        const Node* body = root_->ChildByField("body");
        if (!body || n->Start < body->Start) return;
        for (const Node* c : n->Children) {
          if (c->Type == "identifier") {
            Declare(c, n, ScopeMode::kBlock);
          } else if (c->Named) {
            break;
          }
        }
      } else if (t == "func_literal") {
        DeclarePattern(n->ChildByField("parameters"), n, ScopeMode::kBlock);
      } else if (t == "range_clause" || t == "receive_statement" || t == "short_var_declaration") {
        DeclarePattern(n->ChildByField("left"), n, ScopeMode::kBlock);
      }
    } else if (lang_ == "js") {
      if (t == "function" || t == "arrow_function" || t == "method_definition" ||
          t == "generator_function" || t == "function_expression") {
        if (is_root) return;
        const Node* params = n->ChildByField("parameters");
        if (!params) params = n->ChildByField("parameter");
        DeclarePattern(params, n, ScopeMode::kBlock);
      } else if (t == "catch_clause") {
        DeclarePattern(n->ChildByField("parameter"), n, ScopeMode::kBlock);
      } else if (t == "class_declaration" || t == "function_declaration" ||
                 t == "generator_function_declaration") {
        if (is_root) return;
        if (const Node* name = n->ChildByField("name")) Declare(name, n, ScopeMode::kBlock);
      } else if (t == "variable_declarator") {
        bool fn = n->Parent && n->Parent->Type == "variable_declaration";
        DeclarePattern(n->ChildByField("name"), n, fn ? ScopeMode::kFunction : ScopeMode::kBlock);
      } else if (t == "shorthand_property_identifier" ||
                 t == "shorthand_property_identifier_pattern") {
        out_.keep.insert(Text(n));
      }
    } else if (lang_ == "py") {
      if (t == "lambda") {
        DeclarePattern(n->ChildByField("parameters"), n, ScopeMode::kBlock);
      } else if (t == "as_pattern") {
        const Node* alias = n->ChildByField("alias");
        if (alias && alias->NamedChildCount() > 0) alias = alias->NamedChild(0);
        if (alias) Declare(alias, n, ScopeMode::kFunction);
      } else if (t == "assignment" || t == "augmented_assignment") {
        DeclarePattern(n->ChildByField("left"), n, ScopeMode::kFunction);
      } else if (t == "for_in_clause") {
        DeclarePattern(n->ChildByField("left"), n, ScopeMode::kBlock);
      } else if (t == "for_statement") {
        DeclarePattern(n->ChildByField("left"), n, ScopeMode::kFunction);
      } else if (t == "named_expression") {
        if (const Node* name = n->ChildByField("name")) Declare(name, n, ScopeMode::kFunction);
      } else if (t == "class_definition") {
        if (is_root) return;
        if (const Node* name = n->ChildByField("name")) Declare(name, n, ScopeMode::kFunction);
      } else if (t == "function_definition") {
        if (is_root) return;
        if (const Node* name = n->ChildByField("name")) Declare(name, n, ScopeMode::kFunction);
        DeclarePattern(n->ChildByField("parameters"), n, ScopeMode::kBlock);
      } else if (t == "global_statement" || t == "nonlocal_statement") {
        for (const Node* c : n->Children)
          if (c->Type == "identifier") out_.keep.insert(Text(c));
      } else if (t == "import_statement" || t == "import_from_statement") {
        n->Walk([&](const Node& d) {
          if (d.Type == "identifier") out_.keep.insert(Text(&d));
          return true;
        });
      }
    }
  }

  std::string_view lang_;
  const Node* root_;
  std::string_view source_;
  Bindings& out_;
};

}  // namespace

const Node* nearestScope(std::string_view lang, const Node* decl, const Node* root,
                         ScopeMode mode) {
  if (decl == root) return root;
  for (const Node* p = decl->Parent; p && p != root; p = p->Parent)
    if (FormsScope(lang, p->Type, mode)) return p;
  return root;
}

Bindings collectBindings(std::string_view lang, const Node* root, std::string_view source,
                         const std::vector<std::string>& keep) {
  Bindings out;
  out.keep.insert(keep.begin(), keep.end());
  if (!root || (lang != "go" && lang != "js" && lang != "py")) return out;
  Collector(lang, root, source, out).Run();
  return out;
}

}  // namespace tessivane::verify::canon
