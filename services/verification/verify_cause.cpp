#include "services/verification/verify_cause.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/gitexec/gitexec.h"

namespace tessivane::services {
namespace {

const char verifyCauseKey = 0;

struct changeAuthorEntry {
  ActivityCause author;
  base::Time at;
};

struct changeAuthorRegistry {
  std::mutex mu;
  const base::WallClock* clock = nullptr;
  std::map<std::string, std::map<std::string, changeAuthorEntry>> roots;

  base::Time now() const { return (clock ? *clock : base::SystemClock::Get()).Now(); }
};

changeAuthorRegistry& registry() {
  static changeAuthorRegistry r;
  return r;
}

bool leavesBase(std::string_view rel) {
  return rel == ".." || base::HasPrefix(rel, "../");
}

bool expired(base::Time at, base::Time now) {
  return now - at > kChangeAuthorTTL;
}

}  // namespace

base::OrderedJson ActivityCause::ToJSON() const {
  return base::Obj()
      .Field("trigger", Trigger)
      .FieldOmitEmpty("actor", Actor)
      .FieldOmitEmpty("runId", RunID)
      .FieldOmitEmpty("pluginId", PluginID)
      .FieldOmitEmpty("agentTitle", AgentTitle)
      .FieldOmitEmpty("filePaths", FilePaths)
      .FieldOmitEmpty("fileCount", FileCount)
      .Build();
}

base::Context withVerifyCause(const base::Context& ctx, const ActivityCause& cause) {
  if (base::TrimSpace(cause.Trigger).empty()) return ctx;
  return base::Context::WithValue(ctx, &verifyCauseKey, std::make_shared<ActivityCause>(cause));
}

std::pair<ActivityCause, bool> verifyCauseFrom(const base::Context* ctx) {
  if (!ctx) return {{}, false};
  return verifyCauseFrom(*ctx);
}

std::pair<ActivityCause, bool> verifyCauseFrom(const base::Context& ctx) {
  auto v = std::static_pointer_cast<const ActivityCause>(ctx.Value(&verifyCauseKey));
  if (!v) return {{}, false};
  return {*v, !v->Trigger.empty()};
}

base::Context withDefaultVerifyCause(const base::Context& ctx, const ActivityCause& cause) {
  if (verifyCauseFrom(ctx).second) return ctx;
  return withVerifyCause(ctx, cause);
}

std::vector<std::string> relativeChangePaths(std::string_view root,
                                             const std::vector<std::string>& paths) {
  std::vector<std::string> bases;
  if (auto abs = base::filepath::Abs(base::TrimSpace(root))) {
    bases.push_back(*abs);
    if (auto real = base::filepath::EvalSymlinks(*abs); real && *real != *abs)
      bases.push_back(*real);
  }
  std::set<std::string> out;
  for (const auto& raw : paths) {
    std::string_view p = base::TrimSpace(raw);
    if (p.empty()) continue;
    std::string rel;
    if (base::HasPrefix(p, "/")) {
      const std::string clean = base::filepath::Clean(p);
      bool found = false;
      for (const auto& b : bases) {
        auto r = base::filepath::Rel(b, clean);
        if (r && !leavesBase(*r)) {
          rel = *r;
          found = true;
          break;
        }
      }
      if (!found) continue;
    } else {
      rel = base::filepath::Clean(p);
      if (leavesBase(rel)) continue;
    }
    if (rel == ".") continue;
    out.insert(std::move(rel));
  }
  return {out.begin(), out.end()};
}

std::string changeRootKey(std::string_view root) {
  std::string_view r = base::TrimSpace(root);
  if (r.empty()) return "";
  auto abs = base::filepath::Abs(r);
  if (!abs) return base::filepath::Clean(r);
  if (auto real = base::filepath::EvalSymlinks(*abs)) return *real;
  return *abs;
}

ActivityCause filesChangedCause(std::string_view root, const std::vector<std::string>& paths,
                                const ActivityCause& author) {
  auto rel = relativeChangePaths(root, paths);
  ActivityCause c;
  c.Trigger = "files_changed";
  c.Actor = author.Actor;
  c.RunID = author.RunID;
  c.PluginID = author.PluginID;
  c.AgentTitle = author.AgentTitle;
  c.FileCount = static_cast<int64_t>(rel.size());
  if (rel.size() > 100) rel.resize(100);
  c.FilePaths = std::move(rel);
  return c;
}

void noteChangeAuthor(std::string_view root, const std::vector<std::string>& paths,
                      ActivityCause author) {
  const std::string key = changeRootKey(root);
  const auto rel = relativeChangePaths(root, paths);
  if (key.empty() || rel.empty()) return;
  author.Trigger.clear();
  author.FilePaths.clear();
  author.FileCount = 0;
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  const base::Time now = reg.now();
  auto& entries = reg.roots[key];
  std::erase_if(entries, [&](const auto& kv) { return expired(kv.second.at, now); });
  for (const auto& p : rel) entries[p] = changeAuthorEntry{author, now};
}

std::pair<ActivityCause, bool> takeChangeAuthor(std::string_view root,
                                                const std::vector<std::string>& paths) {
  const std::string key = changeRootKey(root);
  const auto rel = relativeChangePaths(root, paths);
  if (key.empty() || rel.empty()) return {{}, false};
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  const base::Time now = reg.now();
  auto it = reg.roots.find(key);
  if (it == reg.roots.end()) return {{}, false};
  auto& entries = it->second;
  const changeAuthorEntry* prev = nullptr;
  for (const auto& p : rel) {
    auto e = entries.find(p);
    if (e == entries.end() || expired(e->second.at, now)) return {{}, false};
    if (prev && (e->second.author.Actor != prev->author.Actor ||
                 e->second.author.RunID != prev->author.RunID))
      return {{}, false};
    prev = &e->second;
  }
  ActivityCause author = prev->author;
  for (const auto& p : rel) entries.erase(p);
  if (entries.empty()) reg.roots.erase(it);
  return {author, true};
}

ActivityCause swarmAuthor(const core::Swarm& swarm) {
  ActivityCause c;
  c.Actor = "agent";
  if (!base::TrimSpace(swarm.LoopRunID).empty())
    c.RunID = swarm.LoopRunID;
  else if (!base::TrimSpace(swarm.ID).empty())
    c.RunID = swarm.ID;
  c.PluginID = "tessivane";
  c.AgentTitle = "Tessivane Agent";
  return c;
}

void announceMergeAuthor(const base::Context& ctx, std::string_view repoRoot, std::string_view ref,
                         const ActivityCause& author) {
  auto out = gitexec::Run(ctx, repoRoot, {"diff", "--name-only", "HEAD..." + std::string(ref)});
  if (!out) return;
  std::vector<std::string> paths;
  for (auto line : base::Split(*out, "\n")) {
    line = base::TrimSpace(line);
    if (!line.empty()) paths.emplace_back(line);
  }
  noteChangeAuthor(repoRoot, paths, author);
}

namespace detail {
void setChangeAuthorClockForTesting(const base::WallClock* clock) {
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.clock = clock;
  reg.roots.clear();
}
}  // namespace detail

}  // namespace tessivane::services
