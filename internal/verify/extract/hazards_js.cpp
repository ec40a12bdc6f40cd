// JavaScript body hazards and the doc-contract detectors shared by Python and JavaScript.
#include <set>

#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

using Hazards = std::vector<verify::BodyHazard>;

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sizeChanging(std::string_view m) {
  return m == "splice" || m == "push" || m == "pop" || m == "shift" || m == "unshift";
}

const Node* orField(const Node* n, const char* a, const char* b) {
  const Node* x = n->ChildByField(a);
  return x != nullptr ? x : n->ChildByField(b);
}

bool isOptionalAccess(const Node* m, std::string_view src) {
  for (const auto& c : m->Children) {
    if (c->Type == "optional_chain") return true;
    if (!c->Named && text(c.get(), src).find('?') != std::string_view::npos) return true;
  }
  return false;
}

bool inReduceCallback(const Node* n, std::string_view src) {
  const Node* f = n->Parent;
  while (f != nullptr && f->Type != "arrow_function" && f->Type != "function" &&
         f->Type != "function_expression")
    f = f->Parent;
  if (f == nullptr || f->Parent == nullptr || f->Parent->Type != "arguments") return false;
  const Node* call = f->Parent->Parent;
  if (call == nullptr || call->Type != "call_expression") return false;
  const Node* fn = call->ChildByField("function");
  const Node* prop = fn != nullptr && fn->Type == "member_expression" ? fn->ChildByField("property")
                                                                      : nullptr;
  return prop != nullptr && text(prop, src) == "reduce";
}

bool insideLoop(const Node* n, std::string_view src) {
  for (const Node* p = n->Parent; p != nullptr; p = p->Parent) {
    const std::string& k = p->Type;
    if (k == "for_statement" || k == "for_in_statement" || k == "while_statement" ||
        k == "do_statement")
      return true;
    if (k == "arrow_function" || k == "method_definition" || k == "function_declaration")
      return p->Parent != nullptr && p->Parent->Type == "arguments" &&
             isIterationCallbackSlot(src, p->Parent);
  }
  return false;
}

bool containsWord(std::string_view t, std::string_view word) {
  static const std::string_view trimSet = "_-.,:;()[]{}\"'";
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t j = i;
    while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    std::string_view w = t.substr(i, j - i);
    while (!w.empty() && trimSet.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && trimSet.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (!w.empty() && w == word) return true;
    i = j;
  }
  return false;
}

}  // namespace

Hazards jsMutationDuringIteration(const Node* body, std::string_view src) {
  Hazards out;
  std::set<std::string> reported;
  auto report = [&](const std::string& c, std::string_view m, std::string_view w) {
    if (!reported.insert(c).second) return;
    out.push_back({"splice_during_iteration",
                   std::string(m) + "() mutates '" + c + "' during " + std::string(w) +
                       " iteration: removing or inserting at index i shifts every later element, "
                       "so the loop SKIPS or revisits elements \u2014 iterate a copy, walk "
                       "backwards, or collect and remove after the loop",
                   std::nullopt});
  };
  body->Walk([&](const Node& x) {
    if (x.Type != "call_expression") return true;
    const Node* f = x.ChildByField("function");
    if (f == nullptr || f->Type != "member_expression") return true;
    const Node* prop = f->ChildByField("property");
    const Node* obj = f->ChildByField("object");
    if (prop == nullptr || obj == nullptr || obj->Type != "identifier") return true;
    std::string c(text(obj, src));
    std::string_view m = text(prop, src);
    if (m == "forEach") {
      const Node* args = x.ChildByField("arguments");
      if (args == nullptr) return true;
      args->Walk([&](const Node& y) {
        if (reported.count(c) > 0) return false;
        if (y.Type != "call_expression") return true;
        const Node* g = y.ChildByField("function");
        if (g == nullptr || g->Type != "member_expression") return true;
        const Node* o = g->ChildByField("object");
        const Node* p = g->ChildByField("property");
        if (o != nullptr && o->Type == "identifier" && text(o, src) == c && p != nullptr &&
            sizeChanging(text(p, src))) {
          report(c, text(p, src), "forEach");
          return false;
        }
        return true;
      });
    } else if (sizeChanging(m)) {
      const Node* loop = x.Parent;
      while (loop != nullptr && loop->Type != "for_statement" && loop->Type != "while_statement")
        loop = loop->Parent;
      if (loop != nullptr && text(loop, src).find(c + ".length") != std::string_view::npos)
        report(c, m, "loop");
    }
    return true;
  });
  return out;
}

