#include "services/agentloop/workspace_changed_closure_facade.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/verify/pipeline/engine.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_context.h"

namespace tessivane::services {

namespace {

namespace tsx = indexer::treesitter;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

bool missing(std::string_view coverage_path) {
  return coverage_path == ".";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isPathChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '\\' || c == '_';
}

nlohmann::ordered_json specJSON(const changedClosureTransparentFacadeSpec& s) {
  auto types = nlohmann::ordered_json::array();
  for (const auto& t : s.TypeDeclarations)
    types.push_back(nlohmann::ordered_json{{"name", t.Name}, {"canonical", t.Canonical}});
  auto reexports = nlohmann::ordered_json::array();
  for (const auto& r : s.Reexports)
    reexports.push_back(nlohmann::ordered_json{{"source", r.Source}, {"names", r.Names}});
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["path"] = s.Path;
  j["targetPath"] = s.TargetPath;
  j["typeDeclarations"] = std::move(types);
  j["reexports"] = std::move(reexports);
  return j;
}

// A member by exact name, else the one that matches it ignoring letter case.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

bool readText(const nlohmann::json& j, std::string_view key, std::string* out) {
  const auto* m = member(j, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  *out = m->get<std::string>();
  return true;
}

std::optional<changedClosureTransparentFacadeSpec> specFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  changedClosureTransparentFacadeSpec s;
  if (const auto* v = member(j, "version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    s.Version = v->get<int64_t>();
  }
  if (!readText(j, "path", &s.Path) || !readText(j, "targetPath", &s.TargetPath))
    return std::nullopt;
  if (const auto* types = member(j, "typeDeclarations"); types && !types->is_null()) {
    if (!types->is_array()) return std::nullopt;
    for (const auto& t : *types) {
      if (!t.is_object()) return std::nullopt;
      changedClosureTransparentFacadeType d;
      if (!readText(t, "name", &d.Name) || !readText(t, "canonical", &d.Canonical))
        return std::nullopt;
      s.TypeDeclarations.push_back(std::move(d));
    }
  }
  if (const auto* list = member(j, "reexports"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& r : *list) {
      if (!r.is_object()) return std::nullopt;
      changedClosureTransparentFacadeReexport e;
      if (!readText(r, "source", &e.Source)) return std::nullopt;
      if (const auto* names = member(r, "names"); names && !names->is_null()) {
        if (!names->is_array()) return std::nullopt;
        for (const auto& n : *names) {
          if (!n.is_string()) return std::nullopt;
          e.Names.push_back(n.get<std::string>());
        }
      }
      s.Reexports.push_back(std::move(e));
    }
  }
  return s;
}

bool validOwnerTaskID(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  return !id.empty() && id != "run-finalization" && RE2::FullMatch(id, re);
}

nlohmann::ordered_json structuralDocument(const changedClosureTransparentFacade& f) {
  nlohmann::ordered_json j;
  j["sourcePath"] = f.SourceSnapshot.ID;
  j["sourceSha256"] = f.SourceSnapshot.SHA256;
  j["targetPath"] = f.TargetPath;
  j["targetNames"] = f.TargetNames;
  j["ownerTaskId"] = f.OwnerTaskID;
  j["typeDeclarationCount"] = f.TypeDeclarationCnt;
  j["publicExportCount"] = f.PublicExportCount;
  j["expectedShapeSha256"] = f.ExpectedShapeSHA256;
  return j;
}

bool supportedWithHash(const changedClosureCoverageSources& coverage, const std::string& path) {
  auto it = coverage.find(path);
  return it != coverage.end() && it->second.Status == "supported" &&
         !trim(it->second.SHA256).empty();
}

}  // namespace

std::optional<changedClosureTransparentFacadeSpec> changedClosureTransparentFacadeSpecFromFacade(
    std::string_view path, int64_t declaration_count, int64_t public_export_count,
    const std::vector<changedClosureTransparentFacadeType>& types,
    const std::vector<changedClosureTransparentFacadeReexport>& reexports) {
  const std::string p = coverageRelPath(path);
  if (missing(p)) return std::nullopt;
  if (declaration_count <= 0 || declaration_count != static_cast<int64_t>(types.size()) ||
      reexports.size() != 1 || reexports[0].Names.empty())
    return std::nullopt;
  std::vector<changedClosureTransparentFacadeType> kept;
  std::set<std::string> seen;
  for (const auto& t : types) {
    std::string name = trim(t.Name), canonical = trim(t.Canonical);
    if (name.empty() || canonical.empty() || !seen.insert(name).second) return std::nullopt;
    kept.push_back({std::move(name), std::move(canonical)});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  const std::string source = trim(reexports[0].Source);
  if (source.empty()) return std::nullopt;
  std::vector<std::string> names = reexports[0].Names;
  std::sort(names.begin(), names.end());
  std::set<std::string> seenNames;
  for (const auto& n : names) {
    std::string t = trim(n);
    if (t.empty() || !seenNames.insert(t).second) return std::nullopt;
  }
  if (public_export_count != static_cast<int64_t>(kept.size() + names.size())) return std::nullopt;
  auto target = changedClosureFacadeTargetPath(p, source);
  if (!target) return std::nullopt;
  return changedClosureTransparentFacadeSpec{.Version = 1,
                                             .Path = p,
                                             .TargetPath = *target,
                                             .TypeDeclarations = std::move(kept),
                                             .Reexports = {{source, std::move(names)}}};
}

std::optional<std::string> changedClosureFacadeTargetPath(std::string_view facade_path,
                                                          std::string_view specifier) {
  const std::string p = coverageRelPath(facade_path);
  const std::string spec = trim(specifier);
  if (missing(p) || spec.empty() || spec.starts_with("/")) return std::nullopt;
  const std::string joined = base::filepath::Clean(base::filepath::Dir(p) + "/" + spec);
  if (joined == "." || joined == ".." || joined.starts_with("../") || joined.starts_with("/"))
    return std::nullopt;
  return coverageRelPath(joined);
}

std::optional<std::string> changedClosureTransparentFacadeSpecCanonicalJSON(
    const changedClosureTransparentFacadeSpec& spec) {
  if (spec.Version != 1) return std::nullopt;
  size_t names = 0;
  for (const auto& r : spec.Reexports) names += r.Names.size();
  auto norm = changedClosureTransparentFacadeSpecFromFacade(
      spec.Path, static_cast<int64_t>(spec.TypeDeclarations.size()),
      static_cast<int64_t>(spec.TypeDeclarations.size() + names), spec.TypeDeclarations,
      spec.Reexports);
  if (!norm || coverageRelPath(spec.TargetPath) != norm->TargetPath) return std::nullopt;
  auto bytes = base::Marshal(specJSON(*norm));
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::optional<std::string> changedClosureTransparentFacadeSpecDigest(
    const changedClosureTransparentFacadeSpec& spec) {
  auto canonical = changedClosureTransparentFacadeSpecCanonicalJSON(spec);
  if (!canonical) return std::nullopt;
  return changedClosureHash("tessivane/transparent-ts-facade-goal-shape/v1", *canonical);
}

std::string changedClosureTransparentFacadeHostClauseID(std::string_view task_id,
                                                        std::string_view digest) {
  std::string d = trim(digest);
  if (d.size() >= 7 && d.starts_with("sha256:")) d = d.substr(7);
  const std::string task = trim(task_id);
  if (task.empty() || d.size() != 64) return "";
  return task + "/" + std::string(kTransparentFacadeHostClausePrefix) + d;
}

std::optional<std::pair<std::string, std::string>> changedClosureTransparentFacadeHostClauseText(
    const changedClosureTransparentFacadeSpec& spec) {
  auto canonical = changedClosureTransparentFacadeSpecCanonicalJSON(spec);
  if (!canonical) return std::nullopt;
  return std::pair{std::string(kTransparentFacadeHostClauseMarker) + *canonical,
                   changedClosureHash("tessivane/transparent-ts-facade-goal-shape/v1", *canonical)};
}

std::optional<std::pair<changedClosureTransparentFacadeSpec, std::string>>
changedClosureTransparentFacadeSpecFromHostClause(const agentloop::ContractClause& clause) {
  const std::string text = trim(clause.Text);
  if (text.size() < kTransparentFacadeHostClauseMarker.size() ||
      !text.starts_with(kTransparentFacadeHostClauseMarker))
    return std::nullopt;
  auto parsed =
      nlohmann::json::parse(text.substr(kTransparentFacadeHostClauseMarker.size()), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  auto spec = specFromJSON(parsed);
  if (!spec) return std::nullopt;
  auto canonical = changedClosureTransparentFacadeSpecCanonicalJSON(*spec);
  if (!canonical || std::string(kTransparentFacadeHostClauseMarker) + *canonical != text)
    return std::nullopt;
  const std::string digest =
      changedClosureHash("tessivane/transparent-ts-facade-goal-shape/v1", *canonical);
  const std::string task = contractRulesClauseTaskID(clause.ID);
  const std::string expected = changedClosureTransparentFacadeHostClauseID(task, digest);
  if (expected.empty() || clause.ID != expected) return std::nullopt;
  if (!changedClosureTransparentFacadeHostClauseHasSources(clause, task)) return std::nullopt;
  return std::pair{std::move(*spec), digest};
}

bool changedClosureTransparentFacadeHostClauseHasSources(const agentloop::ContractClause& clause,
                                                         std::string_view task_id) {
  const std::string taskSource = "task/" + trim(task_id);
  bool goal = false, task = false;
  for (const auto& s : clause.Sources) {
    if (s.SHA256.empty()) continue;
    if (s.ID == "goal") goal = true;
    if (s.ID == taskSource) task = true;
  }
  return goal && task;
}

bool changedClosureTransparentFacadeHostClauseIDMatches(std::string_view clause_id,
                                                        std::string_view task_id) {
  const std::string task = trim(task_id);
  if (task.empty()) return false;
  return clause_id.starts_with(task + "/" + std::string(kTransparentFacadeHostClausePrefix));
}

bool changedClosureSameStringSet(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> first;
  for (const auto& s : a) {
    std::string t = trim(s);
    if (t.empty() || !first.insert(t).second) return false;
  }
  return std::all_of(b.begin(), b.end(),
                     [&](const std::string& s) { return first.contains(trim(s)); });
}

// ---- facade seeding ----

std::optional<std::string> changedClosureSourceSnapshotHash(
    const std::vector<agentloop::SourceSnapshot>& sources, std::string_view id) {
  const std::string want = trim(id);
  if (want.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& s : sources) {
    if (s.ID != want || trim(s.SHA256).empty()) continue;
    if (found && *found != s.SHA256) return std::nullopt;
    found = s.SHA256;
  }
  return found;
}

std::tuple<int64_t, bool, bool> changedClosureExactPublicExportCount(std::string_view text) {
  static const RE2 re(
      "(?i)\\bexactly(?:\\s+these)?\\s+((?:[0-9]+)|one|two|three|four|five|six|seven|eight|nine|"
      "ten)\\s+public\\s+exports?\\b");
  static const std::map<std::string, int64_t> words = {
      {"one", 1}, {"two", 2},   {"three", 3}, {"four", 4}, {"five", 5},
      {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9}, {"ten", 10}};
  re2::StringPiece input(text.data(), text.size());
  std::string captured;
  int64_t count = 0;
  bool stated = false;
  while (RE2::FindAndConsume(&input, re, &captured)) {
    stated = true;
    int64_t n = 0;
    bool ok =
        !captured.empty() && captured.size() <= 18 &&
        std::all_of(captured.begin(), captured.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      n = std::stoll(captured);
    } else if (auto it = words.find(lower(trim(captured))); it != words.end()) {
      n = it->second;
    } else {
      return {0, true, false};
    }
    if (n <= 0 || (count != 0 && n != count)) return {0, true, false};
    count = n;
  }
  if (!stated) return {0, false, true};
  return {count, true, true};
}

bool changedClosureFacadeStructuralClauseCategory(std::string_view category) {
  const std::string c = lower(trim(category));
  return c == "api_abi" || c == "grammar" || c == "source_shape";
}

bool changedClosurePathTextEndsAtBoundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == '.') {
    if (pos + 1 >= text.size()) return true;
    const unsigned char n = static_cast<unsigned char>(text[pos + 1]);
    return !(isPathChar(n));
  }
  return !isPathChar(c);
}

bool changedClosureClauseMentionsPath(std::string_view text, std::string_view path) {
  const std::string p = coverageRelPath(path);
  if (missing(p)) return false;
  std::string hay(text);
  std::replace(hay.begin(), hay.end(), '\\', '/');
  hay = lower(hay);
  const std::string needle = lower(p);
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool startOk = at == 0 || !isPathChar(static_cast<unsigned char>(hay[at - 1]));
    if (startOk && changedClosurePathTextEndsAtBoundary(hay, at + needle.size())) return true;
  }
  return false;
}

bool changedClosureClauseMentionsPaths(std::string_view text, std::string_view a,
                                       std::string_view b) {
  return changedClosureClauseMentionsPath(text, a) && changedClosureClauseMentionsPath(text, b);
}

std::optional<std::pair<std::string, changedClosureTransparentFacadeSpec>>
changedClosureFacadeOwnerTask(const agentloop::SealedTaskContract& contract,
                              std::string_view facade_path,
                              const changedClosureObservedFacade& observed) {
  if (contract.Clauses.empty() || observed.TypeDeclarationCount <= 0 ||
      observed.TypeDeclarationCount >= observed.PublicExportCount ||
      observed.Reexports.size() != 1 || observed.Reexports[0].Names.empty())
    return std::nullopt;
  const std::string p = coverageRelPath(facade_path);
  const std::string t = coverageRelPath(observed.TargetPath);
  auto isHostOfOwnTask = [](const agentloop::ContractClause& c) {
    return changedClosureTransparentFacadeHostClauseIDMatches(c.ID,
                                                              contractRulesClauseTaskID(c.ID));
  };
  std::string owner;
  for (const auto& c : contract.Clauses) {
    if (isHostOfOwnTask(c) || !changedClosureFacadeStructuralClauseCategory(c.Category) ||
        !changedClosureClauseMentionsPaths(c.Text, p, t))
      continue;
    const std::string task = contractRulesClauseTaskID(c.ID);
    if (!validOwnerTaskID(task) || (!owner.empty() && owner != task)) return std::nullopt;
    owner = task;
  }
  if (owner.empty()) return std::nullopt;
  if (contract.TaskID != "run-finalization" && contract.TaskID != owner) return std::nullopt;

  std::optional<std::string> goalHash, taskHash, hostDigest;
  std::optional<changedClosureTransparentFacadeSpec> hostSpec;
  std::optional<int64_t> stated;
  int structural = 0;
  for (const auto& c : contract.Clauses) {
    if (contractRulesClauseTaskID(c.ID) != owner) continue;
    auto g = changedClosureSourceSnapshotHash(c.Sources, "goal");
    auto k = changedClosureSourceSnapshotHash(c.Sources, "task/" + owner);
    if (!g || !k || (goalHash && *goalHash != *g) || (taskHash && *taskHash != *k))
      return std::nullopt;
    goalHash = g;
    taskHash = k;
    if (!changedClosureFacadeStructuralClauseCategory(c.Category)) continue;
    ++structural;
    if (changedClosureTransparentFacadeHostClauseIDMatches(c.ID, owner)) {
      auto host = changedClosureTransparentFacadeSpecFromHostClause(c);
      if (!host) return std::nullopt;
      if (host->first.Path != p) continue;
      if (hostSpec || host->first.TargetPath != t) return std::nullopt;
      hostSpec = std::move(host->first);
      hostDigest = std::move(host->second);
      continue;
    }
    auto [count, isStated, valid] = changedClosureExactPublicExportCount(c.Text);
    if (!valid) return std::nullopt;
    if (!isStated) continue;
    if (stated && *stated != count) return std::nullopt;
    stated = count;
  }
  if (structural == 0 || (stated && *stated != observed.PublicExportCount) || !goalHash ||
      !taskHash || !hostSpec)
    return std::nullopt;
  auto normalised = changedClosureTransparentFacadeSpecFromFacade(
      p, observed.TypeDeclarationCount, observed.PublicExportCount, observed.TypeDeclarations,
      observed.Reexports);
  if (!normalised) return std::nullopt;
  auto digest = changedClosureTransparentFacadeSpecDigest(*normalised);
  if (!digest || *digest != *hostDigest) return std::nullopt;
  return std::pair{owner, std::move(*hostSpec)};
}

std::optional<std::pair<std::vector<int>, std::vector<std::string>>>
changedClosureFacadeTargetSymbolSeeds(const base::Context& ctx,
                                      const verify::pipeline::RunResult* run,
                                      std::string_view target_path,
                                      const std::vector<std::string>& names,
                                      std::string_view target_content) {
  if (!run || names.empty()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = trim(n);
    if (t.empty() || !seen.insert(t).second) return std::nullopt;
  }
  const std::string target = coverageRelPath(target_path);
  auto [values, valuesOk] = tsx::DirectNamedValueExports(&ctx, target, target_content);
  if (!valuesOk || !changedClosureSameStringSet(values, names)) return std::nullopt;
  auto [functions, functionsOk] = tsx::DirectNamedFunctionExports(&ctx, target, target_content);
  if (!functionsOk || functions.empty()) return std::nullopt;
  const std::set<std::string> named(names.begin(), names.end());
  for (const auto& f : functions)
    if (!named.contains(f)) return std::nullopt;
  const std::set<std::string> wanted(functions.begin(), functions.end());
  std::set<std::string> found;
  std::vector<int> seeds;
  for (size_t i = 0; i < run->Outcomes.size(); ++i) {
    const auto& o = run->Outcomes[i];
    if (!o.Sym || o.Err) continue;
    if (coverageRelPath(o.Sym->File) != target || !wanted.contains(o.Sym->Name) ||
        o.Sym->QualifiedName != o.Sym->Name || !o.Sym->Exported)
      continue;
    seeds.push_back(static_cast<int>(i));
    found.insert(o.Sym->Name);
  }
  if (found.size() != wanted.size()) return std::nullopt;
  return std::pair{changedClosureUniqueSeeds(std::move(seeds)), functions};
}

std::vector<int> changedClosureUniqueSeeds(std::vector<int> seeds) {
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  return seeds;
}

changedClosureTransparentFacade changedClosureNewTransparentFacade(
    std::string facade_path, std::string facade_sha256, std::string_view target_path,
    std::vector<std::string> target_names, std::string_view owner_task_id,
    int64_t declaration_count, int64_t public_export_count,
    const changedClosureTransparentFacadeSpec& sealed) {
  std::sort(target_names.begin(), target_names.end());
  changedClosureTransparentFacade f{
      .SourceSnapshot = {std::move(facade_path), std::move(facade_sha256)},
      .TargetPath = coverageRelPath(target_path),
      .TargetNames = std::move(target_names),
      .OwnerTaskID = trim(owner_task_id),
      .TypeDeclarationCnt = declaration_count,
      .PublicExportCount = public_export_count,
      .ExpectedShapeSHA256 = changedClosureTransparentFacadeSpecDigest(sealed).value_or(""),
  };
  auto doc = base::Marshal(structuralDocument(f));
  f.StructuralSHA256 = changedClosureHash("tessivane/transparent-ts-facade/v3", doc.value_or(""));
  return f;
}

std::vector<changedClosureTransparentFacade> changedClosureUniqueTransparentFacades(
    const std::vector<changedClosureTransparentFacade>& facades) {
  std::map<std::string, changedClosureTransparentFacade> byKey;
  for (const auto& f : facades) {
    auto [it, fresh] = byKey.try_emplace(coverageRelPath(f.SourceSnapshot.ID), f);
    if (!fresh && it->second.StructuralSHA256 != f.StructuralSHA256) return {};
  }
  std::vector<changedClosureTransparentFacade> out;
  for (auto& [_, f] : byKey) out.push_back(std::move(f));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.SourceSnapshot.ID < b.SourceSnapshot.ID; });
  return out;
}

