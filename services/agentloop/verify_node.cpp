#include "services/agentloop/verify_node.h"

#include "services/agentloop/ui_proof.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/build_gate.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/execution_evidence.h"
#include "services/agentloop/git_helpers.h"
#include "services/agentloop/git_rebase.h"
#include "services/agentloop/spec_surface.h"
#include "services/agentloop/task_stamps.h"
#include "services/agentloop/ui_proof.h"
#include "services/agentloop/unit_test_guard.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kCertifiedCandidateKey = "services/agentloop/certified-candidate";

base::Error configError(const std::string& msg) {
  return base::Error(msg);
}

// Decodes an object strictly: every key must be one of `known`.
base::Status refuseUnknownKeys(const nlohmann::json& obj, std::initializer_list<std::string> known,
                               std::string_view type) {
  if (!obj.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(obj.type_name()) +
                      " into Go value of type services." + std::string(type));
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return base::Fail("json: unknown field " + base::Quote(it.key()));
  return base::Ok();
}

base::Result<std::optional<bool>> optionalBool(const nlohmann::json& obj, std::string_view key) {
  return base::GetBool(obj, key);
}

}  // namespace

base::Result<verifyNodeConfig> decodeVerifyNodeConfig(std::string_view raw) {
  verifyNodeConfig cfg;
  const std::string_view text = base::TrimSpace(raw);
  if (!text.empty() && text != "null") {
    auto wrap = [](const base::Error& e) {
      return std::unexpected(base::Wrap(e, "verify node config"));
    };
    auto doc = base::DecodeStrict(text);
    if (!doc) return wrap(doc.error());
    if (auto st = refuseUnknownKeys(*doc, {"scope", "executed", "judged"}, "verifyNodeConfig"); !st)
      return wrap(st.error());
    auto scope = base::GetString(*doc, "scope");
    if (!scope) return wrap(scope.error());
    cfg.scope = scope->value_or("");
    if (auto ex = doc->find("executed"); ex != doc->end() && !ex->is_null()) {
      if (auto st = refuseUnknownKeys(*ex, {"build", "tests", "public_api"}, "verifyExecutedSpec");
          !st)
        return wrap(st.error());
      auto b = optionalBool(*ex, "build");
      if (!b) return wrap(b.error());
      cfg.executed.build = *b;
      auto t = base::GetString(*ex, "tests");
      if (!t) return wrap(t.error());
      cfg.executed.tests = t->value_or("");
      auto p = optionalBool(*ex, "public_api");
      if (!p) return wrap(p.error());
      cfg.executed.public_api = *p;
    }
    if (auto j = doc->find("judged"); j != doc->end() && !j->is_null()) {
      if (auto st = refuseUnknownKeys(*j, {"mode", "closure", "baseline"}, "verifyJudgedSpec"); !st)
        return wrap(st.error());
      for (auto [key, dst] :
           {std::pair{"mode", &cfg.judged.mode}, std::pair{"closure", &cfg.judged.closure},
            std::pair{"baseline", &cfg.judged.baseline}}) {
        auto v = base::GetString(*j, key);
        if (!v) return wrap(v.error());
        *dst = v->value_or("");
      }
    }
  }
  if (cfg.scope.empty()) cfg.scope = "task";
  if (cfg.scope != "task" && cfg.scope != "run")
    return std::unexpected(
        configError("verify node scope " + base::Quote(cfg.scope) + " is not \"task\" or \"run\""));
  if (cfg.executed.tests.empty()) cfg.executed.tests = "detected";
  if (cfg.executed.tests != "detected" && cfg.executed.tests != "green" &&
      cfg.executed.tests != "off")
    return std::unexpected(configError("verify node executed.tests " +
                                       base::Quote(cfg.executed.tests) +
                                       " is not \"detected\", \"green\" or \"off\""));
  if (cfg.judged.mode.empty()) cfg.judged.mode = "impacted";
  if (cfg.judged.mode != "impacted" && cfg.judged.mode != "off")
    return std::unexpected(configError("verify node judged.mode " + base::Quote(cfg.judged.mode) +
                                       " is not \"impacted\" or \"off\""));
  if (cfg.judged.closure.empty()) cfg.judged.closure = "changed";
  if (cfg.judged.closure != "changed")
    return std::unexpected(configError("verify node judged.closure " +
                                       base::Quote(cfg.judged.closure) + " is not \"changed\""));
  if (cfg.judged.baseline.empty()) cfg.judged.baseline = "run-start";
  if (cfg.judged.baseline != "run-start")
    return std::unexpected(configError("verify node judged.baseline " +
                                       base::Quote(cfg.judged.baseline) + " is not \"run-start\""));
  return cfg;
}

