#include "services/agentloop/toolchain_preflight.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "internal/hostpath/hostpath.h"
#include "internal/projecttoolchain/projecttoolchain.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kNodeDownload = "https://nodejs.org/en/download";
constexpr std::string_view kBunSite = "https://bun.sh";
constexpr std::string_view kGoDownload = "https://go.dev/dl/";

bool hasEntry(const std::string& workdir, std::string_view name) {
  if (base::TrimSpace(workdir).empty()) return false;
  return base::Exists(base::filepath::Join(workdir, name));
}

std::string remedyFor(std::string_view tool) {
  if (tool == "node")
    return "Install Node.js 20 or newer from " + std::string(kNodeDownload) +
           " (or with nvm, Homebrew, or Volta), then start a new run.";
  if (tool == "npm")
    return "Install Node.js 20 or newer from " + std::string(kNodeDownload) +
           " (npm ships with it), then start a new run.";
  if (tool == "pnpm")
    return "Install pnpm (`npm install -g pnpm`, Homebrew, or Corepack), then start a new run.";
  if (tool == "yarn")
    return "Install Yarn (`npm install -g yarn` or Corepack), then start a new run.";
  if (tool == "bun") return "Install Bun from " + std::string(kBunSite) + ", then start a new run.";
  if (tool == "go")
    return "Install Go from " + std::string(kGoDownload) + ", then start a new run.";
  return "";
}

}  // namespace

base::Status writeTaskBreakdownPreflight(const std::string& run_dir,
                                         const std::optional<core::TaskBreakdownPreflight>& p) {
  if (!p) return base::Ok();
  auto text = base::Marshal(core::ToJson(*p), {.indent = true});
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(base::filepath::Join(run_dir, kTaskBreakdownPreflightFile), *text,
                               0644);
}

base::Result<std::optional<core::TaskBreakdownPreflight>> readTaskBreakdownPreflight(
    const std::string& run_dir) {
  const std::string path = base::filepath::Join(run_dir, kTaskBreakdownPreflightFile);
  if (!base::Exists(path)) return std::optional<core::TaskBreakdownPreflight>{};
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  auto doc = base::DecodeStrict(*data);
  if (!doc) return std::unexpected(doc.error());
  core::TaskBreakdownPreflight p;
  if (auto st = core::FromJson(*doc, &p); !st) return std::unexpected(st.error());
  return std::optional(std::move(p));
}

void applyTaskBreakdownPreflightAttestation(agentloop::Graph* g,
                                            const std::optional<core::TaskBreakdownPreflight>& p) {
  if (!g || !p) return;
  for (const auto& n : g->NodesSorted()) {
    if (n->Kind != "task_breakdown" || n->ID != p->TaskBreakdownNodeID) continue;
    n->SetOutput("preflight_execution", p->Execution);
    n->SetOutput("preflight_status", p->Status);
    n->SetOutput("preflight_reason", p->Reason);
    n->SetOutput("preflight_loop_spec_id", p->AuthoredLoopSpecID);
    n->SetOutput("preflight_loop_spec_sha256", p->AuthoredLoopSpecSHA256);
    n->SetOutput("preflight_node_id", p->TaskBreakdownNodeID);
    n->SetOutput("preflight_plan_artifact_sha256", p->PlanArtifactSHA256);
    n->SetOutput("preflight_plan_task_count", p->PlanTaskCount);
    n->SetOutput("preflight_planner_attempt_count", static_cast<int64_t>(p->Attempts.size()));
  }
}

base::Result<std::string> defaultToolLookup(std::string_view name) {
  return hostpath::LookPath(name);
}

std::set<std::string> plannedTaskFilePaths(const agentloop::Graph* g) {
  std::set<std::string> out;
  if (!g) return out;
  for (const auto& n : g->NodesSorted())
    for (const auto& raw : contractRulesStrings(n->Out("task.files"))) {
      std::string_view p = base::TrimSpace(raw);
      if (p.starts_with("./")) p.remove_prefix(2);
      if (!p.empty() && p != ".") out.emplace(p);
    }
  return out;
}

