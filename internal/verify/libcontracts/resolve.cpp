// Matching of call sites against the library contract table.
#include <optional>

#include "internal/base/strings.h"
#include "internal/verify/libcontracts/libcontracts.h"

namespace tessivane::verify::libcontracts {
namespace {

constexpr int kMaxDepth = 3;

bool isRoot(std::string_view family, std::string_view head) {
  static const std::set<std::string, std::less<>> rust = {"std",   "core",       "alloc",
                                                          "tokio", "serde_json", "String"};
  static const std::set<std::string, std::less<>> java = {
      "String", "Integer", "Long",   "Double", "Float", "Boolean", "Character",
      "Math",   "Objects", "System", "Thread", "java",  "javax"};
  if (family == "rust") return rust.contains(head);
  if (family == "java") return java.contains(head);
  return false;
}

bool hasRootSet(std::string_view family) {
  return family == "rust" || family == "java";
}

// The first type argument of a generic type, cut at the first comma outside nested "<>".
std::string firstTypeArg(std::string_view t) {
  size_t open = t.find('<');
  if (open == std::string_view::npos || !base::HasSuffix(t, ">")) return "";
  std::string_view inside = t.substr(open + 1, t.size() - open - 2);
  int depth = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '<')
      ++depth;
    else if (inside[i] == '>')
      --depth;
    else if (inside[i] == ',' && depth == 0)
      return std::string(base::TrimSpace(inside.substr(0, i)));
  }
  return std::string(base::TrimSpace(inside));
}

