// Scope source windows: the code of a file, symbol or folder scope as the judge sees it.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/indexer/core/core.h"
#include "internal/semantic/semantic.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

bool usedBinding(const core::FunctionDependency& d) {
  if (d.Namespace != "value" && d.Namespace != "namespace") return false;
  const auto& r = d.Resolution;
  if (r != "lexical" && r != "compiler" && r != "external_module" && r != "import_declared" &&
      r != "module_resolved")
    return false;
  return !base::TrimSpace(d.LocalName).empty();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : base::Split(text, "\n")) out.emplace_back(l);
  return out;
}

fileEvidenceCache::Lines readLines(std::string_view root, fileEvidenceCache* cache,
                                   std::string_view file) {
  if (cache) return cache->sourceLines(file);
  fileEvidenceCache::Lines l;
  if (auto text = readProjectFile(root, file); text) {
    l.text = std::move(*text);
    l.lines = splitLines(l.text);
    l.ok = true;
  }
  return l;
}

}  // namespace

bool lineDeclaresSymbol(std::string_view line, std::string_view name) {
  if (name.empty() || !base::Contains(line, name)) return false;
  auto t = base::TrimSpace(line);
  std::string n(name);
  for (const std::string& p : {"function " + n, "class " + n, "def " + n, "func " + n,
                               " " + n + "(", " " + n + " =", " " + n + ":"})
    if (base::Contains(t, p)) return true;
  return base::HasPrefix(t, n + "(") || base::HasPrefix(t, n + " =");
}

int64_t lineEndForWindow(int64_t startLine, std::string_view text) {
  int64_t s = std::max<int64_t>(startLine, 1);
  if (text.empty()) return s;
  int64_t nl = std::count(text.begin(), text.end(), '\n');
  return text.back() == '\n' ? s + nl - 1 : s + nl;
}

std::string sliceFileLines(const std::vector<std::string>& lines, int64_t start, int64_t end) {
  start = std::max<int64_t>(start, 1);
  int64_t n = static_cast<int64_t>(lines.size());
  if (n < start) return "";
  end = std::min(std::max(end, start), n);
  std::string out;
  for (int64_t i = start; i <= end; ++i) {
    if (i > start) out += '\n';
    out += lines[static_cast<size_t>(i - 1)];
  }
  return out;
}

