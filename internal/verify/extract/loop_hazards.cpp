// Hazards that follow from how loops are written: a linear search repeated inside a loop over
// the input, a string grown by += inside a loop over a collection, and a loop whose condition
// never changes.
#include <cerrno>
#include <cstdlib>

#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

bool isStringLiteral(const Node* n) {
  return n != nullptr && (n->Type == "string" || n->Type == "template_string" ||
                          n->Type == "interpreted_string_literal" ||
                          n->Type == "raw_string_literal");
}

std::vector<const Node*> expand(const Node* n) {
  std::vector<const Node*> out;
  if (n == nullptr) return out;
  if (n->Type == "expression_list") {
    for (const auto& c : n->Children)
      if (c->Named) out.push_back(c.get());
  } else {
    out.push_back(n);
  }
  return out;
}

bool isSignedInt64(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  std::string t(s);
  errno = 0;
  (void)std::strtoll(t.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// A double-quoted text with backslash escapes.
std::string goQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool isConditionRelevant(const std::string& k) {
  return k == "call" || k == "call_expression" || k == "attribute" || k == "member_expression" ||
         k == "selector_expression" || k == "subscript" || k == "subscript_expression" ||
         k == "index_expression" || k == "await_expression";
}

}  // namespace

std::map<std::string, bool> stringInitializedLocals(std::string_view, std::string_view src,
                                                    const Node* fn) {
  std::map<std::string, bool> out;
  if (fn == nullptr) return out;
  auto mark = [&](const Node* target, const Node* value) {
    if (target != nullptr && target->Type == "identifier" && isStringLiteral(value))
      out[std::string(text(target, src))] = true;
  };
  fn->Walk([&](const Node& n) {
    const std::string& k = n.Type;
    if (k == "assignment" || k == "assignment_expression") {
      mark(n.ChildByField("left"), n.ChildByField("right"));
    } else if (k == "variable_declarator") {
      mark(n.ChildByField("name"), n.ChildByField("value"));
    } else if (k == "var_spec" || k == "assignment_statement" || k == "short_var_declaration") {
      const Node* left = k == "var_spec" ? n.ChildByField("name") : n.ChildByField("left");
      const Node* right = k == "var_spec" ? n.ChildByField("value") : n.ChildByField("right");
      auto l = expand(left), r = expand(right);
      if (!l.empty() && l.size() == r.size())
        for (size_t i = 0; i < l.size(); ++i) mark(l[i], r[i]);
    }
    return true;
  });
  return out;
}

bool hasExit(std::string_view, const Node* n, std::string_view src) {
  if (n == nullptr) return false;
  bool found = false;
  n->Walk([&](const Node& x) {
    if (found) return false;
    const std::string& k = x.Type;
    if (k == "break_statement" || k == "return_statement" || k == "goto_statement" ||
        k == "raise_statement" || k == "throw_statement") {
      found = true;
    } else if (k == "call" || k == "call_expression") {
      const Node* f = x.ChildByField("function");
      std::string_view t = f != nullptr ? text(f, src) : std::string_view();
      if (f != nullptr && (t == "panic" || t == "os.Exit" || t == "exit" || t == "sys.exit" ||
                           (t.size() >= 5 && t.substr(t.size() - 5) == ".Exit")))
        found = true;
    }
    return !found;
  });
  return found;
}

std::set<std::string> assignedIdentifiers(const Node* n, std::string_view src) {
  std::set<std::string> out;
  if (n == nullptr) return out;
  auto add = [&](const Node* t) {
    if (t != nullptr && t->Type == "identifier") out.insert(std::string(text(t, src)));
  };
  n->Walk([&](const Node& x) {
    const std::string& k = x.Type;
    if (k == "assignment" || k == "augmented_assignment" || k == "assignment_expression" ||
        k == "augmented_assignment_expression") {
      add(x.ChildByField("left"));
    } else if (k == "assignment_statement" || k == "short_var_declaration") {
      if (const Node* left = x.ChildByField("left"))
        for (const auto& c : left->Children) add(c.get());
    } else if (k == "inc_statement" || k == "dec_statement") {
      add(firstNamed(&x));
    } else if (k == "update_expression") {
      add(x.ChildByField("argument"));
    } else if (k == "variable_declarator") {
      add(x.ChildByField("name"));
    }
    return true;
  });
  return out;
}

bool walkCtx::dataScaled(const std::string& bound) const {
  if (bound == "?" || isConstantBound(bound)) return false;
  for (const auto& [name, sv] : sizeOf)
    if ((!sv.empty() && sv == bound) || (sv.empty() && name == bound)) return true;
  return false;
}

bool walkCtx::hasDataScaledBound(int loops) const {
  for (int i = loops; i >= 0; i = links[i].outer)
    if (links[i].loop.overCollection && !isSignedInt64(links[i].loop.bound)) return true;
  return false;
}

void walkCtx::noteSearchInLoop(const std::string& bound, int loops, const std::string& desc) {
  if (!dataScaled(bound)) return;
  for (int i = loops; i >= 0; i = links[i].outer) {
    const encLoop& l = links[i].loop;
    if (!dataScaled(l.bound)) continue;
    hazards.push_back({"search_in_loop",
                       desc + " is a linear scan executed inside " + l.desc + " \u2014 composed O(" +
                           l.bound + "*" + bound + "); an index/set/map lookup makes it linear",
                       std::nullopt});
    return;
  }
}

void walkCtx::checkStringAccum(const Node* n, int loops) {
  if (!hasDataScaledBound(loops)) return;
  std::string op;
  for (const auto& c : n->Children)
    if (!c->Named) {
      op = std::string(text(c.get(), src));
      break;
    }
  if (op != "+=") return;
  const Node* left = n->ChildByField("left");
  if (left != nullptr && left->Type == "expression_list") {
    auto items = expand(left);
    left = items.size() == 1 ? items[0] : nullptr;
  }
  if (left == nullptr || left->Type != "identifier") return;
  std::string name(text(left, src));
  if (initializedToString.count(name) == 0) return;
  hazards.push_back({"string_accum_in_loop",
                     goQuoted(name) + " grows by string concatenation inside a loop \u2014 immutable "
                                    "strings copy on every +=, O(n^2) total; build a list and join "
                                    "instead",
                     std::nullopt});
}

void walkCtx::checkNoProgress(const Node* cond, const Node* body) {
  if (cond == nullptr || body == nullptr) return;
  std::set<std::string> ids;
  bool relevant = false;
  cond->Walk([&](const Node& x) {
    if (x.Type == "identifier") ids.insert(std::string(text(&x, src)));
    if (isConditionRelevant(x.Type)) relevant = true;
    return true;
  });
  if (relevant || ids.empty() || hasExit(family, body, src)) return;
  auto assigned = assignedIdentifiers(body, src);
  for (const auto& id : ids)
    if (assigned.count(id) > 0) return;
  hazards.push_back({"no_progress_while",
                     "the loop condition never advances (no condition variable is assigned in the "
                     "body) and no exit exists \u2014 the loop is infinite once entered",
                     std::nullopt});
}

void walkCtx::noteEndlessGoLoop() {
  hazards.push_back({"no_progress_while",
                     "the loop condition never advances (`for` without condition) and no "
                     "break/return/panic exists \u2014 the loop is infinite once entered",
                     std::nullopt});
}

}  // namespace tessivane::extract::detail
