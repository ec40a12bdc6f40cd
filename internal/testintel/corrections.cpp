#include "internal/testintel/corrections.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::testintel {

namespace {

const RE2& componentImportRe() {
  static const RE2 re(R"re(\bimport\s+(type\s+)?([^'"]*?)\s+from\s+(['"])([^'"]+)(['"]))re");
  return re;
}
const RE2& requireAccessRe() {
  static const RE2 re(R"re(require\(\s*(['"])([^'"]+)['"]\s*\)\.([A-Za-z_$][\w$]*))re");
  return re;
}
const RE2& lastImportRe() {
  static const RE2 re(R"re((?m)^\s*import\b[^\n]*?from\s+['"][^'"]+['"];?)re");
  return re;
}
const RE2& mockedNameRe() {
  static const RE2 re(
      R"re(vi\.mocked\(\s*([A-Za-z_$][\w$]*)\s*\)\.(?:mockReturnValue|mockImplementation|mockResolvedValue|mockRejectedValue|mockReturnValueOnce|mockResolvedValueOnce|mockImplementationOnce))re");
  return re;
}
const RE2& headingQueryRe() {
  static const RE2 re(
      R"re(getByRole\(\s*("heading"|'heading')\s*,\s*(\{[^{}]*\bname\b[^{}]*\})\s*\))re");
  return re;
}
const RE2& jestDomMatcherRe() {
  static const RE2 re(
      R"re(\.(?:not\.)?(?:toBeInTheDocument|toHaveTextContent|toHaveAttribute|toBeVisible|toBeDisabled|toBeEnabled|toBeChecked|toHaveClass|toHaveValue|toHaveFocus|toBeInvalid|toBeValid|toBeRequired|toBeEmptyDOMElement|toContainElement|toHaveStyle)\()re");
  return re;
}
const RE2& jestDomImportRe() {
  static const RE2 re(R"re((import\s+['"])@testing-library/jest-dom(?:/extend-expect)?(['"]))re");
  return re;
}
const RE2& notInDocumentRe() {
  static const RE2 re(R"re(\.not\.toBeInTheDocument\(\))re");
  return re;
}
const RE2& inDocumentRe() {
  static const RE2 re(R"re(\.toBeInTheDocument\(\))re");
  return re;
}

struct Found {
  size_t start, end;
  std::vector<std::string_view> g;  // group 0 first; absent groups have null data
};

std::vector<Found> findAll(const RE2& re, std::string_view s) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  std::vector<Found> out;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, g.data(), n)) {
    Found f;
    f.start = static_cast<size_t>(g[0].data() - s.data());
    f.end = f.start + g[0].size();
    for (const auto& x : g)
      f.g.emplace_back(x.data() == nullptr ? std::string_view() : std::string_view(x.data(), x.size()));
    pos = g[0].empty() ? f.end + 1 : f.end;
    out.push_back(std::move(f));
  }
  return out;
}

// The code with every match replaced by what `fn` makes of it.
template <typename Fn>
std::string replaceAll(const std::string& code, const std::vector<Found>& found, Fn&& fn) {
  std::string out;
  size_t last = 0;
  for (const auto& f : found) {
    out.append(code, last, f.start - last);
    out += fn(f);
    last = f.end;
  }
  out.append(code, last, std::string::npos);
  return out;
}

std::string insertAfterLastImport(const std::string& code, const std::string& text) {
  long end = lastImportEnd(code);
  if (end < 0) return text + "\n" + code;
  size_t e = static_cast<size_t>(end);
  return code.substr(0, e) + "\n" + text + code.substr(e);
}

}  // namespace

std::string normalizeSpec(std::string_view spec) {
  std::string s(base::TrimSpace(spec));
  for (const char* ext : {".tsx", ".ts", ".jsx", ".js", ".mjs", ".cjs"}) {
    if (base::HasSuffix(s, ext)) {
      s.resize(s.size() - std::string_view(ext).size());
      break;
    }
  }
  if (base::HasSuffix(s, "/index")) s.resize(s.size() - 6);
  return s;
}

