#include "services/agentloop/workspace_coverage.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

base::Result<WorkspaceRuleCoverageReport>
WorkspaceRuleCoverageEvaluator::EvaluateWorkspaceRuleCoverage(const base::Context&,
                                                              const WorkspaceRuleCoverageRequest&) {
  return base::Fail("workspace rule coverage evaluation is not available in this build");
}

namespace {

constexpr size_t kMaxCoverageArtifact = 64u << 20;

base::OrderedJson sourceJSON(const WorkspaceRuleCoverageSource& s) {
  return base::Obj()
      .Field("path", s.Path)
      .FieldOmitEmpty("language", s.Language)
      .Field("status", s.Status)
      .FieldOmitEmpty("directory", s.Directory)
      .FieldOmitEmpty("bytes", s.Bytes)
      .FieldOmitEmpty("bytesLowerBound", s.BytesLowerBound)
      .FieldOmitEmpty("sha256", s.SHA256)
      .FieldOmitEmpty("indexGap", s.IndexGap)
      .FieldOmitEmpty("detail", s.Detail)
      .Build();
}

// The member of an object whose key matches without regard to case, or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Status readText(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal into field \"" + std::string(key) + "\"");
  *out = v->get<std::string>();
  return base::Ok();
}
base::Status readInt(const nlohmann::json& obj, std::string_view key, int64_t* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number_integer())
    return base::Fail("json: cannot unmarshal into field \"" + std::string(key) + "\"");
  *out = v->get<int64_t>();
  return base::Ok();
}
base::Status readBool(const nlohmann::json& obj, std::string_view key, bool* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_boolean())
    return base::Fail("json: cannot unmarshal into field \"" + std::string(key) + "\"");
  *out = v->get<bool>();
  return base::Ok();
}

#define COVERAGE_TRY(expr)                                            \
  do {                                                                \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

}  // namespace

std::string workspaceCoverageInventoryDigest(const std::vector<WorkspaceRuleCoverageSource>& s) {
  std::vector<const WorkspaceRuleCoverageSource*> rows;
  rows.reserve(s.size());
  for (const auto& row : s) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto* a, const auto* b) { return a->Path < b->Path; });
  base::Sha256Hasher h;
  const std::string_view nul("\0", 1);
  h.Update("tessivane/workspace-rule-coverage-inventory/v2").Update(nul);
  for (const auto* r : rows) {
    for (const std::string& v :
         {r->Path, r->Language, r->Status, std::to_string(r->Bytes),
          std::string(r->BytesLowerBound ? "1" : "0"), std::string(r->Directory ? "1" : "0"),
          r->SHA256, std::string(r->IndexGap ? "1" : "0")})
      h.Update(v).Update(nul);
  }
  return "sha256:" + h.FinalHex();
}

std::string WorkspaceRuleCoverageReport::OneLineSummary() const {
  if (!base::TrimSpace(Summary).empty()) return Summary;
  const auto n = [](int64_t v) { return std::to_string(v); };
  return "workspace rules coverage recorded for the scanned eligible source set — UNATTESTED: " +
         n(SourceFiles) + " source files (" + n(SupportedFiles) + " supported, " +
         n(UnsupportedFiles) + " unsupported, " + n(UnreadableFiles) + " unreadable, " +
         n(OversizedFiles) + " oversized), " + n(ExcludedDirectories) +
         " excluded directories (contents not scanned), " + n(Symbols) + " symbols, " + n(Rules) +
         " rules, " + n(Provisional) + " provisional, " + n(Failed) + " failed, " + n(Unknown) +
         " unknown, " + n(ZeroRuleSymbols) + " zero-rule, " + n(OpaqueDependencies) +
         " opaque dependencies; trust closure: unattested";
}

std::string WorkspaceRuleCoverageReport::FullSummary() const {
  const auto n = [](int64_t v) { return std::to_string(v); };
  return "workspace rules coverage recorded for the scanned eligible source set — UNATTESTED: " +
         n(SourceFiles) + " source files (" + n(SupportedFiles) + " supported, " +
         n(UnsupportedFiles) + " unsupported, " + n(UnreadableFiles) + " unreadable, " +
         n(OversizedFiles) + " oversized, " + n(ParseFailedFiles) + " parse failed, " +
         n(IndexGapFiles) + " index gaps), " + n(ExcludedDirectories) +
         " excluded directories (contents not scanned), " + n(Symbols) + " symbols, " + n(Rules) +
         " rules, " + n(Provisional) + " provisional, " + n(Verified) + " verified, " + n(Failed) +
         " failed, " + n(Unknown) + " unknown, " + n(ZeroRuleSymbols) + " zero-rule, " +
         n(OpaqueDependencies) + " opaque dependencies; trust closure: unattested";
}