nlohmann::ordered_json ToJSON(const verifyReport& r) {
  return base::Obj()
      .Field("schemaVersion", r.schemaVersion)
      .Field("scope", r.scope)
      .Field("nodeId", r.nodeId)
      .Field("executed", base::Obj()
                             .Field("ran", r.executed.ran)
                             .Field("passed", r.executed.passed)
                             .FieldOmitEmpty("stages", r.executed.stages)
                             .FieldOmitEmpty("notExecuted", r.executed.notExecuted)
                             .FieldOmitEmpty("evidence", r.executed.evidence))
      .Field("judged", base::Obj()
                           .Field("ran", r.judged.ran)
                           .Field("passed", r.judged.passed)
                           .Field("complete", r.judged.complete)
                           .FieldOmitEmpty("evidence", r.judged.evidence))
      .FieldOmitEmpty("disposition", r.disposition)
      .Field("passed", r.passed)
      .Build();
}

bool stageExecutedNothing(std::string_view evidence) {
  const auto t = base::TrimSpace(evidence);
  return t.starts_with("SKIPPED") || t.starts_with("NO TESTS EXECUTED");
}

std::string executedSummary(const verifyStageOutcome& o) {
  std::vector<std::string> executed;
  for (const auto& s : o.stages)
    if (std::find(o.notExecuted.begin(), o.notExecuted.end(), s) == o.notExecuted.end())
      executed.push_back(s);
  if (o.notExecuted.empty()) return "EXECUTED: passed (" + base::Join(executed, ", ") + ").";
  if (!executed.empty())
    return "EXECUTED: passed (" + base::Join(executed, ", ") +
           "); not executed: " + base::Join(o.notExecuted, ", ") + ".";
  return "EXECUTED: nothing executed (not executed: " + base::Join(o.notExecuted, ", ") + ").";
}

std::string verifyEvidence(const verifyReport& r) {
  std::string out = r.executed.ran
                        ? executedSummary(r.executed)
                        : std::string("EXECUTED: no executed stage configured on this card.");
  if (!base::TrimSpace(r.executed.evidence).empty()) out += "\n" + r.executed.evidence;
  out += "\n";
  if (!r.judged.ran)
    out += "JUDGED: the verification engine did not evaluate this change set.";
  else if (r.judged.passed)
    out += "JUDGED: no rule newly fails after this change set.";
  else
    out += "JUDGED: " + r.judged.evidence;
  if (r.judged.ran && !r.judged.passed && !r.judged.complete)
    out += "\nThis is an evaluation problem, not a proven defect in the change set.";
  return std::string(base::TrimSpace(out));
}

std::string verifyNoChangesEvidence(const nlohmann::json& bb) {
  std::string targets;
  if (bb.is_object())
    if (auto it = bb.find("contract_rules:target_rules"); it != bb.end() && it->is_string())
      targets = it->get<std::string>();
  if (!base::TrimSpace(targets).empty())
    return "NO CHANGES TO CERTIFY: the previous attempt produced no file changes, so there is "
           "nothing for Tessivane to verify. The rule this run must fix was not addressed. Make "
           "the smallest correct source change that fixes it, or, if the code is already correct "
           "and the rule itself is wrong, change no files and end your reply with a line that "
           "begins `RULE DISPUTE:` followed by your argument from the code.";
  return "NO CHANGES TO CERTIFY: the previous attempt produced no file changes, so there is "
         "nothing for Tessivane to verify. Make the change the task asks for.";
}

