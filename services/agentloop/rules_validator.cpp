#include "services/agentloop/rules_validator.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/service_tables.h"

namespace tessivane::services {

namespace {

std::shared_mutex governanceStoreMu;
std::shared_ptr<CodeHealthStore> governanceStore;

constexpr std::string_view kName = "tessivane_rules";

agentloop::ValidationResult verdict(bool passed, std::string evidence,
                                    std::string disposition = "") {
  agentloop::ValidationResult r;
  r.Name = std::string(kName);
  r.Passed = passed;
  r.Evidence = std::move(evidence);
  if (!passed) r.Disposition = std::move(disposition);
  return r;
}

// The strings of a list value (strings, or values of which the strings count).
void appendStrings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return;
  for (const auto& el : v)
    if (el.is_string()) out.push_back(el.get<std::string>());
}

struct taskScope {
  std::vector<std::string> declared;
  std::vector<std::string> touched;
};

taskScope scopeOf(const std::vector<agentloop::NodePtr>& group, const nlohmann::json& bb) {
  taskScope s;
  std::set<std::string> touched;
  for (const auto& n : group) {
    for (const auto& fm : n->FileMods) s.declared.push_back(fm.Path);
    appendStrings(n->Out("task.files"), s.declared);
    if (bb.is_object())
      if (auto it = bb.find("touched:" + n->ID); it != bb.end()) {
        std::vector<std::string> paths;
        appendStrings(*it, paths);
        touched.insert(paths.begin(), paths.end());
      }
  }
  s.touched.assign(touched.begin(), touched.end());
  return s;
}

}  // namespace

void SetLoopGovernanceStore(std::shared_ptr<CodeHealthStore> store) {
  std::unique_lock lock(governanceStoreMu);
  governanceStore = std::move(store);
}

std::shared_ptr<CodeHealthStore> activeLoopGovernanceStore() {
  std::shared_lock lock(governanceStoreMu);
  return governanceStore;
}

base::Result<std::string> serializeGovernanceRules(const std::vector<CodebaseRule>& rules) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : rules) {
    if (!r.Enabled || base::TrimSpace(r.Title).empty()) continue;
    list.push_back(base::Obj()
                       .FieldOmitEmpty("id", r.ID)
                       .Field("title", std::string(base::TrimSpace(r.Title)))
                       .FieldOmitEmpty("description", std::string(base::TrimSpace(r.Description)))
                       .FieldOmitEmpty("scope", r.Scope)
                       .Build());
  }
  if (list.empty()) return std::string();
  return base::Marshal(base::Obj().Field("rules", list).Build());
}

base::Result<std::string> loadGovernanceRules(const std::string& project_root) {
  auto store = activeLoopGovernanceStore();
  if (project_root.empty() || !store) return std::string();
  ASSIGN_OR_RETURN(auto loaded, store->LoadRules(project_root));
  if (!loaded.second) return std::string();
  return serializeGovernanceRules(loaded.first.Rules);
}

bool graphHasDedicatedContractRulesGate(const agentloop::Graph* g) {
  if (!g) return false;
  for (const auto& n : g->NodesSorted()) {
    if (n->Kind != "rule" && n->Kind != "verify") continue;
    if (!n->Spec.is_object()) continue;
    auto v = n->Spec.find("validator");
    if (v == n->Spec.end() || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || !type->is_string()) continue;
    const std::string t = type->get<std::string>();
    if (t == "contract_rules_regression") return true;
    if (t != "verify") continue;
    // A verify gate checks the contract rules unless its judged mode is "off".
    const nlohmann::json* mode = nullptr;
    if (auto p = v->find("params"); p != v->end() && p->is_object())
      if (auto j = p->find("judged"); j != p->end() && j->is_object())
        if (auto m = j->find("mode"); m != j->end()) mode = &*m;
    if (!mode || !mode->is_string() || mode->get<std::string>() != "off") return true;
  }
  return false;
}

std::vector<agentloop::NodePtr> validationGroupNodes(const agentloop::ValidateContext& vc) {
  if (!vc.Graph || !vc.Node) return {};
  if (!vc.Node->ParentID.empty()) return vc.Graph->Children(vc.Node->ParentID);
  re2::StringPiece prefix;
  std::string p;
  if (taskNodePrefixPattern().Match(vc.Node->ID, 0, vc.Node->ID.size(), RE2::UNANCHORED, &prefix,
                                    1))
    p = std::string(prefix.data(), prefix.size());
  std::vector<agentloop::NodePtr> out;
  for (const auto& n : vc.Graph->NodesSorted())
    if (n->ID.starts_with(p)) out.push_back(n);
  return out;
}

std::vector<std::string> filterTestFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string lower = base::ToLower(p);
    const std::string base_name = base::filepath::Base(lower);
    if (base::Contains(lower, ".test.") || base::Contains(lower, ".spec.") ||
        lower.ends_with("_test.go") || lower.ends_with("_test.py") ||
        base::Contains(lower, "/__tests__/") || base_name.starts_with("test_"))
      out.push_back(p);
  }
  return out;
}

std::string governanceVerdict(std::string_view reply) {
  std::string text(reply);
  RE2::GlobalReplace(&text, thinkBlockPattern(), "");
  re2::StringPiece input(text);
  std::string word, last;
  while (RE2::FindAndConsume(&input, governanceVerdictPattern(), &word)) last = word;
  if (!last.empty()) return base::ToUpper(last);
  const auto lines = base::Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = base::ToUpper(base::Trim(base::TrimSpace(*it), "*_`.#:- "));
    if (line == "PASS" || line == "FAIL") return line;
  }
  return "";
}

