#include "internal/verify/pipeline/receivers.h"

#include <map>
#include <memory>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::verify::pipeline {
namespace {

std::string symFamily(std::string_view lang) {
  if (lang == "ts" || lang == "tsx" || lang == "vue-sfc") return "js";
  return std::string(lang);
}

bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool uninformative(std::string_view t) {
  static const std::set<std::string, std::less<>> names = {
      "unknown", "any",    "object",  "void",    "never",   "null",      "undefined",  "None",
      "nil",     "auto",   "var",     "dynamic", "self",    "Self",      "string",     "str",
      "bytes",   "number", "boolean", "bool",    "int",     "float",     "double",     "long",
      "short",   "char",   "byte",    "rune",    "error",   "complex",   "symbol",     "bigint",
      "unit",    "int8",   "int16",   "int32",   "int64",   "uint",      "uint8",      "uint16",
      "uint32",  "uint64", "uintptr", "float32", "float64", "complex64", "complex128", "i8",
      "i16",     "i32",    "i64",     "i128",    "isize",   "u8",        "u16",        "u32",
      "u64",     "u128",   "usize",   "f32",     "f64"};
  return names.contains(t);
}

struct Entry {
  std::string origin, detail, type;
  bool operator==(const Entry&) const = default;
};

using Table = std::map<std::pair<int, std::string>, Entry>;

}  // namespace

std::string packageOf(std::string_view path) {
  std::string_view p = base::Trim(path, "/");
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view dir = p.substr(0, slash);
  size_t prev = dir.rfind('/');
  return std::string(prev == std::string_view::npos ? dir : dir.substr(prev + 1));
}

std::string ownerType(const parse::Symbol& s) {
  if (s.QualifiedName == s.Name) return "";
  std::string suffix = "." + s.Name;
  if (!base::HasSuffix(s.QualifiedName, suffix)) return "";
  std::string owner = s.QualifiedName.substr(0, s.QualifiedName.size() - suffix.size());
  if (auto dot = owner.rfind('.'); dot != std::string::npos) owner = owner.substr(dot + 1);
  return owner;
}

std::string declaredType(const ReceiverFact& r, const Spec& spec) {
  if (r.Origin == "field") {
    for (const FieldFact& f : spec.Fields)
      if (f.Owner + "." + f.Name == r.Detail) return f.Type;
  } else if (r.Origin == "local") {
    for (const LocalFact& l : spec.Locals)
      if (l.Name == r.Detail) return l.Type;
  } else if (r.Origin == "param") {
    std::string_view name = r.Detail;
    if (size_t paren = name.find('('); paren != std::string_view::npos)
      name = name.substr(0, paren);
    if (spec.Inputs)
      for (const Param& p : *spec.Inputs)
        if (p.Name == name) return p.Raw.empty() ? p.Type : p.Raw;
  }
  return "";
}

std::string receiverTypeHead(std::string_view text) {
  std::string t(base::TrimSpace(text));
  for (;;) {
    std::string before = t;
    if (base::HasPrefix(t, "*") || base::HasPrefix(t, "&")) {
      t = t.substr(1);
    } else if (base::HasPrefix(t, "mut ")) {
      t = t.substr(4);
    } else if (base::HasSuffix(t, "?")) {
      t.pop_back();
    } else if (t.size() >= 2 &&
               ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
      t = t.substr(1, t.size() - 2);
    } else if (base::HasPrefix(t, "Optional[") && base::HasSuffix(t, "]")) {
      t = t.substr(9, t.size() - 10);
    } else if (base::HasPrefix(t, "typing.Optional[") && base::HasSuffix(t, "]")) {
      t = t.substr(16, t.size() - 17);
    }
    t = std::string(base::TrimSpace(t));
    if (t == before) break;
  }
  if (t.find('|') != std::string::npos) {
    std::vector<std::string> kept;
    for (std::string_view part : base::Split(t, "|")) {
      std::string_view p = base::TrimSpace(part);
      if (p.empty() || p == "null" || p == "undefined" || p == "None") continue;
      kept.emplace_back(p);
    }
    if (kept.size() != 1 || kept[0].find('|') != std::string::npos) return "";
    return receiverTypeHead(kept[0]);
  }
  if (t.find_first_of("<[](){} ,=") != std::string::npos) return "";
  t = base::ReplaceAll(t, "::", ".");
  std::string qualifier, name = t;
  if (size_t dot = t.rfind('.'); dot != std::string::npos) {
    std::string_view head = std::string_view(t).substr(0, dot);
    size_t prev = head.rfind('.');
    qualifier = std::string(prev == std::string_view::npos ? head : head.substr(prev + 1));
    if (!isIdentifier(qualifier)) return "";
    name = t.substr(dot + 1);
  }
  if (!isIdentifier(name) || uninformative(name)) return "";
  return qualifier.empty() ? name : qualifier + "." + name;
}