namespace {

std::string blackboardString(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return "";
  auto it = vc->Blackboard->find(key);
  if (it == vc->Blackboard->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string trimmedTaskID(const agentloop::Node& n) {
  if (!n.Outputs.is_object()) return "";
  auto it = n.Outputs.find("task.id");
  if (it == n.Outputs.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

bool hasTaskIDKey(const agentloop::Node& n) {
  return n.Outputs.is_object() && n.Outputs.contains("task.id");
}

std::string compiledValidatorType(const agentloop::Node& n) {
  if (!n.Spec.is_object()) return "";
  auto v = n.Spec.find("validator");
  if (v == n.Spec.end() || !v->is_object()) return "";
  auto t = v->find("type");
  if (t == v->end() || !t->is_string()) return "";
  return std::string(base::TrimSpace(t->get<std::string>()));
}

}  // namespace

base::Result<int> compiledScopeUIProofClauseCount(const agentloop::Graph& g,
                                                  const std::string& task, bool aggregate) {
  auto clauses = aggregate ? compiledGraphUIProofClauses(&g) : compiledTaskUIProofClauses(&g, task);
  if (!clauses) return std::unexpected(clauses.error());
  return static_cast<int>(clauses->size());
}

requiredUIProofAnswer requiredUIProof(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Graph || !vc->Node) return {};
  auto scope = contractRulesScopeFor(vc);
  if (!scope) return {};
  auto clauses = compiledScopeUIProofClauseCount(*vc->Graph, scope->TaskID, scope->Aggregate);
  // scopedUICards
  std::vector<agentloop::NodePtr> cards;
  vc->Graph->Range([&](const agentloop::NodePtr& n) {
    if (!n || compiledValidatorType(*n) != "ui_test") return;
    if (scope->Aggregate ? !hasTaskIDKey(*n) : trimmedTaskID(*n) == base::TrimSpace(scope->TaskID))
      cards.push_back(n);
  });
  if (!clauses) {
    if (cards.empty()) return {};
    return {.message = "REQUIRED UI PROOF: this scope's proof obligations could not be read: " +
                       clauses.error().message(),
            .disposition = "coverage_gap",
            .satisfied = false};
  }
  if (*clauses == 0 || cards.empty()) return {};
  for (const auto& c : cards) {
    if (c->Status != agentloop::StatusPassed) continue;
    const auto& ev = c->Out("evidence");
    if (!ev.is_string()) continue;
    const std::string upper = base::ToUpper(base::TrimSpace(ev.get<std::string>()));
    if (upper.find("SKIP") == std::string::npos &&
        upper.find("NO TESTS EXECUTED") == std::string::npos)
      return {};
  }
  const std::string desc = scope->Aggregate ? std::string("aggregate scope")
                                            : "task " + base::Quote(base::TrimSpace(scope->TaskID));
  return {.message = "REQUIRED UI PROOF: " + desc + " requires UI evidence for " +
                     std::to_string(*clauses) +
                     " clause(s), and no UI card in this scope passed with observed evidence.",
          .disposition = "coverage_gap",
          .satisfied = false};
}

namespace {

struct stageSpec {
  std::string name;
  std::string kind;  // evidence kind; "" records nothing
  agentloop::Validator* v;
};

struct executedAnswer {
  verifyStageOutcome outcome;
  std::string disposition;
};

base::Result<executedAnswer> runExecuted(const base::Context& ctx, const verifyValidator& vv,
                                         const agentloop::ValidateContext& vc) {
  executedAnswer a;
  a.outcome.passed = true;
  std::vector<std::string> lines;
  const std::vector<stageSpec> stages = {{"build", "build", vv.build.get()},
                                         {"tests", "test", vv.tests.get()},
                                         {"public_api", "", vv.publicAPI.get()}};
  for (const auto& s : stages) {
    if (!s.v) continue;
    auto r = s.v->Validate(ctx, vc);
    if (!r) return std::unexpected(r.error());
    a.outcome.ran = true;
    a.outcome.stages.push_back(s.name);
    if (!s.kind.empty()) recordDeterministicExecutionEvidence(&vc, s.kind, &*r);
    if (!base::TrimSpace(r->Evidence).empty()) lines.push_back(r->Evidence);
    if (!r->Passed) {
      a.outcome.passed = false;
      a.outcome.evidence = base::Join(lines, "\n");
      a.disposition = r->Disposition.empty() ? "rule_violation" : r->Disposition;
      return a;
    }
    if (stageExecutedNothing(r->Evidence)) a.outcome.notExecuted.push_back(s.name);
  }
  a.outcome.evidence = base::Join(lines, "\n");
  return a;
}

std::vector<std::string> verifyScopeChangeSet(const agentloop::ValidateContext* vc,
                                              std::string_view scope) {
  if (!vc) return {};
  if (scope == "task") {
    if (auto s = contractRulesScopeFor(vc); s && !s->Aggregate) {
      if (auto files = contractRulesAcceptedFilesForScope(vc, s->Scope, s->TaskID, false))
        return files->Scope;
    }
  }
  return workspaceTouchedFiles(vc->Blackboard ? *vc->Blackboard : nlohmann::json());
}

struct judgedAnswer {
  verifyJudgement judgement;
  std::string disposition;
};

judgedAnswer runJudged(const base::Context& ctx, const verifyValidator& vv,
                       const agentloop::ValidateContext& vc, const std::string& scope) {
  auto unavailable = [] {
    return judgedAnswer{
        .judgement = {.evidence = "CONTRACT VERIFICATION INCOMPLETE: no verification engine is "
                                  "wired to this run."},
        .disposition = "verification_unavailable"};
  };
  if (!vv.gate) return unavailable();
  // The project's activity feed has no recorder in this build: the change set is computed for
  // the announcement and the finishing step does nothing.
  (void)verifyScopeChangeSet(&vc, scope);
  auto [text, ran] = runScopedLoopContractGate(ctx, vv.gate, &vc, scope);
  if (!ran) return unavailable();
  if (text == kContractGateNoChanges && scope == "run")
    return {.judgement = {.ran = true,
                          .passed = false,
                          .complete = true,
                          .evidence = verifyNoChangesEvidence(vc.Blackboard ? *vc.Blackboard
                                                                            : nlohmann::json())},
            .disposition = "default"};
  if (!base::TrimSpace(text).empty()) {
    const std::string d = contractGateDisposition(text);
    return {.judgement = {.ran = true,
                          .passed = false,
                          .complete = d == "rule_violation",
                          .evidence = text},
            .disposition = d};
  }
  return {.judgement = {.ran = true, .passed = true, .complete = true}};
}

agentloop::ValidationResult publish(const agentloop::ValidateContext& vc,
                                    const std::string& evidence, const verifyReport& report) {
  if (auto text = base::Marshal(ToJSON(report))) {
    vc.SetBlackboard(
        "verify:report:" + verifyReportScopeKey(vc.Node ? *vc.Node : agentloop::Node{}), *text);
    if (vc.Node) vc.Node->SetOutput("verify_report", *text);
  }
  if (report.scope == "run") vc.SetBlackboard("verify:summary:run", evidence);
  return agentloop::ValidationResult{.Passed = report.passed,
                                     .Name = "verify",
                                     .Evidence = evidence,
                                     .Disposition = report.passed ? "" : report.disposition};
}

}  // namespace

std::string verifyValidator::effectiveScope() const {
  const std::string t(base::TrimSpace(scope));
  return t.empty() ? "task" : t;
}

base::Result<agentloop::ValidationResult> verifyValidator::validateCandidate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  verifyReport report{.scope = effectiveScope(), .nodeId = vc.Node ? vc.Node->ID : ""};
  ASSIGN_OR_RETURN(auto ex, runExecuted(ctx, *this, vc));
  report.executed = ex.outcome;
  if (ex.outcome.ran && !ex.outcome.passed) {
    report.disposition = ex.disposition;
    return publish(vc, ex.outcome.evidence, report);
  }
  if (skipJudge) {
    report.passed = ex.outcome.ran;
    if (!report.passed) report.disposition = "coverage_gap";
    return publish(vc, verifyEvidence(report), report);
  }
  if (auto ui = requiredUIProof(&vc); !ui.satisfied) {
    report.disposition = ui.disposition;
    report.judged.evidence = ui.message;
    return publish(vc, ui.message, report);
  }
  auto judged = runJudged(ctx, *this, vc, report.scope);
  report.judged = judged.judgement;
  report.passed = judged.judgement.passed;
  if (!report.passed) report.disposition = judged.disposition;
  return publish(vc, verifyEvidence(report), report);
}

base::Result<agentloop::ValidationResult> verifyValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  if (effectiveScope() != "run") return validateCandidate(ctx, vc);
  const std::string root(base::TrimSpace(blackboardString(&vc, "contract_rules:project_root")));
  const std::string scope_name = effectiveScope();
  const std::string node_id = vc.Node ? vc.Node->ID : "";
  for (int attempt = 0; attempt < 3; ++attempt) {
    vc.SetBlackboard(std::string(kCertifiedCandidateKey), "");
    if (vc.Node && vc.Node->Outputs.is_object()) vc.Node->Outputs.erase("certified_candidate");
    auto sync = syncLoopWorktree(ctx, vc.Workdir, root);
    if (!sync.err) {
      if (ctx.Err()) return std::unexpected(*ctx.Err());
      verifyReport r{.scope = scope_name, .nodeId = node_id};
      auto res = publish(vc, sync.err.error().message(), r);
      res.Disposition = "";
      return res;
    }
    ASSIGN_OR_RETURN(auto before, loopCandidateFingerprint(ctx, vc.Workdir, root));
    auto res = validateCandidate(ctx, vc);
    if (!res || !res->Passed || before.empty()) return res;
    auto after = loopCandidateFingerprint(ctx, vc.Workdir, root);
    if (after && *after == before) {
      vc.SetBlackboard(std::string(kCertifiedCandidateKey), before);
      if (vc.Node) vc.Node->SetOutput("certified_candidate", before);
      return res;
    }
  }
  verifyReport r{.scope = scope_name, .nodeId = node_id};
  r.passed = false;
  auto res = publish(
      vc, "The base kept moving during certification; retry verification on the current base", r);
  res.Disposition = "transient";
  return res;
}

agentloop::ValidatorRegistry::Factory newVerifyFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist,
    std::shared_ptr<guardian::Guardian> guardian, LoopContractGate gate) {
  (void)guardian;  // the stage gates consult the command policy, not the guardian directly
  auto build_factory = newBuildCheckFactory(policy, allowlist);
  auto test_factory = newUnitTestGuardFactory(policy, allowlist);
  auto surface_factory = newSpecSurfaceFactory();
  return [build_factory, test_factory, surface_factory, gate](
             const nlohmann::json& params) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    std::string raw = params.is_null() ? "" : params.dump();
    ASSIGN_OR_RETURN(auto cfg, decodeVerifyNodeConfig(raw));
    auto v = std::make_shared<verifyValidator>();
    v->scope = cfg.scope;
    v->gate = gate;
    v->skipJudge = cfg.judged.mode == "off";
    if (cfg.executed.build.value_or(true)) {
      ASSIGN_OR_RETURN(v->build, build_factory(nlohmann::json::object()));
    }
    if (cfg.executed.tests != "off") {
      nlohmann::json c = nlohmann::json::object();
      if (cfg.executed.tests == "green") c["require_green"] = true;
      ASSIGN_OR_RETURN(v->tests, test_factory(c));
    }
    if (cfg.executed.public_api.value_or(false)) {
      ASSIGN_OR_RETURN(v->publicAPI, surface_factory(nlohmann::json::object()));
    }
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

namespace {

// Runs git with extra environment entries; the trimmed output or the failure.
base::Result<std::string> gitWithEnv(const base::Context& ctx, std::string_view dir,
                                     const std::vector<std::string>& env,
                                     const std::vector<std::string>& args) {
  base::Command c;
  c.path = "env";
  c.args = env;
  c.args.push_back("GIT_OPTIONAL_LOCKS=0");
  c.args.push_back("git");
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = std::string(dir);
  auto r = base::Run(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0)
    return base::Fail("git " + base::Join(args, " ") + ": " +
                      std::string(base::TrimSpace(r->out + r->err)));
  return std::string(base::TrimSpace(r->out));
}

// The tree the worktree would commit now (tracked changes and untracked files included), built
// in a private copy of its index so the real index is left alone.
base::Result<std::string> worktreeTreeIdentity(const base::Context& ctx, std::string_view dir) {
  ASSIGN_OR_RETURN(auto index_rel, gitWithEnv(ctx, dir, {}, {"rev-parse", "--git-path", "index"}));
  const std::string index =
      base::filepath::IsAbs(index_rel) ? index_rel : base::filepath::Join(dir, index_rel);
  base::TempDir tmp("tessivane-candidate-");
  const std::string copy = tmp.Join("index");
  std::error_code ec;
  if (std::filesystem::exists(index, ec))
    std::filesystem::copy_file(index, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail("copy index: " + ec.message());
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + copy};
  ASSIGN_OR_RETURN(auto added, gitWithEnv(ctx, dir, env, {"add", "-A", "--", "."}));
  (void)added;
  return gitWithEnv(ctx, dir, env, {"write-tree"});
}

// A content fingerprint of a folder that is not a git checkout.
std::string copyFingerprint(std::string_view dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(
           std::string(dir), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && (name == ".git" || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto rel = fs::relative(it->path(), std::string(dir), ec).generic_string();
    auto data = base::ReadFile(it->path().string());
    files.emplace_back(rel, data ? base::Sha256Hex(*data) : std::string("unreadable"));
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& [p, h] : files) text += p + '\0' + h + '\n';
  return "copy:" + base::Sha256Hex(text);
}

}  // namespace

base::Result<std::string> loopCandidateFingerprint(const base::Context& ctx,
                                                   std::string_view workdir,
                                                   std::string_view project_root) {
  if (base::TrimSpace(project_root).empty() || sameCleanPath(workdir, project_root)) return "";
  std::string tree, head, branch;
  auto inside = gitWithEnv(ctx, workdir, {}, {"rev-parse", "--is-inside-work-tree"});
  if (inside && *inside == "true") {
    ASSIGN_OR_RETURN(tree, worktreeTreeIdentity(ctx, workdir));
    auto h = gitWithEnv(ctx, workdir, {}, {"rev-parse", "--verify", "-q", "HEAD"});
    head = h ? *h : "";
    auto b = gitCurrentBranch(ctx, project_root);
    if (!b) return std::unexpected(b.error());
    branch = *b;
  } else {
    tree = copyFingerprint(workdir);
    branch = "copy-back";
  }
  ASSIGN_OR_RETURN(auto project_head, gitWithEnv(ctx, project_root, {}, {"rev-parse", "HEAD"}));
  return base::Sha256Hex(tree + "\n" + head + "\n" + project_head + "\n" + branch);
}

}  // namespace tessivane::services