nlohmann::ordered_json ToJSON(const WorkspaceRuleCoverageReport& r) {
  base::OrderedJson sources = nullptr;
  if (!r.Sources.empty()) {
    sources = base::OrderedJson::array();
    for (const auto& s : r.Sources) sources.push_back(sourceJSON(s));
  }
  return base::Obj()
      .Field("coverageSchemaVersion", r.CoverageSchemaVersion)
      .FieldOmitEmpty("requestedWorkdir", r.RequestedWorkdir)
      .Field("workdir", r.Workdir)
      .Field("artifactPath", r.ArtifactPath)
      .Field("cachePath", r.CachePath)
      .Field("status", r.Status)
      .Field("certifying", r.Certifying)
      .Field("trustClosure", r.TrustClosure)
      .Field("summary", r.Summary)
      .Field("sourceFiles", r.SourceFiles)
      .Field("excludedDirectories", r.ExcludedDirectories)
      .Field("supportedFiles", r.SupportedFiles)
      .Field("unsupportedFiles", r.UnsupportedFiles)
      .Field("unreadableFiles", r.UnreadableFiles)
      .Field("oversizedFiles", r.OversizedFiles)
      .Field("parseFailedFiles", r.ParseFailedFiles)
      .Field("indexGapFiles", r.IndexGapFiles)
      .Field("indexerFiles", r.IndexerFiles)
      .Field("symbols", r.Symbols)
      .Field("rules", r.Rules)
      .Field("provisional", r.Provisional)
      .Field("verified", r.Verified)
      .Field("failed", r.Failed)
      .Field("unknown", r.Unknown)
      .Field("zeroRuleSymbols", r.ZeroRuleSymbols)
      .Field("opaqueDependencies", r.OpaqueDependencies)
      .Field("sourceInventoryDigest", r.SourceInventoryDigest)
      .Field("sources", sources)
      .Build();
}

base::Result<WorkspaceRuleCoverageReport> WorkspaceRuleCoverageReportFromJSON(
    const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into a coverage report");
  WorkspaceRuleCoverageReport r;
  COVERAGE_TRY(readInt(j, "coverageSchemaVersion", &r.CoverageSchemaVersion));
  for (auto [k, f] : {std::pair{"requestedWorkdir", &r.RequestedWorkdir},
                      std::pair{"workdir", &r.Workdir}, std::pair{"artifactPath", &r.ArtifactPath},
                      std::pair{"cachePath", &r.CachePath}, std::pair{"status", &r.Status},
                      std::pair{"trustClosure", &r.TrustClosure}, std::pair{"summary", &r.Summary},
                      std::pair{"sourceInventoryDigest", &r.SourceInventoryDigest}})
    COVERAGE_TRY(readText(j, k, f));
  COVERAGE_TRY(readBool(j, "certifying", &r.Certifying));
  for (auto [k, f] :
       {std::pair{"sourceFiles", &r.SourceFiles},
        std::pair{"excludedDirectories", &r.ExcludedDirectories},
        std::pair{"supportedFiles", &r.SupportedFiles},
        std::pair{"unsupportedFiles", &r.UnsupportedFiles},
        std::pair{"unreadableFiles", &r.UnreadableFiles},
        std::pair{"oversizedFiles", &r.OversizedFiles},
        std::pair{"parseFailedFiles", &r.ParseFailedFiles},
        std::pair{"indexGapFiles", &r.IndexGapFiles}, std::pair{"indexerFiles", &r.IndexerFiles},
        std::pair{"symbols", &r.Symbols}, std::pair{"rules", &r.Rules},
        std::pair{"provisional", &r.Provisional}, std::pair{"verified", &r.Verified},
        std::pair{"failed", &r.Failed}, std::pair{"unknown", &r.Unknown},
        std::pair{"zeroRuleSymbols", &r.ZeroRuleSymbols},
        std::pair{"opaqueDependencies", &r.OpaqueDependencies}})
    COVERAGE_TRY(readInt(j, k, f));
  if (const auto* src = member(j, "sources"); src && !src->is_null()) {
    if (!src->is_array()) return base::Fail("json: cannot unmarshal into field \"sources\"");
    for (const auto& row : *src) {
      if (!row.is_object()) return base::Fail("json: cannot unmarshal into a coverage source");
      WorkspaceRuleCoverageSource s;
      for (auto [k, f] : {std::pair{"path", &s.Path}, std::pair{"language", &s.Language},
                          std::pair{"status", &s.Status}, std::pair{"sha256", &s.SHA256},
                          std::pair{"detail", &s.Detail}})
        COVERAGE_TRY(readText(row, k, f));
      for (auto [k, f] :
           {std::pair{"directory", &s.Directory}, std::pair{"bytesLowerBound", &s.BytesLowerBound},
            std::pair{"indexGap", &s.IndexGap}})
        COVERAGE_TRY(readBool(row, k, f));
      COVERAGE_TRY(readInt(row, "bytes", &s.Bytes));
      r.Sources.push_back(std::move(s));
    }
  }
  return r;
}

