// Body hazards: syntactic patterns in one function's body that make it misbehave in ways its
// signature cannot show. Python detectors so far.
#include <algorithm>
#include <set>

#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

using Hazards = std::vector<verify::BodyHazard>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cut40(std::string_view s) {
  return std::string(s.substr(0, std::min<size_t>(s.size(), 40)));
}

Hazards pyMutableDefaultArgs(const Node* fn, std::string_view src) {
  Hazards out;
  const Node* params = fn->ChildByField("parameters");
  if (params == nullptr) return out;
  static const std::set<std::string, std::less<>> literalKinds = {
      "list", "dictionary", "set", "list_comprehension", "set_comprehension",
      "dictionary_comprehension"};
  static const std::set<std::string, std::less<>> factories = {
      "set", "dict", "list", "Counter", "OrderedDict", "defaultdict"};
  for (const auto& p : params->Children) {
    if (p->Type != "default_parameter") continue;
    const Node* nameNode = p->ChildByField("name");
    std::string name = nameNode != nullptr ? std::string(text(nameNode, src)) : std::string();
    const Node* value = p->ChildByField("value");
    if (value == nullptr) continue;
    bool mutableValue = literalKinds.count(value->Type) > 0;
    if (value->Type == "call") {
      const Node* f = value->ChildByField("function");
      mutableValue = f != nullptr && f->Type == "identifier" && factories.count(text(f, src)) > 0;
    }
    if (!mutableValue) continue;
    out.push_back({"mutable_default_arg",
                   "mutable default argument '" + name + "=" + std::string(text(value, src)) +
                       "' is evaluated once at definition time and SHARED across every call: "
                       "values appended by one caller leak into the next caller's default. Use "
                       "None as the default and allocate inside the body",
                   std::nullopt});
  }
  return out;
}

std::pair<std::string, bool> pyIterMutationDetail(const Node* body, std::string_view n,
                                                   std::string_view src) {
  static const std::set<std::string, std::less<>> methods = {
      "append", "extend", "insert", "remove", "pop", "clear", "update", "add", "discard", "popitem"};
  std::string detail;
  body->Walk([&](const Node& x) {
    if (!detail.empty()) return false;
    if (x.Type == "call") {
      const Node* f = x.ChildByField("function");
      if (f != nullptr && f->Type == "attribute") {
        const Node* recv = f->ChildByField("object");
        if (recv == nullptr) recv = f->ChildByField("value");
        const Node* m = f->ChildByField("attribute");
        if (recv != nullptr && m != nullptr && text(recv, src) == n &&
            methods.count(text(m, src)) > 0) {
          detail = cut40(text(&x, src));
          return false;
        }
      }
    } else if (x.Type == "assignment" || x.Type == "augmented_assignment") {
      const Node* left = x.ChildByField("left");
      const Node* v = left != nullptr && left->Type == "subscript" ? left->ChildByField("value")
                                                                   : nullptr;
      if (v != nullptr && text(v, src) == n) {
        detail = cut40(text(&x, src));
        return false;
      }
    } else if (x.Type == "delete_statement") {
      for (const auto& c : x.Children) {
        if (!c->Named || c->Type != "subscript") continue;
        const Node* v = c->ChildByField("value");
        if (v != nullptr && text(v, src) == n) {
          detail = "del " + std::string(text(c.get(), src));
          return false;
        }
      }
    }
    return true;
  });
  return {detail, !detail.empty()};
}

Hazards pyMutationDuringIteration(const Node* body, std::string_view src) {
  Hazards out;
  std::set<std::string> reported;
  body->Walk([&](const Node& x) {
    if (x.Type != "for_statement") return true;
    const Node* right = x.ChildByField("right");
    const Node* loopBody = x.ChildByField("body");
    if (right == nullptr || right->Type != "identifier" || loopBody == nullptr) return true;
    std::string name(text(right, src));
    auto [detail, found] = pyIterMutationDetail(loopBody, name, src);
    if (found && reported.insert(name).second)
      out.push_back({"mutation_during_iteration",
                     "mutating dict/collection '" + name + "' during iteration (" + detail +
                         "): changing size during iteration raises RuntimeError and can skip or "
                         "revisit elements \u2014 collect the keys first, then mutate after the "
                         "loop",
                     std::nullopt});
    return true;
  });
  return out;
}

bool meanVocabulary(std::string_view t) {
  static const char* words[] = {"average", "mean",       "avg",   "median", "percent",
                                "percentage", "proportion", "ratio", "rate"};
  std::string low = lower(t);
  static const std::string_view trimSet = "_-.,:;()[]{}";
  size_t i = 0;
  while (i < low.size()) {
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    size_t j = i;
    while (j < low.size() && !std::isspace(static_cast<unsigned char>(low[j]))) ++j;
    std::string_view w(low.data() + i, j - i);
    while (!w.empty() && trimSet.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && trimSet.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    for (const char* v : words) {
      std::string_view e(v);
      if (w.empty()) break;
      if (w == e) return true;
      if (w.size() > e.size() && w.substr(0, e.size()) == e && w[e.size()] == '_') return true;
      if (w.size() > e.size() && w.substr(w.size() - e.size()) == e &&
          w[w.size() - e.size() - 1] == '_')
        return true;
    }
    i = j;
  }
  return false;
}

Hazards pyFloorDivisionMean(const Node* body, std::string_view src, std::string_view name,
                            std::string_view doc) {
  if (!meanVocabulary(name) && !meanVocabulary(intentFromDoc(doc))) return {};
  bool found = false;
  body->Walk([&](const Node& x) {
    if (found) return false;
    if (x.Type == "binary_operator")
      for (const auto& c : x.Children)
        if (!c->Named && text(c.get(), src) == "//") found = true;
    return !found;
  });
  if (!found) return {};
  return {{"floor_division_truncation",
           "'" + std::string(name) +
               "' promises a fractional statistic but uses `//` floor division, which truncates "
               "the fraction (and floors toward negative infinity on negative inputs) \u2014 use "
               "`/` or an explicit rounding rule",
           std::nullopt}};
}

void append(Hazards& to, Hazards from) {
  for (auto& h : from) to.push_back(std::move(h));
}

}  // namespace

std::vector<verify::BodyHazard> bodyHazards(std::string_view lang, std::string_view src,
                                            const Node* fn, std::string_view name,
                                            std::string_view doc,
                                            const std::vector<verify::Param>& inputs) {
  Hazards out;
  const Node* body = fn != nullptr ? fn->ChildByField("body") : nullptr;
  if (body == nullptr) return out;
  if (lang == "go") {
    append(out, goHandleLeak(body, src));
    append(out, goSharedMapGoroutineWrite(body, src));
    append(out, goIntAccumOverflow(body, src));
  }
  if (lang == "py") {
    append(out, pyMutableDefaultArgs(fn, src));
    append(out, pyMutationDuringIteration(body, src));
    append(out, pyFloorDivisionMean(body, src, name, doc));
  }
  if (lang == "js") {
    append(out, jsMutationDuringIteration(body, src));
    append(out, jsMapGetUnguardedChain(body, src));
    append(out, jsMoneyFloatSum(body, src, name));
  }
  if (lang == "js" || lang == "py") {
    append(out, weakValidatorVsDoc(body, src, name, doc));
    append(out, countAllVsDoc(lang, body, src, name, doc, inputs));
  }
  return out;
}

}  // namespace tessivane::extract::detail
