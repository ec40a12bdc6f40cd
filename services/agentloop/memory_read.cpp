#include "services/agentloop/memory_read.h"

#include <chrono>
#include <map>
#include <set>

#include "internal/agentloop/engine.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/recollo/recollo.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/url_parts.h"

namespace tessivane::services {

namespace {

constexpr size_t kDefaultRecallChars = 4000;

}  // namespace

std::string summarizeRecalledMemory(std::string_view raw) {
  auto decoded = base::DecodeStrict(raw);
  if (!decoded || !decoded->is_object()) return std::string(base::TrimSpace(raw));
  const auto it = decoded->find("results");
  if (it != decoded->end() && !it->is_null() && !it->is_array())
    return std::string(base::TrimSpace(raw));
  std::string out;
  if (it == decoded->end() || it->is_null()) return out;
  for (const auto& r : *it) {
    if (!r.is_object()) return std::string(base::TrimSpace(raw));
    auto content = base::GetString(r, "content");
    auto keypath = base::GetString(r, "keypath");
    if (!content || !keypath) return std::string(base::TrimSpace(raw));
    const std::string content_text = content->value_or("");
    const std::string keypath_text = keypath->value_or("");
    const std::string_view text = base::TrimSpace(content_text);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    const std::string_view kp = base::TrimSpace(keypath_text);
    if (!kp.empty()) out += std::string(kp) + ":\n";
    out += text;
  }
  return out;
}

base::Result<std::string> memoryReadExecutor::recall(const base::Context& ctx,
                                                     const std::string& project,
                                                     const std::string& query) const {
  std::string url = apiURL;
  std::string key = apiKey;
  if (g && (url.empty() || key.empty())) {
    const auto cfg = g->GetConfig();
    if (url.empty()) url = cfg.RecolloAPIURL;
    if (key.empty()) key = cfg.RecolloAPIKey;
  }
  if (base::TrimSpace(url).empty()) return base::Fail("no memory endpoint is configured");
  if (!key.empty()) TRY_STATUS(checkCredentialTransport(url));
  const std::string chosen =
      firstNonEmptyStr({project, defaultProject, std::string("tessivane_v1")});
  auto client = recollo::NewClient(url, key);
  if (httpClient) client.HTTP = httpClient;
  auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(20));
  auto raw = client.Search(tctx, chosen, query);
  cancel();
  if (!raw) return std::unexpected(raw.error());
  return summarizeRecalledMemory(*raw);
}

base::Status memoryReadExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  std::string provider, project, query;
  int64_t max_chars = 0;
  if (!node.Spec.is_null()) {
    auto bad = [&](const base::Error& err) {
      return base::Fail(base::Wrap(err, "memory_read node " + node.ID + ": invalid spec"));
    };
    if (!node.Spec.is_object())
      return bad(base::Error("json: cannot unmarshal " + std::string(node.Spec.type_name()) +
                             " into Go value of type services.memoryReadSpec"));
    auto p = base::GetString(node.Spec, "provider");
    if (!p) return bad(p.error());
    auto pr = base::GetString(node.Spec, "project");
    if (!pr) return bad(pr.error());
    auto q = base::GetString(node.Spec, "query");
    if (!q) return bad(q.error());
    auto m = base::GetInt(node.Spec, "max_chars");
    if (!m) return bad(m.error());
    provider = p->value_or("");
    project = pr->value_or("");
    query = q->value_or("");
    max_chars = m->value_or(0);
  }
  if (provider.empty()) provider = "recollo";
  if (provider != "recollo")
    return base::Fail("memory_read node " + node.ID + ": unknown provider " +
                      base::Quote(provider));
  std::string resolved(base::TrimSpace(interpolateRuntime(query, e, &node)));
  if (resolved.empty()) resolved = std::string(base::TrimSpace(e.Goal));
  node.SetOutput("provider", provider);
  node.SetOutput("query", resolved);

  auto text = recall(ctx, project, resolved);
  if (!text) {
    node.SetOutput("memory_error", text.error().message());
    node.SetOutput("evidence", "memory recall unavailable (recorded, run continues): " +
                                   text.error().message());
    node.SetOutput("text", "");
    node.Status = agentloop::StatusPassed;
    return base::Ok();
  }
  const size_t limit = max_chars > 0 ? static_cast<size_t>(max_chars) : kDefaultRecallChars;
  std::string recalled = std::move(*text);
  if (recalled.size() > limit)
    recalled = std::string(base::TruncateBytes(recalled, limit)) + "\n\u2026 (recall truncated)";
  node.SetOutput("text", recalled);
  node.SetOutput("evidence", base::TrimSpace(recalled).empty()
                                 ? std::string("no prior project memory matched this goal")
                                 : "recalled " + std::to_string(recalled.size()) +
                                       " characters of prior project memory");
  e.SetBlackboard("agentloop/recalled-memory", recalled);
  node.Status = agentloop::StatusPassed;
  return base::Ok();
}