std::string importedName(std::string_view entry) {
  size_t as = entry.find(" as ");
  if (as != std::string_view::npos) return std::string(base::TrimSpace(entry.substr(0, as)));
  return std::string(base::TrimSpace(entry));
}

std::string rebuildClause(const std::string& default_binding, const std::string& namespace_binding,
                          const std::vector<std::string>& entries) {
  std::vector<std::string> parts;
  if (!default_binding.empty()) parts.push_back(default_binding);
  if (!namespace_binding.empty()) parts.push_back(namespace_binding);
  if (!entries.empty()) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    parts.push_back("{ " + list + " }");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

ClauseFix fixClause(std::string_view clause_in, const std::string& symbol, bool is_default) {
  std::string_view clause = base::TrimSpace(clause_in);
  std::vector<std::string> entries;
  std::string_view head = clause;
  size_t open = clause.find('{');
  if (open != std::string_view::npos) {
    size_t close = clause.find('}');
    if (close == std::string_view::npos || close < open) return {};
    for (auto part : base::Split(clause.substr(open + 1, close - open - 1), ","))
      if (auto t = base::TrimSpace(part); !t.empty()) entries.emplace_back(t);
    head = base::TrimSpace(clause.substr(0, open));
    if (base::HasSuffix(head, ",")) head.remove_suffix(1);
    head = base::TrimSpace(head);
  }
  std::string default_binding, namespace_binding;
  for (auto part : base::Split(head, ",")) {
    std::string_view t = base::TrimSpace(part);
    if (t.empty()) continue;
    if (t.front() == '*')
      namespace_binding = std::string(t);
    else
      default_binding = std::string(t);
  }
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const std::string& e) { return importedName(e) == symbol; });
  if (is_default) {
    if (default_binding != symbol && entry != entries.end()) {
      entries.erase(entry);
      return {rebuildClause(symbol, namespace_binding, entries), true};
    }
    return {};
  }
  if (entry == entries.end() && default_binding == symbol) {
    entries.push_back(symbol);
    return {rebuildClause("", namespace_binding, entries), true};
  }
  return {};
}

Correction correctComponentImport(const std::string& code, const std::string& symbol,
                                  bool is_default, const std::vector<std::string>& specifiers) {
  if (symbol.empty() || specifiers.empty()) return {code, false};
  std::set<std::string> canonical;
  for (const auto& s : specifiers)
    if (auto n = normalizeSpec(s); !n.empty()) canonical.insert(n);
  bool changed = false;
  std::string out = replaceAll(code, findAll(componentImportRe(), code), [&](const Found& f) {
    std::string whole(f.g[0]);
    if (f.g[1].data() != nullptr) return whole;
    if (!canonical.contains(normalizeSpec(f.g[4]))) return whole;
    auto fix = fixClause(f.g[2], symbol, is_default);
    if (!fix.fixed) return whole;
    changed = true;
    return "import " + fix.clause + " from " + std::string(f.g[3]) + std::string(f.g[4]) +
           std::string(f.g[5]);
  });
  return {changed ? out : code, changed};
}

bool hasNamedImport(const std::string& code, const std::string& name, const std::string& module) {
  RE2 re("(?m)^\\s*import\\s+(?:[^'\";]*\\b" + RE2::QuoteMeta(name) +
         "\\b[^'\";]*)\\s+from\\s+['\"]" + RE2::QuoteMeta(module) + "['\"]");
  return re.ok() && RE2::PartialMatch(code, re);
}

long lastImportEnd(const std::string& code) {
  auto found = findAll(lastImportRe(), code);
  if (found.empty()) return -1;
  return static_cast<long>(found.back().end);
}

std::string injectNamedImports(const std::string& code,
                               const std::map<std::string, std::string>& names) {
  std::string lines;
  for (const auto& [name, module] : names) {  // ascending byte order
    if (!lines.empty()) lines += '\n';
    lines += "import { " + name + " } from \"" + module + "\";";
  }
  return insertAfterLastImport(code, lines);
}

