// Go body hazards: a file handle leaked on an early return, a shared map written from a spawned
// function literal, and an integer sum that wraps silently.
#include <set>

#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

using Hazards = std::vector<verify::BodyHazard>;

const Node* firstOfKind(const Node* n, std::string_view kind) {
  const Node* hit = nullptr;
  n->Walk([&](const Node& x) {
    if (hit == nullptr && x.Type == kind) hit = &x;
    return hit == nullptr;
  });
  return hit;
}

std::optional<std::string> closeReceiver(const Node* call, std::string_view src) {
  const Node* f = call != nullptr ? call->ChildByField("function") : nullptr;
  if (f == nullptr || f->Type != "selector_expression") return std::nullopt;
  const Node* field = f->ChildByField("field");
  const Node* op = f->ChildByField("operand");
  if (field == nullptr || text(field, src) != "Close" || op == nullptr) return std::nullopt;
  return std::string(text(op, src));
}

const Node* firstNamedOfKind(const Node* n, std::string_view kind) {
  for (const auto& c : n->Children)
    if (c->Named && c->Type == kind) return c.get();
  return nullptr;
}

}  // namespace

Hazards goHandleLeak(const Node* body, std::string_view src) {
  struct Handle {
    std::string name, errName;
    uint32_t openPos;
  };
  std::vector<Handle> handles;
  body->Walk([&](const Node& x) {
    if (x.Type != "short_var_declaration" && x.Type != "assignment_statement") return true;
    const Node* call = x.ChildByField("right");
    if (call != nullptr && call->Type != "call_expression") call = firstNamedOfKind(call, "call_expression");
    if (call == nullptr) return true;
    const Node* f = call->ChildByField("function");
    if (f == nullptr || f->Type != "selector_expression") return true;
    const Node* op = f->ChildByField("operand");
    const Node* field = f->ChildByField("field");
    if (op == nullptr || field == nullptr || text(op, src) != "os" ||
        (text(field, src) != "Open" && text(field, src) != "OpenFile"))
      return true;
    const Node* left = x.ChildByField("left");
    if (left == nullptr) return true;
    std::vector<std::string> ids;
    left->Walk([&](const Node& y) {
      if (y.Type == "identifier" && ids.size() < 2) ids.emplace_back(text(&y, src));
      return ids.size() < 2;
    });
    if (!ids.empty() && !ids[0].empty())
      handles.push_back({ids[0], ids.size() > 1 ? ids[1] : std::string(), x.Start});
    return true;
  });
  if (handles.empty()) return {};
  std::set<std::string> deferred;
  std::vector<std::pair<std::string, uint32_t>> closes;
  struct Ret {
    uint32_t pos;
    const Node* scope;
  };
  std::vector<Ret> rets;
  body->Walk([&](const Node& x) {
    if (x.Type == "defer_statement" || x.Type == "expression_statement") {
      if (auto r = closeReceiver(firstNamedOfKind(&x, "call_expression"), src)) {
        if (x.Type == "defer_statement") deferred.insert(*r);
        else closes.emplace_back(*r, x.Start);
      }
    } else if (x.Type == "return_statement") {
      const Node* scope = x.Parent;
      while (scope != nullptr && scope->Type != "if_statement") scope = scope->Parent;
      rets.push_back({x.Start, scope});
    }
    return true;
  });
  Hazards out;
  for (const auto& h : handles) {
    if (deferred.count(h.name) > 0) continue;
    const Node* e = nullptr;
    if (!h.errName.empty() && h.errName != "_") {
      for (const auto& r : rets) {
        if (r.scope == nullptr || r.scope->Start <= h.openPos) continue;
        const Node* cond = r.scope->ChildByField("condition");
        if (cond != nullptr && text(cond, src).find(h.errName) != std::string_view::npos) {
          e = r.scope;
          break;
        }
      }
    }
    for (const auto& r : rets) {
      if (r.pos < h.openPos) continue;
      if (e != nullptr && e->Start <= r.pos && r.pos <= e->End) continue;
      bool covered = false;
      for (const auto& [recv, at] : closes)
        if (recv == h.name && at < r.pos) covered = true;
      if (covered) continue;
      out.push_back({"go_handle_leak",
                     "os.Open handle '" + h.name +
                         "' leaks on an early return: there is no `defer " + h.name +
                         ".Close()` and a return path after the open reaches no " + h.name +
                         ".Close() call \u2014 every error exit leaks the file handle. Add `defer " +
                         h.name + ".Close()` immediately after the error check",
                     std::nullopt});
      break;
    }
  }
  return out;
}

