#include "services/agentloop/workspace_changed_closure_vite.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_facade.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string cleanPath(std::string_view p) {
  return base::filepath::Clean(trim(p));
}

constexpr std::array<std::string_view, 4> kMainCandidates = {"src/main.js", "src/main.ts",
                                                             "src/main.jsx", "src/main.tsx"};
constexpr std::array<std::string_view, 4> kRouterCandidates = {
    "src/router.js", "src/router.ts", "src/router/index.js", "src/router/index.ts"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Error pinErr(std::string disposition, std::string detail) {
  return newChangedClosureGoModuleError(std::move(disposition), std::move(detail));
}

}  // namespace

std::string changedClosureVueViteMainPath(std::string_view page) {
  static const RE2 tag("(?is)(<script\\b[^>]*>)");
  static const RE2 module("(?i)\\btype\\s*=\\s*[\"']module[\"']");
  static const RE2 src("(?i)\\bsrc\\s*=\\s*[\"']([^\"']+)[\"']");
  re2::StringPiece in(page.data(), page.size());
  std::string t;
  while (RE2::FindAndConsume(&in, tag, &t)) {
    std::string value;
    if (!RE2::PartialMatch(t, module) || !RE2::PartialMatch(t, src, &value)) continue;
    value = trim(value);
    if (value.starts_with("/")) value = value.substr(1);
    if (value.starts_with("./")) value = value.substr(2);
    if (oneOf(kMainCandidates, cleanPath(value))) return value;
  }
  return "";
}

bool changedClosureHTMLHasID(std::string_view page, std::string_view id) {
  const std::string t = trim(id);
  if (t.empty()) return false;
  const RE2 re("(?i)\\bid\\s*=\\s*[\"']" + RE2::QuoteMeta(t) + "[\"']");
  return RE2::PartialMatch(page, re);
}

base::Result<changedClosureVueViteBootstrap> changedClosureVueViteBootstrapMain(
    const std::string& workspace, const changedClosureSourceChanges& changes) {
  static const RE2 vueImport(
      "(?m)^\\s*import\\s*\\{[^}\\n]*\\bcreateApp\\b[^}\\n]*\\}\\s*from\\s*[\"']vue[\"']");
  static const RE2 component("(?m)^\\s*import\\s+[^\\n]+\\s+from\\s+[\"'][^\"']+\\.vue[\"']");
  static const RE2 mount("\\.\\s*mount\\s*\\(\\s*[\"']#([A-Za-z][A-Za-z0-9_:-]*)[\"']\\s*\\)");
  const auto* pageEntry = changedClosureInventoryEntry(changes, "index.html");
  if (!pageEntry || trim(pageEntry->SHA256).empty()) return changedClosureVueViteBootstrap{};
  auto page = changedClosureReadPinnedArtifact(workspace, *pageEntry);
  if (!page) return base::Fail(pinErr("stale_index", page.error().message()));
  const std::string mainPath = changedClosureVueViteMainPath(*page);
  if (mainPath.empty()) return changedClosureVueViteBootstrap{};
  const auto* mainEntry = changedClosureInventoryEntry(changes, mainPath);
  if (!mainEntry || trim(mainEntry->SHA256).empty()) return changedClosureVueViteBootstrap{};
  auto main = changedClosureReadPinnedArtifact(workspace, *mainEntry);
  if (!main) return base::Fail(pinErr("stale_index", main.error().message()));
  const bool creates = RE2::PartialMatch(*main, vueImport);
  if (!creates && !RE2::PartialMatch(*main, component)) return changedClosureVueViteBootstrap{};
  std::string id;
  if (creates && RE2::PartialMatch(*main, mount, &id) && changedClosureHTMLHasID(*page, id))
    return changedClosureVueViteBootstrap{mainPath, *main, true};
  return base::Fail(pinErr(
      "rule_violation",
      mainPath + " does not mount a Vue application into an element declared by index.html"));
}

