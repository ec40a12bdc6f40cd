// The workspace rule-coverage evaluation: the inventory walk, the code index, the parse, the
// static pipeline over a run-local cache and the atomic artifact write.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/sourcelang/sourcelang.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rulegen/rulegen.h"
#include "internal/verify/rules/rules.h"
#include "internal/verify/store/store.h"
#include "services/agentloop/exact_worktree_index.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/workspace_coverage.h"
#include "services/verification/verify_corpus.h"

namespace tessivane::services {

namespace {

constexpr uint32_t kCoverageExtractorVersion = 17;
constexpr uint32_t kCoverageVerifierVersion = 3;

struct walkFrame {
  std::string abs, rel;
};

}  // namespace

std::pair<std::string, bool> workspaceCoverageNonParserLanguage(std::string_view rel) {
  const std::string ext = base::ToLower(base::filepath::Ext(rel));
  if (ext == ".fs" || ext == ".fsi" || ext == ".fsx") return {"fsharp", true};
  if (ext == ".pl" || ext == ".pm" || ext == ".pod") return {"perl", true};
  if (ext == ".vb" || ext == ".vbs") return {"visual-basic", true};
  if (ext == ".raku" || ext == ".rakumod") return {"raku", true};
  return {"", false};
}

bool workspaceCoverageSourceCandidate(std::string_view rel) {
  return sourcelang::IsStaticAnalysisPath(rel) || workspaceCoverageNonParserLanguage(rel).second;
}

std::string workspaceCoverageLanguage(std::string_view rel) {
  const std::string id = sourcelang::LanguageFromPath(rel);
  if (!id.empty() && id != sourcelang::kUnknown) return id;
  auto [name, ok] = workspaceCoverageNonParserLanguage(rel);
  return ok ? name : std::string(sourcelang::kUnknown);
}

base::Result<workspaceCoverageInventory> collectWorkspaceRuleCoverageInventory(
    const base::Context& ctx, const std::string& root) {
  workspaceCoverageInventory out;
  auto exclude = [&](const std::string& rel, std::string detail) {
    const std::string p = coverageRelPath(rel);
    if (rel.empty() || p == ".") return;
    out.Rows.push_back({.Path = p,
                        .Status = "excluded_directory",
                        .Directory = true,
                        .Detail = std::move(detail)});
  };
  struct stat rootSt {};
  if (::lstat(root.c_str(), &rootSt) != 0)
    return base::Fail(base::Wrap(base::PathError("lstat", root, errno), "walk workspace root"));
  // Depth-first in lexical order: a stack of folders still to enter, children pushed in reverse.
  std::vector<walkFrame> stack{{root, ""}};
  while (!stack.empty()) {
    walkFrame dir = std::move(stack.back());
    stack.pop_back();
    if (auto err = ctx.Err()) return base::Fail(*err);
    DIR* d = ::opendir(dir.abs.c_str());
    if (!d) {
      const base::Error e = base::PathError("open", dir.abs, errno);
      if (dir.rel.empty()) return base::Fail(base::Wrap(e, "walk workspace root"));
      exclude(dir.rel, "directory contents not scanned: " + e.message());
      continue;
    }
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
      const std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<walkFrame> children;
    for (const auto& name : names) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      const std::string abs = dir.abs + "/" + name;
      const std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (verifySkipDir(name)) {
          exclude(rel, "directory contents excluded by verifier scan policy: " + name);
        } else if (name.starts_with(".")) {
          exclude(rel, "hidden directory contents not scanned");
        } else {
          children.push_back({abs, rel});
        }
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const std::string p = coverageRelPath(rel);
      if (!workspaceCoverageSourceCandidate(p)) continue;
      WorkspaceRuleCoverageSource row{.Path = p, .Language = workspaceCoverageLanguage(p)};
      auto read = workspaceCoverageReadSnapshot(abs);
      if (!read) {
        row.Status = "unreadable";
        row.Detail = read.error().message();
      } else if (read->second) {
        row.Status = "oversized";
        row.Bytes = static_cast<int64_t>(read->first.size());
        row.BytesLowerBound = true;
        row.Detail = "at least " + std::to_string(row.Bytes) + " bytes exceeds verifier limit " +
                     std::to_string(kWorkspaceCoverageMaxSourceBytes) +
                     "; contents were not fully read or analyzed";
      } else {
        row.Bytes = static_cast<int64_t>(read->first.size());
        row.SHA256 = workspaceCoverageContentHash(read->first);
        if (!parse::LangForPath(p).empty()) {
          row.Status = "supported";
          out.Supported.push_back({p, std::move(read->first)});
        } else {
          row.Status = "unsupported";
          row.Detail = "no installed verifier language pack";
        }
      }
      out.Rows.push_back(std::move(row));
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  std::stable_sort(out.Rows.begin(), out.Rows.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });
  std::stable_sort(out.Supported.begin(), out.Supported.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

base::Status writeWorkspaceRuleCoverageArtifact(const std::string& path,
                                                const WorkspaceRuleCoverageReport& report) {
  auto text = base::MarshalIndent(ToJSON(report));
  if (!text) return base::Fail(text.error());
  const std::string dir = base::filepath::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  std::string tmpl = dir + "/.workspace-rule-coverage-XXXXXX.json";
  const int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return base::Fail(base::PathError("createtemp", tmpl, errno));
  struct cleanup {
    std::string path;
    bool keep = false;
    ~cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{tmpl};
  size_t off = 0;
  while (off < text->size()) {
    const ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", tmpl, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::PathError("chmod", tmpl, e));
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0)
    return base::Fail(base::PathError("rename", tmpl, errno));
  guard.keep = true;
  return base::Ok();
}

base::Status evaluateWorkspaceRuleCoverage(const base::Context& ctx,
                                           const WorkspaceRuleCoverageRequest& req,
                                           WorkspaceRuleCoverageReport& report) {
  report = {};
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto ws = canonicalCoverageDir(req.Workdir, "workspace");
  if (!ws) return base::Fail(ws.error());
  auto art = canonicalCoverageDir(req.ArtifactDir, "artifact directory");
  if (!art) return base::Fail(art.error());
  if (*art == *ws || coveragePathIsWithin(*ws, *art))
    return base::Fail("workspace rule coverage artifact directory " + base::Quote(*art) +
                      " is inside workdir " + base::Quote(*ws));
  if (coveragePathIsWithin(*art, *ws))
    return base::Fail("workspace rule coverage artifact directory " + base::Quote(*art) +
                      " contains workdir " + base::Quote(*ws) +
                      "; artifact and workdir must not overlap");

  auto& r = report;
  r.CoverageSchemaVersion = 2;
  r.TrustClosure = "unattested";
  r.Certifying = false;
  r.RequestedWorkdir = std::string(base::TrimSpace(req.Workdir));
  r.Workdir = *ws;
  r.ArtifactPath = base::filepath::Join(*art, "workspace-rule-coverage.json");
  r.CachePath = base::filepath::Join(*art, "workspace-rule-coverage-cache.db");

  auto inv = collectWorkspaceRuleCoverageInventory(ctx, *ws);
  if (!inv) return base::Fail(inv.error());
  r.Sources = std::move(inv->Rows);
  for (const auto& row : r.Sources) {
    if (row.Status == "excluded_directory") {
      ++r.ExcludedDirectories;
      continue;
    }
    if (row.Status == "supported")
      ++r.SupportedFiles;
    else if (row.Status == "unsupported")
      ++r.UnsupportedFiles;
    else if (row.Status == "unreadable")
      ++r.UnreadableFiles;
    else if (row.Status == "oversized")
      ++r.OversizedFiles;
    else if (row.Status == "parse_failed")
      ++r.ParseFailedFiles;
    else
      continue;
    ++r.SourceFiles;
  }

  // The code index: the run's exact-worktree index when the run's inventory can be captured,
  // else a clone-local one.
  indexer::SnapshotPtr snap;
  if (!base::TrimSpace(req.RunID).empty()) {
    if (auto captured = captureRunSourceInventory(req.RunID, *ws)) {
      auto cached = contractRulesExactWorktreeIndexes().Snapshot(ctx, *ws, *captured);
      if (!cached)
        return base::Fail(
            base::Wrap(cached.error(), "workspace rule coverage reuse exact-worktree index"));
      snap = *cached;
    }
  }
  if (!snap || snap->IndexedPaths.empty()) {
    auto local = indexer::Indexer::New(*ws);
    if (auto st = local->RebuildContext(base::Context::Background()); !st)
      return base::Fail(
          base::Wrap(st.error(), "workspace rule coverage rebuild clone-local index"));
    snap = local->Current();
  }
  std::set<std::string> indexed;
  if (snap)
    for (const auto& p : snap->IndexedPaths) indexed.insert(coverageRelPath(p));
  r.IndexerFiles = static_cast<int64_t>(indexed.size());
  for (auto& row : r.Sources)
    if (row.Status == "supported" && !indexed.contains(row.Path)) {
      row.IndexGap = true;
      ++r.IndexGapFiles;
    }

  std::vector<parse::FileSource> sources;
  sources.reserve(inv->Supported.size());
  for (auto& s : inv->Supported) sources.push_back({.Path = s.Path, .Src = std::move(s.Src)});
  inv->Supported.clear();
  std::map<std::string, std::string> parseErrors;
  {
    auto parsed = parse::ParseFiles(ctx, sources, parse::Options{});
    if (parsed.Err) return base::Fail(base::Wrap(*parsed.Err, "workspace rule coverage preparse"));
    for (const auto& f : parsed.Result.Files)
      if (f && f->Err) parseErrors[coverageRelPath(f->File)] = f->Err->message();
    parsed.Result.Close();
  }
  for (auto& row : r.Sources) {
    auto it = parseErrors.find(row.Path);
    if (it == parseErrors.end() || row.Status == "excluded_directory") continue;
    if (row.Status == "supported") --r.SupportedFiles;
    row.Status = "parse_failed";
    row.Detail = it->second;
    ++r.ParseFailedFiles;
  }
  r.SourceInventoryDigest = workspaceCoverageInventoryDigest(r.Sources);

  auto store = verify::store::Open(r.CachePath);
  if (!store)
    return base::Fail(base::Wrap(store.error(), "workspace rule coverage open run-local cache"));
  verify::pipeline::Engine engine;
  engine.Store = store->get();
  engine.Extractor = std::make_shared<verify::rules::StaticExtractor>();
  engine.Verifier = std::make_shared<verify::rules::StaticVerifier>();
  engine.Opts.ExtractorVersion = kCoverageExtractorVersion;
  engine.Opts.VerifierVersion = kCoverageVerifierVersion;
  engine.Opts.Composer = std::make_shared<verify::rules::Composer>();
  engine.Opts.SourceRoot = *ws;
  auto ran = engine.Run(ctx, sources);
  if (!ran.Result || ran.Err)
    return base::Fail(base::Wrap(ran.Err ? *ran.Err : base::Error("no result"),
                                 "workspace rule coverage static corpus"));
  for (const auto& o : ran.Result->Outcomes) {
    ++r.Symbols;
    if (o.Err) {
      ++r.Unknown;
      continue;
    }
    const auto rules = rulegen::RulesForChecked(o.Sym ? o.Sym->Name : "", o.Verdict.Rules,
                                                o.Record.NodeHash, o.Extraction.Spec);
    r.Rules += static_cast<int64_t>(rules.size());
    if (rules.empty()) ++r.ZeroRuleSymbols;
    r.OpaqueDependencies += static_cast<int64_t>(o.Record.OpaqueDeps.size());
    if (o.Verdict.Status == "failed")
      ++r.Failed;
    else if (o.Verdict.Status == "verified")
      ++r.Verified;
    else if (o.Verdict.Status == "provisional")
      ++r.Provisional;
    else
      ++r.Unknown;
  }
  r.Status = "recorded";
  r.Summary = r.FullSummary();
  if (auto st = writeWorkspaceRuleCoverageArtifact(r.ArtifactPath, r); !st)
    return base::Fail(base::Wrap(st.error(), "workspace rule coverage write artifact"));
  return base::Ok();
}

base::Result<WorkspaceRuleCoverageReport>
workspaceRuleCoverageEvaluator::EvaluateWorkspaceRuleCoverage(
    const base::Context& ctx, const WorkspaceRuleCoverageRequest& req) {
  WorkspaceRuleCoverageReport report;
  if (auto st = evaluateWorkspaceRuleCoverage(ctx, req, report); !st) return base::Fail(st.error());
  return report;
}

}  // namespace tessivane::services
