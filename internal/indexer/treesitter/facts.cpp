// Function facts: return type, doc comment, async and generator flags, and the shape counts of a
// body, from one iterative walk driven by a per-language table of node types.
#include <set>

#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::indexer::treesitter::detail {
namespace {

using NameSet = std::set<std::string, std::less<>>;

struct factKinds {
  NameSet loops, branches, nesting, returns, calls, logicalOperators, nestedFunctions, generators;
};

constexpr size_t kMaxDocComment = 2048;
constexpr size_t kMaxWalkDepth = 4096;

const factKinds& goFactKinds() {
  static const factKinds k{
      {"for_statement"},
      {"if_statement", "expression_case", "type_case", "communication_case"},
      {"if_statement", "for_statement", "expression_switch_statement", "type_switch_statement",
       "select_statement"},
      {"return_statement"},
      {"call_expression"},
      {"&&", "||"},
      {"func_literal"},
      {}};
  return k;
}

const factKinds& jsFactKinds() {
  static const factKinds k{
      {"for_statement", "for_in_statement", "while_statement", "do_statement"},
      {"if_statement", "switch_case", "catch_clause", "ternary_expression"},
      {"if_statement", "for_statement", "for_in_statement", "while_statement", "do_statement",
       "switch_statement", "try_statement"},
      {"return_statement"},
      {"call_expression"},
      {"&&", "||", "??"},
      {"function_declaration", "function_expression", "function",
       "generator_function_declaration", "generator_function", "arrow_function",
       "method_definition"},
      {}};
  return k;
}

const factKinds& pythonFactKinds() {
  static const factKinds k{
      {"for_statement", "while_statement"},
      {"if_statement", "elif_clause", "except_clause", "case_clause", "conditional_expression"},
      {"if_statement", "for_statement", "while_statement", "try_statement", "with_statement",
       "match_statement"},
      {"return_statement"},
      {"call"},
      {"and", "or"},
      {"function_definition", "lambda"},
      {"yield"}};
  return k;
}

// The first kMaxDocComment bytes, cut back to a character boundary so the text stays UTF-8.
std::string capDocComment(std::string s) {
  if (s.size() <= kMaxDocComment) return s;
  size_t cut = kMaxDocComment;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

std::string childText(ts::Node n, std::string_view field, std::string_view src) {
  if (n.IsNull()) return {};
  return nodeText(n.ChildByField(field), src);
}

bool hasDirectToken(ts::Node n, std::string_view type) {
  if (n.IsNull()) return false;
  for (const ts::Node& c : n.Children())
    if (c.Type() == type) return true;
  return false;
}

bool isElseIfContinuation(ts::Node n, ts::Node parent) {
  if (n.Type() != "if_statement" || parent.IsNull() || parent.Type() != "if_statement")
    return false;
  return parent.ChildByField("alternative") == n;
}

void walkFunctionFacts(ts::Node body, const factKinds& k, FunctionFacts& f) {
  if (body.IsNull()) return;
  int64_t logical = 0;
  struct Item {
    ts::Node node, parent;
    int64_t depth;
    size_t tree_depth;
  };
  std::vector<Item> stack{{body, ts::Node(), 0, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    std::string_view t = it.node.Type();
    if (k.nestedFunctions.contains(t)) continue;
    if (k.loops.contains(t)) ++f.Loops;
    if (k.branches.contains(t)) ++f.Branches;
    if (k.returns.contains(t)) ++f.Returns;
    if (k.calls.contains(t)) ++f.Calls;
    if (k.generators.contains(t)) f.Generator = true;
    if (t == "binary_expression" || t == "boolean_operator")
      for (const ts::Node& c : it.node.Children())
        if (k.logicalOperators.contains(c.Type())) ++logical;
    int64_t child_depth = it.depth;
    if (k.nesting.contains(t) && !isElseIfContinuation(it.node, it.parent)) {
      child_depth = it.depth + 1;
      if (f.MaxNesting < child_depth) f.MaxNesting = child_depth;
    }
    if (it.tree_depth >= kMaxWalkDepth) continue;
    auto kids = it.node.NamedChildren();
    for (auto c = kids.rbegin(); c != kids.rend(); ++c)
      stack.push_back({*c, it.node, child_depth, it.tree_depth + 1});
  }
  f.Cyclomatic = f.Branches + logical + 1;
}

std::string tsReturnTypeText(ts::Node n, std::string_view src) {
  std::string text = nodeText(n, src);
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with(":")) t.remove_prefix(1);
  return std::string(base::TrimSpace(t));
}

}  // namespace

std::string nodeText(ts::Node n, std::string_view src) {
  if (n.IsNull()) return {};
  size_t start = n.StartByte(), end = n.EndByte();
  if (end <= start || end > src.size()) return {};
  return std::string(src.substr(start, end - start));
}

FunctionFacts goFunctionFacts(ts::Node decl, std::span<const ts::Node> ancestors,
                              std::string_view src) {
  FunctionFacts f;
  f.ReturnType = std::string(base::TrimSpace(childText(decl, "result", src)));
  f.DocComment = docCommentAbove(decl, ancestors, src);
  walkFunctionFacts(decl.ChildByField("body"), goFactKinds(), f);
  return f;
}

ts::Node tsFunctionValueNode(ts::Node n) {
  std::string_view t = n.Type();
  if (t == "function" || t == "arrow_function" || t == "generator_function" ||
      t == "function_expression" || t == "generator_function_declaration")
    return n;
  return {};
}

std::shared_ptr<FunctionFacts> tsFunctionFacts(ts::Node fn, ts::Node doc,
                                               std::span<const ts::Node> doc_ancestors,
                                               std::string_view src) {
  if (fn.IsNull()) return nullptr;
  auto f = std::make_shared<FunctionFacts>();
  f->ReturnType = tsReturnTypeText(fn.ChildByField("return_type"), src);
  f->DocComment = docCommentAbove(doc, doc_ancestors, src);
  f->Async = hasDirectToken(fn, "async");
  std::string_view t = fn.Type();
  if (t == "method_definition")
    f->Generator = hasDirectToken(fn, "*");
  else if (t == "generator_function" || t == "generator_function_declaration")
    f->Generator = true;
  walkFunctionFacts(fn.ChildByField("body"), jsFactKinds(), *f);
  return f;
}

FunctionFacts pythonFunctionFacts(ts::Node def, std::string_view src) {
  FunctionFacts f;
  f.ReturnType = childText(def, "return_type", src);
  f.Async = hasDirectToken(def, "async");
  ts::Node body = def.ChildByField("body");
  f.DocComment = pythonDocstring(body, src);
  walkFunctionFacts(body, pythonFactKinds(), f);
  return f;
}

std::string docCommentAbove(ts::Node n, std::span<const ts::Node> ancestors,
                            std::string_view src) {
  if (n.IsNull()) return {};
  size_t up = ancestors.size();
  while (up > 0) {
    std::string_view pt = ancestors[up - 1].Type();
    if (pt != "export_statement" && pt != "lexical_declaration" && pt != "variable_declaration")
      break;
    n = ancestors[--up];
  }
  uint32_t row = n.Start().row;
  std::vector<std::string> parts;
  ts::Node prev(ts_node_prev_named_sibling(n.raw()));
  while (!prev.IsNull() && prev.Type() == "comment" && prev.End().row + 1 == row) {
    parts.push_back(cleanCommentText(nodeText(prev, src)));
    row = prev.Start().row;
    prev = ts::Node(ts_node_prev_named_sibling(prev.raw()));
  }
  if (parts.empty()) return {};
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty() || it != parts.rbegin()) out += "\n";
    out += *it;
  }
  return capDocComment(std::move(out));
}