std::vector<agentloop::SourceSnapshot> changedClosureUniqueSourceSnapshots(
    const std::vector<agentloop::SourceSnapshot>& sources) {
  std::map<std::string, agentloop::SourceSnapshot> byID;
  for (const auto& s : sources) byID.try_emplace(s.ID, s);
  std::vector<agentloop::SourceSnapshot> out;
  for (auto& [_, s] : byID) out.push_back(std::move(s));
  return out;
}

std::vector<agentloop::SourceSnapshot> changedClosureFacadeSourceSnapshots(
    const std::vector<changedClosureTransparentFacade>& facades) {
  std::vector<agentloop::SourceSnapshot> all;
  for (const auto& f : facades) all.push_back(f.SourceSnapshot);
  return changedClosureUniqueSourceSnapshots(all);
}

base::Result<std::vector<agentloop::SourceSnapshot>> changedClosureMergeSourceSnapshots(
    const std::vector<agentloop::SourceSnapshot>& a,
    const std::vector<agentloop::SourceSnapshot>& b) {
  std::map<std::string, std::string> merged;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list) {
      const std::string id = coverageRelPath(s.ID);
      const std::string sha = trim(s.SHA256);
      if (missing(id) || sha.empty())
        return base::Fail("changed closure has an incomplete source snapshot");
      auto [it, fresh] = merged.try_emplace(id, sha);
      if (!fresh && it->second != sha)
        return base::Fail("changed closure source snapshot " + base::Quote(id) +
                          " has conflicting hashes");
    }
  }
  std::vector<agentloop::SourceSnapshot> out;
  for (auto& [id, sha] : merged) out.push_back({id, sha});
  return out;
}

