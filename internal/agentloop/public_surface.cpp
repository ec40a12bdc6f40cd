#include "internal/agentloop/public_surface.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/match_util.h"
#include "internal/agentloop/rollback_nodes.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

namespace {

using detail::AllMatches;

const RE2& reExportedFunc() {
  static const RE2 re(R"(\bfunc\s+([A-Z][A-Za-z0-9_]*)\s*[\(\[])");
  return re;
}
const RE2& reReceiverMethod() {
  static const RE2 re(R"(\bfunc\s*\([^)]*\)\s*([A-Z][A-Za-z0-9_]*)\s*[\(\[])");
  return re;
}
const RE2& reMethodCall() {
  static const RE2 re(R"(\)[ \t]+([A-Z][A-Za-z0-9_]*)[ \t]*\()");
  return re;
}
const RE2& reType() {
  static const RE2 re(R"(\btype\s+([A-Z][A-Za-z0-9_]*)\b)");
  return re;
}
const RE2& reDecl() {
  static const RE2 re(
      R"(\bfunc\s*(?:\([^()]*\)\s*)?[A-Za-z_][A-Za-z0-9_]*\s*\((?:[^()]|\([^()]*\))*\)[ \t]*[^\n{:`]*)");
  return re;
}
const RE2& reBackquoted() {
  static const RE2 re("`([^`]+)`");
  return re;
}
const RE2& reInnerCapital() {
  static const RE2 re(R"(\b[A-Za-z_][A-Za-z0-9_]*[A-Z][A-Za-z0-9_]*\b)");
  return re;
}
const RE2& reBareIdent() {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  return re;
}
const RE2& rePath() {
  static const RE2 re(R"(\b[\w./-]+\.(go|ts|tsx|js|jsx|mjs|cjs|py|rs|java|json|mod)\b)");
  return re;
}
const RE2& reSegment() {
  static const RE2 re(
      R"((?:\[\[\.\.\.[\w@+-]+\]\]|\[(?:\.\.\.)?[\w@+-]+\]|\((?:\.{1,3}|[\w@+-]+)\)[\w.@+-]*|[\w.@+-]+)$)");
  return re;
}
const RE2& reClauseBreak() {
  static const RE2 re(R"([.!?]\s+)");
  return re;
}

const std::set<std::string_view>& symbolStopWords() {
  static const std::set<std::string_view> w = {
      "If",   "Do",   "It",   "Or",   "We",    "The",    "Use",    "You",   "New",  "Not",
      "Set",  "But",  "For",  "Get",  "Add",   "All",    "And",    "Make",  "Note", "Each",
      "Test", "This", "That", "When", "Check", "Create", "Ensure", "Return"};
  return w;
}

const std::set<std::string_view>& referenceStopWords() {
  static const std::set<std::string_view> w = {
      "True",       "Null",         "Nuxt",         "Node",       "None",       "Vite",
      "gRPC",       "TODO",         "REST",         "NOTE",       "Jest",       "Next",
      "React",      "Redis",        "Remix",        "Mocha",      "MySQL",      "OAuth",
      "FIXME",      "False",        "Linux",        "Apple",      "Astro",      "Babel",
      "Svelte",     "Vitest",       "SEEDED",       "SQLite",     "Preact",     "Rollup",
      "NextJS",     "OpenAI",       "Bearer",       "CREATE",     "Darwin",     "Docker",
      "GitHub",     "GitLab",       "Gemini",       "Google",     "GraphQL",    "MongoDB",
      "Cypress",    "Esbuild",      "Webpack",      "Windows",    "Mistral",    "REWRITE",
      "Postgres",   "Mercurial",    "Undefined",    "WebSocket",  "Anthropic",  "Goroutine",
      "Kubernetes", "Playwright",   "Subversion",   "TypeScript", "ECMAScript", "Goroutines",
      "JavaScript", "CoffeeScript", "Authorization"};
  return w;
}

const std::set<std::string_view>& resultTypeWords() {
  static const std::set<std::string_view> w = {
      "any",    "int",    "map",    "int8",    "rune",    "uint",      "bool",
      "byte",   "int16",  "int32",  "int64",   "error",   "uint8",     "string",
      "uint16", "uint32", "uint64", "float32", "float64", "complex64", "complex128"};
  return w;
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string_view stripLead(std::string_view p) {
  return base::TrimPrefix(base::TrimPrefix(p, "./"), "/");
}

std::string withoutExt(std::string_view base) {
  std::string ext = base::filepath::Ext(base);
  return std::string(base.substr(0, base.size() - ext.size()));
}

class tokenList {
 public:
  void add(const std::string& kind, std::string ident, std::string source) {
    if (ident.empty()) return;
    if (!seen_.insert({kind, ident}).second) return;
    list_.push_back({std::move(ident), kind, std::move(source)});
  }
  std::vector<SpecToken> sorted() {
    std::stable_sort(list_.begin(), list_.end(), [](const SpecToken& a, const SpecToken& b) {
      if (a.Kind != b.Kind) return a.Kind < b.Kind;
      return a.Ident < b.Ident;
    });
    return std::move(list_);
  }

 private:
  std::set<std::pair<std::string, std::string>> seen_;
  std::vector<SpecToken> list_;
};

std::string seededAnchorDir(const std::set<std::string>& seeded, std::string_view name) {
  std::string stem = detail::stemRoot(name);
  if (stem.empty()) return "";
  for (const auto& p : seeded) {
    if (detail::stemRoot(base::filepath::Base(p)) == stem) return base::filepath::Dir(p);
  }
  return "";
}

bool seededFileExists(std::string_view root, const std::set<std::string>& seeded,
                      std::string_view name) {
  for (const auto& p : seeded) {
    if (base::filepath::Base(p) == name && detail::goalPathExists(root, p)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::vector<PathLoc> goalPathLocs(std::string_view text) {
  std::vector<PathLoc> out;
  for (const auto& m : AllMatches(rePath(), text)) {
    size_t start = m.start;
    if (start >= 2 && text[start - 1] == '@' && text[start - 2] == '/') start -= 1;
    while (start > 0 && text[start - 1] == '/') {
      std::string_view prefix = text.substr(0, start - 1);
      Match seg = FirstMatch(reSegment(), prefix);
      if (seg.groups.empty()) break;
      if (seg.groups[0] == "." || seg.groups[0] == "..") break;
      start = seg.start;
    }
    out.push_back({start, m.end});
  }
  return out;
}

std::vector<std::string_view> splitSpecSurfaceClauses(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : base::Split(text, "\n")) {
    size_t pos = 0;
    for (const auto& m : AllMatches(reClauseBreak(), line)) {
      std::string_view piece = line.substr(pos, m.start - pos);
      if (!base::TrimSpace(piece).empty()) out.push_back(piece);
      pos = m.end;
    }
    std::string_view rest = line.substr(pos);
    if (!base::TrimSpace(rest).empty()) out.push_back(rest);
  }
  return out;
}

bool isLiteralSourcePath(std::string_view span) {
  std::string_view t = base::TrimSpace(span);
  if (!isConcreteRequiredPath(t)) return false;
  if (base::Contains(t, "/")) return true;
  std::string stem = withoutExt(base::filepath::Base(base::TrimPrefix(t, "./")));
  return !stem.empty() && stem[0] >= 'a' && stem[0] <= 'z';
}

bool isRelativeModuleSpecifier(std::string_view text, size_t start, std::string_view span) {
  size_t pos;
  if (base::HasPrefix(span, "./") || base::HasPrefix(span, "../")) {
    pos = start;
  } else if (start >= 2 && text.substr(start - 2, 2) == "./") {
    pos = start - 2;
  } else if (start >= 3 && text.substr(start - 3, 3) == "../") {
    pos = start - 3;
  } else {
    return false;
  }
  std::string prefix =
      base::ToLower(base::TrimRight(text.substr(0, pos), std::string_view(" \t\n\r'\"`()")));
  for (std::string_view w : {"from", "import", "require"}) {
    if (!base::HasSuffix(prefix, w)) continue;
    if (prefix.size() == w.size() || !isWordByte(prefix[prefix.size() - w.size() - 1])) return true;
  }
  return false;
}

bool isPathLikeInvocation(std::string_view text, size_t end) {
  size_t i = end;
  auto skipSpace = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
      ++i;
  };
  skipSpace();
  while (i < text.size() && text[i] == '`') {
    ++i;
    skipSpace();
  }
  return i < text.size() && text[i] == '(';
}

bool isReferenceIdent(std::string_view word) {
  if (word.size() <= 3) return false;
  if (base::ToUpper(word) == word) return false;
  return !referenceStopWords().contains(word);
}

std::string normalizeSpecDecl(std::string_view decl) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(decl)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  out = base::ReplaceAll(out, ", )", ")");
  out = base::ReplaceAll(out, ",)", ")");
  out = base::ReplaceAll(out, "( ", "(");
  out = base::ReplaceAll(out, " )", ")");
  return out;
}

bool specDeclLooksComplete(std::string_view decl) {
  if (decl.empty() || base::Contains(decl, "...") || base::Contains(decl, "\u2026") ||
      base::HasSuffix(decl, "{") || base::HasSuffix(decl, "}"))
    return false;
  size_t sp = decl.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? decl : decl.substr(sp + 1);
  if (last.empty()) return false;
  if (base::HasSuffix(last, ")") || base::HasSuffix(last, "]")) return true;
  if (last[0] >= 'A' && last[0] <= 'Z') return true;
  return resultTypeWords().contains(last);
}

bool containsReceiverMethod(std::string_view text, std::string_view name) {
  if (base::TrimSpace(name).empty()) return false;
  RE2 re("(?m)\\bfunc\\s*\\([^\\r\\n)]*\\)\\s*" +
         RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) +
         "\\s*(?:\\[[^\\]\\r\\n]*\\])?\\s*\\(");
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool containsIdent(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (size_t pos = text.find(name); pos != std::string_view::npos;
       pos = text.find(name, pos + 1)) {
    bool left = pos == 0 || !isWordByte(text[pos - 1]);
    size_t end = pos + name.size();
    bool right = end == text.size() || !isWordByte(text[end]);
    if (left && right) return true;
  }
  return false;
}

bool anyPathSatisfies(const std::vector<std::string>& paths, std::string_view wanted) {
  std::string_view w = stripLead(wanted);
  for (const auto& raw : paths) {
    std::string_view p = stripLead(raw);
    if (base::HasSuffix(p, w)) return true;
    if (w.size() > p.size() && base::HasSuffix(w, p) && w[w.size() - p.size() - 1] == '/')
      return true;
  }
  return false;
}

std::string stemRoot(std::string_view name) {
  std::string s = withoutExt(name);
  s = std::string(base::TrimSuffix(s, "_test"));
  s = std::string(base::TrimSuffix(s, ".test"));
  s = std::string(base::TrimSuffix(s, ".spec"));
  return trimmed(s);
}

bool goalPathExists(std::string_view root, std::string_view path) {
  std::string p = base::filepath::Clean(stripLead(base::TrimSpace(path)));
  if (p == "." || p == ".." || base::HasPrefix(p, "../")) return false;
  auto info = base::Stat(base::filepath::Join(std::string(root), p));
  return info && !info->is_dir;
}

bool workspaceHasPath(std::string_view root, std::string_view wanted) {
  if (workspaceContextSkipDirs().contains(base::filepath::Base(root))) return false;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return false;
  bool found = false;
  walkWorkspace(*r, true, [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode) || !visibleWorkspaceFileAt(*r, rel, st)) return WalkStep::kContinue;
    if (anyPathSatisfies({rel}, wanted)) {
      found = true;
      return WalkStep::kStop;
    }
    return WalkStep::kContinue;
  });
  return found;
}

}  // namespace detail

