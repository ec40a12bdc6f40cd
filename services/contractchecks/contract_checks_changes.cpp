// Changed-file verification for the changes view: per file of a diff, the functions the diff
// touches, the rules and tests of the file and how their stored verdicts stand. Read only.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/verify/file_role.h"
#include "internal/verify/severity.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr size_t kMaxVerifiedDiffFiles = 300;

std::string stripCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "a/x" or "b/x" as git writes them; "/dev/null" is empty.
std::string diffSidePath(std::string_view p) {
  p = base::TrimSpace(p);
  if (auto tab = p.find('\t'); tab != std::string_view::npos) p = p.substr(0, tab);
  if (p == "/dev/null") return "";
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  if (base::HasPrefix(p, "a/") || base::HasPrefix(p, "b/")) p.remove_prefix(2);
  return std::string(p);
}

void tally(ChangesVerificationCounts& c, const ChangedRule& r) {
  ++c.Total;
  if (r.Bucket == "stale") {
    ++c.NotRechecked;
    if (r.Check.Status == "failing") ++c.WasFailing;
  } else if (r.Bucket == "failing") {
    ++c.Failing;
  } else if (r.Bucket == "passing") {
    ++c.Passing;
  } else if (r.Bucket == "warning") {
    ++c.Warnings;
  } else if (r.Bucket == "checking") {
    ++c.Checking;
  } else if (r.Bucket == "unavailable") {
    ++c.Unavailable;
  } else if (r.Bucket == "unchecked") {
    ++c.Unchecked;
  }
  if (r.Orphaned) ++c.Orphaned;
}

std::string bucketFor(const ContractCheck& row) {
  const auto& s = row.Status;
  if (s == "running") return "checking";
  if ((row.Stale && (s == "passing" || s == "warning" || s == "failing" || s == "not_run")) ||
      s == "stale")
    return "stale";
  if (s == "failing" || s == "warning" || s == "passing") return s;
  if (s == "error" || s == "needs_install") return "unavailable";
  return "unchecked";
}

}  // namespace

// ---- Diffs --------------------------------------------------------------------------------------

std::vector<diffFileChunk> splitDiffFiles(std::string_view diff) {
  std::vector<diffFileChunk> out;
  diffFileChunk* cur = nullptr;
  bool inHunk = false;
  for (auto line : base::Split(diff, "\n")) {
    if (base::HasPrefix(line, "diff --git ") || base::HasPrefix(line, "diff --cc ") ||
        base::HasPrefix(line, "diff --combined ")) {
      out.emplace_back();
      cur = &out.back();
      cur->Combined = !base::HasPrefix(line, "diff --git ");
      cur->Change = "modified";
      inHunk = false;
      if (!cur->Combined) {
        auto rest = line.substr(11);
        if (auto sp = rest.find(" b/"); sp != std::string_view::npos) {
          cur->OldPath = diffSidePath(rest.substr(0, sp));
          cur->Path = diffSidePath(rest.substr(sp + 1));
        }
      } else {
        cur->Path = std::string(base::TrimSpace(line.substr(line.find(' ', 5) + 1)));
      }
      continue;
    }
    if (!cur) continue;
    cur->Body += line;
    cur->Body += "\n";
    if (inHunk) {
      if (base::HasPrefix(line, "+")) ++cur->Additions;
      if (base::HasPrefix(line, "-")) ++cur->Deletions;
      if (base::HasPrefix(line, "@@")) continue;
      if (line.empty() || line[0] == ' ' || line[0] == '+' || line[0] == '-' || line[0] == '\\')
        continue;
    }
    if (base::HasPrefix(line, "@@")) {
      inHunk = true;
    } else if (base::HasPrefix(line, "new file mode")) {
      cur->Change = "added";
    } else if (base::HasPrefix(line, "deleted file mode")) {
      cur->Change = "deleted";
    } else if (base::HasPrefix(line, "rename from ")) {
      cur->Change = "renamed";
      cur->OldPath = std::string(line.substr(12));
    } else if (base::HasPrefix(line, "rename to ")) {
      cur->Path = std::string(line.substr(10));
    } else if (base::HasPrefix(line, "Binary files ") ||
               base::HasPrefix(line, "GIT binary patch")) {
      cur->Binary = true;
    } else if (base::HasPrefix(line, "--- ")) {
      if (auto p = diffSidePath(line.substr(4)); !p.empty()) cur->OldPath = p;
    } else if (base::HasPrefix(line, "+++ ")) {
      if (auto p = diffSidePath(line.substr(4)); !p.empty()) cur->Path = p;
    }
  }
  for (auto& c : out)
    if (c.Change != "renamed" && c.OldPath == c.Path) c.OldPath.clear();
  return out;
}