Hazards jsMapGetUnguardedChain(const Node* body, std::string_view src) {
  static const std::set<std::string, std::less<>> vocab = {
      "config", "cache", "map", "dict", "store", "state", "headers", "params", "query",
      "searchparams", "storage", "localstorage", "sessionstorage", "env", "options", "settings",
      "registry", "lookup", "lookups", "table", "tables", "index", "props", "attrs", "attributes",
      "values", "meta", "metadata", "ctx", "record", "records", "mapping", "mappings",
      "dictionary", "translations", "labels", "flags", "features"};
  Hazards out;
  std::set<std::string> reported;
  body->Walk([&](const Node& m) {
    if (m.Type != "member_expression" && m.Type != "attribute") return true;
    const Node* x = orField(&m, "object", "value");
    if (x == nullptr || (x->Type != "call_expression" && x->Type != "call")) return true;
    if (isOptionalAccess(&m, src)) return true;
    const Node* f = x->ChildByField("function");
    if (f == nullptr || (f->Type != "member_expression" && f->Type != "attribute")) return true;
    const Node* mem = orField(f, "property", "attribute");
    if (mem == nullptr || text(mem, src) != "get") return true;
    const Node* r = orField(f, "object", "value");
    if (r == nullptr || r->Type != "identifier") return true;
    std::string name(text(r, src));
    if (vocab.count(lowerText(name)) == 0 || !reported.insert(name).second) return true;
    out.push_back({"null_chain_map_get",
                   name + ".get(...) returns undefined (None) when the key is absent, but the "
                          "result is dereferenced in the same expression with no guard \u2014 a "
                          "missing key crashes here with 'cannot read properties of undefined'. "
                          "Guard with a default (`??`), optional chaining, or a check",
                   std::nullopt});
    return true;
  });
  return out;
}

Hazards jsMoneyFloatSum(const Node* body, std::string_view src, std::string_view name) {
  static const char* vocab[] = {"cent", "price", "amount", "total", "cost", "balance", "fee",
                                "salary", "money", "dollar", "payment", "invoice", "charge",
                                "tax", "discount", "subtotal", "shipping", "refund", "payout",
                                "wage", "budget", "expense", "revenue", "profit", "margin",
                                "currency", "cash", "rate"};
  auto money = [&](std::string_view t) {
    std::string low = lowerText(t);
    for (const char* w : vocab)
      if (low.find(w) != std::string::npos) return true;
    return false;
  };
  auto opOf = [&](const Node& n) {
    for (const auto& c : n.Children)
      if (!c->Named) return std::string(text(c.get(), src));
    return std::string();
  };
  const Node* found = nullptr;
  body->Walk([&](const Node& x) {
    if (found != nullptr) return false;
    if (x.Type == "binary_expression" && opOf(x) == "+") {
      const Node* left = firstNamed(&x);
      const Node* right = nullptr;
      bool afterLeft = false;
      for (const auto& c : x.Children) {
        if (c.get() == left) afterLeft = true;
        else if (afterLeft && c->Named) right = c.get();
      }
      if (left != nullptr && right != nullptr && money(text(right, src)) &&
          inReduceCallback(&x, src))
        found = &x;
    } else if (x.Type == "augmented_assignment_expression" && opOf(x) == "+=") {
      const Node* right = x.ChildByField("right");
      if (right != nullptr && money(text(right, src)) && insideLoop(&x, src)) found = &x;
    }
    return found == nullptr;
  });
  if (found == nullptr) return {};
  return {{"money_float_sum",
           "'" + std::string(name) + "' accumulates money in a JS number (`" +
               std::string(text(found, src)) +
               "`): IEEE-754 doubles carry binary rounding error and lose all integer precision "
               "past 2^53 \u2014 keep integer cents, or use bigint/decimal for money",
           std::nullopt}};
}

