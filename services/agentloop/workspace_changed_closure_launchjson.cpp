#include "services/agentloop/workspace_changed_closure_launchjson.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "services/agentloop/lenient_json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

base::Error pinErr(std::string disposition, std::string detail) {
  return newChangedClosureGoModuleError(std::move(disposition), std::move(detail));
}

constexpr std::string_view kLaunch = ".vscode/launch.json";

struct launchConfiguration {
  std::string Request, Command, RuntimeExecutable;
  std::vector<std::string> RuntimeArgs;
};

base::Result<nlohmann::json> decodeObject(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid character in JSON document");
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into a JSON object");
  return j;
}

}  // namespace

int64_t changedClosureArtifactEndLine(std::string_view text) {
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::vector<agentloop::ContractClause> changedClosureVSCodeLaunchClauses(
    const agentloop::SealedTaskContract& contract) {
  std::vector<agentloop::ContractClause> out;
  for (const auto& c : contract.Clauses)
    if (lower(c.Text).find(kLaunch) != std::string::npos) out.push_back(c);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

base::Result<std::string> changedClosureReadPinnedConfig(const std::string& workspace,
                                                         const RunSourceInventoryEntry& entry) {
  if (entry.Kind != "config" || entry.Bytes < 0 || trim(entry.Path).empty() ||
      trim(entry.SHA256).empty())
    return base::Fail("config verifier received an invalid run-source inventory entry");
  return changedClosureReadPinnedArtifact(workspace, entry);
}

base::Result<std::pair<std::string, std::string>> changedClosureVerifyVSCodeLaunch(
    std::string_view launch, std::string_view package) {
  auto pkg = decodeObject(package);
  if (!pkg) return base::Fail(base::Wrap(pkg.error(), "package.json is invalid JSON"));
  std::map<std::string, std::string> scripts;
  if (const auto* s = lenient::member(*pkg, "scripts"); s && !s->is_null()) {
    if (!s->is_object())
      return base::Fail(
          base::Wrap(lenient::typeError(*s, "scripts"), "package.json is invalid JSON"));
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (!it->is_string() && !it->is_null())
        return base::Fail(
            base::Wrap(lenient::typeError(*it, "scripts"), "package.json is invalid JSON"));
      scripts[it.key()] = it->is_string() ? it->get<std::string>() : "";
    }
  }
  auto doc = decodeObject(launch);
  if (!doc) return base::Fail(base::Wrap(doc.error(), ".vscode/launch.json is invalid JSON"));
  std::string version;
  std::vector<launchConfiguration> configurations;
  auto invalid = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, ".vscode/launch.json is invalid JSON"));
  };
  if (auto st = lenient::text(*doc, "version", &version); !st) return invalid(st.error());
  auto st = lenient::list(*doc, "configurations", &configurations,
                          [](const nlohmann::json& e) -> base::Result<launchConfiguration> {
                            launchConfiguration c;
                            if (e.is_null()) return c;
                            if (!e.is_object())
                              return base::Fail(lenient::typeError(e, "configurations"));
                            for (auto [key, field] : {std::pair{"request", &c.Request},
                                                      {"command", &c.Command},
                                                      {"runtimeExecutable", &c.RuntimeExecutable}})
                              if (auto s = lenient::text(e, key, field); !s)
                                return base::Fail(s.error());
                            if (auto s = lenient::texts(e, "runtimeArgs", &c.RuntimeArgs); !s)
                              return base::Fail(s.error());
                            return c;
                          });
  if (!st) return invalid(st.error());
  if (trim(version).empty() || configurations.empty())
    return base::Fail(".vscode/launch.json needs a version and at least one configuration");
  for (const auto& c : configurations) {
    if (c.Request != "launch") continue;
    std::string command = trim(c.Command);
    if (command.empty() && !trim(c.RuntimeExecutable).empty()) {
      command = c.RuntimeExecutable;
      for (const auto& a : c.RuntimeArgs) command += " " + a;
    }
    const auto words = base::Fields(command);
    if (words.size() != 3 || words[1] != "run") continue;
    if (words[0] != "npm" && words[0] != "pnpm" && words[0] != "yarn" && words[0] != "bun")
      continue;
    auto script = scripts.find(std::string(words[2]));
    if (script == scripts.end() || trim(script->second).empty()) continue;
    return std::pair{std::string(words[2]), command};
  }
  return base::Fail(
      ".vscode/launch.json has no launch configuration for an existing package.json script");
}

