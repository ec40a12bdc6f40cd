#include "internal/index/parse/import_export.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::index::parse {

namespace {

const RE2& esImportRe() {
  static const RE2 re(R"re((?m)^\s*import\s+(type\s+)?(?:(.*?)\s+from\s+)?["']([^"']+)["'])re");
  return re;
}
const RE2& esExportDeclRe() {
  static const RE2 re(
      R"re((?m)^\s*export\s+(default\s+)?(?:async\s+)?(function|class|interface|type|const|let|var)\s+([A-Za-z_$][\w$]*))re");
  return re;
}
const RE2& esExportListRe() {
  static const RE2 re(R"re((?m)^\s*export\s+(type\s+)?\{([^}]+)\}(?:\s+from\s+["']([^"']+)["'])?)re");
  return re;
}
const RE2& goImportBlockRe() {
  static const RE2 re(R"re((?s)import\s*\((.*?)\))re");
  return re;
}
const RE2& goImportLineRe() {
  static const RE2 re(R"re((?m)^\s*import\s+(?:(?:[A-Za-z_][\w]*|\.)\s+)?["']([^"']+)["'])re");
  return re;
}
const RE2& goImportSpecRe() {
  static const RE2 re(R"re((?m)(?:(?:[A-Za-z_][\w]*|\.)\s+)?["']([^"']+)["'])re");
  return re;
}

// Line starts of a text, for 1-based line numbers of byte offsets.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  int LineAt(size_t offset) const {
    return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                            starts_.begin());
  }

 private:
  std::vector<size_t> starts_;
};

struct Match {
  size_t start;
  std::vector<std::string_view> groups;  // group 0 first; an absent group has a null data()
  bool has(size_t i) const { return groups[i].data() != nullptr; }
};

std::vector<Match> allMatches(const RE2& re, std::string_view s) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, g.data(), n)) {
    Match m;
    m.start = static_cast<size_t>(g[0].data() - s.data());
    for (const auto& x : g)
      m.groups.emplace_back(x.data() == nullptr ? std::string_view() : std::string_view(x.data(), x.size()));
    size_t end = m.start + g[0].size();
    pos = g[0].empty() ? end + 1 : end;
    out.push_back(std::move(m));
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::vector<ParseImport> rawImportDetails(const std::vector<std::string>& raw) {
  std::vector<ParseImport> out;
  std::set<std::string> seen;
  for (const auto& r : raw) {
    std::string s = trim(r);
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back({s, {}, "", 0});
  }
  return out;
}

ImportExportDetails structuredESModuleDetails(std::string_view text,
                                              const std::vector<std::string>& raw,
                                              const LineIndex& lines) {
  ImportExportDetails d;
  std::set<std::string> import_keys;
  for (const auto& m : allMatches(esImportRe(), text)) {
    std::string source(m.groups[3]);
    std::string clause(m.groups[2]);
    std::string kind = m.has(1) && !base::TrimSpace(m.groups[1]).empty() ? "type" : "value";
    if (!import_keys.insert(source + "|" + clause + "|" + kind).second) continue;
    d.imports.push_back(
        {source, detail::parseImportSpecifiers(clause), kind, lines.LineAt(m.start)});
  }
  if (d.imports.empty()) d.imports = rawImportDetails(raw);

  std::set<std::string> export_keys;
  for (const auto& m : allMatches(esExportDeclRe(), text)) {
    std::string name(m.groups[3]);
    std::string kind(m.groups[2]);
    if (base::TrimSpace(name).empty()) continue;
    if (!export_keys.insert(name + "|" + kind + "|").second) continue;
    d.exports.push_back({name, kind, "", m.has(1) && !base::TrimSpace(m.groups[1]).empty(),
                         lines.LineAt(m.start)});
  }
  for (const auto& m : allMatches(esExportListRe(), text)) {
    std::string kind = m.has(1) && !base::TrimSpace(m.groups[1]).empty() ? "type" : "value";
    std::string source(m.groups[3]);
    for (const auto& name : detail::parseNamedList(m.groups[2])) {
      if (base::TrimSpace(name).empty()) continue;
      if (!export_keys.insert(name + "|" + kind + "|" + source).second) continue;
      d.exports.push_back({name, kind, source, false, lines.LineAt(m.start)});
    }
  }
  return d;
}

std::vector<ParseImport> structuredGoImports(std::string_view text, const LineIndex& lines) {
  std::vector<ParseImport> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view src, size_t offset) {
    std::string s = trim(src);
    if (s.empty() || !seen.insert(s).second) return;
    out.push_back({s, {}, "package", lines.LineAt(offset)});
  };
  for (const auto& m : allMatches(goImportLineRe(), text)) add(m.groups[1], m.start);
  for (const auto& block : allMatches(goImportBlockRe(), text)) {
    size_t base = static_cast<size_t>(block.groups[1].data() - text.data());
    for (const auto& spec : allMatches(goImportSpecRe(), block.groups[1]))
      add(spec.groups[1], base + spec.start);
  }
  return out;
}

std::string languageOf(std::string_view path) {
  std::string ext = base::filepath::Ext(path);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == ".js" || ext == ".jsx" || ext == ".mjs" || ext == ".cjs") return "javascript";
  if (ext == ".ts" || ext == ".tsx" || ext == ".mts" || ext == ".cts") return "typescript";
  if (ext == ".mdx") return "mdx";
  if (ext == ".go") return "go";
  return "";
}

}  // namespace

ImportExportDetails structuredImportExportDetails(std::string_view rel_path, std::string_view text,
                                                  const std::vector<std::string>& raw_imports) {
  std::string lang = languageOf(rel_path);
  if (lang == "javascript" || lang == "typescript" || lang == "mdx")
    return structuredESModuleDetails(text, raw_imports, LineIndex(text));
  if (lang == "go") return {structuredGoImports(text, LineIndex(text)), {}};
  return {rawImportDetails(raw_imports), {}};
}

namespace detail {

std::vector<std::string> parseImportSpecifiers(std::string_view clause_in) {
  std::string_view clause = base::TrimSpace(clause_in);
  std::vector<std::string> out;
  if (clause.empty()) return out;
  if (clause.front() == '*') {
    size_t as = clause.rfind(" as ");
    out.push_back(as == std::string_view::npos ? "*" : trim(clause.substr(as + 4)));
    return out;
  }
  size_t brace = clause.find('{');
  if (brace == std::string_view::npos) {
    for (auto part : base::Split(clause, ","))
      if (auto t = trim(part); !t.empty()) out.push_back(t);
    return out;
  }
  std::string first(base::TrimSpace(base::Trim(base::TrimSpace(clause.substr(0, brace)), ",")));
  if (!first.empty()) out.push_back(first);
  size_t close = clause.find('}', brace);
  if (close != std::string_view::npos)
    for (auto& n : parseNamedList(clause.substr(brace + 1, close - brace - 1))) out.push_back(n);
  return out;
}

std::vector<std::string> parseNamedList(std::string_view list) {
  std::vector<std::string> out;
  for (auto part : base::Split(list, ",")) {
    std::string p = trim(part);
    if (p.empty()) continue;
    if (size_t as = p.rfind(" as "); as != std::string::npos) p = trim(p.substr(as + 4));
    if (p.size() > 4 && base::HasPrefix(p, "type ")) p = p.substr(5);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace detail

}  // namespace tessivane::index::parse
