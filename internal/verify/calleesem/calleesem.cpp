#include "internal/verify/calleesem/calleesem.h"

#include <algorithm>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::calleesem {

namespace {

constexpr size_t kMaxLine = 200;

std::string constText(const retshape::Value& v) {
  if (v.Kind.empty()) return "?";
  if (v.Kind == "string") return "'" + v.Text + "'";
  return v.Text;
}

std::string errClause(const Exits& e, std::string_view lang, const verify::Spec& spec) {
  auto throwList = [&]() -> std::string {
    std::vector<std::string> ctrs;
    for (const Site& s : e.Sites)
      if (s.Throw && !s.Ctr.empty() && std::find(ctrs.begin(), ctrs.end(), s.Ctr) == ctrs.end())
        ctrs.push_back(s.Ctr);
    if (ctrs.empty()) return "";
    return "err=throws:" + base::Join(ctrs, ",");
  };
  const std::string& kind = spec.ErrorModel.Kind;
  if (kind == "none") {
    if (e.Modeled && e.Complete && e.ThrowSites == 0 && !spec.Effects.Has("calls_unknown") &&
        !spec.Effects.Has("io"))
      return "err=none";
    return throwList();
  }
  if (kind == "null") return "err=null";
  if (kind == "throws") {
    if (!spec.ErrorModel.Raises.empty())
      return std::string(lang == "py" ? "err=raises:" : "err=throws:") +
             base::Join(spec.ErrorModel.Raises, ",");
    return throwList();
  }
  if (kind == "result_tuple") return lang == "rust" ? "err=Err(?)" : "err=tuple";
  return "";
}

std::string paramsClause(std::string_view label, const verify::Spec& spec, bool mutated) {
  if (!spec.Inputs || spec.Inputs->empty()) return "";
  std::vector<std::string> names;
  for (const verify::Param& p : *spec.Inputs) {
    const std::string& v = mutated ? p.Mutated : p.Escapes;
    if (v != "true" && v != "false") return "";
    if (v == "true") names.push_back(p.Name);
  }
  if (names.empty()) return std::string(label) + "=none";
  std::sort(names.begin(), names.end());
  return std::string(label) + "=" + base::Join(names, ",");
}

}  // namespace

std::string shape(const retshape::Return& r) {
  if (r.Kind == "new" || r.Kind == "array" || r.Kind == "template") return r.Kind;
  if (r.Kind == "const") return constText(r.Const);
  if (r.Kind == "object") {
    if (r.Fields.empty()) return "object";
    std::vector<std::string> keys;
    for (const auto& f : r.Fields) keys.push_back(f.Key);
    return "{" + base::Join(keys, ",") + "}";
  }
  return "?";
}

std::string renderCond(const pathcond::Cond& c, bool& weakened) {
  std::vector<std::string> parts;
  for (const pathcond::Atom& a : c.Lits) {
    std::string t = a.Term.String();
    switch (a.Kind) {
      case pathcond::AtomTruthy:
        parts.push_back((a.Neg ? "!" : "") + t);
        break;
      case pathcond::AtomEq:
        parts.push_back(t + (a.Neg ? "!=" : "==") + constText(a.Val));
        break;
      case pathcond::AtomNullish:
        parts.push_back(std::string(a.Neg ? "!" : "") + "nullish(" + t + ")");
        break;
      case pathcond::AtomTypeof:
        parts.push_back("typeof " + t + (a.Neg ? "!=" : "==") + a.Typ);
        break;
      default:
        weakened = true;
        break;
    }
  }
  return base::Join(parts, "&&");
}

Exits Observe(std::string_view, const pathcond::Map& paths, const retshape::Facts& facts) {
  Exits e;
  if (!facts.Complete) return e;
  e.Modeled = true;
  e.Async = paths.Async;
  e.ImplicitVoid = facts.ImplicitVoid;
  e.NullNever = facts.AllNonNull && !facts.ImplicitVoid;
  if (paths.Complete) {
    e.Complete = true;
    for (const pathcond::Site& ps : paths.Sites) {
      Site s;
      s.Weakened = ps.Weakened;
      s.Cond = renderCond(ps.Cond, s.Weakened);
      s.Known = true;
      if (ps.Kind == pathcond::SiteThrow) {
        s.Throw = true;
        s.Ctr = ps.ThrowCtr;
        ++e.ThrowSites;
      } else {
        s.Shape = shape(ps.Ret);
      }
      e.Sites.push_back(std::move(s));
    }
    if (facts.ImplicitVoid) {
      Site s;
      s.Shape = "undefined";
      s.Cond = "fallthrough";
      s.Weakened = true;
      s.Known = true;
      e.Sites.push_back(std::move(s));
    }
  } else {
    for (const retshape::Return& r : facts.Returns) {
      Site s;
      s.Shape = shape(r);
      e.Sites.push_back(std::move(s));
    }
  }
  return e;
}

std::string Render(const Exits& e, std::string_view lang, const verify::Spec& spec) {
  std::vector<std::string> head;
  int exitsAt = -1;
  if (e.Modeled && e.Async) head.push_back("async=yes");
  if (e.Modeled && !e.Sites.empty()) {
    exitsAt = static_cast<int>(head.size());
    head.push_back(e.Complete ? "exits=all" : "exits=some");
  }
  if (std::string err = errClause(e, lang, spec); !err.empty()) head.push_back(err);

  std::vector<std::string> sites;
  std::set<std::string> seen;
  for (const Site& s : e.Sites) {
    if (!s.Throw && s.Shape == "?" && s.Cond.empty()) continue;
    std::string clause =
        s.Throw ? "throw=" + (s.Ctr.empty() ? std::string("?") : s.Ctr) : "ret=" + s.Shape;
    if (s.Known) {
      if (s.Cond.empty()) {
        if (e.Complete && e.Sites.size() == 1) clause += " always";
      } else {
        clause += std::string(s.Weakened ? " only_if " : " iff ") + s.Cond;
      }
    }
    if (!seen.insert(clause).second) continue;
    sites.push_back(std::move(clause));
  }

  std::vector<std::string> tail;
  if (e.Modeled && e.NullNever) tail.push_back("null=never");
  if (std::string w = paramsClause("writes", spec, true); !w.empty()) tail.push_back(w);
  if (std::string k = paramsClause("keeps", spec, false); !k.empty()) tail.push_back(k);

  auto join = [&] {
    std::vector<std::string> all = head;
    all.insert(all.end(), sites.begin(), sites.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return base::Join(all, "; ");
  };
  std::string line = join();
  while (line.size() > kMaxLine && !sites.empty()) {
    std::string& last = sites.back();
    size_t blank = last.find(' ', 1);
    if (blank != std::string::npos) {
      last.resize(blank);
    } else {
      sites.pop_back();
      if (exitsAt >= 0) head[static_cast<size_t>(exitsAt)] = "exits=some";
    }
    line = join();
  }
  return line.empty() ? "unknown" : line;
}

}  // namespace tessivane::calleesem
