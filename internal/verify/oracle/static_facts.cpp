#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/base/strings.h"
#include "internal/verify/oracle/prompt_parts.h"

namespace tessivane::verify::oracle {
namespace {

constexpr char kUnit = '\x1f';

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
      out.push_back(c);
  return out;
}

std::string orUnknown(std::string_view s) {
  return base::TrimSpace(s).empty() ? std::string("unknown") : std::string(s);
}

std::string staticLoopKey(const LoopFact& l) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(l.Depth));
  return std::string(buf) + kUnit + l.Bound;
}

std::string staticContractKey(const Contract& c) {
  return c.Category + kUnit + c.Severity + kUnit + c.ID + kUnit + c.Claim;
}

}  // namespace

std::string factType(std::string_view raw, std::string_view type) {
  if (!raw.empty()) {
    std::string out;
    for (std::string_view f : base::Fields(raw)) {
      if (!out.empty()) out += ' ';
      out += f;
    }
    if (!out.empty()) return out;
  }
  if (!base::TrimSpace(type).empty()) return std::string(type);
  return "unknown";
}

std::string factSet(std::string_view vocabulary, const std::vector<std::string>& values) {
  std::set<std::string, std::less<>> set;
  for (const std::string& v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) set.emplace(t);
  }
  const auto& vocab = FactVocabulary();
  auto it = vocab.find(std::string(vocabulary));
  std::string out;
  if (it != vocab.end()) {
    for (const std::string& w : it->second) {
      if (!set.contains(w)) continue;
      if (!out.empty()) out += ',';
      out += w;
    }
  }
  return out.empty() ? "unknown" : out;
}

std::string renderArityLine(const ArityFacts& a) {
  return "arity: min=" + std::to_string(a.Min) +
         " max=" + (a.Unbounded ? std::string("unbounded") : std::to_string(a.Max)) + "\n";
}

std::string renderParamItem(size_t pos, const Param& p) {
  std::string out = "- pos=" + std::to_string(pos) + " name=" + p.Name;
  std::string t = factType(p.Raw, p.Type);
  if (t != "unknown") out += " type=" + t;
  if (!p.SizeVar.empty()) out += " size=" + p.SizeVar;
  out += p.Nullable ? " nullable=true" : " nullable=false";
  const std::pair<const char*, const std::string*> keys[] = {
      {"by", &p.By},           {"writable", &p.Writable}, {"mutated", &p.Mutated},
      {"escapes", &p.Escapes}, {"kind", &p.Kind},         {"optional", &p.Optional}};
  for (const auto& [key, value] : keys) {
    std::string_view v = base::TrimSpace(*value);
    if (!v.empty() && v != "unknown") out += std::string(" ") + key + "=" + std::string(v);
  }
  if (!p.Default.empty()) out += " default=" + withoutSpace(p.Default);
  if (p.Constraints && !p.Constraints->empty()) {
    std::vector<std::string> c = *p.Constraints;
    std::sort(c.begin(), c.end());
    out += " constraints=" + base::Join(c, ",");
  }
  return out + "\n";
}

void renderParams(std::string& out, std::string_view prefix, const std::vector<Param>& params) {
  out += std::string(prefix) + "params:\n";
  for (size_t i = 0; i < params.size(); ++i)
    out += std::string(prefix) + renderParamItem(i, params[i]);
}

std::string errorModelKind(const Spec& spec) {
  if (spec.Perf.Recursion == "?" && spec.ErrorModel.Kind == "none" &&
      spec.ErrorModel.Origin.empty())
    return "unknown";
  return orUnknown(spec.ErrorModel.Kind);
}

std::string errorModelLine(const Spec& spec) {
  const ErrorModel& em = spec.ErrorModel;
  std::string out = errorModelKind(spec);
  if (!em.Sentinel.empty()) out += "(" + em.Sentinel + ")";
  if (!em.Raises.empty()) out += " raises=" + base::Join(em.Raises, ",");
  if (!em.Origin.empty()) out += " origin=" + em.Origin;
  if (em.Hops != 0) out += " hops=" + std::to_string(em.Hops);
  return out == "unknown" ? "" : out;
}

std::string loopBound(std::string_view bound, std::string_view pattern) {
  std::string_view b = base::TrimSpace(bound);
  if (b.empty() || b == "?" || b == "unknown") return "";
  return base::ReplaceAll(pattern, "%s", b);
}

std::string returnsLine(const Output& o) {
  std::string out;
  std::string t = factType(o.Raw, o.Type);
  if (t != "unknown") out += " type=" + t + (o.Nullable ? " nullable=true" : " nullable=false");
  if (!o.ReturnsParam.empty()) out += " returns_param=" + o.ReturnsParam;
  if (!o.ReturnsField.empty()) out += " returns_field=" + o.ReturnsField;
  if (o.ReturnsSharedRef) out += " shared_ref=true";
  if (!o.Semantics.empty() && o.Semantics != "unknown") out += " semantics=" + o.Semantics;
  return out;
}