base::Result<std::pair<agentloop::SourceSnapshot, bool>>
changedClosurePinnedVueViteBootstrapArtifact(const std::string& workspace, const std::string& path,
                                             const changedClosureSourceChanges& changes) {
  const std::string p = cleanPath(path);
  using Out = std::pair<agentloop::SourceSnapshot, bool>;
  if (p != "index.html" && !oneOf(kMainCandidates, p)) return Out{};
  auto boot = changedClosureVueViteBootstrapMain(workspace, changes);
  if (!boot) return base::Fail(boot.error());
  if (!boot->Bootstrap) return Out{};
  if (p != "index.html" && p != boot->MainPath) return Out{};
  auto snap = changedClosurePinnedProjectArtifact(workspace, p, changes);
  if (!snap) return base::Fail(snap.error());
  return Out{*snap, true};
}

bool changedClosureIsVueViteStaticDataPath(std::string_view path) {
  const std::string p = cleanPath(path);
  if (!p.starts_with("src/data/")) return false;
  const std::string base = base::filepath::Base(p);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".js" || ext == ".ts";
}

bool changedClosureVueImportResolvesTo(std::string_view importer, std::string_view specifier,
                                       std::string_view target) {
  const std::string joined = base::filepath::Clean(base::filepath::Dir(std::string(importer)) +
                                                   "/" + std::string(specifier));
  const std::string t = cleanPath(target);
  if (joined == t) return true;
  if (base::filepath::Base(joined).find('.') != std::string::npos) return false;
  return t == joined + ".js" || t == joined + ".ts" || t == joined + "/index.js" ||
         t == joined + "/index.ts";
}

bool changedClosureVueViteMainInstallsRouter(std::string_view main_path, std::string_view main,
                                             std::string_view router_path) {
  static const RE2 defaultImport(
      "(?m)^\\s*import\\s+([A-Za-z_$][A-Za-z0-9_$]*)\\s+from\\s+[\"']([^\"']+)[\"']\\s*;?\\s*$");
  re2::StringPiece in(main.data(), main.size());
  std::string name, spec;
  while (RE2::FindAndConsume(&in, defaultImport, &name, &spec)) {
    if (!spec.starts_with(".") || !changedClosureVueImportResolvesTo(main_path, spec, router_path))
      continue;
    const RE2 use("\\.\\s*use\\s*\\(\\s*" + RE2::QuoteMeta(name) + "\\s*\\)");
    return RE2::PartialMatch(main, use);
  }
  return false;
}

base::Result<std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<std::string>>>
changedClosureSupplementalVueViteDeclarativeSnapshots(const base::Context& ctx,
                                                      const std::string& workspace,
                                                      const std::vector<std::string>& remaining,
                                                      const changedClosureSourceChanges& changes) {
  using Out = std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<std::string>>;
  auto canonical = canonicalChangedClosureFiles(remaining);
  if (!canonical) return base::Fail(canonical.error());
  if (canonical->empty()) return Out{};
  auto boot = changedClosureVueViteBootstrapMain(workspace, changes);
  if (!boot) return base::Fail(boot.error());
  if (!boot->Bootstrap) return Out{{}, *canonical};
  std::vector<agentloop::SourceSnapshot> pinned;
  std::vector<std::string> left;
  for (const auto& p : *canonical) {
    const auto* entry = changedClosureInventoryEntry(changes, p);
    if (!entry || entry->Kind != "source" || trim(entry->SHA256).empty()) {
      left.push_back(p);
      continue;
    }
    auto bytes = changedClosureReadPinnedArtifact(workspace, *entry);
    if (!bytes) return base::Fail(pinErr("stale_index", bytes.error().message()));
    bool declarative = changedClosureIsVueViteStaticDataPath(p) &&
                       indexer::treesitter::ParseJavaScriptStaticDataModule(&ctx, p, *bytes).second;
    if (!declarative && oneOf(kRouterCandidates, cleanPath(p)))
      declarative = indexer::treesitter::ParseVueRouterModule(&ctx, p, *bytes).second &&
                    changedClosureVueViteMainInstallsRouter(boot->MainPath, boot->MainBytes, p);
    if (!declarative) {
      left.push_back(p);
      continue;
    }
    auto snap = changedClosurePinnedProjectArtifact(workspace, p, changes);
    if (!snap) return base::Fail(snap.error());
    pinned.push_back(*snap);
  }
  return Out{changedClosureUniqueSourceSnapshots(pinned), left};
}

}  // namespace tessivane::services