Hazards weakValidatorVsDoc(const Node* body, std::string_view src, std::string_view name,
                           std::string_view doc) {
  std::string n = lowerText(name), d = lowerText(intentFromDoc(doc));
  auto validator = [](const std::string& t) {
    for (const char* w : {"valid", "check", "verify", "is_email", "isemail"})
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  bool email = n.find("email") != std::string::npos || d.find("email") != std::string::npos;
  if (!email || !(validator(n) || validator(d))) return {};
  bool sign = false;
  body->Walk([&](const Node& x) {
    if (sign) return false;
    const std::string& k = x.Type;
    if (k == "regex") {
      sign = true;
    } else if (k == "call" || k == "call_expression") {
      const Node* f = x.ChildByField("function");
      std::string t = f != nullptr ? lowerText(text(f, src)) : std::string();
      if (f != nullptr) {
        for (const char* w : {"email", "valid", "check", "parse", "regex", "match", "fullmatch",
                              "search", "compile"})
          if (t.find(w) != std::string::npos) sign = true;
        if (t.size() >= 5 && t.substr(t.size() - 5) == ".test") sign = true;
      }
    } else if (k == "identifier") {
      std::string_view t = text(&x, src);
      if ((t == "re" || t == "RegExp") && x.Parent != nullptr &&
          (x.Parent->Type == "attribute" || x.Parent->Type == "member_expression"))
        sign = true;
    } else if (k == "string" || k == "string_literal" || k == "interpreted_string_literal") {
      if (text(&x, src).find('@') != std::string_view::npos) sign = true;
    }
    return !sign;
  });
  if (sign) return {};
  return {{"weak_validator_vs_doc",
           "'" + std::string(name) +
               "' claims to validate an email address but never inspects its structure: no '@' "
               "check, no regex, and no validation call \u2014 every non-empty input passes, "
               "contradicting the documented contract",
           std::nullopt}};
}

Hazards countAllVsDoc(std::string_view lang, const Node* body, std::string_view src,
                      std::string_view name, std::string_view doc,
                      const std::vector<verify::Param>& inputs) {
  std::string d = lowerText(intentFromDoc(doc));
  std::string q;
  for (const char* w :
       {"active", "enabled", "verified", "approved", "paid", "admin", "visible", "published"})
    if (containsWord(d, w)) {
      q = w;
      break;
    }
  if (q.empty()) return {};
  std::set<std::string> params;
  for (const auto& p : inputs) params.insert(p.Name);
  auto bareCount = [&](const Node* e) {
    if (e == nullptr) return false;
    if (lang == "js") {
      const Node* p = e->Type == "member_expression" ? e->ChildByField("property") : nullptr;
      const Node* o = e->Type == "member_expression" ? e->ChildByField("object") : nullptr;
      return p != nullptr && text(p, src) == "length" && o != nullptr && o->Type == "identifier" &&
             params.count(std::string(text(o, src))) > 0;
    }
    if (lang == "py" && e->Type == "call") {
      const Node* f = e->ChildByField("function");
      const Node* args = e->ChildByField("arguments");
      const Node* a = args != nullptr ? firstNamed(args) : nullptr;
      return f != nullptr && f->Type == "identifier" && text(f, src) == "len" && a != nullptr &&
             a->Type == "identifier" && params.count(std::string(text(a, src))) > 0;
    }
    return false;
  };
  bool filtered = false, bare = false, mentioned = false;
  body->Walk([&](const Node& x) {
    const std::string& k = x.Type;
    if (k == "call" || k == "call_expression") {
      const Node* f = x.ChildByField("function");
      std::string t = f != nullptr ? lowerText(text(f, src)) : std::string();
      for (const char* w : {"filter", "where", "select", "find", "grep"})
        if (f != nullptr && t.find(w) != std::string::npos) {
          filtered = true;
          return false;
        }
    }
    if (k == "if_clause" || k == "if_statement" || k == "ternary_expression" ||
        k == "conditional_expression") {
      filtered = true;
      return false;
    }
    if (k == "return_statement") {
      const Node* e = firstNamed(&x);
      if (e != nullptr && e->Type == "expression_list") e = firstNamed(e);
      if (bareCount(e)) bare = true;
    }
    if ((k == "identifier" || k == "property_identifier" || k == "shorthand_property_identifier") &&
        lowerText(text(&x, src)).find(q) != std::string::npos) {
      mentioned = true;
      return false;
    }
    return true;
  });
  if (!bare || filtered || mentioned) return {};
  return {{"count_all_vs_doc_qualifier",
           "'" + std::string(name) + "' documents a count of " + upperCopy(q) +
               " elements, but the body returns the raw collection length with no filter or "
               "predicate \u2014 it counts ALL elements, silently contradicting the contract "
               "every caller relies on",
           std::nullopt}};
}

std::string upperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tessivane::extract::detail
