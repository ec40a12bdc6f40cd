#include "internal/agentloop/api_inventory.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "internal/agentloop/go_symbols.h"
#include "internal/agentloop/match_util.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::agentloop {

namespace {

constexpr size_t kConsideredFiles = 320;
constexpr size_t kCallSites = 12;
constexpr size_t kPromptSymbolLines = 72;

const RE2& reTSDecl() {
  static const RE2 re(
      R"((?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(function|class|const|let|var|interface|type|enum)\s+([A-Za-z_$][A-Za-z0-9_$]*))");
  return re;
}
const RE2& reTSExportList() {
  static const RE2 re("(?m)^\\s*export\\s*\\{([^}\\n]+)\\}");
  return re;
}

bool isGoPath(std::string_view p) {
  return base::EqualFold(base::filepath::Ext(p), ".go");
}

bool exportListName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string joinComma(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ", ");
}

}  // namespace

bool isSourceAPIPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  return ext == ".go" || ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx";
}

std::vector<std::string> collectSourceAPIPaths(std::string_view root) {
  std::vector<std::string> out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  walkWorkspace(*r, true, [&](const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      std::string c = base::filepath::Clean(rel);
      if (isSourceAPIPath(c)) out.push_back(c);
    }
    return WalkStep::kContinue;
  });
  std::sort(out.begin(), out.end());
  if (out.size() > kConsideredFiles) out.resize(kConsideredFiles);
  return out;
}

std::pair<std::vector<sourceAPISymbol>, bool> exportedSourceSymbols(std::string_view rel,
                                                                    std::string_view content) {
  std::vector<sourceAPISymbol> out;
  std::string path(rel);
  if (isGoPath(rel)) {
    auto [symbols, complete] = parseGoSymbols(rel, content, false);
    for (const auto& s : symbols)
      if (!s.Name.empty() && s.Name[0] >= 'A' && s.Name[0] <= 'Z')
        out.push_back({s.Name, "go_export", path, {}});
    return {out, complete};
  }
  for (const auto& m : detail::AllMatches(reTSDecl(), content))
    out.push_back({std::string(m.groups[2]), "ts_" + std::string(m.groups[1]), path, {}});
  for (const auto& m : detail::AllMatches(reTSExportList(), content)) {
    for (std::string_view piece : base::Split(m.groups[1], ",")) {
      std::string_view p = base::TrimSpace(piece);
      if (auto cut = base::Cut(p, " as ")) p = base::TrimSpace(cut->first);
      if (exportListName(p)) out.push_back({std::string(p), "ts_export", path, {}});
    }
  }
  return {out, true};
}

std::optional<std::set<std::string>> goCallNames(std::string_view, std::string_view source) {
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, source);
  if (!tree || tree->HasError()) return std::nullopt;
  std::set<std::string> names;
  tree->Walk([&](const treesitter::Node& n) {
    if (n.Type() != "call_expression") return true;
    treesitter::Node fn = n.ChildByField("function");
    if (fn.Type() == "identifier") {
      names.emplace(tree->Text(fn));
    } else if (fn.Type() == "selector_expression") {
      treesitter::Node field = fn.ChildByField("field");
      if (!field.IsNull()) names.emplace(tree->Text(field));
    }
    return true;
  });
  return names;
}

void attachSourceAPICallSites(std::string_view root, const std::vector<std::string>& considered,
                              std::vector<sourceAPISymbol>& symbols) {
  if (symbols.empty() || considered.empty()) return;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return;
  // Files are read one at a time: memory stays bounded by the largest scanned file.
  struct patterns {
    std::unique_ptr<RE2> call, markup;
  };
  std::vector<patterns> pats;
  for (const auto& s : symbols) {
    std::string quoted = RE2::QuoteMeta(s.Name);
    pats.push_back({std::make_unique<RE2>("\\b" + quoted + "\\s*\\("),
                    std::make_unique<RE2>("<\\s*" + quoted + "(?:\\s|/|>)")});
  }
  std::vector<std::set<std::string>> sites(symbols.size());
  std::map<std::string, std::set<std::string>> callers;
  for (const auto& p : considered) {
    auto content = readFileAt(*r, p, kMaxScannedSourceBytes);
    if (!content) continue;
    if (isGoPath(p)) {
      if (auto names = goCallNames(p, *content))
        for (const auto& n : *names) callers[n].insert(p);
      continue;
    }
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (p == symbols[i].Path) continue;
      if (RE2::PartialMatch(*content, *pats[i].call) ||
          RE2::PartialMatch(*content, *pats[i].markup))
        sites[i].insert(p);
    }
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (auto it = callers.find(symbols[i].Name); it != callers.end())
      sites[i].insert(it->second.begin(), it->second.end());
    symbols[i].CallSites.assign(sites[i].begin(), sites[i].end());
    if (symbols[i].CallSites.size() > kCallSites) symbols[i].CallSites.resize(kCallSites);
  }
}