base::Result<std::string> loopCoverageCanonicalPath(std::string_view path) {
  const std::string_view t = base::TrimSpace(path);
  if (t.empty()) return base::Fail("empty path");
  auto abs = base::filepath::Abs(t);
  if (!abs) return std::unexpected(abs.error());
  char buf[PATH_MAX];
  if (!::realpath(abs->c_str(), buf)) return base::Fail(std::string(std::strerror(errno)));
  return base::filepath::Clean(buf);
}

bool loopCoveragePathContains(std::string_view folder, std::string_view path) {
  auto rel = base::filepath::Rel(folder, path);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

base::Result<std::string> loopCoverageCanonicalRegularFile(std::string_view path,
                                                           std::string_view label) {
  const std::string l(label);
  if (base::TrimSpace(path).empty())
    return base::Fail("coverage report omitted its " + l + " path");
  auto canon = loopCoverageCanonicalPath(path);
  if (!canon) return base::Fail(base::Wrap(canon.error(), l + " is unavailable"));
  struct stat st {};
  if (::stat(canon->c_str(), &st) != 0)
    return base::Fail("inspect " + l + ": " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return base::Fail(l + " " + base::Quote(path) + " is not a regular file");
  return *canon;
}

base::Result<std::pair<std::string, std::string>> loopCoverageRecordedArtifactPaths(
    const std::string& artifact_dir, const std::string& artifact, const std::string& cache) {
  auto dir = canonicalCoverageDir(artifact_dir, "run artifact directory");
  if (!dir) return std::unexpected(dir.error());
  auto a = loopCoverageCanonicalRegularFile(artifact, "coverage evidence artifact");
  if (!a) return std::unexpected(a.error());
  if (!loopCoveragePathContains(*dir, *a))
    return base::Fail("coverage evidence artifact " + base::Quote(artifact) +
                      " is outside the run artifact directory");
  auto c = loopCoverageCanonicalRegularFile(cache, "coverage evidence cache");
  if (!c) return std::unexpected(c.error());
  if (!loopCoveragePathContains(*dir, *c))
    return base::Fail("coverage evidence cache " + base::Quote(cache) +
                      " is outside the run artifact directory");
  return std::pair{*a, *c};
}

base::Result<WorkspaceRuleCoverageReport> canonicalWorkspaceRuleCoverageReport(
    const std::string& artifact_dir, const WorkspaceRuleCoverageReport& report) {
  if (base::TrimSpace(report.Workdir).empty())
    return base::Fail("coverage report omitted the evaluated workspace");
  if (base::TrimSpace(report.RequestedWorkdir).empty())
    return base::Fail("coverage report omitted the requested workspace");
  WorkspaceRuleCoverageReport out = report;
  auto w = canonicalCoverageDir(report.Workdir, "coverage report workspace");
  if (!w) return std::unexpected(w.error());
  auto rw = canonicalCoverageDir(report.RequestedWorkdir, "coverage report requested workspace");
  if (!rw) return std::unexpected(rw.error());
  auto paths =
      loopCoverageRecordedArtifactPaths(artifact_dir, report.ArtifactPath, report.CachePath);
  if (!paths) return std::unexpected(paths.error());
  out.Workdir = *w;
  out.RequestedWorkdir = *rw;
  out.ArtifactPath = paths->first;
  out.CachePath = paths->second;
  return out;
}

base::Result<WorkspaceRuleCoverageReport> readWorkspaceRuleCoverageArtifact(
    const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "read coverage evidence artifact"));
  if (data->size() > kMaxCoverageArtifact)
    return base::Fail("read coverage evidence artifact: file is too large");
  auto doc = base::DecodeStrict(*data);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode coverage evidence artifact"));
  auto r = WorkspaceRuleCoverageReportFromJSON(*doc);
  if (!r) return base::Fail(base::Wrap(r.error(), "decode coverage evidence artifact"));
  return r;
}