std::vector<diffHunk> parseChunkHunks(const diffFileChunk& chunk) {
  std::vector<diffHunk> out;
  if (chunk.Binary || chunk.Combined) return out;
  diffHunk* cur = nullptr;
  int64_t newLine = 0;
  for (auto line : base::Split(chunk.Body, "\n")) {
    if (base::HasPrefix(line, "@@ ")) {
      auto plus = line.find(" +");
      if (plus == std::string_view::npos) {
        cur = nullptr;
        continue;
      }
      auto spec = line.substr(plus + 2);
      spec = spec.substr(0, spec.find(' '));
      auto comma = spec.find(',');
      auto start = parseInt(spec.substr(0, comma));
      out.emplace_back();
      cur = &out.back();
      cur->NewStart = start ? *start : 0;
      cur->NewCount =
          comma == std::string_view::npos ? 1 : parseInt(spec.substr(comma + 1)).value_or(0);
      newLine = cur->NewStart;
      continue;
    }
    if (!cur || line.empty()) continue;
    diffLine dl;
    if (line[0] == '+') {
      dl.Kind = "added";
      dl.NewLine = newLine++;
    } else if (line[0] == ' ') {
      dl.Kind = "context";
      dl.NewLine = newLine++;
    } else if (line[0] == '-') {
      dl.Kind = "removed";
      dl.NewLine = newLine;  // the position where the line was
    } else {
      continue;
    }
    dl.Text = std::string(line.substr(1));
    cur->Lines.push_back(std::move(dl));
  }
  return out;
}

bool alignsWithDisk(const std::vector<diffHunk>& hunks, const std::vector<std::string>& lines) {
  for (const auto& h : hunks)
    for (const auto& l : h.Lines) {
      if (l.Kind == "removed") continue;
      if (l.NewLine < 1 || static_cast<size_t>(l.NewLine) > lines.size()) return false;
      if (stripCR(lines[static_cast<size_t>(l.NewLine - 1)]) != stripCR(l.Text)) return false;
    }
  return true;
}

bool indexBehindDisk(const std::vector<indexer::core::SymbolRecord>& symbols,
                     const std::vector<std::string>& lines) {
  for (const auto& s : symbols) {
    if (s.SourceSnippet.empty()) continue;
    if (s.LineStart <= 0 || s.LineEnd < s.LineStart ||
        static_cast<size_t>(s.LineEnd) > lines.size())
      return true;
    auto snip = base::Split(s.SourceSnippet, "\n");
    for (size_t i = 0; i < snip.size() && s.LineStart + static_cast<int64_t>(i) <= s.LineEnd; ++i)
      if (stripCR(snip[i]) != stripCR(lines[static_cast<size_t>(s.LineStart - 1) + i])) return true;
  }
  return false;
}

std::unordered_set<std::string> touchedSymbolIDs(
    const std::vector<indexer::core::SymbolRecord>& symbols, const std::vector<diffHunk>& hunks,
    int64_t lineCount) {
  std::unordered_set<std::string> out;
  for (const auto& s : symbols) {
    if (s.LineStart <= 0) continue;
    int64_t end = std::max(s.LineEnd, s.LineStart);
    for (const auto& h : hunks) {
      for (const auto& l : h.Lines) {
        if (l.Kind == "context") continue;
        int64_t at = l.NewLine;
        if (l.Kind == "removed") at = std::min(std::max<int64_t>(at, 1), std::max(lineCount, 1L));
        if (at >= s.LineStart && at <= end) {
          out.insert(s.SymbolID);
          break;
        }
      }
      if (out.count(s.SymbolID)) break;
    }
  }
  return out;
}

