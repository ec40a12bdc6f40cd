#include "internal/agentloop/validators.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/guardian_validator.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/task_identity.h"
#include "internal/base/filepath.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::mutex& authorizerMu() {
  static std::mutex mu;
  return mu;
}
CommandAuthorizer& authorizer() {
  static CommandAuthorizer a;
  return a;
}

std::string cutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + "…";
}

base::Status requireObject(const nlohmann::json& params) {
  if (params.is_null()) return base::Fail("unexpected end of JSON input");
  if (!params.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(params.type_name()) +
                      " into Go value");
  return base::Ok();
}

// Environment names a gate command may not set: the program search path and the dynamic
// loader's variables decide which code runs.
bool forbiddenEnvName(std::string_view name) {
  return name == "PATH" || name.starts_with("LD_");
}

ValidationResult failed(const std::string& name, std::string evidence) {
  return ValidationResult{.Passed = false, .Name = name, .Evidence = std::move(evidence)};
}

}  // namespace

void SetCommandAuthorizer(CommandAuthorizer a) {
  std::lock_guard lk(authorizerMu());
  authorizer() = std::move(a);
}

base::Result<std::shared_ptr<Validator>> ValidatorRegistry::Build(
    const std::string& type, const nlohmann::json& params) const {
  auto it = Factories.find(type);
  if (it == Factories.end() || !it->second)
    return base::Fail("agentloop: unknown validator type " + base::Quote(type));
  return it->second(params);
}

