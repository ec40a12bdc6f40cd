#include <algorithm>
#include <cstdio>

#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/verify/oracle/prompt_parts.h"

namespace tessivane::verify::oracle {
namespace {

constexpr char kUnit = '\x1f';

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
      out.push_back(c);
  return out;
}

int fileRoleRank(const CallerSnippet& c) {
  if (!c.Site) return 5;
  const std::string& r = c.Site->FileRole;
  if (r == "source") return 0;
  if (r == "example") return 1;
  if (r == "bench" || r == "fixture" || r == "generated") return 2;
  if (r == "test") return 3;
  return 5;
}

std::string callerSnippetKey(const CallerSnippet& c) {
  return trimmed(c.Caller) + kUnit + trimmed(c.Snippet) + kUnit + trimmed(c.Usage);
}

std::string callSitesTrailer(const std::vector<CallerSnippet>& rest) {
  int tests = 0;
  for (const CallerSnippet& c : rest)
    if (c.Site && c.Site->FileRole == "test") ++tests;
  return "[+" + std::to_string(rest.size()) + " call sites omitted, " + std::to_string(tests) +
         " of them in test files]\n";
}

std::string loopKey(const LoopFact& l) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(l.Depth));
  return std::string(buf) + kUnit + l.Bound;
}

void newlineIfNeeded(std::string& out) {
  if (out.empty() || out.back() != '\n') out += '\n';
}

std::vector<core::FunctionDependency> sortedDeps(
    const std::vector<core::FunctionDependency>& deps) {
  std::vector<core::FunctionDependency> out = deps;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return environmentDependencyKey(a) < environmentDependencyKey(b);
  });
  return out;
}

std::string bindingTarget(const core::FunctionDependency& d) {
  std::string t = trimmed(d.Declaration.TargetKey);
  return t.empty() ? trimmed(d.Declaration.DeclaredLanguage) : t;
}

void writeEnvironmentSection(std::string& out, std::string_view title,
                             const std::vector<core::FunctionDependency>& deps) {
  out += "\n" + std::string(title) + "\n";
  for (const auto& d : deps) {
    std::string name = trimmed(d.LocalName);
    if (name.empty()) continue;
    out += "- " + name + ": namespace=" + d.Namespace + " usage=" + d.Usage +
           " origin=" + d.Origin + " resolution=" + d.Resolution;
    const std::pair<const char*, const std::string*> extra[] = {
        {" target=", &d.Declaration.TargetKey},
        {" symbol_id=", &d.Declaration.SymbolID},
        {" declared_at=", &d.Declaration.FilePath},
        {" declared_language=", &d.Declaration.DeclaredLanguage},
        {" declared_type=", &d.Type.DeclaredSyntax},
        {" type_id=", &d.Type.CanonicalID},
        {" type_resolution=", &d.Type.Resolution}};
    for (const auto& [label, value] : extra) {
      std::string v = trimmed(*value);
      if (!v.empty()) out += label + v;
    }
    out += "\n";
  }
}

}  // namespace

bool isResolvedResolution(std::string_view r) {
  return r == "lexical" || r == "compiler" || r == "external_module" || r == "import_declared" ||
         r == "module_resolved";
}

bool isRuntimeBinding(const core::FunctionDependency& d) {
  return (d.Namespace == "value" || d.Namespace == "namespace") &&
         isResolvedResolution(d.Resolution);
}

std::string renderArgs(const std::vector<ArgFact>& args) {
  if (args.empty()) return "none";
  std::string out;
  for (const ArgFact& a : args) {
    if (!out.empty()) out += ' ';
    std::string origin = trimmed(a.Origin);
    out += a.Key + "=" + (origin.empty() ? std::string("unknown") : origin);
    std::string detail = withoutSpace(a.Detail);
    if (!detail.empty()) out += ":" + detail;
  }
  return out;
}

std::string renderCallSite(const CallerSnippet& c) {
  std::string role = "unknown", awaited = "unknown", checked = "unknown", guard = "unknown",
              args = "unknown";
  if (c.Site) {
    const CallSiteFacts& s = *c.Site;
    if (std::string r = trimmed(s.FileRole); !r.empty()) role = r;
    if (std::string a = trimmed(s.Awaited); !a.empty()) awaited = a;
    // An absent list and an empty one are the same here.
    if (!s.Checked.empty()) checked = factSet("checked", s.Checked);
    std::string g = trimmed(s.Guard);
    if (s.Analyzed) {
      guard = g.empty() ? "none" : g;
      args = renderArgs(s.Args);
    } else if (!g.empty()) {
      guard = g;
    }
  }
  std::string out =
      stripUnknownTokens("- caller=" + trimmed(c.Caller) + " file_role=" + role +
                         " awaited=" + awaited + " checked=" + checked + " guard=" + guard) +
      "\n";
  out += "  args: " + args + "\n";
  if (std::string s = trimmed(c.Snippet); !s.empty()) out += "  site: " + s + "\n";
  if (std::string u = trimmed(c.Usage); !u.empty()) out += "  usage: " + u + "\n";
  return out;
}