bool isIntentSpecLike(const ContractCheck& row) {
  bool extractedLike = row.Source == "extracted";
  if (!extractedLike) {
    std::string id = base::ToLower(row.ID);
    if (base::HasPrefix(id, "ext_") && id.size() >= 20) {
      extractedLike = std::all_of(id.begin() + 4, id.end(), isHex);
    }
  }
  return extractedLike && base::EqualFold(base::TrimSpace(row.Category), "intent");
}

bool changedRuleBlocking(const ContractCheck& row) {
  bool extractedLike = row.Source == "extracted" ||
                       (base::HasPrefix(base::ToLower(row.ID), "ext_") && row.ID.size() >= 20 &&
                        std::all_of(row.ID.begin() + 4, row.ID.end(), isHex));
  if (extractedLike && (row.Status == "failing" || row.Status == "warning")) {
    if (row.Blocking) return true;
    if (row.Severity > 2) return true;
    return verify::ClassifyFinding(row.Category, "", row.Detail).Blocking;
  }
  return row.Blocking;
}

std::pair<std::vector<changedFileInput>, int> changedFileInputs(const base::Context& ctx,
                                                                std::string_view root,
                                                                std::string_view diff) {
  std::vector<changedFileInput> out;
  int omitted = 0;
  size_t verified = 0;
  std::string cleanRoot = base::filepath::Clean(std::string(base::TrimSpace(root)));
  auto rel = [&](const std::string& p) -> std::string {
    if (p.empty()) return "";
    std::string c = base::filepath::Clean(p);
    if (base::filepath::IsAbs(c)) {
      auto r = base::filepath::Rel(cleanRoot, c);
      if (!r) return "";
      c = *r;
    }
    if (c == ".." || base::HasPrefix(c, "../") || c == ".") return "";
    return c;
  };
  for (auto& chunk : splitDiffFiles(diff)) {
    if (ctx.Done()) break;
    changedFileInput in;
    in.diffPath = chunk.Path.empty() ? chunk.OldPath : chunk.Path;
    in.relPath = rel(in.diffPath);
    if (chunk.Change == "renamed") in.oldRelPath = rel(chunk.OldPath);
    if (chunk.Combined)
      in.excluded = "combined";
    else if (chunk.Binary)
      in.excluded = "binary";
    else if (chunk.Change == "deleted")
      in.excluded = "deleted";
    else if (in.relPath.empty())
      in.excluded = "outside_project";
    else if (auto role = verify::FileRole(in.relPath, ""); role == "generated")
      in.excluded = "generated";
    else if (role == "test")
      in.excluded = "test_file";
    if (in.excluded.empty()) {
      if (verified >= kMaxVerifiedDiffFiles) {
        ++omitted;
        continue;
      }
      ++verified;
      in.hunks = parseChunkHunks(chunk);
    }
    in.chunk = std::move(chunk);
    out.push_back(std::move(in));
  }
  return {out, omitted};
}

// ---- Verification of changed files --------------------------------------------------------------

base::OrderedJson ChangesVerificationCounts::ToJSON() const {
  base::OrderedJson j;
  j["total"] = Total;
  j["failing"] = Failing;
  j["warnings"] = Warnings;
  j["passing"] = Passing;
  j["notRechecked"] = NotRechecked;
  j["wasFailing"] = WasFailing;
  j["checking"] = Checking;
  j["unchecked"] = Unchecked;
  j["unavailable"] = Unavailable;
  j["orphaned"] = Orphaned;
  return j;
}

base::OrderedJson ChangedFileVerification::ToJSON() const {
  base::OrderedJson j;
  j["path"] = Path;
  j["diffPath"] = DiffPath;
  if (!OldPath.empty()) j["oldPath"] = OldPath;
  j["change"] = Change;
  j["mapping"] = Mapping;
  if (!MappingReason.empty()) j["mappingReason"] = MappingReason;
  if (!Excluded.empty()) j["excluded"] = Excluded;
  j["locked"] = Locked;
  auto fns = base::OrderedJson::array();
  for (const auto& f : Functions) {
    base::OrderedJson o;
    o["symbolId"] = f.SymbolID;
    o["name"] = f.Name;
    o["kind"] = f.Kind;
    o["lineStart"] = f.LineStart;
    o["lineEnd"] = f.LineEnd;
    o["changed"] = f.Changed;
    if (!f.VerifyState.empty()) o["verifyState"] = f.VerifyState;
    fns.push_back(std::move(o));
  }
  j["functions"] = std::move(fns);
  auto rules = base::OrderedJson::array();
  for (const auto& r : Rules) {
    base::OrderedJson o;
    o["check"] = r.Check.ToJSON();
    o["bucket"] = r.Bucket;
    o["touch"] = r.Touch;
    o["onChangedCode"] = r.OnChangedCode;
    o["orphaned"] = r.Orphaned;
    o["blocking"] = r.Blocking;
    rules.push_back(std::move(o));
  }
  j["rules"] = std::move(rules);
  j["onChangedCode"] = OnChangedCode.ToJSON();
  j["elsewhere"] = Elsewhere.ToJSON();
  return j;
}