sourceAPIInventory buildSourceAPIInventory(std::string_view root,
                                           const std::vector<std::string>& approved,
                                           const std::vector<std::string>& upstream,
                                           const std::vector<std::string>& directed) {
  sourceAPIInventory inv;
  if (base::TrimSpace(root).empty()) return inv;
  std::set<std::string> scope, scopeDirs, readOnly;
  for (const auto* list : {&approved, &upstream}) {
    for (const auto& p : *list) {
      std::string c = cleanEvidencePath(p);
      if (c.empty() || !isSourceAPIPath(c)) continue;
      scope.insert(c);
      scopeDirs.insert(base::filepath::Dir(c));
    }
  }
  for (const auto& p : directed) {
    std::string c = cleanEvidencePath(p);
    if (!c.empty() && isSourceAPIPath(c)) readOnly.insert(c);
  }
  inv.ScopeFiles.assign(scope.begin(), scope.end());
  inv.ReadOnlyFiles.assign(readOnly.begin(), readOnly.end());
  if (scope.empty() && readOnly.empty()) return inv;
  auto considered = collectSourceAPIPaths(root);
  inv.ScannedFiles = static_cast<int>(considered.size());
  auto r = base::ConfinedRoot::Open(root);
  std::set<std::string> partial;
  std::vector<sourceAPISymbol> symbols;
  for (const auto& p : considered) {
    if (!scope.contains(p) && !readOnly.contains(p) && !scopeDirs.contains(base::filepath::Dir(p)))
      continue;
    auto content = r ? readFileAt(*r, p, kMaxScannedSourceBytes) : std::nullopt;
    if (!content) {
      partial.insert(p);
      continue;
    }
    auto [found, complete] = exportedSourceSymbols(p, *content);
    if (!complete) partial.insert(p);
    for (auto& s : found) symbols.push_back(std::move(s));
  }
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<sourceAPISymbol> unique;
  for (auto& s : symbols)
    if (seen.insert({s.Path, s.Name, s.Kind}).second) unique.push_back(std::move(s));
  attachSourceAPICallSites(root, considered, unique);
  std::stable_sort(unique.begin(), unique.end(),
                   [](const sourceAPISymbol& a, const sourceAPISymbol& b) {
                     return std::tie(a.Path, a.Name, a.Kind) < std::tie(b.Path, b.Name, b.Kind);
                   });
  inv.Symbols = std::move(unique);
  inv.PartialFiles.assign(partial.begin(), partial.end());
  return inv;
}

nlohmann::ordered_json ToJSON(const sourceAPIInventory& inv) {
  nlohmann::ordered_json symbols = nlohmann::ordered_json::array();
  for (const auto& s : inv.Symbols)
    symbols.push_back(base::Obj()
                          .Field("name", s.Name)
                          .Field("kind", s.Kind)
                          .Field("path", s.Path)
                          .FieldOmitEmpty("call_sites", s.CallSites)
                          .Build());
  return base::Obj()
      .Field("version", inv.Version)
      .FieldOmitEmpty("scope_files", inv.ScopeFiles)
      .FieldOmitEmpty("read_only_files", inv.ReadOnlyFiles)
      .Field("scanned_files", inv.ScannedFiles)
      .FieldOmitEmpty("partial_files", inv.PartialFiles)
      .FieldOmitEmpty("symbols", symbols)
      .Field("reference_kind", inv.ReferenceKind)
      .Build();
}

std::string encodeSourceAPIInventory(const sourceAPIInventory& inv) {
  if (inv.ScopeFiles.empty() && inv.ReadOnlyFiles.empty()) return "";
  auto text = base::Marshal(ToJSON(inv));
  return text ? *text : "";
}

std::string sourceAPIInventoryPrompt(const sourceAPIInventory& inv) {
  if (inv.ScopeFiles.empty() && inv.ReadOnlyFiles.empty()) return "";
  std::string out =
      "## ENGINE-EXTRACTED LOCAL API INVENTORY\n\nInspect and reuse these existing local APIs "
      "before adding an integration or component. Preserve the approved file scope; a recovery "
      "patch must change only the smallest scoped files needed to resolve the recorded compiler "
      "or validation evidence.\n";
  if (!inv.ReadOnlyFiles.empty())
    out +=
        "Read-only task-directed local API dependencies (inspect/import them, but do NOT edit or "
        "add them to your file scope): " +
        joinComma(inv.ReadOnlyFiles) + ".\n";
  if (inv.Symbols.empty())
    out +=
        "- No existing exported source symbols were extracted from this task scope or its "
        "read-only dependencies.\n";
  for (size_t i = 0; i < inv.Symbols.size(); ++i) {
    if (i == kPromptSymbolLines) {
      out += "- \u2026 (" + std::to_string(inv.Symbols.size() - i) +
             " additional exported symbols omitted)\n";
      break;
    }
    const auto& s = inv.Symbols[i];
    out += "- " + s.Kind + " " + s.Name + " (" + s.Path + ")";
    if (!s.CallSites.empty()) out += "; call/reference sites: " + joinComma(s.CallSites);
    out += "\n";
  }
  if (!inv.PartialFiles.empty())
    out += "- Partially parsed sources: " + joinComma(inv.PartialFiles) +
           "; validate the actual local API with the compiler/typecheck after the patch.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tessivane::agentloop