base::Result<ValidationResult> CommandValidator::Validate(const base::Context& ctx,
                                                          const ValidateContext& vc) {
  const std::string name = Name();
  // The folder stays inside the working folder; a relative one is taken from there.
  std::string dir = vc.Workdir;
  if (!Dir.empty()) {
    if (vc.Workdir.empty()) {
      dir = Dir;
    } else {
      const std::string joined = base::filepath::IsAbs(Dir)
                                     ? base::filepath::Clean(Dir)
                                     : base::filepath::Join({vc.Workdir, Dir});
      auto rel = base::filepath::Rel(base::filepath::Clean(vc.Workdir), joined);
      if (!rel || *rel == ".." || rel->starts_with("../"))
        return failed(name,
                      "command folder " + base::Quote(Dir) + " is outside the working folder");
      dir = joined;
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& kv : Env) {
    const auto eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    if (forbiddenEnvName(key)) return failed(name, "command environment may not set " + key);
    env.push_back(kv);
  }
  CommandAuthorizer auth;
  {
    std::lock_guard lk(authorizerMu());
    auth = authorizer();
  }
  if (auth) {
    if (auto st = auth(ctx, GateCommand{.Program = Cmd,
                                        .Args = Args,
                                        .Dir = Dir,
                                        .Env = Env,
                                        .Workdir = vc.Workdir,
                                        .RunID = vc.RunID});
        !st)
      return failed(name, "command refused by policy: " + st.error().message());
  }
  base::Context runCtx = ctx;
  base::CancelFunc cancel;
  if (TimeoutS > 0)
    std::tie(runCtx, cancel) = base::Context::WithTimeout(ctx, std::chrono::seconds(TimeoutS));
  base::Command cmd;
  cmd.path = Cmd;
  cmd.args = Args;
  cmd.dir = dir;
  cmd.env = std::move(env);
  cmd.stderr_output = base::Output::ToStdout();
  auto res = base::Run(runCtx, cmd);
  if (cancel) cancel();
  int code;
  std::string output;
  if (res) {
    code = res->signal != 0 ? -1 : res->exit_code;
    output = res->out;
  } else if (const auto* partial = base::PartialResult(res.error()); partial && (runCtx.Done())) {
    code = -1;
    output = partial->out;
  } else {
    return failed(name, res.error().message());
  }
  ValidationResult r;
  r.Name = name;
  r.Evidence = "exit=" + std::to_string(code) + "\n" + cutEllipsis(output, 4000);
  r.Passed = code == PassExit;
  return r;
}

base::Result<ValidationResult> DiffScopeValidator::Validate(const base::Context&,
                                                            const ValidateContext& vc) {
  const std::string name = Name();
  NodePtr n = vc.Graph ? vc.Graph->Node(NodeID) : nullptr;
  if (!n) return failed(name, "unknown node " + NodeID);
  std::set<std::string> declared;
  for (const auto& m : n->FileMods) declared.insert(m.Path);
  nlohmann::json touched;
  if (vc.Blackboard && vc.Blackboard->is_object() && vc.Blackboard->contains(TouchedKey))
    touched = (*vc.Blackboard)[TouchedKey];
  else if (vc.Engine)
    touched = vc.Engine->BlackboardValue(TouchedKey);
  std::vector<std::string> creep;
  if (touched.is_array())
    for (const auto& v : touched)
      if (v.is_string() && !declared.count(v.get<std::string>())) creep.push_back(v);
  if (!creep.empty())
    return failed(name, "scope creep, undeclared files touched: " +
                            base::Join(std::span<const std::string>(creep), ", "));
  return ValidationResult{.Passed = true, .Name = name, .Evidence = "diff within declared scope"};
}

nlohmann::json LLMCompletionMeta(const ValidateContext* vc) {
  nlohmann::json m = nlohmann::json::object();
  if (!vc) return m;
  m["run"] = vc->RunID;
  std::string role(base::TrimSpace(vc->LLMRole));
  if (role.empty() && vc->Node) role = std::string(base::TrimSpace(vc->Node->Agent));
  m["role"] = role.empty() ? "validator" : role;
  if (!vc->Node) return m;
  const Node& n = *vc->Node;
  m["node"] = n.ID;
  m["kind"] = n.Kind;
  std::vector<std::string> paths;
  for (const auto& f : n.FileMods) {
    std::string p(base::TrimSpace(f.Path));
    if (!p.empty()) paths.push_back(p);
  }
  if (!paths.empty()) m["file_scope"] = base::Join(std::span<const std::string>(paths), ",");
  if (hasVisualTaskContract(&n)) {
    m["task"] = n.OutputText("task.id");
    m["task_scoped"] = "true";
    auto files = taskOutputFiles(&n, "task.files");
    if (!files.empty()) m["file_scope"] = base::Join(std::span<const std::string>(files), ",");
    auto up = taskOutputFiles(&n, "task.upstream_files");
    if (!up.empty()) m["upstream_file_scope"] = base::Join(std::span<const std::string>(up), ",");
  } else if (!n.ParentID.empty()) {
    m["task"] = n.ParentID;
  }
  return m;
}

base::Result<ValidationResult> LLMJudgeValidator::Validate(const base::Context& ctx,
                                                           const ValidateContext& vc) {
  if (!vc.LLM) return base::Fail("agentloop: llm_judge requires an LLM");
  std::string subject;
  if (vc.Blackboard && vc.Blackboard->is_object())
    if (auto it = vc.Blackboard->find(SubjectKey); it != vc.Blackboard->end() && it->is_string())
      subject = it->get<std::string>();
  CompletionRequest req;
  req.System =
      "You are a strict validator. First line of your reply MUST be exactly PASS or FAIL, then a "
      "short justification.";
  req.Messages.push_back(
      {.Role = "user", .Content = "Criteria:\n" + Criteria + "\n\nSubject:\n" + subject});
  req.Temperature = 0;
  req.MaxTokens = 512;
  req.Model = Model.empty() ? vc.LLMModel : Model;
  req.Meta = LLMCompletionMeta(&vc);
  ASSIGN_OR_RETURN(auto resp, vc.LLM->Complete(ctx, req));
  const std::string first(base::TrimSpace(
      std::string_view(resp.Text).substr(0, std::min(resp.Text.find('\n'), resp.Text.size()))));
  ValidationResult r;
  r.Name = Name();
  r.Passed = base::ToUpper(first).starts_with("PASS");
  r.Evidence = cutEllipsis(resp.Text, 2000);
  return r;
}

std::shared_ptr<ValidatorRegistry> NewValidatorRegistry() {
  auto reg = std::make_shared<ValidatorRegistry>();
  reg->Register("command", [](const nlohmann::json& p) -> base::Result<std::shared_ptr<Validator>> {
    TRY_STATUS(requireObject(p));
    auto v = std::make_shared<CommandValidator>();
    detail::FieldReader r(p);
    r.Str("label", v->Label);
    r.Str("cmd", v->Cmd);
    r.StrList("args", v->Args);
    r.Str("dir", v->Dir);
    r.StrList("env", v->Env);
    r.Int("pass_exit", v->PassExit);
    r.Int("timeout_s", v->TimeoutS);
    if (r.err()) return std::unexpected(*r.err());
    return std::shared_ptr<Validator>(v);
  });
  reg->Register("diff_scope",
                [](const nlohmann::json& p) -> base::Result<std::shared_ptr<Validator>> {
                  TRY_STATUS(requireObject(p));
                  auto v = std::make_shared<DiffScopeValidator>();
                  detail::FieldReader r(p);
                  r.Str("label", v->Label);
                  r.Str("node_id", v->NodeID);
                  r.Str("touched_key", v->TouchedKey);
                  if (r.err()) return std::unexpected(*r.err());
                  return std::shared_ptr<Validator>(v);
                });
  reg->Register("screenshot_overlap",
                [](const nlohmann::json& p) -> base::Result<std::shared_ptr<Validator>> {
                  TRY_STATUS(requireObject(p));
                  auto v = std::make_shared<ScreenshotOverlapValidator>();
                  detail::FieldReader r(p);
                  r.Str("label", v->Label);
                  r.Str("expected_path", v->ExpectedPath);
                  r.Str("actual_path", v->ActualPath);
                  r.Float("threshold", v->Threshold);
                  int64_t tolerance = 0;
                  r.Int("tolerance", tolerance);
                  if (r.err()) return std::unexpected(*r.err());
                  if (tolerance < 0 || tolerance > 255)
                    return base::Fail(fmt::format(
                        "agentloop: screenshot_overlap tolerance {} is outside 0..255", tolerance));
                  v->Tolerance = static_cast<int>(tolerance);
                  return std::shared_ptr<Validator>(v);
                });
  reg->Register("llm_judge",
                [](const nlohmann::json& p) -> base::Result<std::shared_ptr<Validator>> {
                  TRY_STATUS(requireObject(p));
                  auto v = std::make_shared<LLMJudgeValidator>();
                  detail::FieldReader r(p);
                  r.Str("label", v->Label);
                  r.Str("criteria", v->Criteria);
                  r.Str("subject_key", v->SubjectKey);
                  r.Str("model", v->Model);
                  if (r.err()) return std::unexpected(*r.err());
                  return std::shared_ptr<Validator>(v);
                });
  registerGuardianValidator(*reg);
  return reg;
}

std::string ValidationDispositionErrClass(std::string_view d) {
  if (d == "unsupported_verifier" || d == "verification_unavailable")
    return "verification_unavailable";
  return "default";
}

std::string validationLLMRole(const Node& node) {
  std::string r(base::TrimSpace(node.Agent));
  return r.empty() ? "validator" : r;
}

std::string validationLLMModel(Engine& e, const Node& node, const std::string& role,
                               const nlohmann::json& bb) {
  std::string m(base::TrimSpace(node.Model));
  if (!m.empty()) return m;
  for (const std::string& key :
       {"flow:model_override:" + role, std::string("flow:model_override:")}) {
    auto it = bb.is_object() ? bb.find(key) : bb.end();
    if (bb.is_object() && it != bb.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  if (e.Agents)
    if (auto* a = dynamic_cast<LLMAgent*>(e.Agents->Lookup(role).get())) return a->Def().Model;
  return "";
}

std::vector<std::string> canonicalValidationArtifactRefs(const std::vector<std::string>& refs) {
  std::set<std::string> s;
  for (const auto& r : refs) {
    std::string t(base::TrimSpace(r));
    if (!t.empty()) s.insert(t);
  }
  return {s.begin(), s.end()};
}

base::Status execValidation(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  const NodePtr node = ec.Node;
  std::string type;
  nlohmann::json params;
  {
    const nlohmann::json& spec = node->Spec;
    auto bad = [&](const std::string& why) {
      return base::Fail("agentloop: node " + node->ID + " has invalid ValidationSpec: " + why);
    };
    if (spec.is_null()) return bad("unexpected end of JSON input");
    if (!spec.is_object()) return bad("json: cannot unmarshal into ValidationSpec");
    auto v = spec.find("validator");
    if (v != spec.end() && !v->is_null()) {
      if (!v->is_object()) return bad("json: cannot unmarshal into ValidatorSpec");
      detail::FieldReader r(*v);
      r.Str("type", type);
      if (r.err()) return bad(r.err()->message());
      if (auto p = v->find("params"); p != v->end()) params = *p;
    }
  }
  ASSIGN_OR_RETURN(auto validator, e.Validators->Build(type, params));
  if (!validator) return base::Fail("agentloop: unknown validator type " + base::Quote(type));
  auto bb = std::make_shared<nlohmann::json>(e.BlackboardCopy());
  ValidateContext vc;
  vc.RunID = e.RunID;
  vc.Workdir = e.Workdir;
  vc.ArtifactDir = e.artifactDir;
  vc.Node = node;
  vc.Graph = e.Graph;
  vc.Engine = &e;
  vc.LLMRole = validationLLMRole(*node);
  vc.LLM = e.router ? e.router->For(vc.LLMRole) : nullptr;
  vc.LLMModel = validationLLMModel(e, *node, vc.LLMRole, *bb);
  vc.Blackboard = bb;
  ASSIGN_OR_RETURN(auto res, validator->Validate(ctx, vc));
  node->SetOutput("evidence", res.Evidence);
  node->SetOutput("score", res.Score);
  auto refs = canonicalValidationArtifactRefs(res.ArtifactRefs);
  if (refs.empty())
    node->EraseOutput("artifact_refs");
  else
    node->SetOutput("artifact_refs", refs);
  if (res.Disposition.empty())
    node->EraseOutput("validation_disposition");
  else
    node->SetOutput("validation_disposition", res.Disposition);
  if (res.Passed) {
    node->Status = StatusPassed;
    node->LastErr.clear();
  } else {
    node->Status = StatusFailed;
    node->LastErr = res.Evidence;
    node->ErrClass = ValidationDispositionErrClass(res.Disposition);
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