Correction rewriteRequireMockAccess(const std::string& code) {
  auto found = findAll(requireAccessRe(), code);
  if (found.empty()) return {code, false};
  std::map<std::string, std::string> names;
  for (const auto& f : found) {
    std::string name(f.g[3]), module(f.g[2]);
    if (!hasNamedImport(code, name, module)) names[name] = module;
  }
  std::string out = replaceAll(code, found, [](const Found& f) { return std::string(f.g[3]); });
  if (!names.empty()) out = injectNamedImports(out, names);
  return {out, true};
}

size_t jsValueEnd(std::string_view code, size_t start) {
  int depth = 0;
  size_t i = std::min(start, code.size());
  while (i < code.size()) {
    char c = code[i];
    if (c == '"' || c == '\'' || c == '`') {
      ++i;
      while (i < code.size() && code[i] != c) i += code[i] == '\\' ? 2 : 1;
      if (i >= code.size()) return code.size();
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return code.size();
}

Correction wrapMockedFactoryFns(const std::string& code) {
  std::vector<std::string> names;
  for (const auto& f : findAll(mockedNameRe(), code)) {
    std::string n(f.g[1]);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  if (names.empty()) return {code, false};
  std::string out = code;
  bool changed = false;
  for (const auto& name : names) {
    RE2 re("\\b" + RE2::QuoteMeta(name) +
           "\\s*:\\s*((?:async\\s+)?(?:\\([^)]*\\)\\s*=>|function\\b|[A-Za-z_$][\\w$]*\\s*=>))");
    re2::StringPiece groups[2];
    if (!re.ok() || !re.Match(out, 0, out.size(), RE2::UNANCHORED, groups, 2)) continue;
    size_t v = static_cast<size_t>(groups[1].data() - out.data());
    if (base::HasPrefix(base::TrimLeft(std::string_view(out).substr(v), " \t\r\n"), "vi.fn"))
      continue;
    size_t e = jsValueEnd(out, v);
    std::string_view value = std::string_view(out).substr(v, e - v);
    std::string_view x = base::TrimRight(value, " \t\r\n");
    std::string trailing(value.substr(x.size()));
    out = out.substr(0, v) + "vi.fn(" + std::string(x) + ")" + trailing + out.substr(e);
    changed = true;
  }
  return {out, changed};
}

Correction disambiguateHeadingQueries(const std::string& code) {
  auto found = findAll(headingQueryRe(), code);
  if (found.empty()) return {code, false};
  return {replaceAll(code, found,
                     [](const Found& f) {
                       return "getAllByRole(" + std::string(f.g[1]) + ", " + std::string(f.g[2]) +
                              ")[0]";
                     }),
          true};
}

Correction ensureJestDomImport(const std::string& code, const std::string& specifier) {
  std::string s = specifier.empty() ? "@testing-library/jest-dom" : specifier;
  if (!base::Contains(code, "@testing-library/jest-dom")) {
    if (RE2::PartialMatch(code, jestDomMatcherRe()))
      return {insertAfterLastImport(code, "import \"" + s + "\";"), true};
    return {code, false};
  }
  if (s != "@testing-library/jest-dom" && !base::Contains(code, s)) {
    auto found = findAll(jestDomImportRe(), code);
    if (!found.empty())
      return {replaceAll(code, found,
                         [&](const Found& f) {
                           return std::string(f.g[1]) + s + std::string(f.g[2]);
                         }),
              true};
  }
  return {code, false};
}

Correction downgradeJestDomMatchers(const std::string& code) {
  std::string out = code;
  int n = RE2::GlobalReplace(&out, notInDocumentRe(), ".toBeFalsy()");
  n += RE2::GlobalReplace(&out, inDocumentRe(), ".toBeTruthy()");
  return {out, n > 0};
}

}  // namespace tessivane::testintel