std::string nodePackageManager(const std::string& workdir, const std::set<std::string>& planned) {
  if (!base::TrimSpace(workdir).empty())
    if (auto cfg = projecttoolchain::DetectNode(workdir); cfg && cfg->Source != "package.json")
      return cfg->Manager;
  for (auto [file, manager] : {std::pair{"pnpm-lock.yaml", "pnpm"}, std::pair{"yarn.lock", "yarn"},
                               std::pair{"bun.lock", "bun"}, std::pair{"bun.lockb", "bun"}})
    if (planned.contains(file) || hasEntry(workdir, file)) return manager;
  return "npm";
}

std::vector<hostToolRequirement> requiredHostTools(const std::string& workdir,
                                                   const agentloop::Graph* g) {
  const auto planned = plannedTaskFilePaths(g);
  auto plannedWith = [&](std::initializer_list<std::string_view> suffixes) -> std::string {
    for (const auto& p : planned)
      for (auto s : suffixes)
        if (p.ends_with(s)) return p;
    return "";
  };
  std::vector<hostToolRequirement> out;
  std::string nodeReason;
  if (hasEntry(workdir, "package.json"))
    nodeReason = "the workspace has a package.json";
  else if (planned.contains("package.json"))
    nodeReason = "the approved plan creates package.json";
  else if (auto p = plannedWith({".ts", ".tsx", ".jsx", ".mjs", ".cjs", ".vue", ".svelte"});
           !p.empty())
    nodeReason = "the approved plan creates " + p;
  if (!nodeReason.empty()) {
    out.push_back({"node", nodeReason, remedyFor("node")});
    const std::string pm = nodePackageManager(workdir, planned);
    if (pm != "node") out.push_back({pm, nodeReason, remedyFor(pm)});
  }
  std::string goReason;
  if (hasEntry(workdir, "go.mod"))
    goReason = "the workspace has a go.mod";
  else if (planned.contains("go.mod"))
    goReason = "the approved plan creates go.mod";
  else if (auto p = plannedWith({".go"}); !p.empty())
    goReason = "the approved plan creates " + p;
  if (!goReason.empty()) out.push_back({"go", goReason, remedyFor("go")});
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::vector<hostToolRequirement> missingHostTools(const std::vector<hostToolRequirement>& reqs,
                                                  const ToolLookup& lookup) {
  const ToolLookup find = lookup ? lookup : ToolLookup(defaultToolLookup);
  std::vector<hostToolRequirement> out;
  std::optional<bool> corepack;
  for (const auto& r : reqs) {
    if (find(r.Name)) continue;
    if (r.Name == "pnpm" || r.Name == "yarn" || r.Name == "npm") {
      if (!corepack) corepack = find("corepack").has_value();
      if (*corepack) continue;
    }
    out.push_back(r);
  }
  return out;
}

std::string toolchainPreflightEvidence(const std::vector<hostToolRequirement>& missing) {
  if (missing.empty()) return "";
  std::string out =
      "TOOLCHAIN NOT AVAILABLE — this run cannot be verified on this machine, so it was stopped "
      "before making any change.\n";
  for (const auto& m : missing)
    out +=
        "\n- `" + m.Name + "` is not installed (needed because " + m.Reason + ").\n  " + m.Remedy;
  out +=
      "\n\nTessivane looked in your PATH, your login shell's PATH, and the usual install "
      "locations (Homebrew, nvm, Volta, ~/.local/bin).";
  return out;
}

std::optional<agentloop::ValidationResult> verifyHostToolchain(const std::string& workdir,
                                                               const agentloop::Graph* g,
                                                               const ToolLookup& lookup) {
  const auto missing = missingHostTools(requiredHostTools(workdir, g), lookup);
  if (missing.empty()) return std::nullopt;
  return agentloop::ValidationResult{.Passed = false,
                                     .Name = "baseline_capture",
                                     .Evidence = toolchainPreflightEvidence(missing),
                                     .Disposition = "environment"};
}

}  // namespace tessivane::services
