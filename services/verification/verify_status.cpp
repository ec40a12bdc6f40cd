#include "services/verification/verify_status.h"

#include <algorithm>
#include <map>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

constexpr size_t kMaxFailingEntries = 50;

constexpr std::string_view kCurrentStatesNote =
    "These are CURRENT states, not regressions. A function listed here may have been failing "
    "before your changes — this tool does not compare against a baseline, so do not assume you "
    "caused it.";

std::string dropTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string_view dropLeadingDotSlash(std::string_view s) {
  if (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

std::string normalizeVerifyRoot(std::string_view root) {
  std::string out = dropTrailingSlash(base::filepath::Clean(root));
  if (auto resolved = base::filepath::EvalSymlinks(out)) {
    out = dropTrailingSlash(base::filepath::Clean(*resolved));
  }
  return out;
}

}  // namespace

bool sameVerifyRoot(std::string_view a, std::string_view b) {
  return normalizeVerifyRoot(a) == normalizeVerifyRoot(b);
}

std::vector<FunctionState> filterFunctionStatesToPaths(const std::vector<FunctionState>& states,
                                                       const std::vector<std::string>& paths) {
  if (paths.empty()) return states;
  std::vector<std::string> scopes;
  for (const auto& p : paths) scopes.emplace_back(dropLeadingDotSlash(base::TrimSpace(p)));
  std::vector<FunctionState> out;
  for (const auto& st : states) {
    const std::string_view file = dropLeadingDotSlash(st.File);
    for (const auto& scope : scopes) {
      std::string_view dir = scope;
      if (dir.ends_with('/')) dir.remove_suffix(1);
      if (file == scope ||
          (file.size() > dir.size() && file.starts_with(dir) && file[dir.size()] == '/')) {
        out.push_back(st);
        break;
      }
    }
  }
  return out;
}

std::optional<base::OrderedJson> verifyStatusRootMismatch(const base::Context& ctx,
                                                          VerifyStatusService* verify,
                                                          std::string_view workspace) {
  const std::string ws(base::TrimSpace(workspace));
  if (ws.empty() || !verify) return std::nullopt;
  auto active = verify->activeProjectRoot(ctx);
  if (!active) return std::nullopt;
  const std::string engineRoot(base::TrimSpace(*active));
  if (engineRoot.empty() || sameVerifyRoot(engineRoot, ws)) return std::nullopt;
  return base::Obj()
      .Field("available", false)
      .Field("note", "the verification engine is attached to a different checkout (" + engineRoot +
                         ") than your workspace (" + ws +
                         "), so its verdict would not describe your changes")
      .Field("yourWorkspace", ws)
      .Field("engineProjectRoot", engineRoot)
      .Build();
}

base::Result<base::OrderedJson> VerifyStatusForAgent(const base::Context& ctx,
                                                     VerifyStatusService* verify,
                                                     std::string_view workspace,
                                                     const std::vector<std::string>& paths) {
  if (!verify) {
    return base::Obj()
        .Field("available", false)
        .Field("note", "no verification engine is attached to this run")
        .Build();
  }
  if (auto mismatch = verifyStatusRootMismatch(ctx, verify, workspace)) return *mismatch;
  ASSIGN_OR_RETURN(auto stats, verify->Stats(ctx));
  ASSIGN_OR_RETURN(auto states, verify->FunctionStates(ctx));
  const auto kept = filterFunctionStatesToPaths(states, paths);

  std::map<std::string, int64_t> counts;
  std::vector<const FunctionState*> failing;
  for (const auto& st : kept) {
    ++counts[st.State];
    if (st.State == "failed") failing.push_back(&st);
  }
  std::stable_sort(failing.begin(), failing.end(), [](const auto* a, const auto* b) {
    if (a->File != b->File) return a->File < b->File;
    return a->QualifiedName < b->QualifiedName;
  });
  if (failing.size() > kMaxFailingEntries) failing.resize(kMaxFailingEntries);

  base::OrderedJson failingJSON = nullptr;
  if (!failing.empty()) {
    failingJSON = base::OrderedJson::array();
    for (const auto* st : failing) {
      failingJSON.push_back(base::Obj()
                                .Field("file", st->File)
                                .Field("name", st->QualifiedName)
                                .Field("line", st->Line)
                                .Field("reason", st->Reason)
                                .Build());
    }
  }
  base::OrderedJson scoped = nullptr;
  if (!paths.empty()) scoped = paths;

  auto count = [&](std::string_view state) {
    auto it = counts.find(std::string(state));
    return it == counts.end() ? int64_t{0} : it->second;
  };
  return base::Obj()
      .Field("phase", stats.Phase)
      .Field("revision", stats.Revision)
      .Field("passing", count("clean"))
      .Field("warning", count("warning"))
      .Field("failing", count("failed"))
      .Field("unproven", count("pending_extraction") + count("pending_eval") + count("unknown"))
      .Field("failingFunctions", std::move(failingJSON))
      .Field("scopedToPaths", std::move(scoped))
      .Field("complete", base::EqualFold(stats.Phase, "complete"))
      .Field("isRegressionReport", false)
      .Field("note", kCurrentStatesNote)
      .Build();
}

}  // namespace tessivane::services
