#include <map>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_split.h"

namespace tessivane::services {

namespace {

struct supplementIndex {
  std::vector<std::string> paths;
  std::set<std::string> accepted;
  std::map<std::string, const RunSourceInventoryEntry*> inventory;
  std::map<std::string, const RunSourceDeltaEntry*> delta;
};

// Empty paths mean there is nothing to supplement.
base::Result<supplementIndex> prepareSupplement(const std::vector<std::string>& remaining,
                                                const changedClosureSourceChanges& changes) {
  supplementIndex ix;
  auto paths = canonicalChangedClosureFiles(remaining);
  if (!paths) return base::Fail(base::Wrap(paths.error(), "canonicalize unseeded changed sources"));
  if (paths->empty()) return ix;
  ix.paths = *paths;
  auto ledger = canonicalChangedClosureFiles(changes.AcceptedFiles);
  if (!ledger) return base::Fail(base::Wrap(ledger.error(), "canonicalize accepted source writes"));
  ix.accepted.insert(ledger->begin(), ledger->end());
  if (changes.CurrentInventory.Entries)
    for (const auto& e : *changes.CurrentInventory.Entries) ix.inventory[e.Path] = &e;
  for (const auto& d : changes.Delta) {
    auto [it, fresh] = ix.delta.try_emplace(d.Path, &d);
    if (!fresh && !(*it->second == d))
      return base::Fail("unseeded changed source " + base::Quote(d.Path) +
                        " has conflicting run-source deltas");
  }
  return ix;
}

bool pinnedDelta(const supplementIndex& ix, const std::string& path,
                 const RunSourceInventoryEntry& entry) {
  auto d = ix.delta.find(path);
  return d != ix.delta.end() && (d->second->Kind == "added" || d->second->Kind == "modified") &&
         d->second->AfterSHA256 == entry.SHA256;
}

}  // namespace

base::Result<changedClosureSupplement> changedClosureSupplementalUnseededTestSnapshots(
    const std::vector<std::string>& remaining, const changedClosureSourceChanges& changes) {
  auto ix = prepareSupplement(remaining, changes);
  if (!ix) return base::Fail(ix.error());
  changedClosureSupplement out;
  for (const auto& p : ix->paths) {
    auto e = ix->inventory.find(p);
    if (e == ix->inventory.end() || e->second->Kind != "test") {
      out.second.push_back(p);
      continue;
    }
    if (!ix->accepted.contains(p))
      return base::Fail("unseeded test source " + base::Quote(p) +
                        " is outside the accepted-write ledger");
    if (!pinnedDelta(*ix, p, *e->second) || e->second->SHA256.empty() || e->second->Bytes < 0)
      return base::Fail("unseeded test source " + base::Quote(p) +
                        " is not a hash-pinned accepted added or modified run-source delta");
    out.first.push_back({p, e->second->SHA256});
  }
  out.first = changedClosureUniqueSourceSnapshots(out.first);
  return out;
}

base::Result<changedClosureSupplement> changedClosureSupplementalPlainScriptSnapshots(
    const std::vector<std::string>& remaining, const changedClosureSourceChanges& changes) {
  auto ix = prepareSupplement(remaining, changes);
  if (!ix) return base::Fail(ix.error());
  changedClosureSupplement out;
  for (const auto& p : ix->paths) {
    const std::string base = base::filepath::Base(p);
    const size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    for (auto& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto e = ix->inventory.find(p);
    const bool ok = (ext == ".js" || ext == ".mjs" || ext == ".cjs") && e != ix->inventory.end() &&
                    !e->second->SHA256.empty() && ix->accepted.contains(p) &&
                    pinnedDelta(*ix, p, *e->second);
    if (ok)
      out.first.push_back({p, e->second->SHA256});
    else
      out.second.push_back(p);
  }
  out.first = changedClosureUniqueSourceSnapshots(out.first);
  return out;
}

}  // namespace tessivane::services