std::vector<ChangedFunction> changedFunctions(
    const std::vector<indexer::core::SymbolRecord>& symbols,
    const std::unordered_set<std::string>& touched, const std::unordered_set<std::string>& ruled,
    const std::map<std::string, std::string>& states) {
  std::unordered_set<std::string> parents;
  for (const auto& s : symbols)
    if (!s.ParentSymbolID.empty() && touched.count(s.SymbolID)) parents.insert(s.ParentSymbolID);
  std::vector<ChangedFunction> out;
  for (const auto& s : symbols) {
    if (s.Kind == "type" || s.Kind == "module" || s.Kind == "constant" || s.Kind == "interface")
      continue;
    bool changed = touched.count(s.SymbolID) > 0;
    bool hasRules = ruled.count(s.SymbolID) > 0;
    if (!changed && !hasRules) continue;
    if (!hasRules && parents.count(s.SymbolID) && !changed) continue;
    ChangedFunction f;
    f.SymbolID = s.SymbolID;
    f.Name = s.Name;
    f.Kind = s.Kind;
    f.LineStart = s.LineStart;
    f.LineEnd = s.LineEnd;
    f.Changed = changed;
    if (auto it = states.find(s.SymbolID); it != states.end()) f.VerifyState = it->second;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const ChangedFunction& a, const ChangedFunction& b) {
    return a.LineStart < b.LineStart;
  });
  return out;
}

base::Result<std::vector<ContractCheck>> ContractChecksService::checksForFileWith(
    std::string_view root, std::string_view filePath, fileEvidenceCache* cache,
    const IndexSnapshot* snapshot) const {
  ASSIGN_OR_RETURN(auto rows, repo_->ListByFile(root, filePath));
  for (auto& row : rows) {
    row.ScopeName = data::ScopeNameFor(row);
    std::string source;
    bool usable = false;
    if (row.ScopeType == "file") {
      if (cache) {
        auto l = cache->sourceLines(filePath);
        if (l.ok) {
          source = l.text;
          usable = true;
        }
      }
    } else if (row.ScopeType == "symbol" && snapshot) {
      if (auto it = snapshot->SymbolByID.find(row.ScopeID); it != snapshot->SymbolByID.end()) {
        row.ScopeName = it->second.Name;
        if ((row.Status == "passing" || row.Status == "warning" || row.Status == "failing") &&
            !row.SourceFingerprint.empty())
          if (auto r = readScopeSourceFromSnapshotWith("symbol", row.ScopeID, row.FilePath, root,
                                                       cache, snapshot)) {
            source = r->source;
            usable = true;
          }
      }
    }
    applyStale(row, source, usable);
  }
  return rows;
}