bool callSiteLess(const CallerSnippet& a, const CallerSnippet& b) {
  int ra = fileRoleRank(a), rb = fileRoleRank(b);
  if (ra != rb) return ra < rb;
  std::string ca = trimmed(a.Caller), cb = trimmed(b.Caller);
  if (ca != cb) return ca < cb;
  int64_t la = a.Site ? a.Site->Line : 0, lb = b.Site ? b.Site->Line : 0;
  if (la != lb) return la < lb;
  return callerSnippetKey(a) < callerSnippetKey(b);
}

std::string renderCallSites(const std::vector<CallerSnippet>& callers, int maxSites,
                            int64_t budget) {
  if (callers.empty()) return "";
  std::vector<CallerSnippet> sorted = callers;
  std::stable_sort(sorted.begin(), sorted.end(), callSiteLess);
  std::string out =
      "\nCALL SITES (recorded callers and the host facts at each call — not part of the spec)\n";
  size_t limit = static_cast<size_t>(std::max(maxSites, 1));
  size_t added = 0;
  while (added < sorted.size() && added < limit) {
    std::string site = renderCallSite(sorted[added]);
    if (added > 0 && budget >= 1) {
      std::vector<CallerSnippet> rest(sorted.begin() + static_cast<long>(added) + 1, sorted.end());
      std::string trailer = rest.empty() ? "" : callSitesTrailer(rest);
      if (static_cast<int64_t>(out.size() + site.size() + trailer.size()) > budget) break;
    }
    out += site;
    ++added;
  }
  if (added < sorted.size()) {
    std::vector<CallerSnippet> rest(sorted.begin() + static_cast<long>(added), sorted.end());
    out += callSitesTrailer(rest);
  }
  return out;
}

void renderCalleeSpec(std::string& out, const Spec& spec, const IdentSet& idents) {
  std::vector<std::string> head;
  if (std::string i = trimmed(spec.Intent); !i.empty()) head.push_back("intent=" + i);
  std::string kind = errorModelKind(spec);
  const ErrorModel& em = spec.ErrorModel;
  if (kind != "unknown" || !em.Sentinel.empty() || !em.Raises.empty()) {
    std::string item = "error_model=" + kind;
    if (!em.Sentinel.empty()) item += "(" + em.Sentinel + ")";
    if (!em.Raises.empty()) item += " raises=" + base::Join(em.Raises, ",");
    head.push_back(item);
  }
  if (std::string e = trimmed(spec.Effects.value); !e.empty() && e != "unknown")
    head.push_back("effects=" + e);
  bool headWritten = !head.empty();
  if (headWritten) out += base::Join(head, " ") + "\n";
  const Output& o = spec.Output;
  bool semantics = !o.Semantics.empty() && o.Semantics != "unknown";
  if (!o.Type.empty() || semantics) {
    if (!headWritten) out += "\n";
    if (!o.Type.empty())
      out += "  returns=" + o.Type + (o.Nullable ? " nullable=true" : " nullable=false");
    else
      out += "  returns";
    if (semantics) out += " semantics=" + o.Semantics;
    out += "\n";
  }
  if (spec.Types) {
    std::vector<TypeSpec> types = *spec.Types;
    std::stable_sort(types.begin(), types.end(),
                     [](const TypeSpec& a, const TypeSpec& b) { return a.Name < b.Name; });
    for (const TypeSpec& t : types) {
      newlineIfNeeded(out);
      out += "  type " + t.Name + " (" + t.Kind + "): " + capDeclaration(t.Body, idents) + "\n";
    }
  }
  bool hasParams = spec.Inputs && !spec.Inputs->empty();
  bool hasLoops = spec.Perf.Loops && !spec.Perf.Loops->empty();
  bool hasContracts = spec.Contracts && !spec.Contracts->empty();
  if (spec.Arity.Known || hasParams || hasLoops || hasContracts) newlineIfNeeded(out);
  if (spec.Arity.Known) out += "  " + renderArityLine(spec.Arity);
  if (hasParams) renderParams(out, "  ", *spec.Inputs);
  if (hasLoops) {
    std::vector<LoopFact> loops = *spec.Perf.Loops;
    std::stable_sort(loops.begin(), loops.end(),
                     [](const LoopFact& a, const LoopFact& b) { return loopKey(a) < loopKey(b); });
    for (const LoopFact& l : loops)
      out += "  loop=depth:" + std::to_string(l.Depth) + loopBound(l.Bound, ",bound:%s") + "\n";
  }
  if (hasContracts) {
    std::vector<Contract> cs = *spec.Contracts;
    auto key = [](const Contract& c) {
      return c.Category + kUnit + c.Severity + kUnit + c.ID + kUnit + c.Claim;
    };
    std::stable_sort(cs.begin(), cs.end(),
                     [&](const Contract& a, const Contract& b) { return key(a) < key(b); });
    for (const Contract& c : cs)
      out += "  contract=category:" + c.Category + ",severity:" + c.Severity + ",id:" + c.ID +
             ",claim:" + c.Claim + "\n";
  }
}

