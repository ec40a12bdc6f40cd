// Call sites of a function body with their callee names, and the attachment of result-usage
// facts to the call facts of the complexity walk.
#include <functional>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

const std::map<std::string, bool, std::less<>>& jsIterCallbackMethods() {
  static const std::map<std::string, bool, std::less<>> m = {
      {"map", true},         {"filter", true},   {"forEach", true},       {"reduce", true},
      {"reduceRight", true}, {"some", true},     {"every", true},         {"find", true},
      {"findIndex", true},   {"findLast", true}, {"findLastIndex", true}, {"flatMap", true},
      {"sort", false}};
  return m;
}

bool rewrittenFamily(std::string_view lang) {
  return lang == "c" || lang == "cpp" || lang == "java" || lang == "kotlin" || lang == "rust";
}

}  // namespace

// The classification of uses is not built yet: no call gets usage facts.
std::optional<std::vector<verify::UsageFact>> usageOfCall(std::string_view, std::string_view,
                                                          const Node*, const Node*, const Node*) {
  return std::nullopt;
}

bool isIterationCallbackSlot(std::string_view src, const Node* args) {
  const Node* call = args ? args->Parent : nullptr;
  if (call == nullptr || call->Type != "call_expression") return false;
  const Node* fn = call->ChildByField("function");
  if (fn == nullptr || fn->Type != "member_expression") return false;
  const Node* prop = fn->ChildByField("property");
  if (prop == nullptr) return false;
  auto it = jsIterCallbackMethods().find(text(prop, src));
  return it != jsIterCallbackMethods().end() && it->second;
}

void collectCallSites(std::string_view lang, std::string_view src, const Node* fn,
                      const Node* start,
                      const std::function<void(const std::string&, const Node*)>& visit) {
  if (start == nullptr) return;
  static const std::set<std::string, std::less<>> decls = {
      "method_definition", "function_definition", "function_declaration",
      "generator_function_declaration"};
  static const std::set<std::string, std::less<>> fnExprs = {
      "function", "arrow_function", "generator_function", "function_expression"};
  std::vector<const Node*> stack = {start};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n != fn && decls.contains(n->Type)) continue;
    if (!rewrittenFamily(lang) && fnExprs.contains(n->Type) && n->Parent != nullptr) {
      const std::string& p = n->Parent->Type;
      if (p == "pair" || p == "variable_declarator" || p == "public_field_definition" ||
          (p == "arguments" && !isIterationCallbackSlot(src, n->Parent)))
        continue;
    }
    if (n->Type == "call" || n->Type == "call_expression") {
      std::string name = calleeName(lang, n->ChildByField("function"), src);
      if (!name.empty()) visit(name, n);
    } else if (n->Type == "new_expression" && (lang == "java" || lang == "cpp")) {
      std::string name = calleeNameJS(n->ChildByField("constructor"), src);
      if (!name.empty()) visit(name, n);
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

void attachUsage(std::string_view lang, std::string_view src, const Node* fn,
                 std::vector<verify::CallFact>& calls) {
  if (calls.empty() || fn == nullptr) return;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) body = fn;
  std::map<std::string, std::vector<std::vector<verify::UsageFact>>> sites;
  collectCallSites(lang, src, fn, body, [&](const std::string& name, const Node* call) {
    sites[name].push_back(
        usageOfCall(lang, src, fn, body, call).value_or(std::vector<verify::UsageFact>{}));
  });
  std::map<std::string, std::vector<verify::CallFact*>> facts;
  for (auto& c : calls) facts[c.Callee].push_back(&c);
  for (auto& [name, list] : facts) {
    auto it = sites.find(name);
    if (it == sites.end() || it->second.size() != list.size()) continue;
    for (size_t i = 0; i < list.size(); ++i) list[i]->Usage = it->second[i];
  }
}

}  // namespace tessivane::extract::detail