base::Status validateWorkspaceRuleCoverageCounts(const WorkspaceRuleCoverageReport& r) {
  std::set<std::string> seen;
  int64_t files = 0, excluded = 0, supported = 0, unsupported = 0, unreadable = 0, oversized = 0,
          parseFailed = 0, gaps = 0;
  for (const auto& s : r.Sources) {
    const std::string_view t = base::TrimSpace(s.Path);
    const std::string clean = t.empty() ? "" : base::filepath::Clean(t);
    if (clean.empty() || clean == "." || base::filepath::IsAbs(clean) || clean == ".." ||
        clean.starts_with("../"))
      return base::Fail("coverage report has unsafe source path " + base::Quote(s.Path));
    if (!seen.insert(clean).second)
      return base::Fail("coverage report has duplicate source path " + base::Quote(s.Path));
    struct Kind {
      const char* status;
      int64_t* count;
      const char* noun;
    };
    const Kind kinds[] = {{"supported", &supported, "a supported"},
                          {"unsupported", &unsupported, "an unsupported"},
                          {"unreadable", &unreadable, "an unreadable"},
                          {"oversized", &oversized, "an oversized"},
                          {"parse_failed", &parseFailed, "a parse-failed"}};
    bool known = false;
    for (const auto& k : kinds) {
      if (s.Status != k.status) continue;
      known = true;
      if (s.Directory)
        return base::Fail("coverage report marks directory " + base::Quote(s.Path) + " as " +
                          k.noun + " source file");
      ++files;
      ++*k.count;
    }
    if (!known) {
      if (s.Status != "excluded_directory")
        return base::Fail("coverage report has unknown source status " + base::Quote(s.Status) +
                          " for " + base::Quote(s.Path));
      if (!s.Directory)
        return base::Fail("coverage report marks non-directory source " + base::Quote(s.Path) +
                          " as an excluded directory");
      ++excluded;
    }
    if (s.IndexGap) ++gaps;
  }
  if (files != r.SourceFiles || excluded != r.ExcludedDirectories ||
      supported != r.SupportedFiles || unsupported != r.UnsupportedFiles ||
      unreadable != r.UnreadableFiles || oversized != r.OversizedFiles ||
      parseFailed != r.ParseFailedFiles || gaps != r.IndexGapFiles)
    return base::Fail("coverage report aggregate counts do not match its source inventory");
  for (int64_t n : {r.IndexerFiles, r.Symbols, r.Rules, r.Provisional, r.Verified, r.Failed,
                    r.Unknown, r.ZeroRuleSymbols, r.OpaqueDependencies})
    if (n < 0) return base::Fail("coverage report contains a negative aggregate count");
  return base::Ok();
}

base::Status validateWorkspaceRuleCoverageSemantics(const WorkspaceRuleCoverageReport& r) {
  if (r.CoverageSchemaVersion != 2)
    return base::Fail("coverage report schema version is " +
                      std::to_string(r.CoverageSchemaVersion) + ", want 2");
  if (r.Certifying)
    return base::Fail(
        "coverage report claimed certification; this visible node must remain UNATTESTED");
  if (r.TrustClosure != "unattested")
    return base::Fail("coverage report trust closure is " + base::Quote(r.TrustClosure) +
                      ", want \"unattested\"");
  if (r.Status != "recorded")
    return base::Fail("coverage report was not recorded (status " + base::Quote(r.Status) + ")");
  if (base::TrimSpace(r.SourceInventoryDigest).empty() ||
      r.SourceInventoryDigest != workspaceCoverageInventoryDigest(r.Sources))
    return base::Fail(
        "coverage report source inventory digest does not match its source inventory");
  if (auto st = validateWorkspaceRuleCoverageCounts(r); !st) return st;
  if (!base::TrimSpace(r.Summary).empty() &&
      base::ToLower(r.Summary).find("unattested") == std::string::npos)
    return base::Fail(
        "coverage report summary must explicitly state that trust closure is unattested");
  return base::Ok();
}