std::string renderCalleeContracts(const std::map<std::string, Spec>& callees,
                                  const IdentSet& idents) {
  if (callees.empty()) return "";
  std::string out =
      "\nCALLEE CONTRACTS (statically resolved calls — never report these as undefined or "
      "external)\n";
  for (const auto& [name, spec] : callees) {
    std::string text;
    renderCalleeSpec(text, spec, idents);
    // A specification without a head line starts with a newline: the line ends at the colon.
    std::string_view rest = base::TrimRight(text, " ");
    out +=
        "- " + name + ":" + (rest.empty() || rest.front() == '\n' ? "" : " ") + std::string(rest);
    if (text.empty() || text.back() != '\n') out += "\n";
  }
  return out;
}

std::string renderCalleeIntents(const std::map<std::string, Spec>& callees) {
  if (callees.empty()) return "";
  std::string out = "\nCALLEE INTENTS (signed purposes of resolved callees — misuse is a defect)\n";
  for (const auto& [name, spec] : callees) {
    std::string intent = trimmed(spec.Intent);
    out += "- " + name + ": " + (intent.empty() ? std::string("(unsigned)") : intent) + "\n";
    if (spec.Types) {
      std::vector<TypeSpec> types = *spec.Types;
      std::stable_sort(types.begin(), types.end(),
                       [](const TypeSpec& a, const TypeSpec& b) { return a.Name < b.Name; });
      for (const TypeSpec& t : types)
        out += "  type " + t.Name + " (" + t.Kind + "): " + trimmed(t.Body) + "\n";
    }
  }
  return out;
}

std::string environmentDependencyKey(const core::FunctionDependency& d) {
  const std::string parts[] = {trimmed(d.LocalName),
                               d.Namespace,
                               d.Usage,
                               d.Origin,
                               d.Resolution,
                               trimmed(d.Declaration.TargetKey),
                               trimmed(d.Declaration.SymbolID),
                               trimmed(d.Declaration.FilePath),
                               trimmed(d.Declaration.DeclaredLanguage),
                               trimmed(d.Type.DeclaredSyntax),
                               trimmed(d.Type.CanonicalID),
                               trimmed(d.Type.Resolution)};
  return base::Join(parts, std::string_view("\x1f", 1));
}

std::string renderUsedBindings(const std::vector<core::FunctionDependency>& deps) {
  std::vector<core::FunctionDependency> runtime;
  for (const auto& d : deps)
    if (isRuntimeBinding(d) && !trimmed(d.LocalName).empty()) runtime.push_back(d);
  if (runtime.empty()) return "";
  runtime = sortedDeps(runtime);
  std::string out =
      "\nUSED BINDINGS (statically resolved names this function reads; they are in scope)\n";
  for (const auto& d : runtime) {
    out += "- " + d.LocalName + ": origin=" + d.Origin + " resolution=" + d.Resolution;
    if (std::string t = bindingTarget(d); !t.empty()) out += " from " + t;
    out += "\n";
  }
  return out;
}

std::string resolvedEnvironmentText(const Input& in) {
  std::vector<core::FunctionDependency> deps = sortedDeps(in.Environment);
  std::string hash = trimmed(in.EnvironmentHash);
  if (deps.empty() && hash.empty()) return "";
  std::string out = "\nSEMANTIC ENVIRONMENT (source-derived; spans omitted for stable identity)\n";
  if (!hash.empty()) out += "environment_hash: " + hash + "\n";
  std::vector<core::FunctionDependency> runtime, types, other;
  for (const auto& d : deps) {
    if (isRuntimeBinding(d))
      runtime.push_back(d);
    else if (d.Namespace == "type" && isResolvedResolution(d.Resolution))
      types.push_back(d);
    else
      other.push_back(d);
  }
  if (!runtime.empty())
    writeEnvironmentSection(out,
                            "RESOLVED RUNTIME ENVIRONMENT (statically resolved; never report "
                            "listed runtime values as undefined or external)",
                            runtime);
  if (!types.empty())
    writeEnvironmentSection(out,
                            "RESOLVED TYPE ENVIRONMENT (compile-time facts only; never treat "
                            "these as runtime values)",
                            types);
  if (!other.empty())
    writeEnvironmentSection(out,
                            "UNRESOLVED ENVIRONMENT HINTS (not a definition proof; do not infer "
                            "an undefined-name finding solely from these)",
                            other);
  return out;
}

std::string compactResolvedEnvironment(int budget, const Input& in) {
  return llm::CompactUTF8Section(resolvedEnvironmentText(in), budget);
}

}  // namespace tessivane::verify::oracle
