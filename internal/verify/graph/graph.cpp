#include "internal/verify/graph/graph.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::verify::graph {
namespace {

std::string family(std::string_view lang) {
  if (lang == "js" || lang == "ts" || lang == "tsx") return "js";
  return std::string(lang);
}

std::string pairKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

const std::unordered_set<std::string>& runtimeGlobals() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    auto add = [&](std::string_view fam, std::initializer_list<const char*> names) {
      for (const char* n : names) s.insert(pairKey(fam, n));
    };
    add("js", {"Object",
               "Array",
               "Promise",
               "JSON",
               "Math",
               "Date",
               "Number",
               "String",
               "Boolean",
               "Symbol",
               "Reflect",
               "Proxy",
               "BigInt",
               "Intl",
               "URL",
               "URLSearchParams",
               "Buffer",
               "Atomics",
               "ArrayBuffer",
               "SharedArrayBuffer",
               "Error",
               "Function",
               "Map",
               "Set",
               "WeakMap",
               "WeakSet",
               "WeakRef",
               "Uint8Array",
               "Int8Array",
               "Uint16Array",
               "Int16Array",
               "Uint32Array",
               "Int32Array",
               "Float32Array",
               "Float64Array",
               "BigInt64Array",
               "BigUint64Array",
               "Uint8ClampedArray",
               "DataView",
               "Response",
               "Notification",
               "React",
               "Temporal",
               "Iterator"});
    add("py", {"Path",  "PurePath", "Decimal", "Fraction",    "Enum",     "Thread",   "Lock",
               "Event", "Queue",    "Counter", "OrderedDict", "Optional", "Any",      "Union",
               "List",  "Dict",     "Set",     "Tuple",       "Type",     "Callable", "Iterable"});
    for (const char* fam : {"java", "kotlin"}) {
      add(fam, {"String",      "Integer",       "Long",        "Double",
                "Float",       "Boolean",       "Character",   "Byte",
                "Short",       "Math",          "System",      "Thread",
                "Objects",     "Arrays",        "Collections", "List",
                "Map",         "Set",           "Optional",    "Stream",
                "Collectors",  "Files",         "Paths",       "Path",
                "Executors",   "TimeUnit",      "Instant",     "Duration",
                "LocalDate",   "LocalDateTime", "LocalTime",   "ZonedDateTime",
                "ZoneId",      "Pattern",       "UUID",        "Runtime",
                "Class",       "Enum",          "Charset",     "StandardCharsets",
                "Base64",      "ByteBuffer",    "Locale",      "Log",
                "Color",       "Uri",           "Intent",      "Toast",
                "Unit",        "Pair",          "Triple",      "Result",
                "Regex",       "Dispatchers",   "GlobalScope", "CoroutineScope",
                "Json",        "Text",          "Icons",       "Modifier",
                "Alignment",   "Arrangement",   "Dp",          "Build",
                "Environment", "Looper",        "Handler",     "Bundle",
                "View",        "Context",       "Activity",    "Fragment",
                "Timber",      "Gson"});
    }
    add("rust", {"String",    "Vec",      "Box",        "Arc",         "Rc",        "Cell",
                 "RefCell",   "Mutex",    "RwLock",     "HashMap",     "HashSet",   "BTreeMap",
                 "BTreeSet",  "VecDeque", "BinaryHeap", "Option",      "Result",    "Some",
                 "None",      "Ok",       "Err",        "Path",        "PathBuf",   "File",
                 "Command",   "Duration", "Instant",    "SystemTime",  "Self",      "Default",
                 "From",      "Into",     "Iterator",   "Ordering",    "Cow",       "Pin",
                 "Future",    "Regex",    "Uuid",       "Utc",         "Local",     "Value",
                 "Url",       "Client",   "Request",    "Response",    "Bytes",     "OsString",
                 "OsStr",     "CString",  "CStr",       "Weak",        "Once",      "OnceCell",
                 "OnceLock",  "Lazy",     "AtomicBool", "AtomicUsize", "AtomicU64", "AtomicI64",
                 "AtomicU32", "AtomicI32"});
    for (const char* fam : {"cpp", "c"}) {
      add(fam, {"QString", "QObject", "QList", "QVector", "QMap", "QDateTime", "QDir", "QFile",
                "QFileInfo", "QUrl"});
    }
    return s;
  }();
  return set;
}