bool isConcreteRequiredPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty() || base::Contains(t, "*") || base::Contains(t, "?")) return false;
  std::string b = base::filepath::Base(t);
  if (base::HasPrefix(b, "_") || base::HasPrefix(b, ".")) return false;
  return !base::TrimSpace(withoutExt(b)).empty();
}

std::vector<SpecToken> ExtractSpecSurface(const std::vector<std::string>& texts) {
  const std::string T = base::Join(std::span<const std::string>(texts), "\n");
  tokenList tokens;
  for (const auto& m : AllMatches(reReceiverMethod(), T))
    tokens.add("method", trimmed(m.groups[1]), trimmed(m.groups[0]));
  for (const auto& m : AllMatches(reExportedFunc(), T))
    tokens.add("func", trimmed(m.groups[1]), trimmed(m.groups[0]));
  for (const auto& m : AllMatches(reDecl(), T)) {
    if (m.end < T.size() && T[m.end] == ':') continue;
    std::string norm = detail::normalizeSpecDecl(m.groups[0]);
    if (!detail::specDeclLooksComplete(norm)) continue;
    tokens.add("decl", norm, trimmed(m.groups[0]));
  }
  for (const auto& m : AllMatches(reMethodCall(), T))
    tokens.add("method", trimmed(m.groups[1]), trimmed(m.groups[0]));
  for (const auto& m : AllMatches(reType(), T))
    tokens.add("type", trimmed(m.groups[1]), trimmed(m.groups[0]));
  for (const auto& m : AllMatches(reBackquoted(), T)) {
    std::string inner = trimmed(m.groups[1]);
    if (!RE2::FullMatch(inner, reBareIdent())) continue;
    if (inner[0] < 'A' || inner[0] > 'Z' || symbolStopWords().contains(inner)) continue;
    tokens.add("symbol", inner, std::string(m.groups[0]));
  }
  for (const auto& loc : detail::goalPathLocs(T)) {
    std::string_view span = std::string_view(T).substr(loc.start, loc.end - loc.start);
    if (detail::isRelativeModuleSpecifier(T, loc.start, span)) continue;
    if (!detail::isLiteralSourcePath(span) &&
        !(loc.start >= 2 && std::string_view(T).substr(loc.start - 2, 2) == "./"))
      continue;
    if (detail::isPathLikeInvocation(T, loc.end)) continue;
    tokens.add("path", trimmed(span), trimmed(span));
  }
  for (std::string_view clause : detail::splitSpecSurfaceClauses(T)) {
    std::vector<std::string_view> paths;
    for (const auto& loc : detail::goalPathLocs(clause))
      paths.push_back(clause.substr(loc.start, loc.end - loc.start));
    if (paths.empty()) continue;
    for (const auto& m : AllMatches(reInnerCapital(), clause)) {
      std::string_view word = m.groups[0];
      if (!detail::isReferenceIdent(word)) continue;
      for (std::string_view p : paths) {
        if ((detail::isLiteralSourcePath(p) || base::HasPrefix(p, "./")) && p != word)
          tokens.add("ref", trimmed(word), trimmed(p));
      }
    }
  }
  return tokens.sorted();
}

