// Frozen target rules: a rule copied when a fix run started is judged against a source the caller
// reads, or against the candidate's files read straight from a copy of the project. Reads of a
// copy go through a confined root: only regular files inside the copy are read, and a link is
// followed only while every step of it stays inside.
#include "services/contractchecks/contract_checks_frozen.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/core/vocabulary.h"
#include "internal/indexer/core/core.h"
#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kFindingResolutionInstructions =
    "The verifier's earlier finding below must be resolved. Weigh the finding's specific "
    "qualifiers against the current source. The rule passes when the exact undesirable behaviour "
    "is gone or the missing invariant now holds; a legitimate repair may remove the offending "
    "content or behaviour, or replace an offending value with ordinary valid content while "
    "keeping the surrounding structure. The rule fails when the same substantive defect merely "
    "gets another name, or is disguised, moved or hidden. Do not broaden a qualified finding into "
    "a ban on its container, data type, programming interface, all related behaviour or ordinary "
    "surrounding content. Original finding: ";

// A relative path that stays beneath its folder (Go's filepath.IsLocal).
bool isLocalPath(std::string_view p) {
  if (p.empty() || base::filepath::IsAbs(p)) return false;
  std::string c = base::filepath::Clean(std::string(p));
  return c != ".." && !base::HasPrefix(c, "../");
}

std::string cleanTrimmed(std::string_view p) {
  std::string t(base::TrimSpace(p));
  return t.empty() ? t : base::filepath::Clean(t);
}

bool completeContract(const core::TargetRuleFixContract& c) {
  auto blank = [](std::string_view s) { return base::TrimSpace(s).empty(); };
  return !blank(c.ProjectRoot) && !blank(c.CheckID) && !blank(c.ScopeType) && !blank(c.ScopeID) &&
         !blank(c.Text) && c.Kind == "rule" && c.Enabled;
}

ContractCheck recordFromContract(const core::TargetRuleFixContract& c) {
  ContractCheck r;
  r.ID = c.CheckID;
  r.ProjectRoot = c.ProjectRoot;
  r.ScopeType = c.ScopeType;
  r.ScopeID = c.ScopeID;
  r.FilePath = c.FilePath;
  r.Kind = c.Kind;
  r.Text = c.Source == "extracted" ? frozenExtractedFindingResolutionRule(c.Text, c.FailureDetail)
                                   : c.Text;
  r.Enabled = c.Enabled;
  r.Source = c.Source;
  r.RuleHash = c.RuleHash;
  r.Category = c.Category;
  r.Severity = c.Severity;
  r.Blocking = c.Blocking;
  return r;
}

std::string contextDetail(const base::Context& ctx) {
  return "contract evaluation context: " +
         ctx.Err().value_or(base::Error("context canceled")).message();
}