std::vector<std::string> typeArgs(std::string_view t) {
  size_t open = t.find('<');
  size_t close = t.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  std::string_view inside = t.substr(open + 1, close - open - 1);
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '<')
      ++depth;
    else if (inside[i] == '>')
      --depth;
    else if (inside[i] == ',' && depth == 0) {
      out.emplace_back(base::TrimSpace(inside.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.emplace_back(base::TrimSpace(inside.substr(start)));
  return out;
}

std::string javaTypeArg(std::string_view type, std::string_view letter) {
  auto args = typeArgs(type);
  if (args.empty()) return "";
  return letter == "V" ? args.back() : args.front();
}

bool isTypeVar(std::string_view r) {
  return r == "E" || r == "K" || r == "R" || r == "T" || r == "U" || r == "V";
}

std::string tupleElement(std::string_view type, size_t index) {
  std::string_view t = base::TrimSpace(type);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') return "";
  auto parts = base::Split(t.substr(1, t.size() - 2), ",");
  if (index >= parts.size()) return "";
  return std::string(base::TrimSpace(parts[index]));
}

std::string rustInner(std::string_view type) {
  if ((base::HasPrefix(type, "Option<") || base::HasPrefix(type, "Result<")) &&
      base::HasSuffix(type, ">"))
    return canonType("rust", firstTypeArg(type), false);
  return "";
}

std::string rustDeref(std::string_view type) {
  std::string_view t = base::TrimSpace(type);
  for (std::string_view w : {"Arc<", "Rc<", "Box<"}) {
    if (base::HasPrefix(t, w) && base::HasSuffix(t, ">"))
      return canonType("rust", base::TrimSpace(t.substr(w.size(), t.size() - w.size() - 1)), false);
  }
  return "";
}

std::string rustOuter(std::string_view type) {
  size_t lt = type.find('<');
  if (lt == std::string_view::npos || lt == 0) return canonType("rust", type, false);
  return canonType("rust", type.substr(0, lt), false);
}

struct Resolver {
  std::string lang;
  const std::set<std::string>* declared;
  const std::map<std::string, Binding>* imports;
  std::map<std::string, const Param*> params;
  std::map<std::string, const LocalFact*> locals;
  std::map<std::string, const FieldFact*> fields;
  std::set<std::string> fieldOwners;
  std::map<std::string, std::vector<const CallSite*>> sites;
  std::map<std::string, std::string> returnTypes;

  bool shadowed(std::string_view head) const {
    std::string h(head);
    return params.contains(h) || locals.contains(h) || fieldOwners.contains(h);
  }

  const Entry* pathEntry(std::string_view callee) const {
    std::string_view head = callee, rest;
    bool dotted = false;
    if (size_t dot = callee.find('.'); dot != std::string_view::npos) {
      head = callee.substr(0, dot);
      rest = callee.substr(dot + 1);
      dotted = true;
    }
    if (shadowed(head)) return nullptr;
    if (auto it = imports->find(std::string(head)); it != imports->end()) {
      std::string path(base::TrimPrefix(it->second.Module, "node:"));
      const std::string& member = it->second.Member;
      if (!member.empty() && member != "*" && member != "default") path += "." + member;
      if (dotted) path += "." + std::string(rest);
      for (const Entry& e : Table())
        if (e.Lang == lang && e.Type.empty() && !e.Module.empty() && e.key() == path) return &e;
      return nullptr;
    }
    if (declared->contains(std::string(head))) return nullptr;
    if (hasRootSet(lang) && dotted && !isRoot(lang, head)) return nullptr;
    for (const Entry& e : Table())
      if (e.Lang == lang && e.Type.empty() && e.Module.empty() && e.Name == callee) return &e;
    return nullptr;
  }

  const Entry* methodEntry(std::string_view type, std::string_view method) const {
    std::string t(type);
    if (lang == "rust") {
      t = rustOuter(t);
    } else if (lang == "java") {
      if (size_t lt = t.find('<'); lt != std::string::npos && lt != 0) t.resize(lt);
    }
    for (const Entry& e : Table())
      if (e.Lang == lang && !e.Type.empty() && e.Type == t && e.Name == method) return &e;
    return nullptr;
  }

  const CallSite* siteFor(std::string_view callee) const {
    if (base::HasSuffix(callee, "\u2026")) return nullptr;
    if (auto it = sites.find(std::string(callee)); it != sites.end()) {
      for (const CallSite* s : it->second)
        if (s->Receiver) return s;
      return it->second.front();
    }
    size_t at = callee.rfind(").");
    if (at == std::string_view::npos) return nullptr;
    std::string_view method = callee.substr(at + 2);
    std::string_view upto = callee.substr(0, at + 1);
    size_t open = upto.rfind('(');
    std::string_view inner =
        (open == std::string_view::npos || open == 0) ? upto : upto.substr(0, open);
    auto sameCallee = [](std::string_view a, std::string_view b) {
      return base::ReplaceAll(a, "::", ".") == base::ReplaceAll(b, "::", ".");
    };
    const CallSite* found = nullptr;
    int count = 0;
    for (const auto& [name, group] : sites) {
      std::string_view m = name;
      if (size_t dot = m.rfind('.'); dot != std::string_view::npos) m = m.substr(dot + 1);
      if (m != method) continue;
      for (const CallSite* s : group) {
        if (!s->Receiver || s->Receiver->Origin != "call" ||
            !sameCallee(s->Receiver->Detail, inner))
          continue;
        found = s;
        ++count;
      }
    }
    return count == 1 ? found : nullptr;
  }

  std::string receiverTypeFull(const ReceiverFact& r, int depth) const {
    if (depth > kMaxDepth) return "";
    if (r.Origin == "field") {
      auto it = fields.find(r.Detail);
      return it == fields.end() ? "" : canonType(lang, it->second->Type, false);
    }
    if (r.Origin == "local") {
      auto it = locals.find(r.Detail);
      return it == locals.end() ? "" : canonType(lang, it->second->Type, false);
    }
    if (r.Origin == "param") {
      auto it = params.find(r.Detail);
      if (it == params.end()) return "";
      const Param& p = *it->second;
      return canonType(lang, p.Raw.empty() ? p.Type : p.Raw, false);
    }
    if (r.Origin != "call" || !r.Member.empty()) return "";
    std::string d = r.Detail;
    bool pathJoin = false;
    if (lang == "py" && base::HasSuffix(d, "/")) {
      d.pop_back();
      pathJoin = true;
    }
    if (lang == "rust") d = base::ReplaceAll(d, "::", ".");
    std::optional<size_t> index;
    if (base::HasSuffix(d, "]")) {
      size_t open = d.rfind('[');
      if (open != std::string::npos && open > 0) {
        std::string digits = d.substr(open + 1, d.size() - open - 2);
        if (!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
          index = std::stoul(digits);
          d.resize(open);
        }
      }
    }
    const Entry* e = pathEntry(d);
    int next = depth + 1;
    const CallSite* inner = nullptr;
    if (e == nullptr) {
      inner = siteFor(d);
      if (inner != nullptr && inner->Receiver) e = entryForAt(next, *inner);
    } else {
      inner = siteFor(d);
    }
    if (e == nullptr) {
      if (index || pathJoin) return "";
      for (const std::string& k : {r.Detail, d}) {
        auto it = returnTypes.find(k);
        if (it != returnTypes.end() && !it->second.empty())
          return canonType(lang, it->second, false);
      }
      return "";
    }
    std::string ret = e->Returns;
    if (ret.empty()) return "";
    auto innerFull = [&]() -> std::optional<std::string> {
      if (inner == nullptr || !inner->Receiver) return std::nullopt;
      return receiverTypeFull(*inner->Receiver, next);
    };
    if (ret == "=self") return innerFull().value_or("");
    if (ret == "=deref") {
      auto full = innerFull();
      return full ? rustDerefOption(*full) : "";
    }
    if (lang == "java" && isTypeVar(ret)) {
      auto full = innerFull();
      if (!full) return "";
      ret = javaTypeArg(*full, ret);
      if (ret.empty()) return "";
    }
    if (index) {
      ret = tupleElement(ret, *index);
      if (ret.empty()) return "";
    }
    std::string t = canonType(lang, ret, r.Awaited);
    if (pathJoin) return t == "Path" ? "Path" : "";
    return t;
  }

  std::string receiverType(const ReceiverFact& r, int depth) const {
    std::string t = receiverTypeFull(r, depth);
    if (lang == "rust" && !t.empty() && !base::HasPrefix(t, "Option<") &&
        !base::HasPrefix(t, "Result<") && !base::HasPrefix(t, "Arc<") &&
        !base::HasPrefix(t, "Rc<") && !base::HasPrefix(t, "Box<"))
      t = canonType(lang, t, false);
    return t;
  }

  const Entry* entryForAt(int depth, const CallSite& site) const {
    if (const Entry* e = pathEntry(site.Callee)) return e;
    if (!site.Receiver || depth > kMaxDepth) return nullptr;
    std::string_view method = site.Callee;
    if (size_t dot = method.rfind('.'); dot != std::string_view::npos)
      method = method.substr(dot + 1);
    std::string t = receiverType(*site.Receiver, depth);
    if (t.empty()) return nullptr;
    if (const Entry* e = methodEntry(t, method)) return e;
    if (lang != "rust") return nullptr;
    if (std::string inner = rustInner(t); !inner.empty()) return methodEntry(inner, method);
    // Unwrap smart pointers one level at a time (a bounded chain: each step shortens the type).
    for (std::string cur = rustDeref(t); !cur.empty(); cur = rustDeref(cur)) {
      if (const Entry* e = methodEntry(cur, method)) return e;
      if (std::string inner = rustInner(cur); !inner.empty())
        if (const Entry* e = methodEntry(inner, method)) return e;
    }
    return nullptr;
  }
};

}  // namespace

std::string FamilyOf(std::string_view lang) {
  if (lang == "py") return "py";
  if (lang == "rs" || lang == "rust") return "rust";
  if (lang == "js" || lang == "ts" || lang == "tsx" || lang == "vue-sfc") return "js";
  if (lang == "go") return "go";
  if (lang == "java") return "java";
  return "";
}

std::string canonType(std::string_view family, std::string_view type, bool awaited) {
  std::string t(base::TrimSpace(type));
  if (t.empty()) return "";
  if (family == "go") {
    size_t i = t.find_first_not_of('*');
    return i == std::string::npos ? "" : t.substr(i);
  }
  if (family == "js") {
    t = std::string(base::TrimPrefix(t, "readonly "));
    std::vector<std::string> kept;
    for (std::string_view p : base::Split(t, "|")) {
      std::string_view s = base::TrimSpace(p);
      if (s.empty() || s == "null" || s == "undefined") continue;
      kept.emplace_back(s);
    }
    if (kept.size() != 1) return "";
    std::string part = kept[0];
    if (awaited && base::HasPrefix(part, "Promise<") && base::HasSuffix(part, ">"))
      return canonType("js", std::string_view(part).substr(8, part.size() - 9), false);
    if (base::HasSuffix(part, "[]")) return "Array";
    if (size_t lt = part.find('<'); lt != std::string::npos && lt != 0) part.resize(lt);
    if (part == "String") return "string";
    if (part == "ReadonlyArray") return "Array";
    return part;
  }
  if (family == "py") {
    for (;;) {
      std::string before = t;
      if (base::HasPrefix(t, "Optional[") && base::HasSuffix(t, "]"))
        t = t.substr(9, t.size() - 10);
      for (std::string_view p : {"typing.", "pathlib.", "builtins."})
        if (base::HasPrefix(t, p)) t = t.substr(p.size());
      t = std::string(base::TrimSpace(t));
      if (t == before) break;
    }
    if (t.size() > 1 && t.find(" | ", 1) != std::string::npos) {
      std::vector<std::string> kept;
      for (std::string_view p : base::Split(t, "|")) {
        std::string_view s = base::TrimSpace(p);
        if (s == "None") continue;
        kept.emplace_back(s);
      }
      if (kept.size() != 1) return "";
      t = kept[0];
    }
    if (size_t br = t.find('['); br != std::string::npos && br != 0) t.resize(br);
    if (t == "PurePath" || t == "PosixPath" || t == "WindowsPath" || t == "PurePosixPath" ||
        t == "PureWindowsPath")
      return "Path";
    return t;
  }
  if (family == "java") {
    t = std::string(base::TrimPrefix(t, "final "));
    t = std::string(base::TrimPrefix(t, "java.lang."));
    if (base::HasSuffix(t, "[]")) return "Array";
    std::string name = t, args;
    if (size_t lt = t.find('<'); lt != std::string::npos && lt != 0) {
      name = t.substr(0, lt);
      args = t.substr(lt);
    }
    if (name == "Map" || name == "HashMap" || name == "TreeMap" || name == "LinkedHashMap" ||
        name == "ConcurrentHashMap")
      name = "Map";
    else if (name == "List" || name == "ArrayList" || name == "Collection" || name == "LinkedList")
      name = "List";
    return name + args;
  }
  if (family == "rust") {
    for (;;) {
      std::string before = t;
      if (base::HasPrefix(t, "&mut ")) {
        t = t.substr(5);
      } else if (base::HasPrefix(t, "&")) {
        t = t.substr(1);
        if (base::HasPrefix(t, "'")) {
          size_t sp = t.find(' ');
          t = sp == std::string::npos ? "" : t.substr(sp + 1);
        }
      } else if (base::HasPrefix(t, "mut ")) {
        t = t.substr(4);
      } else {
        for (std::string_view p :
             {"std::path::", "std::sync::", "tokio::sync::", "std::collections::"}) {
          if (base::HasPrefix(t, p)) {
            size_t lt = t.find('<');
            std::string head = t.substr(0, lt == std::string::npos ? t.size() : lt);
            size_t cut = head.rfind("::");
            t = t.substr(cut + 2);
            break;
          }
        }
      }
      t = std::string(base::TrimSpace(t));
      if (t == before) break;
    }
    for (std::string_view w : {"Option<", "Result<", "Arc<", "Rc<", "Box<"})
      if (base::HasPrefix(t, w)) return t;
    if (base::HasPrefix(t, "[") && base::HasSuffix(t, "]")) return "Vec";
    if (size_t lt = t.find('<'); lt != std::string::npos && lt != 0) t.resize(lt);
    if (t == "Cow" || t == "str" || t == "OsStr" || t == "String" || t == "OsString") return "str";
    if (t == "Vec" || t == "VecDeque") return "Vec";
    if (t == "Path" || t == "PathBuf") return "Path";
    if (t == "HashMap" || t == "BTreeMap") return "HashMap";
    return t;
  }
  return t;
}

std::string rustDerefOption(std::string_view type) {
  std::string_view t = base::TrimSpace(type);
  if (!base::HasPrefix(t, "Option<") || !base::HasSuffix(t, ">")) return "";
  std::string x(base::TrimSpace(t.substr(7, t.size() - 8)));
  if (x == "String") return "Option<&str>";
  if (x == "PathBuf") return "Option<&Path>";
  if (x == "OsString") return "Option<&OsStr>";
  if (base::HasPrefix(x, "Vec<") && base::HasSuffix(x, ">"))
    return "Option<&[" + x.substr(4, x.size() - 5) + "]>";
  if (base::HasPrefix(x, "Box<") && base::HasSuffix(x, ">"))
    return "Option<&" + x.substr(4, x.size() - 5) + ">";
  if (base::HasPrefix(x, "&")) return std::string(t);
  return "Option<&" + x + ">";
}

std::vector<LibraryContract> ResolveWith(std::string_view lang, const std::vector<CallSite>& sites,
                                         const std::vector<Param>& params,
                                         const std::vector<LocalFact>& locals,
                                         const std::vector<FieldFact>& fields,
                                         const std::map<std::string, std::string>& returnTypes,
                                         const std::set<std::string>& declared,
                                         const std::map<std::string, Binding>& imports) {
  std::vector<LibraryContract> out;
  Resolver r;
  r.lang = FamilyOf(lang);
  if (r.lang.empty() || sites.empty()) return out;
  r.declared = &declared;
  r.imports = &imports;
  for (const Param& p : params) r.params.emplace(p.Name, &p);
  for (const LocalFact& l : locals) r.locals.emplace(l.Name, &l);
  for (const FieldFact& f : fields) {
    r.fields.emplace(f.Owner + "." + f.Name, &f);
    r.fieldOwners.insert(f.Owner);
  }
  for (const CallSite& s : sites)
    if (!s.Callee.empty()) r.sites[s.Callee].push_back(&s);
  for (const auto& [k, v] : returnTypes) {
    if (v.empty() || v == "unknown") continue;
    r.returnTypes.emplace(k, v);
    if (r.lang == "rust") r.returnTypes.emplace(base::ReplaceAll(k, "::", "."), v);
  }
  std::set<std::string> handled;
  for (const CallSite& site : sites) {
    if (site.Callee.empty() || !handled.insert(site.Callee).second) continue;
    const Entry* e = r.entryForAt(0, site);
    if (e == nullptr) continue;
    LibraryContract c;
    c.Callee = site.Callee;
    c.Library = e->Library;
    c.Returns = e->Returns;
    c.Nullable = e->Nullable.empty() ? "unknown" : e->Nullable;
    c.Raises = e->Raises;
    c.Effects = {e->Effects};
    if (e->WritesParams) c.Effects.push_back("writes_params");
    c.Space = e->Space.empty() ? "unknown" : e->Space;
    c.Semantics = e->Semantics;
    if (e->Returns == "=self" || e->Returns == "=deref") {
      std::string full = site.Receiver ? r.receiverTypeFull(*site.Receiver, 1) : "";
      c.Returns = e->Returns == "=self" ? full : (full.empty() ? "" : rustDerefOption(full));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tessivane::verify::libcontracts