Hazards goSharedMapGoroutineWrite(const Node* body, std::string_view src) {
  std::set<std::string> shared;
  body->Walk([&](const Node& x) {
    std::vector<std::string> names;
    const Node* value = nullptr;
    if (x.Type == "var_spec") {
      for (const auto& c : x.Children)
        if (c->Field == "name" && c->Type == "identifier") names.emplace_back(text(c.get(), src));
      value = x.ChildByField("value");
    } else if (x.Type == "short_var_declaration") {
      if (const Node* left = x.ChildByField("left"))
        left->Walk([&](const Node& y) {
          if (y.Type == "identifier") names.emplace_back(text(&y, src));
          return true;
        });
      value = x.ChildByField("right");
    } else {
      return true;
    }
    if (value != nullptr && firstOfKind(value, "map_type") != nullptr)
      shared.insert(names.begin(), names.end());
    return true;
  });
  if (shared.empty()) return {};
  Hazards out;
  std::set<std::string> reported;
  body->Walk([&](const Node& x) {
    if (x.Type != "go_statement") return true;
    const Node* lit = firstOfKind(&x, "func_literal");
    if (lit == nullptr) return true;
    bool locks = false;
    lit->Walk([&](const Node& y) {
      if (y.Type == "call_expression") {
        const Node* f = y.ChildByField("function");
        const Node* field = f != nullptr && f->Type == "selector_expression"
                                ? f->ChildByField("field")
                                : nullptr;
        if (field != nullptr && text(field, src) == "Lock") locks = true;
      }
      return !locks;
    });
    if (locks) return true;
    lit->Walk([&](const Node& y) {
      const Node* target = nullptr;
      if (y.Type == "assignment_statement") target = y.ChildByField("left");
      else if (y.Type == "inc_statement" || y.Type == "dec_statement") target = firstNamed(&y);
      if (target == nullptr) return true;
      target->Walk([&](const Node& z) {
        if (z.Type != "index_expression") return true;
        const Node* op = z.ChildByField("operand");
        std::string name = op != nullptr ? std::string(text(op, src)) : std::string();
        if (op != nullptr && shared.count(name) > 0 && reported.insert(name).second)
          out.push_back({"go_shared_map_goroutine_write",
                         "goroutine writes shared map '" + name +
                             "' with no mutex, sync.Map, or channel: concurrent map writes are a "
                             "data race and abort the process with 'fatal error: concurrent map "
                             "writes' \u2014 guard with a Mutex or collect per-goroutine results "
                             "over a channel",
                         std::nullopt});
        return true;
      });
      return true;
    });
    return true;
  });
  return out;
}

Hazards goIntAccumOverflow(const Node* body, std::string_view src) {
  static const std::set<std::string, std::less<>> intTypes = {
      "int",    "int8",   "int16",  "int32",   "int64", "uint", "uint8",
      "uint16", "uint32", "uint64", "uintptr", "byte",  "rune"};
  std::map<std::string, std::string> ints;
  body->Walk([&](const Node& x) {
    if (x.Type != "var_spec") return true;
    const Node* type = x.ChildByField("type");
    if (type == nullptr || intTypes.count(text(type, src)) == 0) return true;
    for (const auto& c : x.Children)
      if (c->Field == "name" && c->Type == "identifier")
        ints[std::string(text(c.get(), src))] = std::string(text(type, src));
    return true;
  });
  if (ints.empty()) return {};
  std::set<std::string> returned;
  body->Walk([&](const Node& x) {
    if (x.Type != "return_statement") return true;
    x.Walk([&](const Node& y) {
      if (y.Type == "identifier" && ints.count(std::string(text(&y, src))) > 0)
        returned.insert(std::string(text(&y, src)));
      return true;
    });
    return false;
  });
  // Every "+=" inside a loop, once, in pre-order: walking each loop separately would revisit
  // nested loops without changing which names are reported or their order.
  Hazards out;
  std::set<std::string> reported;
  body->Walk([&](const Node& x) {
    if (x.Type != "assignment_statement") return true;
    std::string op;
    for (const auto& c : x.Children)
      if (!c->Named) {
        op = std::string(text(c.get(), src));
        break;
      }
    if (op != "+=") return true;
    bool inLoop = false;
    for (const Node* p = x.Parent; p != nullptr && p != body->Parent; p = p->Parent)
      if (p->Type == "for_statement" || p->Type == "range_clause") {
        inLoop = true;
        break;
      }
    if (!inLoop) return true;
    const Node* t = x.ChildByField("left");
    if (t != nullptr && t->Type != "identifier")
      t = t->NamedChildCount() == 1 && t->NamedChild(0)->Type == "identifier" ? t->NamedChild(0)
                                                                             : nullptr;
    if (t == nullptr) return true;
    std::string name(text(t, src));
    auto it = ints.find(name);
    if (it == ints.end() || returned.count(name) == 0 || !reported.insert(name).second)
      return true;
    const std::string& ty = it->second;
    out.push_back({"int_accum_overflow",
                   "'" + name + "' accumulates into " + ty + " and is returned: " + ty +
                       " wraps silently on overflow, so for sufficiently large inputs the sum is "
                       "wrong with no signal \u2014 the 'exact sum' contract needs an overflow "
                       "check (math/bits.Add64) or big.Int",
                   std::nullopt});
    return true;
  });
  return out;
}

}  // namespace tessivane::extract::detail