std::vector<lineRange> mergeNearbyLineRanges(std::vector<lineRange> ranges, int64_t gap) {
  if (ranges.empty()) return {};
  std::sort(ranges.begin(), ranges.end(), [](const lineRange& a, const lineRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<lineRange> out = {ranges.front()};
  for (size_t i = 1; i < ranges.size(); ++i) {
    auto& last = out.back();
    if (ranges[i].start > last.end + gap)
      out.push_back(ranges[i]);
    else if (ranges[i].end > last.end)
      last.end = ranges[i].end;
  }
  return out;
}

joinedRanges joinEvalRanges(const std::vector<std::string>& lines,
                            const std::vector<lineRange>& ranges) {
  joinedRanges out;
  if (ranges.empty()) return out;
  if (ranges.size() == 1) {
    out.text = sliceFileLines(lines, ranges[0].start, ranges[0].end);
    out.numbered = numberSourceLinesFrom(out.text, static_cast<int>(ranges[0].start));
    out.startLine = ranges[0].start;
    return out;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string slice = sliceFileLines(lines, ranges[i].start, ranges[i].end);
    if (i > 0) out.text += '\n';
    out.text += slice;
    out.numbered += numberSourceLinesFrom(slice, static_cast<int>(ranges[i].start));
  }
  out.startLine = -1;
  return out;
}

bool sameFileUsedBinding(const std::vector<core::FunctionDependency>& env,
                         std::string_view filePath, const indexer::core::SymbolRecord& symbol) {
  auto name = base::TrimSpace(symbol.Name);
  if (name.empty()) return false;
  for (const auto& d : env)
    if (usedBinding(d) && d.LocalName == name &&
        (d.Declaration.FilePath.empty() || d.Declaration.FilePath == filePath))
      return true;
  return false;
}

std::string formatUsedBindings(const std::vector<core::FunctionDependency>& env) {
  std::string out;
  for (const auto& d : env) {
    if (!usedBinding(d)) continue;
    out += "- " + d.LocalName + ": " + d.Origin + " " + d.Resolution;
    if (auto f = base::TrimSpace(d.Declaration.FilePath); !f.empty()) {
      out += " at " + std::string(f);
      if (d.Declaration.Span.StartLine > 0)
        out += ":" + std::to_string(d.Declaration.Span.StartLine);
    }
    out += "\n";
  }
  return out;
}

std::string directoryDigestFromSnapshot(std::string_view folder, const IndexSnapshot* snapshot) {
  std::string f(base::Trim(folder, "/"));
  std::vector<std::string> files;
  if (snapshot)
    for (const auto& [path, _] : snapshot->SymbolsByFile)
      if (f.empty() || path == f || base::HasPrefix(path, f + "/")) files.push_back(path);
  std::sort(files.begin(), files.end());
  if (files.size() > 200) files.resize(200);
  return "Directory: " + f + "\nIndexed files:\n" + base::Join(files, "\n");
}

symbolWindow symbolSourceWindowAt(std::string_view root, fileEvidenceCache* cache,
                                  const indexer::core::SymbolRecord& symbol) {
  symbolWindow w;
  if (symbol.LineStart <= 0 || base::TrimSpace(symbol.FilePath).empty()) return w;
  auto l = readLines(root, cache, symbol.FilePath);
  if (!l.ok) return w;
  int64_t n = static_cast<int64_t>(l.lines.size());
  int64_t start = symbol.LineStart;
  if (n < start) {
    w.truncated = true;
    return w;
  }
  std::string name(base::TrimSpace(symbol.Name));
  int64_t first = start;
  for (int64_t i = start; i >= 1 && i >= start - 32; --i)
    if (lineDeclaresSymbol(l.lines[static_cast<size_t>(i - 1)], name)) {
      first = i;
      break;
    }
  int64_t want = std::max(symbol.LineEnd, start);
  int64_t end = std::max(std::min(want, n), first);
  w.text = sliceFileLines(l.lines, first, end);
  w.startLine = first;
  w.truncated = n < want;
  w.ok = true;
  return w;
}

symbolWindow symbolSourceWindowWith(std::string_view root, fileEvidenceCache* cache,
                                    const indexer::core::SymbolRecord& symbol) {
  auto w = symbolSourceWindowAt(root, cache, symbol);
  if (w.truncated) w.ok = false;
  return w;
}

symbolEvalSource symbolEvalSourceWith(std::string_view root, fileEvidenceCache* cache,
                                      const indexer::core::SymbolRecord& symbol,
                                      const IndexSnapshot* snapshot) {
  symbolEvalSource out;
  auto own = symbolSourceWindowAt(root, cache, symbol);
  if (!own.ok || own.truncated) return out;
  auto l = readLines(root, cache, symbol.FilePath);
  std::vector<core::FunctionDependency> env;
  if (l.ok) {
    auto compute = [&] {
      auto [fenv, found] = semantic::EnvironmentByFunctionName(symbol.FilePath, l.text,
                                                               base::TrimSpace(symbol.Name));
      return found ? fenv.Dependencies : std::vector<core::FunctionDependency>{};
    };
    env = cache ? cache->environmentFor(symbol.FilePath, symbol.Name, compute) : compute();
    std::vector<lineRange> ranges = {{own.startLine, lineEndForWindow(own.startLine, own.text)}};
    std::vector<indexer::core::SymbolRecord> fileSymbols;
    if (snapshot) {
      if (auto it = snapshot->SymbolsByFile.find(symbol.FilePath);
          it != snapshot->SymbolsByFile.end())
        fileSymbols = it->second;
      else
        for (const auto& s : snapshot->Symbols)
          if (s.FilePath == symbol.FilePath) fileSymbols.push_back(s);
    }
    for (const auto& other : fileSymbols) {
      if (other.SymbolID == symbol.SymbolID) continue;
      if (!sameFileUsedBinding(env, symbol.FilePath, other)) continue;
      auto ow = symbolSourceWindowAt(root, cache, other);
      if (!ow.ok || ow.truncated) continue;
      ranges.push_back({ow.startLine, std::max(other.LineEnd, ow.startLine)});
    }
    auto joined = joinEvalRanges(l.lines, mergeNearbyLineRanges(ranges, 2));
    if (!joined.text.empty()) {
      out.text = joined.text;
      out.numbered = joined.numbered;
      out.startLine = joined.startLine;
      out.environment = env;
      out.ok = true;
      return out;
    }
  }
  out.text = own.text;
  out.numbered = numberSourceLinesFrom(own.text, static_cast<int>(own.startLine));
  out.startLine = own.startLine;
  out.environment = env;
  out.ok = true;
  return out;
}

base::Result<scopeRead> readScopeSourceFromSnapshotWith(std::string_view scopeType,
                                                        std::string_view scopeID, std::string_view,
                                                        std::string_view root,
                                                        fileEvidenceCache* cache,
                                                        const IndexSnapshot* snapshot) {
  scopeRead out;
  if (scopeType == "symbol") {
    const indexer::core::SymbolRecord* sym = nullptr;
    if (snapshot)
      if (auto it = snapshot->SymbolByID.find(std::string(scopeID));
          it != snapshot->SymbolByID.end())
        sym = &it->second;
    if (!sym) return base::Fail("symbol not found: " + std::string(scopeID));
    out.language = sym->Language;
    if (auto ev = symbolEvalSourceWith(root, cache, *sym, snapshot); ev.ok) {
      out.source = ev.text;
    } else if (auto w = symbolSourceWindowWith(root, cache, *sym); w.ok) {
      out.source = w.text;
    } else if (auto snip = base::TrimSpace(sym->SourceSnippet); !snip.empty()) {
      out.source = std::string(snip);
    } else {
      ASSIGN_OR_RETURN(out.source, readProjectFile(root, sym->FilePath));
    }
  } else if (scopeType == "directory") {
    out.source = directoryDigestFromSnapshot(scopeID, snapshot);
    out.language = "mixed";
  } else if (scopeType == "file") {
    if (cache) {
      auto l = cache->sourceLines(scopeID);
      if (!l.ok) {
        ASSIGN_OR_RETURN(out.source, readProjectFile(root, scopeID));
      } else {
        out.source = l.text;
      }
    } else {
      ASSIGN_OR_RETURN(out.source, readProjectFile(root, scopeID));
    }
    out.language = languageForPath(scopeID);
  } else {
    return base::Fail("unknown scope type " + base::Quote(scopeType));
  }
  out.sourceHash = indexer::core::SHA256Utf8(out.source);
  return out;
}

}  // namespace tessivane::services
