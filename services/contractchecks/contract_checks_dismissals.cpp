// Dismissals: hiding a verdict as a false positive or negative, restoring it (and judging it
// again), the dismissal clock that decides between devices, and the analytics properties.
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_sync.h"

namespace tessivane::services {
namespace {

std::string decidedRootKey(std::string_view root) {
  auto t = base::TrimSpace(root);
  if (t.empty()) return "";
  return base::filepath::Clean(std::string(t));
}

bool matchesToken(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

bool matchesExt(std::string_view v) {
  if (v.size() < 2 || v.size() > 13 || v[0] != '.') return false;
  for (char c : v.substr(1))
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

std::pair<base::Time, bool> parseDismissalClock(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return {{}, false};
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return {{}, false};
  return {*parsed, true};
}

std::string nextDismissalClock(std::string_view previous) {
  base::Time now = std::chrono::system_clock::now();
  if (auto [prev, ok] = parseDismissalClock(previous); ok) {
    auto floor = prev + std::chrono::milliseconds(1);
    if (now < floor) now = floor;
  }
  return base::FormatRFC3339Nano(now);
}

bool dismissalClockNewer(std::string_view a, std::string_view b) {
  auto [ta, oka] = parseDismissalClock(a);
  if (!oka) return false;
  auto [tb, okb] = parseDismissalClock(b);
  if (!okb) return true;
  return ta > tb;
}

bool dismissalClockOlder(std::string_view a, std::string_view b) {
  auto [ta, oka] = parseDismissalClock(a);
  auto [tb, okb] = parseDismissalClock(b);
  return oka && okb && ta < tb;
}

ContractCheck mergeHydratedDismissal(bool localExists, const ContractCheck& base,
                                     const ContractCheck& remote, const ContractCheck& local) {
  ContractCheck out = base;
  if (localExists) {
    if (dismissalClockNewer(remote.DismissedAt, local.DismissedAt)) {
      out.Dismissal = remote.Dismissal;
      out.DismissedAt = remote.DismissedAt;
      out.DismissedBy = remote.DismissedBy;
      out.Enabled = remote.Enabled;
      out.DismissalRunID.clear();
      out.DismissalReason.clear();
    } else {
      out.Dismissal = local.Dismissal;
      out.DismissedAt = local.DismissedAt;
      out.DismissedBy = local.DismissedBy;
      out.DismissalRunID = local.DismissalRunID;
      out.DismissalReason = local.DismissalReason;
      if (dismissalClockOlder(remote.DismissedAt, local.DismissedAt)) out.Enabled = local.Enabled;
    }
  }
  if (!out.Dismissal.empty()) out.Enabled = false;
  return out;
}

const std::vector<sampleRule>& sampleRuleCatalog() {
  static const std::vector<sampleRule> rules = {
      {"lib/i18n.ts",
       "The app is fully localised to French: every entry of the French (\"fr\") catalogue is a "
       "real French translation and none is left in English."},
      {"components/AddTodoForm.tsx",
       "Every field of the new to-do form shows placeholder text or a visible label and has an "
       "accessible name for screen readers."},
      {"lib/settings.ts",
       "When nothing has been saved yet, settings default to the system theme, English and medium "
       "priority."},
      {"lib/backup.ts",
       "writeBackup closes the file descriptor it opens with fs.openSync before it returns, also "
       "when the write throws."},
      {"lib/duplicates.ts",
       "duplicateTitles tracks the titles already seen in a Set, so each title costs one set "
       "lookup; it never calls includes on an array inside its loop."},
      {"lib/localization.ts",
       "formatPostCount picks singular or plural wording with Intl.PluralRules and formats the "
       "number with Intl.NumberFormat for the locale, so English reads \"1 chirp\", \"2 chirps\", "
       "\"1,000 chirps\", Spanish \"1 publicaci\u00f3n\", \"2 publicaciones\", and Japanese "
       "\"1\u4ef6\u306e\u6295\u7a3f\" with no space."},
      {"components/ComposeBox.tsx",
       "The composer's text field shows placeholder text and has an accessible label, and the "
       "composer tells the author how many characters remain."},
      {"components/PreferencesProvider.tsx",
       "When nothing has been saved yet, the appearance defaults to the system theme and the "
       "language to English."},
      {"app/api/users/[handle]/route.ts",
       "Before updating a profile, the PATCH handler checks that the target user is the current "
       "viewer."},
      {"lib/archive.ts",
       "writeArchive closes the file descriptor it opens with fs.openSync on every path before it "
       "returns, also when a write throws."},
      {"lib/feed-pages.ts",
       "dedupePosts checks each post id against a Set of the ids already kept, so each post costs "
       "one set lookup; it does not call unique.some inside its for loop."},
  };
  return rules;
}

std::string dismissalRuleSource(const ContractCheck& row) {
  if (row.Source == "private") return "private";
  if (row.Source == "extracted") return "engine";
  if (row.Source == "lock") return "lock";
  if (row.ScopeType == "file")
    for (const auto& s : sampleRuleCatalog())
      if (row.ScopeID == s.ScopeID && base::TrimSpace(row.Text) == s.Text) return "seeded";
  return "user";
}

std::string dismissalToken(std::string_view value, std::string_view fallback) {
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v.empty()) return std::string(fallback);
  return matchesToken(v) ? v : "other";
}

std::string dismissalLanguage(std::string_view path) {
  if (base::TrimSpace(path).empty()) return "none";
  return dismissalToken(languageForPath(base::TrimSpace(path)), "unknown");
}

std::string dismissalFileExt(std::string_view path) {
  auto p = base::TrimSpace(path);
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "none";
  std::string ext = base::ToLower(p.substr(dot));
  return matchesExt(ext) ? ext : "other";
}

std::string dismissalHash(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string in = "tessivane/dismissal/v1";
  in.push_back('\0');
  in += t;
  return base::Sha256Hex(in).substr(0, 16);
}

base::Json dismissalEventProps(std::string_view root, std::string_view verdict,
                               std::string_view prior, std::string_view trigger,
                               std::string_view runID, const ContractCheck& row) {
  return base::Json{{"verdict", std::string(verdict)},
                    {"trigger", std::string(trigger)},
                    {"category", dismissalToken(row.Category, "none")},
                    {"severity", row.Severity},
                    {"blocking", row.Blocking},
                    {"rule_source", dismissalRuleSource(row)},
                    {"scope_type", dismissalToken(row.ScopeType, "none")},
                    {"kind", dismissalToken(row.Kind, "none")},
                    {"prior_status", dismissalToken(prior, "none")},
                    {"language", dismissalLanguage(row.FilePath)},
                    {"file_ext", dismissalFileExt(row.FilePath)},
                    {"engine_prompt_version", 45},
                    {"engine_epoch", 2},
                    {"extractor_version", 17},
                    {"verifier_version", 3},
                    {"is_demo", IsStarterRoot(root)},
                    {"check_id_hash", dismissalHash(row.ID)},
                    {"run_id_hash", dismissalHash(runID)}};
}

base::Result<CheckResponse> ContractChecksService::HideCheck(const base::Context&,
                                                             std::string_view id,
                                                             std::string_view kind) {
  ASSIGN_OR_RETURN(auto row, hideCheckIn(projectRoot(), id, kind, "user", "", ""));
  return CheckResponse{row};
}

base::Result<CheckResponse> ContractChecksService::RestoreCheck(const base::Context&,
                                                                std::string_view id) {
  ASSIGN_OR_RETURN(auto row, restoreCheckIn(projectRoot(), id));
  return CheckResponse{row};
}

base::Result<std::vector<ContractCheck>> ContractChecksService::ListHidden(const base::Context&) {
  std::string root = projectRoot();
  if (!repo_) return std::vector<ContractCheck>{};
  ASSIGN_OR_RETURN(auto rows, repo_->ListHiddenByProjectRoot(root));
  resolveScopeNames(root, rows);
  return rows;
}

base::Result<ContractCheck> ContractChecksService::hideCheckIn(
    std::string_view root, std::string_view id, std::string_view kind, std::string_view by,
    std::string_view runID, std::string_view reason) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  if (kind != "false_positive" && kind != "false_negative")
    return base::Fail("unknown hidden verdict " + base::Quote(kind));
  ASSIGN_OR_RETURN(auto row, repo_->Get(root, id));
  std::string prior = row.Status;
  row.Dismissal = std::string(kind);
  row.DismissedAt = nextDismissalClock(row.DismissedAt);
  row.DismissedBy = std::string(by);
  row.DismissalRunID = std::string(base::TrimSpace(runID));
  row.DismissalReason = std::string(base::TrimSpace(reason));
  row.Enabled = false;
  ASSIGN_OR_RETURN(auto committed, commitEnforcementChange(row));
  std::string r = committed.ProjectRoot.empty() ? projectRoot() : committed.ProjectRoot;
  trackEvent("verification_finding_hidden",
             dismissalEventProps(r, kind, prior, by == "agent" ? "fix_dispute" : "user",
                                 committed.DismissalRunID, committed));
  return committed;
}

base::Result<ContractCheck> ContractChecksService::restoreCheckIn(std::string_view root,
                                                                  std::string_view id) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  ASSIGN_OR_RETURN(auto row, repo_->Get(root, id));
  if (row.Dismissal.empty()) return row;
  std::string kind = row.Dismissal;
  row.Dismissal.clear();
  row.DismissedAt = nextDismissalClock(row.DismissedAt);
  row.DismissedBy = "user";
  row.DismissalRunID.clear();
  row.DismissalReason.clear();
  row.Enabled = true;
  ASSIGN_OR_RETURN(auto committed, commitEnforcementChange(row));
  std::string r = committed.ProjectRoot.empty() ? projectRoot() : committed.ProjectRoot;
  trackEvent("verification_finding_restored",
             dismissalEventProps(r, kind, committed.Status, "user", "", committed));
  // Judge the restored check again.
  if (isExtractedIntentSpec(committed)) return committed;
  std::string prev = committed.Status;
  ContractCheck running = committed;
  running.Status = "running";
  if (auto st = saveAndSync(running); !st) {
    base::Log("contract checks")
        .Warn("contract checks: mark a restored finding for re-checking",
              {{"check_id", committed.ID}, {"err", st.error().message()}});
  } else {
    committed = running;
  }
  rerunInBackground(committed.ProjectRoot.empty() ? projectRoot() : committed.ProjectRoot,
                    committed.ID, prev, committed.Kind == "test");
  return committed;
}

base::Result<ContractCheck> ContractChecksService::commitEnforcementChange(ContractCheck row) {
  std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  if (!row.Dismissal.empty()) row.Enabled = false;
  row.UpdatedAt = nowRFC();
  noteDismissalDecision(root, row);
  ASSIGN_OR_RETURN(bool committed, commitExtractedEnforcement(root, row));
  if (committed) return row;
  TRY_STATUS(repo_->Put(row));
  if (auto st = refreshExtractedFunctionSummary(root, row); !st)
    base::Log("contract checks")
        .Warn("contract checks: refresh verification summary after a hidden verdict",
              {{"check_id", row.ID}, {"err", st.error().message()}});
  pushRuleMutations({row}, {}, true);
  emitCheckUpdated(row.ProjectRoot);
  refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
  return row;
}

base::Result<bool> ContractChecksService::commitExtractedEnforcement(std::string_view root,
                                                                     const ContractCheck& row) {
  if (row.Source != "extracted" || row.ScopeType != "symbol" || !verifyFns_ || !repo_) return false;
  auto [live, liveOK] = liveSymbolIdentity(root, row.ScopeID);
  auto res = repo_->CommitExtractedRuleVerdictAndVerifyState(
      root, verifyFns_.get(), row,
      [live, liveOK](const data::VerifyFunction& stored, const std::vector<ContractCheck>& rows) {
        data::VerifyFunction f = summarizeDirectExtractedVerdict(rows, stored);
        if (liveOK) applyLiveSymbolIdentity(f, live);
        return f;
      });
  if (!res) return std::unexpected(res.error());
  if (!res->Applied) return false;
  pushRuleMutations({row}, {}, true);
  syncFunctionRow(root, row.ScopeID);
  emitCheckUpdated(root);
  emitVerifySnapshotCommitted(root, res->Snapshot);
  refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
  return true;
}

void ContractChecksService::noteDismissalDecision(std::string_view root, const ContractCheck& row) {
  std::string key = decidedRootKey(root);
  if (key.empty() || row.Source != "extracted" || row.ScopeType != "symbol") return;
  auto id = base::TrimSpace(row.ScopeID);
  if (id.empty()) return;
  std::lock_guard lk(decidedMu);
  decidedSymbols[key].insert(row.ScopeID);
}

std::vector<std::string> ContractChecksService::decidedAmong(
    std::string_view root, const std::vector<data::VerifyFunction>& rows) const {
  std::vector<std::string> out;
  std::lock_guard lk(decidedMu);
  auto it = decidedSymbols.find(decidedRootKey(root));
  if (it == decidedSymbols.end()) return out;
  for (const auto& r : rows)
    if (it->second.count(r.SymbolID)) out.push_back(r.SymbolID);
  return out;
}

void ContractChecksService::settleDecidedSummaries(std::string_view root,
                                                   const std::vector<data::VerifyFunction>& rows) {
  auto log = base::Log("contract checks");
  for (const auto& symbol : decidedAmong(root, rows)) {
    if (repo_) {
      if (auto listed = repo_->List(root, "symbol", symbol); !listed) {
        log.Warn("contract checks: re-queue a hidden verdict after a verification commit",
                 {{"symbol_id", symbol}, {"err", listed.error().message()}});
      } else {
        std::vector<ContractCheck> again;
        for (const auto& r : *listed)
          if (r.Source == "extracted" && !base::TrimSpace(r.DismissedAt).empty())
            again.push_back(r);
        if (!again.empty()) pushRuleMutations(again, {}, false);
      }
    }
    bool settled = true;
    if (repo_ && verifyFns_) {
      auto fn = verifyFns_->Get(root, symbol);
      if (!fn) {
        log.Warn("contract checks: re-derive a summary after a hidden verdict changed",
                 {{"symbol_id", symbol}, {"err", fn.error().message()}});
        continue;
      }
      if (fn->Found) {
        const auto& state = fn->Function.State;
        if (state == "pending_eval" || state == "pending_extraction") {
          settled = false;
        } else {
          ContractCheck probe;
          probe.Source = "extracted";
          probe.ScopeType = "symbol";
          probe.ScopeID = symbol;
          if (auto st = refreshExtractedFunctionSummary(root, probe); !st) {
            log.Warn("contract checks: re-derive a summary after a hidden verdict changed",
                     {{"symbol_id", symbol}, {"err", st.error().message()}});
            continue;
          }
        }
      }
    }
    if (!settled) continue;
    std::lock_guard lk(decidedMu);
    auto it = decidedSymbols.find(decidedRootKey(root));
    if (it != decidedSymbols.end()) {
      it->second.erase(symbol);
      if (it->second.empty()) decidedSymbols.erase(it);
    }
  }
}

}  // namespace tessivane::services