void recordLoopMergeStats(const agentloop::ValidateContext& vc, const RuleRegressionReport& rep) {
  static constexpr std::string_view kKey = "services/agentloop/merge-stats";
  static const char* const kFields[] = {"regressions",   "preventedRegressions", "verificationRuns",
                                        "newFailures",   "ruleRegressions",      "warnings",
                                        "fixedBaseline", "changedFiles",         "rulesVerified",
                                        "ruleWarnings",  "rulesPending",         "rulesFailing",
                                        "rulesModified", "symbolsTouched"};
  int64_t previous_runs = 0;
  std::set<std::string> caught;
  if (vc.Blackboard && vc.Blackboard->is_object())
    if (auto it = vc.Blackboard->find(std::string(kKey));
        it != vc.Blackboard->end() && it->is_string())
      if (auto prev = base::DecodeStrict(it->get<std::string>()); prev && prev->is_object()) {
        if (auto stats = prev->find("stats"); stats != prev->end() && stats->is_object())
          if (auto runs = base::GetInt(*stats, "verificationRuns"); runs && *runs)
            previous_runs = **runs;
        if (auto ids = base::GetStringList(*prev, "caughtRuleIds"); ids)
          caught.insert(ids->begin(), ids->end());
      }
  for (const auto& f : rep.NewFailures)
    if (!f.ID.empty()) caught.insert(f.ID);
  const int64_t failures = static_cast<int64_t>(rep.NewFailures.size());
  const auto& s = rep.Summary;
  const std::map<std::string, int64_t> values = {
      {"regressions", failures},
      {"preventedRegressions", static_cast<int64_t>(caught.size())},
      {"verificationRuns", previous_runs + (s.RulesError == 0 && s.RulesSkipped == 0 ? 1 : 0)},
      {"newFailures", 0},
      {"ruleRegressions", failures},
      {"warnings", static_cast<int64_t>(rep.Preexisting.size())},
      {"fixedBaseline", static_cast<int64_t>(rep.RepairedRuleIDs.size())},
      {"changedFiles", 0},
      {"rulesVerified", s.RulesPassing},
      {"ruleWarnings", s.RulesWarnings},
      {"rulesPending", s.RulesError + s.RulesSkipped},
      {"rulesFailing", failures},
      {"rulesModified", s.RulesTotal},
      {"symbolsTouched", 0},
  };
  base::OrderedJson stats = base::OrderedJson::object();
  for (const char* f : kFields) stats[f] = values.at(f);
  base::OrderedJson doc = base::OrderedJson::object();
  doc["stats"] = std::move(stats);
  doc["caughtRuleIds"] =
      caught.empty() ? base::OrderedJson(nullptr)
                     : base::OrderedJson(std::vector<std::string>(caught.begin(), caught.end()));
  auto encoded = base::Marshal(doc);
  if (!encoded) return;
  vc.SetBlackboard(std::string(kKey), *encoded);
}

}  // namespace tessivane::services