std::pair<std::string, bool> resultElement(const Output& output, size_t index) {
  std::string_view t = base::TrimSpace(output.Raw);
  std::string_view inside;
  if (t.size() >= 2 &&
      ((t.front() == '(' && t.back() == ')') || (t.front() == '[' && t.back() == ']'))) {
    inside = t.substr(1, t.size() - 2);
  } else if ((base::HasPrefix(t, "tuple[") || base::HasPrefix(t, "Tuple[")) &&
             base::HasSuffix(t, "]")) {
    inside = t.substr(6, t.size() - 7);
  } else {
    return {"", false};
  }
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    char c = inside[i];
    if (c == '(' || c == '<' || c == '[' || c == '{')
      ++depth;
    else if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == ',' && depth == 0) {
      parts.emplace_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.emplace_back(inside.substr(start));
  if (!parts.empty() && base::TrimSpace(parts.back()).empty()) parts.pop_back();
  if (parts.size() < 2 || index >= parts.size()) return {"", false};
  for (std::string& p : parts) {
    p = std::string(base::TrimSpace(p));
    size_t colon = p.find(':');
    if (colon != std::string::npos && p.find("::") == std::string::npos)
      p = std::string(base::TrimSpace(std::string_view(p).substr(colon + 1)));
  }
  bool named = false;
  for (const std::string& p : parts) {
    auto f = base::Fields(p);
    if (f.size() >= 2 && isIdentifier(f[0]) && f[0] != "chan" && f[0] != "func" && f[0] != "map" &&
        f[0] != "struct" && f[0] != "interface")
      named = true;
  }
  std::vector<std::string> types(parts.size());
  if (named) {
    std::string next;
    for (size_t k = parts.size(); k-- > 0;) {
      auto f = base::Fields(parts[k]);
      if (f.size() >= 2) {
        std::vector<std::string_view> rest(f.begin() + 1, f.end());
        next = base::Join(rest, " ");
      }
      types[k] = next;
    }
  } else {
    types = parts;
  }
  if (types[index].empty()) return {"", false};
  return {types[index], true};
}

std::string declaredResultHead(const Output& output, bool awaited, const parse::Symbol& callee,
                               const parse::Symbol& caller) {
  std::string t(base::TrimSpace(output.Raw));
  if (t.empty()) t = std::string(base::TrimSpace(output.Type));
  if (awaited) {
    for (std::string_view p : {"Promise<", "Task<", "Future<", "Awaitable[", "Coroutine["}) {
      if (t.size() > p.size() && base::HasPrefix(t, p)) {
        t = t.substr(p.size(), t.size() - p.size() - 1);
        if (p == "Coroutine[") {
          if (size_t c = t.rfind(','); c != std::string::npos) t = t.substr(c + 1);
        }
        t = std::string(base::TrimSpace(t));
        break;
      }
    }
  }
  if (t == "Self" || t == "Self?" || t == "&Self" || t == "&mut Self") return ownerType(callee);
  std::string h = receiverTypeHead(t);
  if (h.empty()) return "";
  if (callee.Lang == "go" && h.find('.') == std::string::npos) {
    if (callee.File == caller.File) return h;
    std::string pkg = packageOf(callee.File);
    if (!pkg.empty() && pkg != packageOf(caller.File)) return pkg + "." + h;
  }
  return h;
}