base::Result<ChangedFileVerification> ContractChecksService::verifyChangedFile(
    std::string_view root, fileEvidenceCache* cache, const changedFileInput& in,
    const IndexSnapshot* snapshot) const {
  ChangedFileVerification out;
  out.Path = in.relPath;
  out.DiffPath = in.diffPath;
  out.OldPath = !in.oldRelPath.empty() ? in.oldRelPath : in.chunk.OldPath;
  out.Change = in.chunk.Change;
  if (!in.excluded.empty()) {
    out.Mapping = "none";
    out.Excluded = in.excluded;
    return out;
  }
  std::vector<indexer::core::SymbolRecord> symbols;
  if (snapshot)
    if (auto it = snapshot->SymbolsByFile.find(in.relPath); it != snapshot->SymbolsByFile.end())
      symbols = it->second;
  std::unordered_set<std::string> touched;
  auto lines = cache->sourceLines(in.relPath);
  if (!lines.ok) {
    out.Mapping = "file_only";
    out.MappingReason = "file_missing";
  } else if (alignsWithDisk(in.hunks, lines.lines)) {
    out.Mapping = indexBehindDisk(symbols, lines.lines) ? "index_behind" : "exact";
    int64_t count = static_cast<int64_t>(lines.lines.size());
    if (count > 0 && lines.lines.back().empty()) --count;
    touched = touchedSymbolIDs(symbols, in.hunks, count);
  } else {
    out.Mapping = "file_only";
    out.MappingReason = "diff_not_on_disk";
  }
  ASSIGN_OR_RETURN(auto rows, checksForFileWith(root, in.relPath, cache, snapshot));
  std::unordered_set<std::string> moved;
  if (!in.oldRelPath.empty() && in.oldRelPath != in.relPath) {
    ASSIGN_OR_RETURN(auto old, repo_->ListByFile(root, in.oldRelPath));
    for (auto& r : old) {
      r.ScopeName = data::ScopeNameFor(r);
      applyStale(r, "", false);
      moved.insert(r.ID);
      rows.push_back(std::move(r));
    }
  }
  std::unordered_set<std::string> ruled;
  for (const auto& row : rows) {
    if ((row.Kind != "rule" && row.Kind != "test") || !row.Enabled || isIntentSpecLike(row))
      continue;
    ChangedRule r;
    r.Check = row;
    if (row.Source == "lock") out.Locked = true;
    r.Bucket = bucketFor(row);
    r.Blocking = changedRuleBlocking(row);
    if (row.ScopeType == "file") {
      r.Touch = "file";
    } else if (row.ScopeType == "symbol") {
      if (moved.count(row.ID) || !snapshot || !snapshot->SymbolByID.count(row.ScopeID)) {
        r.Orphaned = true;
        r.Touch = "unknown";
      } else {
        r.Touch = out.Mapping == "file_only"   ? "unknown"
                  : touched.count(row.ScopeID) ? "function"
                                               : "none";
        ruled.insert(row.ScopeID);
      }
    } else {
      r.Touch = "unknown";
    }
    if (moved.count(row.ID)) {
      r.Orphaned = true;
      r.Touch = "unknown";
    }
    r.OnChangedCode = r.Touch == "function" || r.Touch == "file";
    tally(r.OnChangedCode ? out.OnChangedCode : out.Elsewhere, r);
    out.Rules.push_back(std::move(r));
  }
  std::map<std::string, std::string> states;
  if (verifyFns_) {
    ASSIGN_OR_RETURN(auto fns, verifyFns_->ListForFile(root, in.relPath));
    for (const auto& f : fns) states[f.SymbolID] = f.State;
  }
  out.Functions = changedFunctions(symbols, touched, ruled, states);
  return out;
}

base::Result<std::pair<std::string, std::vector<ChangedFileVerification>>>
ContractChecksService::verifyChangedFilesWith(const base::Context& ctx, std::string_view root,
                                              const std::vector<changedFileInput>& inputs,
                                              fileEvidenceCache* cache,
                                              const IndexSnapshot* snapshot) const {
  std::vector<ChangedFileVerification> out;
  for (const auto& in : inputs) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ASSIGN_OR_RETURN(auto f, verifyChangedFile(root, cache, in, snapshot));
    out.push_back(std::move(f));
  }
  return std::make_pair(std::string("ok"), std::move(out));
}

base::Result<std::pair<std::string, std::vector<ChangedFileVerification>>>
ContractChecksService::verifyChangedFiles(const base::Context& ctx, std::string_view root,
                                          const std::vector<changedFileInput>& inputs) const {
  auto none =
      std::make_pair(std::string("index_not_ready"), std::vector<ChangedFileVerification>{});
  if (!repo_) return none;
  auto idx = indexerForRoot(root);
  if (!idx) return none;
  auto snap = idx->Current();
  if (!snap || snap->Symbols.empty()) return none;
  fileEvidenceCache cache{std::string(root)};
  return verifyChangedFilesWith(ctx, root, inputs, &cache, snap.get());
}

}  // namespace tessivane::services