base::Result<changedClosureVSCodeLaunchArtifact> changedClosurePinnedVSCodeLaunchArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes) {
  const std::string ws = canonicalTrustWorkspace(workspace);
  if (ws.empty())
    return base::Fail(
        pinErr("invalid_attestation", "VS Code launch verifier requires a canonical workspace"));
  const auto* entry = changedClosureInventoryEntry(changes, kLaunch);
  if (!entry || entry->Kind != "config" || trim(entry->SHA256).empty())
    return base::Fail(pinErr("invalid_attestation",
                             "changed .vscode/launch.json is not a hash-pinned config entry in the "
                             "current run-source inventory"));
  const auto* delta = changedClosureDeltaEntry(changes, kLaunch);
  if (!delta || (delta->Kind != "added" && delta->Kind != "modified") ||
      delta->AfterSHA256 != entry->SHA256)
    return base::Fail(pinErr("invalid_attestation",
                             "changed .vscode/launch.json is not an added or modified hash-pinned "
                             "run-source delta"));
  auto clauses = changedClosureVSCodeLaunchClauses(contract);
  if (clauses.empty())
    return base::Fail(pinErr("verification_unavailable",
                             "changed .vscode/launch.json has no exact sealed requirement"));
  auto launch = changedClosureReadPinnedConfig(ws, *entry);
  if (!launch) return base::Fail(pinErr("stale_index", launch.error().message()));
  const auto* pkgEntry = changedClosureInventoryEntry(changes, "package.json");
  if (!pkgEntry || pkgEntry->Kind != "config" || trim(pkgEntry->SHA256).empty())
    return base::Fail(pinErr("rule_violation",
                             ".vscode/launch.json needs a hash-pinned package.json with the "
                             "referenced run script"));
  auto pkg = changedClosureReadPinnedConfig(ws, *pkgEntry);
  if (!pkg) return base::Fail(pinErr("stale_index", pkg.error().message()));
  auto verified = changedClosureVerifyVSCodeLaunch(*launch, *pkg);
  if (!verified) return base::Fail(pinErr("rule_violation", verified.error().message()));
  return changedClosureVSCodeLaunchArtifact{.Snapshot = {std::string(kLaunch), entry->SHA256},
                                            .PackageSnapshot = {"package.json", pkgEntry->SHA256},
                                            .Clauses = std::move(clauses),
                                            .Script = verified->first,
                                            .Command = verified->second,
                                            .EndLine = changedClosureArtifactEndLine(*launch)};
}

base::Result<std::vector<agentloop::RuleBinding>> changedClosureAppendVSCodeLaunchRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings,
    const std::optional<changedClosureVSCodeLaunchArtifact>& artifact) {
  if (!artifact) return bindings;
  return detail::appendArtifactRuleBindings(
      symbols, std::move(bindings), artifact->Snapshot, artifact->Clauses, artifact->EndLine,
      {.specDomain = "tessivane/vscode-launch-spec/v1",
       .specPayload =
           artifact->Script + '\0' + artifact->Command + '\0' + artifact->PackageSnapshot.SHA256,
       .clauseDomain = "tessivane/vscode-launch-sealed-clause/v1",
       .idPrefix = "sealed-vscode-launch:",
       .spanPath = std::string(kLaunch),
       .noSymbol = "changed .vscode/launch.json requires at least one analyzable implementation "
                   "or test symbol",
       .incomplete = "changed .vscode/launch.json cannot bind an incomplete closure symbol"});
}

namespace detail {

base::Result<std::vector<agentloop::RuleBinding>> appendArtifactRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings, const agentloop::SourceSnapshot& snapshot,
    const std::vector<agentloop::ContractClause>& clauses, int64_t end_line,
    const artifactBindingWords& words) {
  if (symbols.empty()) return base::Fail(pinErr("coverage_gap", words.noSymbol));
  const auto& anchor = symbols.front();
  if (trim(anchor.ID).empty() || trim(anchor.SHA256).empty())
    return base::Fail(pinErr("coverage_gap", words.incomplete));
  const std::string spec = changedClosureHash(words.specDomain, words.specPayload);
  for (const auto& clause : clauses) {
    agentloop::RuleBinding b{
        .ID = words.idPrefix + clause.ID + ":" + anchor.ID,
        .Origin = "sealed_clause",
        .SymbolID = anchor.ID,
        .NodeHash = snapshot.SHA256,
        .SpecSHA256 = spec,
        .RuleHash = changedClosureHash(words.clauseDomain,
                                       clause.ID + '\0' + clause.Text + '\0' + snapshot.SHA256),
        .ClauseID = clause.ID,
        .Status = "verified",
        .SourceSHA256 = snapshot.SHA256,
        .Span = {.Path = words.spanPath,
                 .StartLine = 1,
                 .StartColumn = 1,
                 .EndLine = end_line,
                 .EndColumn = 1}};
    b.SHA256 = changedClosureRuleBindingDigest(b);
    bindings.push_back(std::move(b));
  }
  std::sort(bindings.begin(), bindings.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return bindings;
}

}  // namespace detail

}  // namespace tessivane::services