std::string callResultType(const graph::Graph& g, const graph::SymbolList& symbols,
                           const std::vector<const Extraction*>& extractions,
                           const typeCatalog* catalog, int caller, const ReceiverFact& rf) {
  if (!rf.Member.empty()) return "";
  if (caller < 0 || static_cast<size_t>(caller) >= symbols.size()) return "";
  std::string base = rf.Detail;
  std::optional<size_t> index;
  if (base.find('[') != std::string::npos && base::HasSuffix(base, "]")) {
    size_t open = base.rfind('[');
    std::string digits = base.substr(open + 1, base.size() - open - 2);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return "";
    index = std::stoul(digits);
    base = base.substr(0, open);
  }
  if (base.empty()) return "";
  if (base.find("\u2026") != std::string::npos || base.find_first_of("[]<>/") != std::string::npos)
    return "";
  bool construction = false;
  if (base::HasPrefix(base, "new(") && base::HasSuffix(base, ")")) {
    base = base.substr(4, base.size() - 5);
    construction = true;
  }
  if (base.find_first_of("() ") != std::string::npos || base.empty()) return "";
  const parse::Symbol& callerSym = *symbols[caller];
  std::string name = construction ? base : base::ReplaceAll(base, "::", ".");
  if (!construction) {
    auto [target, ok] = g.Resolve(caller, name);
    if (ok) {
      const Extraction* x = extractions[target];
      if (x != nullptr && x->Async && !rf.Awaited) return "";
      Output out = x != nullptr ? x->Spec.Output : Output{};
      if (index) {
        auto [elem, found] = resultElement(out, *index);
        if (!found) return "";
        out = Output{};
        out.Raw = elem;
      }
      return declaredResultHead(out, rf.Awaited, *symbols[target], callerSym);
    }
  }
  if (index || !isIdentifier(name)) return "";
  if (graph::IsRuntimeGlobal(callerSym.Lang, name)) return "";
  if (catalog == nullptr) return "";
  auto d = catalog->visible(symFamily(callerSym.Lang), callerSym.File, name);
  if (d && (d->Kind == "enum" || d->Kind == "type" || d->Kind == "struct" || d->Kind == "class"))
    return d->Name;
  return "";
}

graph::ReceiverFunc receiverFacts(const graph::SymbolList& symbols,
                                  const std::vector<const Extraction*>& extractions,
                                  const typeCatalog* catalog) {
  auto table = std::make_shared<Table>();
  struct Pending {
    std::pair<int, std::string> key;
    ReceiverFact rf;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < extractions.size(); ++i) {
    const Extraction* x = extractions[i];
    if (x == nullptr) continue;
    const bool valid = i < symbols.size();
    for (const CallSite& site : x->CallSites) {
      if (site.Callee.empty() || !site.Receiver) continue;
      const ReceiverFact& rf = *site.Receiver;
      std::string type = receiverTypeHead(declaredType(rf, x->Spec));
      if (type.empty() && rf.Origin == "global" && valid && catalog != nullptr)
        type = catalog->instanceType(symFamily(symbols[i]->Lang), symbols[i]->File, rf.Detail);
      std::pair<int, std::string> key{static_cast<int>(i), site.Callee};
      Entry e{rf.Origin, rf.Detail, type};
      auto it = table->find(key);
      if (it == table->end()) {
        table->emplace(key, e);
        if (rf.Origin == "call" && type.empty() && valid) pending.push_back({key, rf});
        continue;
      }
      if (it->second == e) continue;
      std::string merged;
      const std::string& a = it->second.origin;
      if (a == rf.Origin) {
        merged = a;
      } else if (a == "field" || a == "local" || a == "param") {
        merged = a;
      } else if (rf.Origin == "field" || rf.Origin == "local" || rf.Origin == "param") {
        merged = rf.Origin;
      } else {
        merged = "unknown";
      }
      it->second = Entry{merged, "", ""};
    }
  }
  graph::ReceiverFunc lookup = [table](int caller,
                                       std::string_view name) -> std::pair<graph::Receiver, bool> {
    auto it = table->find({caller, std::string(name)});
    if (it == table->end()) return {{}, false};
    return {{it->second.origin, it->second.detail, it->second.type}, true};
  };
  for (int iter = 0; iter < 3 && !pending.empty(); ++iter) {
    graph::Graph g = graph::BuildWith(symbols, lookup);
    std::vector<Pending> next;
    std::vector<std::pair<std::pair<int, std::string>, std::string>> typed;
    for (const Pending& p : pending) {
      const Entry& e = table->at(p.key);
      if (e.origin != "call" || e.detail != p.rf.Detail || !e.type.empty()) continue;
      std::string t = callResultType(g, symbols, extractions, catalog, p.key.first, p.rf);
      if (t.empty())
        next.push_back(p);
      else
        typed.emplace_back(p.key, t);
    }
    // Written after the pass, so every pending receiver of one iteration sees the same graph.
    for (auto& [key, t] : typed) table->at(key).type = t;
    pending = std::move(next);
    if (typed.empty()) break;
  }
  return lookup;
}

}  // namespace tessivane::verify::pipeline
