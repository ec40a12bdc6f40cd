#include "internal/verify/panicscan/panicscan.h"

#include <re2/re2.h>

namespace tessivane::panicscan {

using treesitter::Node;

std::string_view text(const Node& n, std::string_view src) {
  if (n.IsNull()) return {};
  uint32_t start = n.StartByte(), end = n.EndByte();
  if (start >= end || end > src.size()) return {};
  return src.substr(start, end - start);
}

bool goUnchecked(const Node& n, std::string_view) {
  Node parent = n.Parent();
  if (parent.IsNull() || parent.Type() != "expression_list") return true;
  if (parent.NamedChildCount() != 1) return true;
  Node grand = parent.Parent();
  if (grand.IsNull()) return true;
  if (grand.Type() == "var_spec") {
    int names = 0;
    for (uint32_t i = 0; i < grand.ChildCount(); ++i)
      if (grand.FieldNameOfChild(i) == "name") ++names;
    Node value = grand.ChildByField("value");
    if (names != 2 || value.IsNull()) return true;
    return !(value == parent);
  }
  if (grand.Type() == "assignment_statement" || grand.Type() == "short_var_declaration") {
    Node left = grand.ChildByField("left"), right = grand.ChildByField("right");
    if (left.IsNull() || right.IsNull() || left.NamedChildCount() != 2) return true;
    return !(right == parent);
  }
  return true;
}

bool goPanicCall(const Node& n, std::string_view src) {
  Node fn = n.ChildByField("function");
  return !fn.IsNull() && fn.Type() == "identifier" && text(fn, src) == "panic";
}

bool javaReferenceCast(const Node& n, std::string_view) {
  Node type = n.ChildByField("type");
  if (type.IsNull()) return true;
  auto k = type.Type();
  return k != "boolean_type" && k != "integral_type" && k != "floating_point_type";
}

bool swiftForcedCast(const Node& n, std::string_view src) {
  for (const Node& c : n.Children())
    if (c.Type() == "as_operator") return text(c, src) == "as!";
  return false;
}

Matcher hasChildOfType(std::string kind) {
  return [kind = std::move(kind)](const Node& n, std::string_view) {
    for (const Node& c : n.Children())
      if (c.Type() == kind) return true;
    return false;
  };
}

Matcher rustMacro(std::string name) {
  return [name = std::move(name)](const Node& n, std::string_view src) {
    std::string_view m = text(n.ChildByField("macro"), src);
    size_t sep = m.rfind("::");
    if (sep != std::string_view::npos) m = m.substr(sep + 2);
    return m == name;
  };
}

Matcher rustMethod(std::string name) {
  return [name = std::move(name)](const Node& n, std::string_view src) {
    Node fn = n.ChildByField("function");
    if (fn.IsNull() || fn.Type() != "field_expression") return false;
    return text(fn.ChildByField("field"), src) == name;
  };
}

const std::vector<construct>& tsWalker() {
  static const std::vector<construct> list = {
      {"non-null assertion", {"non_null_expression"}, nullptr},
      {"throw statement", {"throw_statement"}, nullptr},
  };
  return list;
}

const std::map<std::string, std::vector<construct>, std::less<>>& walkers() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::vector<construct>, std::less<>>{
        {"go",
         {{"unchecked type assertion", {"type_assertion_expression"}, goUnchecked},
          {"panic call", {"call_expression"}, goPanicCall}}},
        {"rust",
         {{"unwrap", {"call_expression"}, rustMethod("unwrap")},
          {"expect", {"call_expression"}, rustMethod("expect")},
          {"panic! macro", {"macro_invocation"}, rustMacro("panic")},
          {"unreachable! macro", {"macro_invocation"}, rustMacro("unreachable")}}},
        {"py",
         {{"raise statement", {"raise_statement"}, nullptr},
          {"assert", {"assert_statement"}, nullptr}}},
        {"java",
         {{"throw statement", {"throw_statement"}, nullptr},
          {"unchecked cast", {"cast_expression"}, javaReferenceCast}}},
        {"kotlin",
         {{"throw statement", {"jump_expression"}, hasChildOfType("throw")},
          {"not-null assertion", {"postfix_expression"}, hasChildOfType("!!")}}},
        {"csharp",
         {{"throw statement", {"throw_statement"}, nullptr},
          {"throw expression", {"throw_expression"}, nullptr}}},
        {"swift",
         {{"throw statement", {"control_transfer_statement"}, hasChildOfType("throw_keyword")},
          {"forced cast", {"as_expression"}, swiftForcedCast},
          {"force unwrap", {"postfix_expression"}, hasChildOfType("bang")}}},
    };
    for (const char* key : {"ts", "tsx", "js", "vue-sfc"}) m->emplace(key, tsWalker());
    return m;
  }();
  return *table;
}

const std::vector<construct>* constructsFor(std::string_view lang) {
  auto it = walkers().find(lang);
  return it == walkers().end() ? nullptr : &it->second;
}

const re2::RE2& lineNumber() {
  static const re2::RE2* re = new re2::RE2(R"(^\s*\d+\|)");
  return *re;
}

const re2::RE2& truncationMarker() {
  static const re2::RE2* re = new re2::RE2(R"(^\[truncated: [^\]]*\]\s*$)");
  return *re;
}

}  // namespace tessivane::panicscan