std::string cleanCommentText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("/*")) {
    t.remove_prefix(2);
    if (t.ends_with("*/")) t.remove_suffix(2);
    std::string out;
    bool first = true;
    for (std::string_view line : base::Split(t, "\n")) {
      std::string_view l = base::TrimSpace(line);
      if (l.starts_with("*")) l.remove_prefix(1);
      if (!first) out += "\n";
      first = false;
      out += base::TrimSpace(l);
    }
    return std::string(base::TrimSpace(out));
  }
  if (t.starts_with("//")) return std::string(base::TrimSpace(t.substr(2)));
  return std::string(t);
}

std::string pythonDocstring(ts::Node body, std::string_view src) {
  if (body.IsNull() || body.NamedChildCount() == 0) return {};
  ts::Node first = body.NamedChild(0);
  if (first.Type() != "expression_statement" || first.NamedChildCount() == 0) return {};
  ts::Node str = first.NamedChild(0);
  if (str.Type() != "string") return {};
  std::string text(base::TrimSpace(nodeText(str, src)));
  for (std::string_view q : {"\"\"\"", "'''", "\"", "'"}) {
    if (text.size() >= 2 * q.size() && text.starts_with(q) && text.ends_with(q)) {
      text = text.substr(q.size(), text.size() - 2 * q.size());
      break;
    }
  }
  return capDocComment(dedentDocstring(text));
}

std::string dedentDocstring(std::string_view text) {
  auto lines = base::Split(text, "\n");
  if (lines.size() == 1) return std::string(base::TrimSpace(text));
  auto indentOf = [](std::string_view l) {
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i;
  };
  size_t min = std::string::npos;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t ind = indentOf(l);
    if (ind == l.size()) continue;
    min = std::min(min, ind);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (i > 0 && min != std::string::npos && min > 0)
      l = l.size() >= min ? l.substr(min) : l.substr(indentOf(l));
    if (i > 0) out += "\n";
    out += l;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace tessivane::indexer::treesitter::detail