changedClosureFacadeSeeding changedClosureSeedsWithTypeScriptFacades(
    const base::Context& ctx, const verify::pipeline::RunResult* run,
    const std::vector<std::string>& changed, const changedClosureCoverageSources& coverage,
    const std::vector<parse::FileSource>& sources, const agentloop::SealedTaskContract& contract) {
  changedClosureFacadeSeeding out;
  if (run)
    std::tie(out.Seeds, out.Unresolved) = changedClosureSeeds(*run, changed);
  else {
    std::set<std::string> all;
    for (const auto& c : changed) all.insert(coverageRelPath(c));
    out.Unresolved.assign(all.begin(), all.end());
  }
  if (out.Unresolved.empty()) return out;
  std::map<std::string, const parse::FileSource*> byPath;
  for (const auto& s : sources) byPath[coverageRelPath(s.Path)] = &s;
  auto content = [&](const std::string& path) -> const std::string* {
    auto it = byPath.find(path);
    return it == byPath.end() || !it->second->Src ? nullptr : &*it->second->Src;
  };
  std::vector<std::string> still;
  std::vector<changedClosureTransparentFacade> facades;
  for (const auto& p : out.Unresolved) {
    auto resolve = [&]() -> bool {
      const std::string* src = content(p);
      if (!supportedWithHash(coverage, p) || !src) return false;
      auto [parsed, ok] = tsx::ParseTypeScriptDeclarationFacade(&ctx, p, *src);
      if (!ok || parsed.Reexports.size() != 1 || parsed.Reexports[0].Names.empty()) return false;
      auto target = changedClosureFacadeTargetPath(p, parsed.Reexports[0].Source);
      if (!target) return false;
      changedClosureObservedFacade observed{.TargetPath = *target,
                                            .TypeDeclarationCount = parsed.TypeDeclarationCount,
                                            .PublicExportCount = parsed.PublicExportCount};
      for (const auto& t : parsed.TypeDeclarations)
        observed.TypeDeclarations.push_back({t.Name, t.Canonical});
      for (const auto& r : parsed.Reexports) observed.Reexports.push_back({r.Source, r.Names});
      auto owner = changedClosureFacadeOwnerTask(contract, p, observed);
      if (!owner) return false;
      const std::string* targetSrc = content(*target);
      if (!supportedWithHash(coverage, *target) || !targetSrc) return false;
      auto seeds = changedClosureFacadeTargetSymbolSeeds(ctx, run, *target,
                                                         parsed.Reexports[0].Names, *targetSrc);
      if (!seeds || seeds->first.empty()) return false;
      out.Seeds.insert(out.Seeds.end(), seeds->first.begin(), seeds->first.end());
      facades.push_back(changedClosureNewTransparentFacade(
          p, coverage.at(p).SHA256, *target, seeds->second, owner->first,
          parsed.TypeDeclarationCount, parsed.PublicExportCount, owner->second));
      return true;
    };
    if (!resolve()) still.push_back(p);
  }
  out.Unresolved.clear();
  for (const auto& p : still) {
    const std::string l = lower(p);
    if ((l.ends_with(".vue") || l.ends_with(".svelte")) && supportedWithHash(coverage, p)) continue;
    out.Unresolved.push_back(p);
  }
  out.Seeds = changedClosureUniqueSeeds(std::move(out.Seeds));
  out.Facades = changedClosureUniqueTransparentFacades(facades);
  return out;
}

}  // namespace tessivane::services