std::string renderConcurrencyLine(std::string_view lang, std::string_view context,
                                  std::string_view contextCaller, const Spec& spec) {
  const ConcurrencyFacts& c = spec.Concurrency;
  std::string model = "unknown";
  if (c.Applies) {
    LanguageSemanticsResult r = LanguageSemanticsFor(lang);
    model = (r.Known && r.Entry->Family == "typescript") ? "event_loop" : "shared_memory";
  }
  std::string ctx = context.empty() ? std::string("unknown") : std::string(context);
  bool own = !context.empty();
  if ((ctx == "none_seen" || ctx == "unknown") && c.Awaits > 0 && model == "event_loop") {
    ctx = "async";
    own = false;
  }
  std::string line = "concurrency: model=" + model + " context=" + ctx;
  if (!contextCaller.empty() && own) line += " context_caller=" + std::string(contextCaller);
  std::string spawns = "unknown", sync = "unknown";
  if (c.Applies) {
    spawns = c.Spawns.empty() ? "none" : factSet("spawns", c.Spawns);
    sync = c.Sync.empty() ? "none" : factSet("sync_used", c.Sync);
  }
  return line + " spawns=" + spawns + " sync_used=" + sync + " awaits=" + std::to_string(c.Awaits) +
         "\n";
}

bool idleConcurrency(std::string_view line, const Spec& spec) {
  const ConcurrencyFacts& c = spec.Concurrency;
  if (c.Awaits > 0 || !c.Spawns.empty() || !c.Sync.empty()) return false;
  return base::Contains(line, "context=none_seen") || base::Contains(line, "context=unknown");
}

std::string renderStaticFacts(std::string_view lang, std::string_view role,
                              std::string_view context, std::string_view contextCaller,
                              const Spec& spec) {
  std::string out =
      "\nSTATIC FACTS (extracted mechanically: the contract this function declares — hold the "
      "body to it; do not report these facts themselves as findings)\n";
  if (!base::TrimSpace(spec.Intent).empty()) out += "intent: " + spec.Intent + "\n";
  std::string fileRole = orUnknown(role);
  if (fileRole != "unknown") out += "file_role: " + fileRole + "\n";
  if (std::string em = errorModelLine(spec); !em.empty()) out += "error_model: " + em + "\n";
  if (spec.Perf.Loops && !spec.Perf.Loops->empty()) {
    std::vector<LoopFact> loops = *spec.Perf.Loops;
    std::stable_sort(loops.begin(), loops.end(), [](const LoopFact& a, const LoopFact& b) {
      return staticLoopKey(a) < staticLoopKey(b);
    });
    out += "loops:\n";
    for (const LoopFact& l : loops)
      out += "- depth=" + std::to_string(l.Depth) + loopBound(l.Bound, " bound=%s") + "\n";
  }
  std::vector<std::string> effects;
  for (std::string_view e : base::Split(spec.Effects.value, ",")) effects.emplace_back(e);
  out += "effects: " + factSet("effects", effects) + "\n";
  if (spec.Arity.Known) out += renderArityLine(spec.Arity);
  if (spec.Inputs && !spec.Inputs->empty()) {
    renderParams(out, "", *spec.Inputs);
    out +=
        "(nullable= is what the declared type admits, not what arrives: a null-dereference "
        "finding needs a CALL SITES argument origin, this function's own contract or a callee's "
        "returns= that puts a null on the path)\n";
  }
  if (std::string r = returnsLine(spec.Output); !r.empty()) out += "returns:" + r + "\n";
  if (!spec.Fields.empty()) {
    out += "fields:\n";
    for (const FieldFact& f : spec.Fields) {
      std::string line = "- owner=" + f.Owner + " name=" + f.Name;
      if (std::string t = factType(f.Type, ""); t != "unknown") line += " type=" + t;
      if (!f.Nullable.empty() && f.Nullable != "unknown") line += " nullable=" + f.Nullable;
      out += line +
             stripUnknownTokens(" access=" + orUnknown(f.Access) +
                                " sync=" + (f.Sync.empty() ? "none" : f.Sync)) +
             "\n";
    }
  }
  std::string globals;
  for (const GlobalFact& g : spec.Globals) {
    if (base::TrimSpace(g.Value).empty() && g.Access != "write" && g.Access != "readwrite")
      continue;
    globals += "- name=" + g.Name + " access=" + orUnknown(g.Access) +
               " sync=" + (g.Sync.empty() ? "none" : g.Sync);
    if (std::string v = withoutSpace(g.Value); !v.empty()) globals += " value=" + v;
    globals += "\n";
  }
  if (!globals.empty()) out += "globals:\n" + globals;
  std::string conc = renderConcurrencyLine(lang, context, contextCaller, spec);
  if (!idleConcurrency(conc, spec)) {
    out += stripUnknownTokens(base::TrimRight(conc, "\n")) + "\n";
  }
  if (spec.Contracts && !spec.Contracts->empty()) {
    std::vector<Contract> cs = *spec.Contracts;
    std::stable_sort(cs.begin(), cs.end(), [](const Contract& a, const Contract& b) {
      return staticContractKey(a) < staticContractKey(b);
    });
    out += "contracts:\n";
    for (const Contract& c : cs)
      out += "- category=" + c.Category + " severity=" + c.Severity + " id=" + c.ID +
             " claim=" + c.Claim + "\n";
  }
  return out;
}

std::string RenderStaticFactsWithRole(const Spec& spec, std::string_view role) {
  return renderStaticFacts("", role, "unknown", "", spec);
}

}  // namespace tessivane::verify::oracle
