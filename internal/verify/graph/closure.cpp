// Closures, directed reachability and the resolution of test-case references to graph nodes.
#include <algorithm>
#include <deque>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/graph/graph.h"

namespace tessivane::verify::graph {
namespace {

std::string fam(std::string_view lang) {
  if (lang == "js" || lang == "ts" || lang == "tsx") return "js";
  return std::string(lang);
}

bool sameLanguageFamily(std::string_view a, std::string_view b) {
  return fam(a) == fam(b);
}

bool externallyBareAddressable(const parse::Symbol& s) {
  return s.QualifiedName == s.Name;
}

std::string normalisePath(std::string_view p) {
  std::string s = base::ReplaceAll(base::TrimSpace(p), "\\", "/");
  if (s.empty()) return "";
  return base::filepath::Clean(s);
}

std::string stemOf(std::string_view cleaned) {
  std::string last = base::filepath::Base(cleaned);
  std::string ext = base::filepath::Ext(last);
  return last.substr(0, last.size() - ext.size());
}

// The name without the first suffix of `suffixes` it ends with (compared in lower case).
std::pair<std::string, bool> trimTestModuleMarker(
    std::string_view name, std::initializer_list<std::string_view> suffixes) {
  std::string lowered = base::ToLower(name);
  for (std::string_view s : suffixes) {
    if (base::HasSuffix(lowered, s))
      return {std::string(name.substr(0, name.size() - s.size())), true};
  }
  return {std::string(name), false};
}

std::string externalModuleQualifier(std::string_view file, std::string_view lang) {
  if (lang != "js" && lang != "ts" && lang != "tsx" && lang != "py") return "";
  return stemOf(base::filepath::Clean(file));
}

bool externalSimpleIdentifier(std::string_view q) {
  if (q.empty()) return false;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool externalGoPackageQualifier(std::string_view testPath, std::string_view q) {
  if (!externalSimpleIdentifier(q)) return false;
  std::string p = normalisePath(testPath);
  std::string dir = base::filepath::Dir(p);
  if (dir != "." && q == base::filepath::Base(dir)) return true;
  std::string stem(base::TrimSuffix(stemOf(p), "_test"));
  return !stem.empty() && q == stem;
}

std::optional<std::string> externalRelativeImportPath(std::string_view testPath,
                                                      std::string_view module) {
  std::string m = base::ReplaceAll(module, "\\", "/");
  std::string_view mt = base::TrimSpace(m);
  if (!base::HasPrefix(mt, "./") && !base::HasPrefix(mt, "../")) return std::nullopt;
  std::string dir = base::filepath::Dir(base::filepath::Clean(testPath));
  std::string joined = base::filepath::Join(dir, std::string(mt));
  if (joined == ".." || base::HasPrefix(joined, "../") || joined == ".") return std::nullopt;
  return joined;
}

bool externalImportedModuleMatches(std::string_view p, std::string_view file) {
  std::string f = normalisePath(file);
  if (base::filepath::Base(p).find('.') != std::string::npos) return f == p;
  std::string noExt = f.substr(0, f.size() - base::filepath::Ext(f).size());
  if (noExt == p) return true;
  return base::HasSuffix(noExt, "/index") && noExt.substr(0, noExt.size() - 6) == p;
}

}  // namespace

std::string externalModuleScope(std::string_view file, std::string_view lang) {
  std::string p = normalisePath(file);
  if (p.empty()) return "";
  std::string d = base::filepath::Dir(p);
  std::string n = stemOf(p);
  std::string prefix;
  std::string module;
  if (lang == "go") {
    return std::string("go") + '\0' + d;
  } else if (lang == "py") {
    bool trimmed = false;
    if (base::HasPrefix(n, "test_")) {
      module = n.substr(5);
      trimmed = true;
    } else {
      std::tie(module, trimmed) = trimTestModuleMarker(n, {"_test", "_tests"});
    }
    if (trimmed && base::filepath::Base(d) == "tests") d = base::filepath::Dir(d);
    prefix = "py";
  } else if (lang == "js" || lang == "ts" || lang == "tsx") {
    bool trimmed = false;
    std::tie(module, trimmed) =
        trimTestModuleMarker(n, {".test", ".tests", ".spec", ".specs", "_test", "_tests", "_spec",
                                 "_specs", "-test", "-tests", "-spec", "-specs"});
    if (base::filepath::Base(d) == "__tests__")
      d = base::filepath::Dir(d);
    else if (trimmed && base::filepath::Base(d) == "tests")
      d = base::filepath::Dir(d);
    prefix = "js";
  } else {
    return "";
  }
  if (module.empty()) return "";
  return prefix + '\0' + base::filepath::Join(d, module);
}

bool externalGoLocalReceiver(std::string_view source, std::string_view q) {
  if (base::TrimSpace(source).empty() || !externalSimpleIdentifier(q)) return false;
  std::string text = "package detached\n" + std::string(source);
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, text);
  if (!tree || tree->HasError()) return false;
  std::vector<treesitter::Node> stack{tree->Root()};
  while (!stack.empty()) {
    treesitter::Node n = stack.back();
    stack.pop_back();
    if (n.Type() == "short_var_declaration") {
      treesitter::Node left = n.ChildByField("left");
      for (uint32_t i = 0; i < left.NamedChildCount(); ++i) {
        treesitter::Node id = left.NamedChild(i);
        if (id.Type() == "identifier" && id.Text(text) == q) return true;
      }
    } else if (n.Type() == "var_declaration" && n.Parent().Type() != "source_file") {
      bool found = false;
      std::vector<treesitter::Node> inner{n};
      while (!inner.empty() && !found) {
        treesitter::Node m = inner.back();
        inner.pop_back();
        if (m.Type() == "var_spec") {
          for (uint32_t i = 0; i < m.ChildCount(); ++i) {
            if (m.FieldNameOfChild(i) == "name" && m.Child(i).Text(text) == q) found = true;
          }
          continue;
        }
        for (uint32_t i = 0; i < m.NamedChildCount(); ++i) inner.push_back(m.NamedChild(i));
      }
      if (found) return true;
    }
    for (uint32_t i = n.NamedChildCount(); i-- > 0;) stack.push_back(n.NamedChild(i));
  }
  return false;
}

namespace {

std::string closureEdgeError(std::string_view kind, size_t row, int target, size_t n) {
  return "graph closure: " + std::string(kind) + " edge " + std::to_string(row) + " -> " +
         std::to_string(target) + " is out of range [0," + std::to_string(n) + ")";
}

std::optional<std::string> checkRows(const std::vector<std::vector<int>>& rows,
                                     std::string_view kind, size_t n) {
  for (size_t r = 0; r < rows.size(); ++r)
    for (int t : rows[r])
      if (t < 0 || static_cast<size_t>(t) >= n) return closureEdgeError(kind, r, t, n);
  return std::nullopt;
}

std::vector<int> walk(const Graph& g, const std::vector<int>& seeds, bool both) {
  const size_t n = g.Symbols.size();
  std::vector<char> visited(n, 0);
  std::deque<int> queue;
  for (int s : seeds) {
    if (!visited[s]) {
      visited[s] = 1;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    auto visit = [&](const std::vector<int>& row) {
      for (int w : row)
        if (!visited[w]) {
          visited[w] = 1;
          queue.push_back(w);
        }
    };
    visit(g.Callees[v]);
    if (both) visit(g.Callers[v]);
  }
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i)
    if (visited[i]) out.push_back(static_cast<int>(i));
  return out;
}

std::optional<std::string> validateDirectedReachability(const Graph& g) {
  const size_t n = g.Symbols.size();
  if (g.Callees.size() != n)
    return "graph directed reachability: " + std::to_string(g.Callees.size()) +
           " callee rows for " + std::to_string(n) + " symbols";
  if (auto e = checkRows(g.Callees, "callee", n)) return "graph directed reachability: " + *e;
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<int>> Graph::BidirectionalClosure(const std::vector<int>& seeds) const {
  const size_t n = Symbols.size();
  if (Callees.size() != n)
    return std::unexpected(base::Error("graph closure: " + std::to_string(Callees.size()) +
                                       " callee rows for " + std::to_string(n) + " symbols"));
  if (Callers.size() != n)
    return std::unexpected(base::Error("graph closure: " + std::to_string(Callers.size()) +
                                       " caller rows for " + std::to_string(n) + " symbols"));
  if (auto e = checkRows(Callees, "callee", n)) return std::unexpected(base::Error(*e));
  if (auto e = checkRows(Callers, "caller", n)) return std::unexpected(base::Error(*e));
  for (int s : seeds)
    if (s < 0 || static_cast<size_t>(s) >= n)
      return std::unexpected(base::Error("graph closure: seed index " + std::to_string(s) +
                                         " out of range [0," + std::to_string(n) + ")"));
  if (seeds.empty()) return std::vector<int>{};
  return walk(*this, seeds, true);
}

base::Result<std::vector<int>> Graph::DirectedReachableFromSymbols(
    const std::vector<int>& seeds) const {
  if (auto e = validateDirectedReachability(*this)) return std::unexpected(base::Error(*e));
  const size_t n = Symbols.size();
  for (int s : seeds)
    if (s < 0 || static_cast<size_t>(s) >= n)
      return std::unexpected(base::Error("graph directed reachability: seed index " +
                                         std::to_string(s) + " out of range [0," +
                                         std::to_string(n) + ")"));
  return walk(*this, seeds, false);
}

base::Result<std::vector<int>> Graph::DirectedReachableFromTestCase(
    const TestCaseRecord& tc) const {
  if (auto e = validateDirectedReachability(*this)) return std::unexpected(base::Error(*e));
  std::vector<int> seeds;
  std::set<int> seen;
  for (const std::string& ref : tc.CalleeRefs) {
    auto [idx, ok] = resolveExternalSeed(tc, base::TrimSpace(ref));
    if (ok && seen.insert(idx).second) seeds.push_back(idx);
  }
  if (seeds.empty()) return std::vector<int>{};
  return walk(*this, seeds, false);
}

std::pair<int, bool> Graph::resolveExternalSeed(const TestCaseRecord& tc,
                                                std::string_view r) const {
  if (r.empty()) return {0, false};
  if (r.find('.') == std::string_view::npos) return resolveExternalBare(tc, r);
  auto it = byQualified.find(tc.Path + '\0' + std::string(r));
  if (it != byQualified.end() && it->second.size() == 1 &&
      sameLanguageFamily(Symbols[it->second[0]]->Lang, tc.Language))
    return {it->second[0], true};
  size_t dot = r.rfind('.');
  std::string_view q = r.substr(0, dot);
  std::string_view m = r.substr(dot + 1);
  int found = -1, count = 0;
  for (size_t i = 0; i < Symbols.size(); ++i) {
    const parse::Symbol& s = *Symbols[i];
    if (s.Name != m || !sameLanguageFamily(s.Lang, tc.Language)) continue;
    if (!externalDottedRelationship(tc, q, r, s)) continue;
    found = static_cast<int>(i);
    if (++count > 1) return {0, false};
  }
  if (count == 1) return {found, true};
  return {0, false};
}

bool Graph::externalDottedRelationship(const TestCaseRecord& tc, std::string_view q,
                                       std::string_view r, const parse::Symbol& s) const {
  if (s.File == tc.Path) return s.QualifiedName == r;
  std::string testScope = externalModuleScope(tc.Path, tc.Language);
  std::string symScope = externalModuleScope(s.File, s.Lang);
  if (testScope.empty() || symScope.empty() || testScope != symScope) return false;
  if (s.QualifiedName == r) return true;
  if (tc.Language == "go") {
    bool method = s.QualifiedName != s.Name && base::HasSuffix(s.QualifiedName, "." + s.Name);
    if (method) return externalGoLocalReceiver(tc.SourceText, q);
    if (externallyBareAddressable(s)) return externalGoPackageQualifier(tc.Path, q);
    return false;
  }
  return externallyBareAddressable(s) && externalModuleQualifier(s.File, s.Lang) == q;
}

std::pair<int, bool> Graph::resolveExternalBare(const TestCaseRecord& tc,
                                                std::string_view b) const {
  {
    int found = -1, count = 0;
    for (int i : FileSymbols(tc.Path)) {
      const parse::Symbol& s = *Symbols[i];
      if (!sameLanguageFamily(s.Lang, tc.Language) || !externallyBareAddressable(s) || s.Name != b)
        continue;
      found = i;
      ++count;
    }
    if (count == 1) return {found, true};
    if (count > 1) return {0, false};
  }
  if (tc.Language == "ts" || tc.Language == "tsx" || tc.Language == "js") {
    std::set<int> matches;
    for (const TestImportBinding& ib : tc.ImportBindings) {
      std::string_view imported = base::TrimSpace(ib.ImportedName);
      if (base::TrimSpace(ib.LocalName) != b || imported.empty() || ib.ImportedName == "default")
        continue;
      auto p = externalRelativeImportPath(tc.Path, ib.Module);
      if (!p) continue;
      for (size_t i = 0; i < Symbols.size(); ++i) {
        const parse::Symbol& s = *Symbols[i];
        if (!sameLanguageFamily(s.Lang, tc.Language) || !externallyBareAddressable(s) ||
            s.Name != ib.ImportedName || !externalImportedModuleMatches(*p, s.File))
          continue;
        matches.insert(static_cast<int>(i));
      }
    }
    if (matches.size() == 1) return {*matches.begin(), true};
    if (!matches.empty()) return {0, false};
  }
  std::string testScope = externalModuleScope(tc.Path, tc.Language);
  if (testScope.empty()) return {0, false};
  int found = -1, count = 0;
  for (size_t i = 0; i < Symbols.size(); ++i) {
    const parse::Symbol& s = *Symbols[i];
    if (s.File == tc.Path || !sameLanguageFamily(s.Lang, tc.Language) ||
        !externallyBareAddressable(s) || s.Name != b)
      continue;
    if (externalModuleScope(s.File, s.Lang) != testScope) continue;
    found = static_cast<int>(i);
    if (++count > 1) return {0, false};
  }
  if (count == 1) return {found, true};
  return {0, false};
}

}  // namespace tessivane::verify::graph