const std::vector<int>& lookup(const std::unordered_map<std::string, std::vector<int>>& index,
                               const std::string& key) {
  static const std::vector<int> empty;
  auto it = index.find(key);
  return it == index.end() ? empty : it->second;
}

bool classQualifier(std::string_view q, std::string_view lang) {
  if (q.empty()) return false;
  if (q.find_first_of(".:()[]<>") != std::string_view::npos) return false;
  if (q[0] < 'A' || q[0] > 'Z') return false;
  return !IsRuntimeGlobal(lang, q);
}

std::string dirOf(std::string_view file) {
  return base::filepath::Dir(file);
}

// A free function or a function nested directly in the caller survives an unprefixed bare call;
// a method of some other owner does not.
bool keepBare(const parse::Symbol& cand, const parse::Symbol& caller, bool prefixed) {
  if (prefixed) return true;
  if (cand.QualifiedName == cand.Name) return true;
  if (!base::HasSuffix(cand.QualifiedName, "." + cand.Name)) return true;
  return cand.QualifiedName == caller.QualifiedName + "." + cand.Name;
}

}  // namespace

std::string famKey(std::string_view lang, std::string_view name) {
  return pairKey(family(lang), name);
}

bool IsRuntimeGlobal(std::string_view lang, std::string_view name) {
  return runtimeGlobals().contains(famKey(lang, name));
}

std::string typeDotMethod(const parse::Symbol& s) {
  if (s.QualifiedName == s.Name) return "";
  std::string suffix = "." + s.Name;
  if (!base::HasSuffix(s.QualifiedName, suffix)) return "";
  std::string owner = s.QualifiedName.substr(0, s.QualifiedName.size() - suffix.size());
  if (auto dot = owner.rfind('.'); dot != std::string::npos) owner = owner.substr(dot + 1);
  if (owner.empty()) return "";
  return owner + "." + s.Name;
}

std::vector<std::string> moduleBases(std::string_view file) {
  std::string_view p = base::Trim(file, "/");
  std::vector<std::string> out;
  std::string_view last = p;
  std::string_view dir;
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) {
    last = p.substr(slash + 1);
    dir = p.substr(0, slash);
  }
  std::string stem(last);
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  out.push_back(stem);
  if (!dir.empty()) {
    std::string_view holder = dir;
    if (auto slash = dir.rfind('/'); slash != std::string_view::npos)
      holder = dir.substr(slash + 1);
    if (!holder.empty() && holder != stem) out.emplace_back(holder);
  }
  return out;
}

Graph BuildWith(SymbolList symbols, ReceiverFunc recv) {
  Graph g;
  g.Symbols = std::move(symbols);
  g.recv = std::move(recv);
  const size_t n = g.Symbols.size();
  g.Callees.resize(n);
  g.Callers.resize(n);
  g.Opaque.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const parse::Symbol& s = *g.Symbols[i];
    int idx = static_cast<int>(i);
    g.byFile[s.File].push_back(idx);
    g.byFileBare[pairKey(s.File, s.Name)].push_back(idx);
    g.byBare[famKey(s.Lang, s.Name)].push_back(idx);
    g.byQualified[pairKey(s.File, s.QualifiedName)].push_back(idx);
    if (std::string tdm = typeDotMethod(s); !tdm.empty())
      g.byQualMethod[famKey(s.Lang, tdm)].push_back(idx);
    for (const std::string& b : moduleBases(s.File)) g.byModule[famKey(s.Lang, b)].push_back(idx);
  }
  for (size_t i = 0; i < n; ++i) {
    std::unordered_set<int> seen;
    std::unordered_set<std::string> opaque;
    for (const std::string& name : g.Symbols[i]->CalleeNames) {
      auto [target, ok] = g.Resolve(static_cast<int>(i), name);
      if (ok) {
        if (seen.insert(target).second) g.Callees[i].push_back(target);
      } else if (opaque.insert(name).second) {
        g.Opaque[i].push_back(name);
      }
    }
    std::sort(g.Callees[i].begin(), g.Callees[i].end());
  }
  for (size_t i = 0; i < n; ++i)
    for (int j : g.Callees[i]) g.Callers[j].push_back(static_cast<int>(i));
  for (auto& row : g.Callers) std::sort(row.begin(), row.end());
  return g;
}

std::pair<int, bool> Graph::Resolve(int caller, std::string_view name) const {
  if (caller < 0 || static_cast<size_t>(caller) >= Symbols.size()) return {0, false};
  return resolve(caller, name);
}