std::string RequiredSurfaceHint(const std::vector<std::string>& texts) {
  auto tokens = ExtractSpecSurface(texts);
  if (tokens.empty()) return "";
  std::vector<std::string> idents, files;
  std::set<std::string> seenIdent, seenFile;
  bool method = false;
  for (const auto& t : tokens) {
    if (t.Kind == "path") {
      if (seenFile.insert(t.Ident).second) files.push_back(t.Ident);
      continue;
    }
    if (seenIdent.insert(t.Ident).second) idents.push_back("`" + t.Ident + "`");
    if (t.Kind == "method") method = true;
  }
  std::string out =
      "REQUIRED PUBLIC SURFACE \u2014 the goal names these exactly; use them VERBATIM. Do NOT "
      "rename, re-case, or restyle them, and do not wrap them behind a differently-named symbol:";
  if (!idents.empty())
    out += "\n  identifiers: " + base::Join(std::span<const std::string>(idents), ", ");
  if (!files.empty()) out += "\n  files: " + base::Join(std::span<const std::string>(files), ", ");
  if (method)
    out +=
        "\n  method shape: a goal-declared Go method must remain a receiver declaration (`func "
        "(receiver) Name(...)`), never a free function that takes the receiver as its first "
        "argument.";
  out += "\nIf tests are part of this task, assert against these exact names.";
  return out;
}

