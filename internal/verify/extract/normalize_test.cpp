#include <gtest/gtest.h>

#include <string>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

// Named nodes as kind@field(children); parents and spans checked on the way.
std::string render(const Node* root) {
  std::string out;
  struct Item {
    const Node* n;
    bool close;
  };
  std::vector<Item> stack = {{root, false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.close) {
      out += ")";
      continue;
    }
    const Node* n = it.n;
    if (!out.empty() && out.back() != '(') out += " ";
    out += n->Type;
    if (!n->Field.empty()) out += "@" + n->Field;
    std::vector<const Node*> named;
    for (const auto& c : n->Children) {
      EXPECT_EQ(c->Parent, n) << c->Type;
      if (c->Named) named.push_back(c.get());
    }
    if (named.empty()) continue;
    out += "(";
    stack.push_back({nullptr, true});
    for (auto r = named.rbegin(); r != named.rend(); ++r) stack.push_back({*r, false});
  }
  return out;
}

struct Case {
  treesitter::Grammar grammar;
  std::string lang, src, fnKind;
  std::vector<std::string> has, hasNot;
};

TEST(Normalize, RewritesOntoCommonKinds) {
  using G = treesitter::Grammar;
  const Case cases[] = {
      {G::kRust,
       "rust",
       "fn f(x: i32) -> i32 { x + 1 }",
       "function_item",
       {"block@body(return_statement(binary_expression(identifier@left number@right)))"},
       {}},
      {G::kRust, "rust", "fn f(x: i32) { x + 1; }", "function_item", {}, {"return_statement"}},
      {G::kRust,
       "rust",
       "fn f(x: i32) -> i32 { if x > 0 { x } else if x < 0 { -x } else { 0 } // tail\n}",
       "function_item",
       {"consequence(return_statement(identifier))",
        "return_statement(unary_expression(identifier@argument))", "(return_statement(number))"},
       {}},
      {G::kRust,
       "rust",
       "fn f(x: i32) -> i32 { match x { 0 => 1, 1 => return 2, _ => { 3 } } }",
       "function_item",
       {"match_arm(match_pattern@pattern(number) return_statement@value(number)) "
        "match_arm(match_pattern@pattern(number) return_statement@value(number)) "
        "match_arm(match_pattern@pattern block@value(return_statement(number)))"},
       {}},
      {G::kRust,
       "rust",
       "fn f() { let v = 1; while true {} }",
       "function_item",
       {},
       {"return_statement"}},
      {G::kRust,
       "rust",
       "fn f(p: &i32) { println!(\"{}\", a.b); std::mem::take(*p, &x); }",
       "function_item",
       {"call_expression(identifier@function arguments@arguments(string(string_content) "
        "identifier property_identifier))",
        "deref_expression(identifier@operand)", "address_of_expression(identifier@operand)"},
       {}},
      {G::kRust,
       "rust",
       "fn f() { m!(std::mem::take); }",
       "function_item",
       {"arguments@arguments(property_identifier property_identifier property_identifier)"},
       {}},
      {G::kJava,
       "java",
       "class A { void f() { a.b(c); m(c); x += 1; x = 1; Object o = (T) v; } }",
       "method_declaration",
       {"method_definition(",
        "call_expression(member_expression@function(identifier@object "
        "property_identifier@property) arguments@arguments(identifier))",
        "call_expression(identifier@function arguments@arguments(identifier))",
        "augmented_assignment_expression", "assignment_expression(identifier@left number@right)",
        "as_expression@value(identifier@value type_identifier@type)"},
       {}},
      {G::kCpp,
       "cpp",
       "void f() { int a = 1, b; std::string s(\"x\"); *p; &x; a.b; a->b; a += 1; }",
       "function_definition",
       {"variable_declarator@declarator(identifier@name number@value) "
        "variable_declarator@declarator(identifier@name)",
        "variable_declarator@declarator(identifier@name arguments@value(string(string_content)))",
        "deref_expression(identifier@operand)", "address_of_expression(identifier@operand)",
        "member_expression(identifier@object property_identifier@property)",
        "augmented_assignment_expression", "statement_block@body"},
       {"field_expression", "compound_statement"}},
      {G::kCpp,
       "cpp",
       "void f() { auto g = [](int a) { return a; }; }",
       "function_definition",
       {"arrow_function@value(lambda_capture_specifier@captures "
        "parameter_list@parameters(parameter_declaration"},
       {}},
      {G::kKotlin,
       "kotlin",
       "fun f() { x.y.z\n a.b(c)\n g(name = v)\n h(*xs)\n k { it }\n val q: Int = w!!\n i++ }",
       "function_declaration",
       {"member_expression(member_expression@object(identifier@object "
        "property_identifier@property) property_identifier@property)",
        "call_expression(member_expression@function(identifier@object "
        "property_identifier@property) arguments@arguments(identifier))",
        "keyword_argument(identifier@name identifier@value)", "spread_element(",
        "arguments@arguments(arrow_function(",
        "identifier@name user_type@type(type_identifier) non_null_expression@value",
        "non_null_expression", "update_expression(identifier@argument)"},
       {"navigation_expression", "simple_identifier"}},
      {G::kKotlin,
       "kotlin",
       "fun f(a: Boolean): Int { if (a) b else if (c) d else e\n return 1 }",
       "function_declaration",
       {"if_statement(identifier@condition statement_block@consequence(identifier) "
        "if_statement@alternative(identifier@condition statement_block@consequence(identifier) "
        "statement_block@alternative(identifier)))",
        "return_statement(number)"},
       {}},
      {G::kKotlin,
       "kotlin",
       "fun f(x: Int) = x + 1",
       "function_declaration",
       {"statement_block@body(return_statement(binary_expression(identifier@left number@right)))"},
       {}},
      {G::kKotlin,
       "kotlin",
       "fun f() { try { } catch (e: Exception) { throw e } }",
       "function_declaration",
       {"try_statement(catch_clause(identifier@parameter user_type(type_identifier) "
        "statement_block@body(throw_statement(identifier))) statement_block@body)",
        "throw_statement(identifier)"},
       {}},
  };
  for (const auto& c : cases) {
    auto tree = treesitter::Tree::Parse(c.grammar, c.src);
    ASSERT_TRUE(tree.has_value());
    auto mirror = astmirror::Build(tree->Root());
    const Node* fn = nullptr;
    mirror->Walk([&](const Node& n) {
      if (fn == nullptr && n.Type == c.fnKind) fn = &n;
      return fn == nullptr;
    });
    ASSERT_NE(fn, nullptr) << c.src;
    const std::string before = render(fn);
    auto normalized = normalizeMirror(c.lang, c.src, fn);
    ASSERT_NE(normalized, nullptr) << c.src;
    EXPECT_EQ(normalized->Parent, nullptr);
    EXPECT_EQ(normalized->Field, "");
    EXPECT_EQ(render(fn), before) << "the input tree must stay as it was";
    const std::string got = render(normalized.get());
    for (const auto& want : c.has)
      EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
    for (const auto& bad : c.hasNot)
      EXPECT_EQ(got.find(bad), std::string::npos) << bad << "\n" << got;
  }
}

TEST(Normalize, OtherLanguagesAreReadAsTheyAre) {
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, "package p\nfunc f() {}\n");
  ASSERT_TRUE(tree.has_value());
  auto mirror = astmirror::Build(tree->Root());
  for (std::string_view lang : {"go", "py", "js"})
    EXPECT_EQ(normalizeMirror(lang, "", mirror.get()), nullptr);
  EXPECT_EQ(scopedName("std :: mem::take"), "std.mem.take");
  EXPECT_EQ(scopedName(" a b "), "ab");
}

}  // namespace
}  // namespace tessivane::extract::detail