std::pair<int, bool> Graph::ResolveSite(int caller, std::string_view name, bool hasReceiver) const {
  if (hasReceiver && name.find('.') == std::string_view::npos &&
      name.find(':') == std::string_view::npos)
    return {0, false};
  return Resolve(caller, name);
}

std::pair<Receiver, bool> Graph::ReceiverOf(int caller, std::string_view name) const {
  if (!recv || caller < 0 || static_cast<size_t>(caller) >= Symbols.size()) return {{}, false};
  return recv(caller, name);
}

std::vector<int> Graph::FileSymbols(std::string_view file) const {
  return lookup(byFile, std::string(file));
}

std::pair<int, bool> Graph::resolve(int i, std::string_view t) const {
  const parse::Symbol& caller = *Symbols[i];
  std::string_view n = t;
  bool prefixed = false;
  for (std::string_view p : {"this.", "self.", "cls."}) {
    if (base::HasPrefix(t, p)) {
      n = t.substr(p.size());
      prefixed = true;
      break;
    }
  }
  if (n.empty()) return {0, false};
  const bool dotted = n.find('.') != std::string_view::npos;
  if (!dotted && caller.IsMethodOnlyCallee(n)) return {0, false};

  if (!dotted) {
    auto pick = [&](const std::vector<int>& cands) -> std::pair<int, bool> {
      int found = -1, count = 0;
      for (int c : cands) {
        if (!keepBare(*Symbols[c], caller, prefixed)) continue;
        found = c;
        if (++count > 1) break;
      }
      if (count == 1) return {found, true};
      return {0, false};
    };
    if (auto r = pick(lookup(byFileBare, pairKey(caller.File, n))); r.second) return r;
    return pick(lookup(byBare, famKey(caller.Lang, n)));
  }

  if (const auto& q = lookup(byQualified, pairKey(caller.File, n)); q.size() == 1)
    return {q[0], true};
  size_t dot = n.rfind('.');
  std::string_view qual = n.substr(0, dot);
  std::string_view member = n.substr(dot + 1);
  Receiver rv;
  bool known = false;
  if (recv) std::tie(rv, known) = recv(i, t);

  if (!qual.empty() &&
      !(known && (rv.Origin == "field" || rv.Origin == "local" || rv.Origin == "param"))) {
    int found = -1, count = 0;
    for (int c : lookup(byModule, famKey(caller.Lang, qual))) {
      const parse::Symbol& s = *Symbols[c];
      if (s.Name != member || !typeDotMethod(s).empty()) continue;
      found = c;
      ++count;
    }
    if (count == 1) return {found, true};
  }
  if (!qual.empty() && classQualifier(qual, caller.Lang) &&
      (!known || (rv.Origin == "global" && rv.Detail == qual))) {
    std::string dir = caller.Lang == "go" ? dirOf(caller.File) : "";
    auto r = methodOf(
        lookup(byQualMethod, famKey(caller.Lang, std::string(qual) + "." + std::string(member))),
        caller.File, "", dir);
    if (r.second) return r;
  }
  if (known && !rv.Type.empty()) {
    std::string pkg, typeName = rv.Type, dir;
    if (auto d = rv.Type.rfind('.'); d != std::string::npos) {
      pkg = rv.Type.substr(0, d);
      typeName = rv.Type.substr(d + 1);
    } else if (caller.Lang == "go") {
      dir = dirOf(caller.File);
    }
    auto r =
        methodOf(lookup(byQualMethod, famKey(caller.Lang, typeName + "." + std::string(member))),
                 caller.File, pkg, dir);
    if (r.second) return r;
  }
  return {0, false};
}

std::pair<int, bool> Graph::methodOf(const std::vector<int>& candidates,
                                     const std::string& callerFile, std::string_view module,
                                     std::string_view dir) const {
  int inFile = -1, inFileCount = 0, any = -1, anyCount = 0;
  for (int c : candidates) {
    const std::string& f = Symbols[c]->File;
    if (!module.empty()) {
      auto bases = moduleBases(f);
      if (std::find(bases.begin(), bases.end(), module) == bases.end()) continue;
    }
    if (!dir.empty() && dirOf(f) != dir) continue;
    any = c;
    ++anyCount;
    if (f == callerFile) {
      inFile = c;
      ++inFileCount;
    }
  }
  if (inFileCount == 1) return {inFile, true};
  if (inFileCount == 0 && anyCount == 1) return {any, true};
  return {0, false};
}