std::string governanceJudgePrompt() {
  return "You are a strict but fair governance validator. Check the work under validation "
         "against each of the project's governance rules. Brief reasoning is allowed.\n\n"
         "End your reply with a final line in exactly this form:\n"
         "VERDICT: PASS\n"
         "or\n"
         "VERDICT: FAIL\n\n"
         "Rules for judging:\n"
         "- FAIL only for a concrete, cited rule violation in the work actually produced (the "
         "touched files and outputs given).\n"
         "- Do not invent missing artifacts: a file in the touched list exists.\n"
         "- Test files (\"*.test.*\", \"*.spec.*\", \"*_test.go\") in the touched files satisfy "
         "any rule asking to add unit tests.\n"
         "- Planning, research or read-only steps that violate no rule themselves are PASS.";
}

base::Result<agentloop::ValidationResult> tessivaneRulesValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  const auto group = validationGroupNodes(vc);
  const nlohmann::json bb = vc.Blackboard ? *vc.Blackboard : nlohmann::json::object();
  const auto scope = scopeOf(group, bb);

  // 1. The declared file scope.
  std::string first_note;
  if (scope.declared.empty()) {
    first_note = "no declared file scope; " + std::to_string(scope.touched.size()) +
                 " touched files recorded";
  } else {
    const std::set<std::string> declared(scope.declared.begin(), scope.declared.end());
    std::set<std::string> dirs;
    for (const auto& d : scope.declared) dirs.insert(base::filepath::Dir(d));
    std::vector<std::string> refused;
    for (const auto& t : scope.touched) {
      if (declared.contains(t)) continue;
      agentloop::WriteRequest req{
          .Workdir = vc.Workdir, .Path = t, .ApprovedFiles = scope.declared, .ApprovedDirs = dirs};
      if (!agentloop::AuthorizeWrite(req).Allowed) refused.push_back(t);
    }
    if (!refused.empty())
      return verdict(
          false, "scope violation \u2014 undeclared files touched: " + base::Join(refused, ", "),
          "rule_violation");
    first_note = "scope ok (" + std::to_string(scope.touched.size()) + " touched \u2286 " +
                 std::to_string(scope.declared.size()) + " declared)";
  }

  // 2-4. The governance rules.
  auto rules_text = rules ? rules(vc.Workdir) : loadGovernanceRules(vc.Workdir);
  if (!rules_text)
    return verdict(false,
                   "governance rules unreadable (fail-closed): " + rules_text.error().message(),
                   "verification_unavailable");
  std::string second_note = "no governance rules configured";
  if (!rules_text->empty()) {
    if (!vc.LLM)
      return verdict(false,
                     "governance rules configured but no LLM available to judge them "
                     "(fail-closed)",
                     "oracle_error");
    const auto tests = filterTestFiles(scope.touched);
    const std::string test_note =
        tests.empty() ? ""
                      : "\n\nFACT \u2014 companion test files ARE present in this change: " +
                            base::Join(tests, ", ") +
                            ". Any rule that requires adding/updating unit tests is therefore "
                            "SATISFIED; do NOT fail it for missing tests.";
    std::string outputs;
    for (const auto& n : group) {
      auto it = bb.find("out:" + n->ID);
      if (it == bb.end() || !it->is_string() || it->get<std::string>().empty()) continue;
      outputs +=
          "--- " + n->ID + " ---\n" + truncateStoredOutput(it->get<std::string>(), 1500) + "\n";
    }
    if (outputs.empty()) outputs = "(no recorded outputs)";
    agentloop::CompletionRequest req;
    req.System = governanceJudgePrompt();
    req.Messages.push_back(agentloop::ChatMessage{
        .Role = "user",
        .Content = "Project governance rules:\n" + *rules_text +
                   "\n\nWork under validation (task " + (vc.Node ? vc.Node->ParentID : "") +
                   "):\nTouched files: " + base::Join(scope.touched, ", ") + test_note +
                   "\nOutputs:\n" + outputs});
    req.MaxTokens = 131072;
    req.Meta = {
        {"run", vc.RunID}, {"node", vc.Node ? vc.Node->ID : ""}, {"role", "rules-validator"}};
    auto reply = vc.LLM->Complete(ctx, req);
    if (!reply)
      return verdict(false,
                     "governance judge unavailable (fail-closed): " + reply.error().message(),
                     "oracle_error");
    const std::string v = governanceVerdict(reply->Text);
    if (v == "FAIL")
      return verdict(false, "governance rules failed: " + truncateStoredOutput(reply->Text, 2000),
                     "rule_violation");
    if (v != "PASS")
      return verdict(false,
                     "governance judge returned no clear VERDICT (inconclusive, fail-closed): " +
                         truncateStoredOutput(reply->Text, 1500),
                     "oracle_error");
    second_note = "governance rules passed";
  }

  // 5. The contract rules, unless a gate of the graph checks them. Without a gate nothing is
  // asked, not even git about the candidate's worktree.
  if (contractGate && !graphHasDedicatedContractRulesGate(vc.Graph.get())) {
    auto [text, ran] = runLoopContractGateFor(ctx, contractGate, &vc, false);
    if (ran && !text.empty())
      return verdict(false, clampTestEvidenceLimit(text, 4000), contractGateDisposition(text));
  }
  return verdict(true, first_note + "; " + second_note);
}

void registerLoopRuleValidator(agentloop::ValidatorRegistry& reg, governanceRulesFn rules,
                               LoopContractGate gate) {
  reg.Register(
      std::string(kName),
      [rules, gate](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
        auto v = std::make_shared<tessivaneRulesValidator>();
        v->rules = rules;
        v->contractGate = gate;
        return std::shared_ptr<agentloop::Validator>(v);
      });
}

}  // namespace tessivane::services