base::Result<WorkspaceRuleCoverageReport> bindWorkspaceRuleCoverageArtifact(
    const WorkspaceRuleCoverageRequest& req, const WorkspaceRuleCoverageReport& report) {
  auto w = canonicalCoverageDir(req.Workdir, "run workspace");
  if (!w) return std::unexpected(w.error());
  auto a = canonicalCoverageDir(req.ArtifactDir, "run artifact directory");
  if (!a) return std::unexpected(a.error());
  auto r1 = canonicalWorkspaceRuleCoverageReport(*a, report);
  if (!r1) return std::unexpected(r1.error());
  if (r1->Workdir != *w)
    return base::Fail("coverage report evaluated " + base::Quote(report.Workdir) +
                      ", not this run workspace " + base::Quote(req.Workdir));
  if (r1->RequestedWorkdir != *w)
    return base::Fail("coverage report requested workspace " +
                      base::Quote(report.RequestedWorkdir) + ", not this run workspace " +
                      base::Quote(req.Workdir));
  if (auto st = validateWorkspaceRuleCoverageSemantics(*r1); !st)
    return std::unexpected(st.error());
  auto persisted = readWorkspaceRuleCoverageArtifact(r1->ArtifactPath);
  if (!persisted) return std::unexpected(persisted.error());
  auto r2 = canonicalWorkspaceRuleCoverageReport(*a, *persisted);
  if (!r2) return base::Fail(base::Wrap(r2.error(), "persisted coverage evidence is invalid"));
  if (r2->Workdir != *w || r2->RequestedWorkdir != *w)
    return base::Fail("persisted coverage evidence is bound to a different workspace");
  if (auto st = validateWorkspaceRuleCoverageSemantics(*r2); !st)
    return base::Fail(base::Wrap(st.error(), "persisted coverage evidence is invalid"));
  if (!(*r1 == *r2))
    return base::Fail("persisted coverage evidence does not match the returned coverage report");
  return r1;
}

base::Result<agentloop::ValidationResult> workspaceRuleCoverageValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  auto fail = [](std::string_view reason) {
    return agentloop::ValidationResult{
        .Passed = false,
        .Name = "workspace_rule_coverage",
        .Evidence = "Workspace rules coverage was not recorded — UNATTESTED: " +
                    std::string(base::TrimSpace(reason))};
  };
  if (base::TrimSpace(vc.Workdir).empty()) return fail("the exact run workspace is required");
  if (base::TrimSpace(vc.ArtifactDir).empty())
    return fail("the run-private artifact directory is required");
  if (!evaluator) return fail("evaluator is not configured; no coverage evidence was recorded");
  static const nlohmann::json empty = nlohmann::json::object();
  WorkspaceRuleCoverageRequest req{
      .RunID = vc.RunID,
      .NodeID = vc.Node ? vc.Node->ID : "",
      .Workdir = vc.Workdir,
      .ArtifactDir = vc.ArtifactDir,
      .ChangedFiles = workspaceTouchedFiles(vc.Blackboard ? *vc.Blackboard : empty)};
  auto report = evaluator->EvaluateWorkspaceRuleCoverage(ctx, req);
  if (!report) return fail("evaluator failed: " + report.error().message());
  auto bound = bindWorkspaceRuleCoverageArtifact(req, *report);
  if (!bound) return fail(bound.error().message());
  if (vc.Node) vc.SetBlackboard("rule-coverage:" + vc.Node->ID, ToJSON(*bound));
  return agentloop::ValidationResult{
      .Passed = true,
      .Name = "workspace_rule_coverage",
      .Evidence =
          "Workspace rules coverage recorded — UNATTESTED. This diagnostic artifact does "
          "not certify a workspace trust or Merkle/signature closure. " +
          bound->OneLineSummary()};
}

agentloop::ValidatorRegistry::Factory newWorkspaceRuleCoverageFactory(
    std::shared_ptr<WorkspaceRuleCoverageEvaluator> evaluator) {
  return [evaluator](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = std::make_shared<workspaceRuleCoverageValidator>();
    v->evaluator = evaluator;
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

}  // namespace tessivane::services