std::vector<SpecToken> CheckSpecSurface(const std::vector<SpecToken>& tokens,
                                        const std::map<std::string, std::string>& files) {
  std::vector<SpecToken> missing;
  if (tokens.empty() || files.empty()) return missing;
  std::string corpus;
  std::vector<std::string> paths;
  for (const auto& [path, text] : files) {
    corpus += text;
    corpus += "\n";
    paths.push_back(path);
  }
  const std::string norm = detail::normalizeSpecDecl(corpus);
  for (const auto& t : tokens) {
    bool report;
    if (t.Kind == "path") {
      report = !detail::anyPathSatisfies(paths, t.Ident);
    } else if (t.Kind == "decl") {
      report = !base::Contains(norm, t.Ident);
    } else if (t.Kind == "ref") {
      report = false;
      for (const auto& [path, text] : files) {
        if (!detail::anyPathSatisfies({path}, t.Source)) continue;
        report = !detail::containsIdent(text, t.Ident);
        break;
      }
    } else if (t.Kind == "method") {
      report = !detail::containsReceiverMethod(corpus, t.Ident);
    } else {
      report = !detail::containsIdent(corpus, t.Ident);
    }
    if (report) missing.push_back(t);
  }
  return missing;
}

std::vector<std::string> MissingGoalPaths(std::string_view goal, std::string_view root,
                                          const std::set<std::string>& seeded) {
  std::vector<std::string> out;
  if (base::TrimSpace(goal).empty() || base::TrimSpace(root).empty()) return out;
  std::vector<std::string> wanted;
  for (const auto& t : ExtractSpecSurface({std::string(goal)})) {
    if (t.Kind == "path" && isConcreteRequiredPath(t.Ident)) wanted.push_back(t.Ident);
  }
  if (wanted.empty()) return out;
  const auto listing = collectTree(root);
  for (const auto& w : wanted) {
    if (!base::Contains(w, "/")) {
      std::string anchor = seededAnchorDir(seeded, w);
      if (anchor.empty() || seededFileExists(root, seeded, w)) continue;
      std::string expected = anchor == "." ? w : anchor + "/" + w;
      if (!detail::goalPathExists(root, expected) &&
          std::find(listing.begin(), listing.end(), expected) == listing.end())
        out.push_back(expected);
      continue;
    }
    if (detail::goalPathExists(root, w) || detail::anyPathSatisfies(listing, w)) continue;
    if (listing.size() > kListingStop && detail::workspaceHasPath(root, w)) continue;
    out.push_back(w);
  }
  return out;
}

}  // namespace tessivane::agentloop