// A private folder in the system's temporary folder, removed with its contents on destruction.
class scratchFolder {
 public:
  static base::Result<scratchFolder> Make(std::string_view prefix) {
    const char* env = ::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::string tmpl = base::filepath::Join(base, std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
    scratchFolder f;
    f.path_ = tmpl;
    return f;
  }
  scratchFolder() = default;
  scratchFolder(scratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  scratchFolder& operator=(scratchFolder&&) = delete;
  ~scratchFolder() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` at `rel` inside the scratch folder: folders 0700, the file 0600.
base::Status writeScratchFile(const std::string& dir, const std::string& rel,
                              std::string_view text) {
  ASSIGN_OR_RETURN(auto root, base::ConfinedRoot::Open(dir));
  std::string prefix;
  auto parts = base::Split(rel, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (prefix.empty() ? "" : "/") + std::string(parts[i]);
    if (auto st = root.Mkdir(prefix, 0700); !st && !base::IsExist(st.error())) return st;
  }
  ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_WRONLY | O_CREAT | O_EXCL, 0600));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::PathError("write", rel, errno));
    done += static_cast<size_t>(n);
  }
  return fd.Close();
}

int64_t lastLine(std::string_view text) {
  return lineEndForWindow(1, text);
}

}  // namespace

const base::Error& errTargetScopeUnreadable() {
  static const base::Error e =
      base::Error::Sentinel("this kind of rule cannot be read from a copy of the project");
  return e;
}

std::string frozenExtractedFindingResolutionRule(std::string_view finding,
                                                 std::string_view failureDetail) {
  std::string out(kFindingResolutionInstructions);
  out += base::TrimSpace(finding);
  if (auto d = base::TrimSpace(failureDetail); !d.empty()) {
    out +=
        "\nOriginal failing observation selected for this Fix (immutable context, not a new "
        "rule): ";
    out += d;
  }
  return out;
}

// ---- Confined readers ---------------------------------------------------------------------------

base::Result<std::string> linkedFileInRoot(std::string_view root, std::string_view pathIn) {
  const base::Error linkErr(std::string(pathIn) +
                            " is a link this copy of the project cannot follow");
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return base::Fail(linkErr);
  std::vector<std::string> roots = {base::filepath::Clean(std::string(root))};
  if (auto real = base::filepath::EvalSymlinks(roots.front()); real && *real != roots.front())
    roots.push_back(*real);
  std::string path = base::filepath::Clean(std::string(pathIn));
  for (int attempt = 0; attempt <= kMaxCopyLinkRewrites; ++attempt) {
    if (!isLocalPath(path)) return base::Fail(linkErr);
    auto parts = base::Split(path, "/");
    std::string prefix;
    bool rewritten = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      prefix += (i ? "/" : "") + std::string(parts[i]);
      auto st = dir->Lstat(prefix);
      if (!st) return base::Fail(linkErr);
      if (!S_ISLNK(st->st_mode)) continue;
      auto target = dir->Readlink(prefix);
      if (!target || target->empty()) return base::Fail(linkErr);
      std::string next;
      if (base::filepath::IsAbs(*target)) {
        std::string t = base::filepath::Clean(*target);
        bool inside = false;
        for (const auto& r : roots) {
          auto rel = base::filepath::Rel(r, t);
          if (rel && isLocalPath(*rel)) {
            next = *rel;
            inside = true;
            break;
          }
        }
        if (!inside) return base::Fail(linkErr);
      } else {
        next = base::filepath::Join(base::filepath::Dir(prefix), *target);
      }
      for (size_t j = i + 1; j < parts.size(); ++j) next += "/" + std::string(parts[j]);
      path = base::filepath::Clean(next);
      rewritten = true;
      break;
    }
    if (!rewritten) return path;
  }
  return base::Fail(linkErr);
}

base::Result<std::string> readFileInRoot(std::string_view root, std::string_view pathIn) {
  std::string path(pathIn);
  ASSIGN_OR_RETURN(auto dir, base::ConfinedRoot::Open(root));
  std::string resolved = path;
  auto st = dir.Lstat(path);
  if (!st && base::IsNotExist(st.error()))
    return base::Fail(
        base::WrapAs(errTargetFileMissing(), errTargetFileMissing().message() + " (" + path + ")"));
  if (!st || S_ISLNK(st->st_mode)) {
    auto linked = linkedFileInRoot(root, path);
    if (!linked) return base::Fail(st ? linked.error() : st.error());
    resolved = *linked;
  }
  ASSIGN_OR_RETURN(auto fd, dir.OpenAt(resolved, O_RDONLY | O_NONBLOCK));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail(path + " is not a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxCopyFileBytes)
    return base::Fail(path + " is too large to judge (" + std::to_string(info.st_size) + " bytes)");
  std::string out;
  out.resize(kMaxCopyFileBytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxCopyFileBytes)
    return base::Fail(path + " is too large to judge (more than " +
                      std::to_string(kMaxCopyFileBytes) + " bytes)");
  out.resize(got);
  return out;
}

IndexSnapshotPtr singleFileSnapshot(std::string_view copy, std::string_view path,
                                    std::string_view text) {
  auto snap = std::make_shared<indexer::Snapshot>();
  snap->RootPath = std::string(copy);
  snap->IndexedPaths = {std::string(path)};
  if (indexer::core::IsStaticAnalysisPath(path)) {
    indexer::treesitter::Register();
    indexer::core::ParseInput in;
    in.Text = std::string(text);
    in.RelativePath = std::string(path);
    in.FileURI = "file://" + base::filepath::Join(std::string(copy), std::string(path));
    auto res = indexer::core::treesitterParse(in);
    snap->Symbols = std::move(res.Output.Symbols);
    auto imports = res.Imports.empty() ? res.Output.Imports : res.Imports;
    if (!imports.empty()) snap->DependsOn[std::string(path)] = std::move(imports);
    snap->Reindex();
  }
  return snap;
}

base::Result<copyScopeWindow> readTargetScopeWindow(std::string_view copy,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID,
                                                    std::string_view filePath,
                                                    const copyEvidenceFn& evidence) {
  if (scopeType != "file" && scopeType != "symbol") return base::Fail(errTargetScopeUnreadable());
  std::string rel(base::TrimSpace(filePath));
  if (rel.empty() && scopeType == "file") rel = std::string(base::TrimSpace(scopeID));
  if (rel.empty() || !isLocalPath(rel))
    return base::Fail("the rule names no file inside the project (" + base::Quote(rel) + ")");
  rel = base::filepath::Clean(rel);
  ASSIGN_OR_RETURN(auto text, readFileInRoot(copy, rel));
  ASSIGN_OR_RETURN(auto scratch, scratchFolder::Make("tessivane-target-scope-"));
  TRY_STATUS(writeScratchFile(scratch.path(), rel, text));

  copyScopeWindow w;
  w.language = languageForPath(rel);
  if (w.language.empty()) w.language = "unknown";
  if (scopeType == "file") {
    w.text = text;
    w.judgeText = text;
    w.numbered = numberSourceLinesFrom(text, 1);
    w.judgeFirstLine = 1;
    w.window = {1, lastLine(text)};
    return w;
  }

  auto snap = singleFileSnapshot(copy, rel, text);
  auto it = snap->SymbolByID.find(std::string(base::TrimSpace(scopeID)));
  if (it == snap->SymbolByID.end()) return base::Fail(errTargetFunctionMissing());
  const auto& sym = it->second;
  w.symbolName = std::string(base::TrimSpace(sym.Name));
  w.symbolKind = sym.Kind;
  w.symbolLines = lineRange{sym.LineStart, sym.LineEnd};
  if (!sym.Language.empty()) w.language = sym.Language;
  fileEvidenceCache cache(scratch.path());
  auto ev = symbolEvalSourceWith(scratch.path(), &cache, sym, snap.get());
  std::vector<core::FunctionDependency> bindings;
  if (ev.ok) {
    w.text = ev.text;
    w.numbered = ev.numbered;
    bindings = ev.environment;
  } else if (auto sw = symbolSourceWindowWith(scratch.path(), &cache, sym); sw.ok) {
    w.text = sw.text;
    w.numbered = numberSourceLinesFrom(sw.text, static_cast<int>(sw.startLine));
    ev.startLine = sw.startLine;
  } else {
    return base::Fail(errTargetFunctionMissing());
  }
  if (ev.startLine >= 0) {
    w.judgeText = w.text;
    w.judgeFirstLine = static_cast<int>(ev.startLine);
  } else {
    w.judgeText = w.numbered;
    w.judgeFirstLine = -1;
  }
  w.window = {sym.LineStart, sym.LineEnd};
  if (ev.startLine > 0) w.window = {ev.startLine, lineEndForWindow(ev.startLine, w.text)};
  for (const auto& d : bindings) {
    if (d.Namespace != "value" && d.Namespace != "namespace") continue;
    const auto& r = d.Resolution;
    if (r != "lexical" && r != "compiler" && r != "external_module" && r != "import_declared" &&
        r != "module_resolved")
      continue;
    if (auto n = base::TrimSpace(d.LocalName); !n.empty()) w.boundNames.emplace_back(n);
  }
  if (evidence) w.evidence = evidence(&cache, rel, bindings, sym);
  return w;
}

// ---- Judging ------------------------------------------------------------------------------------

base::Result<std::pair<std::string, std::string>>
ContractChecksService::evaluateFrozenTargetRuleFrom(const base::Context& ctx, std::string_view root,
                                                    const frozenSourceFn& source,
                                                    const core::TargetRuleFixContract& contract) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!completeContract(contract)) return base::Fail("frozen target rule contract is incomplete");
  if (!base::TrimSpace(root).empty() && cleanTrimmed(root) != cleanTrimmed(contract.ProjectRoot))
    return base::Fail("frozen target rule belongs to a different project root");
  if (contract.ScopeType != "file" && contract.ScopeType != "symbol" &&
      contract.ScopeType != "directory")
    return base::Fail("unsupported frozen target scope " + base::Quote(contract.ScopeType));
  ContractCheck rule = recordFromContract(contract);
  rule.ProjectRoot = std::string(base::TrimSpace(contract.ProjectRoot));
  if (!source) return base::Fail("read the source of the frozen target rule: no reader");
  ASSIGN_OR_RETURN(auto src, source(ctx, rule));
  if (auto err = ctx.Err()) return base::Fail(*err);
  return evaluateRuleFreshContext(ctx, "", src.first, src.second, rule);
}

base::Result<std::pair<std::string, std::string>> ContractChecksService::currentFrozenTargetSource(
    const base::Context& ctx, const ContractCheck& rule) {
  if (rule.ScopeType == "symbol") {
    std::string file(base::TrimSpace(rule.FilePath));
    if (file.empty())
      return base::Fail("refresh frozen symbol source: rule " + rule.ID + " has no owning file");
    auto idx = indexerForRoot(rule.ProjectRoot);
    if (!idx) return base::Fail("refresh frozen symbol source: project indexer unavailable");
    if (auto st = idx->RebuildPaths({file}); !st)
      return base::Fail(base::Wrap(st.error(), "refresh frozen symbol source (" + file + ")"));
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto src = readScopeSourceForValidationAtWith(rule.ScopeType, rule.ScopeID, rule.FilePath,
                                                rule.ProjectRoot, nullptr);
  if (!src)
    return base::Fail(base::Wrap(src.error(), "read current source for frozen target rule"));
  return std::make_pair(src->source, src->language);
}

base::Result<ContractCheck> ContractChecksService::frozenTargetCopyCheck(
    const base::Context& ctx, std::string_view copy, const core::TargetRuleFixContract& contract) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!g_) return base::Fail("the rule judge is not configured");
  if (base::TrimSpace(copy).empty()) return base::Fail("no workspace to judge");
  if (!completeContract(contract)) return base::Fail("frozen target rule contract is incomplete");
  if (contract.Source == "lock" || contract.Source == "private")
    return base::Fail(errTargetScopeUnreadable());
  return recordFromContract(contract);
}

base::Result<std::pair<std::string, std::string>>
ContractChecksService::evaluateFrozenTargetRuleInWorkspace(
    const base::Context& ctx, std::string_view copy, const core::TargetRuleFixContract& contract) {
  ASSIGN_OR_RETURN(auto rule, frozenTargetCopyCheck(ctx, copy, contract));
  return judgeTargetRuleInCopy(ctx, copy, rule);
}

base::Result<std::pair<copyScopeWindow, judgeWindow>> ContractChecksService::targetCopyWindow(
    const base::Context& ctx, std::string_view copy, const ContractCheck& rule) {
  copyEvidenceFn evidence = [&](fileEvidenceCache* cache, const std::string& rel,
                                const std::vector<core::FunctionDependency>& bindings,
                                const indexer::core::SymbolRecord& sym) {
    return buildJudgeEvidence(ctx, cache, rule.ProjectRoot, rel,
                              std::string(base::TrimSpace(sym.Name)), rule.ScopeID,
                              static_cast<int>(sym.LineStart), bindings);
  };
  ASSIGN_OR_RETURN(
      auto w, readTargetScopeWindow(copy, rule.ScopeType, rule.ScopeID, rule.FilePath, evidence));
  if (rule.ScopeType == "file") {
    w.evidence = judgeEvidence{};
    w.evidence.CalleeIntents = formatJudgeCalleeIntents(
        extractedIntentsInFile(rule.ProjectRoot, rule.FilePath, rule.ScopeID));
  }
  judgeWindow jw{w.judgeText, w.judgeFirstLine, w.evidence};
  auto [fitted, ok] = fitJudgeEvidence(modelID(), {rule}, jw.source, w.language, rule.FilePath,
                                       jw.lineStart, jw.evidence);
  if (ok)
    jw.evidence = fitted;
  else
    jw = judgeWindow{w.text, 1, judgeEvidence{}};
  return std::make_pair(std::move(w), std::move(jw));
}

base::Result<std::pair<std::string, std::string>> ContractChecksService::judgeTargetRuleInCopy(
    const base::Context& ctx, std::string_view copy, const ContractCheck& rule) {
  ASSIGN_OR_RETURN(auto windows, targetCopyWindow(ctx, copy, rule));
  const auto& [w, jw] = windows;
  ContractCheck judged = rule;
  judged.ScopeID.clear();
  judged.ScopeName.clear();
  auto res = judgeRulesNumberedContextExtra(ctx, modelID(), {judged}, jw.source, w.language,
                                            rule.FilePath, jw.lineStart, jw.evidence);
  if (ctx.Done()) return std::make_pair(std::string("error"), contextDetail(ctx));
  if (!res) {
    if (res.error().Is(errContractEvidenceTooLarge()))
      return std::make_pair(std::string("error"), res.error().message());
    return std::make_pair(std::string("error"), contractVerdictErrorDetail(res.error()));
  }
  auto it = res->find(rule.ID);
  if (it == res->end())
    return std::make_pair(std::string("error"), std::string(errVerdictParse().message()));
  if (it->second.Unavailable) return std::make_pair(std::string("error"), it->second.Reason);
  if (auto settled = settleKnownScopeHallucination(it->second, w.boundNames);
      !settled.first.empty())
    return settled;
  return settleRuleVerdictInWindow(ctx, "", it->second, judged, w.language, jw);
}

}  // namespace tessivane::services