namespace {
struct frame {
  int v;
  size_t ci;
};
}  // namespace

Topo Graph::TopoLevels() const {
  const int n = static_cast<int>(Symbols.size());
  Topo t;
  t.SCCID.assign(n, -1);
  std::vector<int> disc(n, -1), low(n, 0);
  std::vector<char> onStack(n, 0);
  std::vector<int> stack;
  std::vector<frame> frames;
  int counter = 0;
  for (int root = 0; root < n; ++root) {
    if (disc[root] >= 0) continue;
    frames.push_back({root, 0});
    disc[root] = low[root] = counter++;
    stack.push_back(root);
    onStack[root] = 1;
    while (!frames.empty()) {
      frame& f = frames.back();
      const auto& row = Callees[f.v];
      if (f.ci < row.size()) {
        int w = row[f.ci++];
        if (w < 0 || w >= n) continue;
        if (disc[w] < 0) {
          disc[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = 1;
          frames.push_back({w, 0});
        } else if (onStack[w]) {
          low[f.v] = std::min(low[f.v], disc[w]);
        }
        continue;
      }
      int v = f.v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().v] = std::min(low[frames.back().v], low[v]);
      if (low[v] == disc[v]) {
        std::vector<int> comp;
        int w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[w] = 0;
          comp.push_back(w);
        } while (w != v);
        std::sort(comp.begin(), comp.end());
        int id = static_cast<int>(t.Components.size());
        for (int m : comp) t.SCCID[m] = id;
        t.Components.push_back(std::move(comp));
      }
    }
  }
  std::vector<int> level(t.Components.size(), 0);
  int highest = 0;
  for (size_t c = 0; c < t.Components.size(); ++c) {
    int lv = 0;
    bool outside = false;
    for (int m : t.Components[c]) {
      for (int w : Callees[m]) {
        if (w < 0 || w >= n) continue;
        int wc = t.SCCID[w];
        if (wc == static_cast<int>(c)) continue;
        outside = true;
        lv = std::max(lv, level[wc] + 1);
      }
    }
    level[c] = outside ? lv : 0;
    highest = std::max(highest, level[c]);
  }
  t.Levels.resize(highest + 1);
  for (size_t c = 0; c < t.Components.size(); ++c)
    t.Levels[level[c]].push_back(static_cast<int>(c));
  return t;
}

std::vector<int64_t> Graph::BlastRadius(const std::vector<int>& sccid,
                                        const std::vector<std::vector<int>>& components,
                                        const std::vector<std::vector<int>>& levels) const {
  const size_t n = Symbols.size();
  std::vector<int64_t> out(n, 0);
  if (n > 30000) {
    for (size_t i = 0; i < n && i < Callers.size(); ++i)
      out[i] = static_cast<int64_t>(Callers[i].size());
    return out;
  }
  const size_t nc = components.size();
  std::vector<std::vector<int>> directCallers(nc);
  for (size_t i = 0; i < n && i < Callees.size() && i < sccid.size(); ++i) {
    for (int j : Callees[i]) {
      if (j < 0 || static_cast<size_t>(j) >= sccid.size()) continue;
      int ci = sccid[i], cj = sccid[j];
      if (ci != cj && ci >= 0 && cj >= 0) directCallers[cj].push_back(ci);
    }
  }
  const size_t words = (nc + 63) / 64;
  std::vector<std::vector<uint64_t>> sets(nc);
  for (size_t l = levels.size(); l-- > 0;) {
    for (int c : levels[l]) {
      std::vector<uint64_t> bits(words, 0);
      for (int d : directCallers[c]) {
        bits[d / 64] |= uint64_t{1} << (d % 64);
        const auto& ds = sets[d];
        for (size_t w = 0; w < ds.size(); ++w) bits[w] |= ds[w];
      }
      sets[c] = std::move(bits);
    }
  }
  for (size_t c = 0; c < nc; ++c) {
    int64_t radius = static_cast<int64_t>(components[c].size()) - 1;
    for (size_t w = 0; w < sets[c].size(); ++w) {
      uint64_t word = sets[c][w];
      while (word != 0) {
        int bit = __builtin_ctzll(word);
        word &= word - 1;
        radius += static_cast<int64_t>(components[w * 64 + bit].size());
      }
    }
    for (int m : components[c])
      if (m >= 0 && static_cast<size_t>(m) < n) out[m] = radius;
  }
  return out;
}

}  // namespace tessivane::verify::graph
