#include "services/agentloop/architect_supervisor.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "services/agentloop/architect_verify.h"
#include "services/agentloop/execution_evidence.h"
#include "services/agentloop/review_verdict.h"
#include "services/agentloop/spec_surface.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

constexpr size_t kSupervisorEvidenceClip = 2000;
constexpr size_t kTestSourceReadLimit = 1 << 20;
constexpr std::string_view kFormatRepairNote =
    " (one bounded Architect-supervisor format repair was recorded)";

const nlohmann::json* findFold(const nlohmann::json& obj, std::string_view key) {
  const std::string want = base::ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ToLower(it.key()) == want) return &*it;
  return nullptr;
}

base::Result<std::string> foldString(const nlohmann::json& obj, std::string_view key,
                                     std::string_view type) {
  const auto* v = findFold(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                      " into Go struct field " + std::string(type) + "." + std::string(key) +
                      " of type string");
  return v->get<std::string>();
}

}  // namespace

std::string supervisorEvidenceClip(std::string_view text) {
  if (text.size() <= kSupervisorEvidenceClip) return std::string(text);
  return std::string(text.substr(0, kSupervisorEvidenceClip)) + "\n\u2026(review truncated)";
}

std::string supervisorPromptClip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "\n\u2026(truncated)";
}

agentloop::ValidationResult supervisorResult(bool passed, std::string_view evidence) {
  return {.Passed = passed,
          .Name = "architect_supervisor",
          .Evidence = supervisorEvidenceClip(base::TrimSpace(evidence))};
}

nlohmann::ordered_json ToJSON(const supervisorVerdict& v) {
  nlohmann::ordered_json cites = nlohmann::ordered_json::array();
  for (const auto& c : v.citations) cites.push_back({{"source", c.source}, {"quote", c.quote}});
  nlohmann::ordered_json j = {{"analysis", v.analysis},
                              {"concerns", v.concerns},
                              {"block", v.block},
                              {"staleRule", v.staleRule},
                              {"citations", cites}};
  if (!v.probeWitnesses.empty()) {
    nlohmann::ordered_json ws = nlohmann::ordered_json::array();
    for (const auto& w : v.probeWitnesses) ws.push_back(ToJSON(w));
    j["probeWitnesses"] = ws;
  }
  return j;
}

base::Result<bool> flexBool(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string t = base::ToLower(base::TrimSpace(v.get<std::string>()));
    if (t == "true" || t == "yes" || t == "y" || t == "1") return true;
    if (t == "false" || t == "no" || t == "n" || t == "0") return false;
  }
  auto raw = base::Marshal(v);
  return base::Fail("services: cannot read " + (raw ? *raw : std::string(v.dump())) +
                    " as a boolean");
}

base::Result<supervisorVerdict> supervisorVerdictFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into Go value of type services.supervisorVerdict");
  supervisorVerdict v;
  ASSIGN_OR_RETURN(v.analysis, foldString(j, "analysis", "supervisorVerdict"));
  ASSIGN_OR_RETURN(v.concerns, foldString(j, "concerns", "supervisorVerdict"));
  if (const auto* b = findFold(j, "block")) {
    ASSIGN_OR_RETURN(v.block, flexBool(*b));
  }
  if (const auto* b = findFold(j, "staleRule")) {
    ASSIGN_OR_RETURN(v.staleRule, flexBool(*b));
  }
  if (const auto* c = findFold(j, "citations"); c && !c->is_null()) {
    if (!c->is_array())
      return base::Fail("json: cannot unmarshal " + std::string(c->type_name()) +
                        " into Go struct field supervisorVerdict.citations of type "
                        "[]services.supervisorCitation");
    for (const auto& e : *c) {
      if (!e.is_object())
        return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                          " into Go struct field supervisorVerdict.citations of type "
                          "services.supervisorCitation");
      supervisorCitation sc;
      ASSIGN_OR_RETURN(sc.source, foldString(e, "source", "supervisorCitation"));
      ASSIGN_OR_RETURN(sc.quote, foldString(e, "quote", "supervisorCitation"));
      v.citations.push_back(std::move(sc));
    }
  }
  if (const auto* w = findFold(j, "probeWitnesses")) {
    ASSIGN_OR_RETURN(v.probeWitnesses, supervisorProbeWitnessesFromJSON(*w));
  }
  return v;
}

base::Result<supervisorVerdict> parseSupervisorVerdict(std::string_view reply) {
  supervisorVerdict out;
  auto st = llm::ExtractJSON(reply, [&](const nlohmann::json& j) -> base::Status {
    auto v = supervisorVerdictFromJSON(j);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<agentloop::CompletionResponse> callSupervisorModel(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const std::string& system,
    const std::string& user, const std::string& model, const nlohmann::json& extra_meta) {
  if (!vc.LLM) return base::Fail("architect supervisor: no model is configured");
  agentloop::CompletionRequest req;
  req.System = system;
  req.Messages = {{.Role = "user", .Content = user}};
  req.MaxTokens = 4096;
  req.ProtocolOnly = true;
  req.Model = model;
  req.Meta = agentloop::LLMCompletionMeta(&vc);
  if (extra_meta.is_object())
    for (auto it = extra_meta.begin(); it != extra_meta.end(); ++it) req.Meta[it.key()] = *it;
  return vc.LLM->Complete(ctx, req);
}

base::Result<agentloop::CompletionResponse> repairSupervisorVerdict(
    const base::Context& ctx, const agentloop::ValidateContext& vc, std::string_view prompt,
    std::string_view malformed) {
  const std::string system =
      "You are a strict structured-output formatter for an existing Architect verification "
      "card. Repair only the response format; do not perform a new review, inspect files, add "
      "findings, or invent citations.";
  const std::string user =
      "Your preceding answer was rejected only because it was not parseable as the verdict "
      "JSON. Return exactly one JSON object of the shape {\"analysis\":\"...\",\"concerns\":"
      "\"...\",\"block\":true|false,\"staleRule\":true|false,\"citations\":[{\"source\":"
      "\"requirement|workspace|code|review|execution\",\"quote\":\"an exact supplied "
      "substring\"}],\"probeWitnesses\":[{\"requirementId\":\"...\",\"candidateId\":\"cN\"}]}. "
      "Preserve an explicit prior blocking conclusion; never turn it into a pass to simplify "
      "the repair. Do not invent a citation; when the previous answer had no exact citation, "
      "leave citations empty (the normal supervisor grounding gate will decide the result). "
      "Return JSON only, without prose, Markdown or a code fence.\n\nORIGINAL SUPERVISOR "
      "MATERIAL (for preserving exact supplied citations only):\n" +
      supervisorPromptClip(base::TrimSpace(prompt), 26000) + "\n\nMALFORMED PRIOR RESPONSE:\n" +
      supervisorPromptClip(base::TrimSpace(malformed), 8000);
  return callSupervisorModel(ctx, vc, system, user, vc.LLMModel,
                             {{"format_repair", "architect_supervisor"}});
}

std::pair<bool, std::string> groundedSupervisorBlock(const supervisorVerdict& v,
                                                     std::string_view requirements,
                                                     std::string_view workspace_context,
                                                     std::string_view code,
                                                     std::string_view review) {
  if (v.staleRule) return {false, "verdict marked the rule/test stale"};
  bool req_match = false, other_match = false;
  for (const auto& c : v.citations) {
    const auto q = base::TrimSpace(c.quote);
    if (q.size() < 8) continue;
    const std::string src = base::ToLower(base::TrimSpace(c.source));
    if (src == "code" || src == "workspace") {
      if (evidenceContainsQuote(code, q) || evidenceContainsQuote(workspace_context, q))
        other_match = true;
    } else if (src == "goal" || src == "acceptance" || src == "requirement") {
      if (evidenceContainsQuote(requirements, q)) req_match = true;
    } else if (src == "review") {
      if (evidenceContainsQuote(review, q)) other_match = true;
    }
  }
  if (!req_match) return {false, "no exact user-goal/approved-acceptance citation"};
  if (!other_match) return {false, "no exact code/review citation"};
  return {true, ""};
}

bool supervisorBlockOnlyDemandsOwnershipMutationEvidence(const supervisorVerdict& v) {
  return ownershipMutationEvidenceDemand(v.concerns) &&
         !containsNonOwnershipStaticDefect(base::ToLower(v.analysis));
}

bool supervisorMentionsDownstreamTestSurface(std::string_view text, std::string_view lower) {
  static const RE2 test_name(R"(\bTest[A-Z][A-Za-z0-9_]*(?:/[A-Za-z0-9_]+)*\b)");
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), test_name)) return true;
  for (std::string_view w :
       {"subtest", "test gate", "test-gate", "deterministic gate", "deterministic test",
        "test runner", "test-runner", "test suite", "test-suite", "test harness", "test-harness",
        "vitest", "jest", "go test", "npm test", "pnpm test", "bun test"})
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

bool supervisorForecastsDownstreamTestOutcome(const supervisorVerdict& v) {
  std::string text(base::TrimSpace(v.concerns));
  if (text.empty() || base::ToLower(text) == "none")
    text = std::string(base::TrimSpace(v.analysis));
  if (text.empty()) return false;
  const std::string lower = base::ToLower(text);
  if (!supervisorMentionsDownstreamTestSurface(text, lower)) return false;
  for (std::string_view p : {"will fail",
                             "would fail",
                             "likely fail",
                             "may fail",
                             "could fail",
                             "expected to fail",
                             "will not pass",
                             "would not pass",
                             "will error",
                             "would error",
                             "likely error",
                             "may error",
                             "could error",
                             "will panic",
                             "would panic",
                             "likely panic",
                             "may panic",
                             "could panic",
                             "will likely",
                             "would likely",
                             "likely cause",
                             "may cause",
                             "could cause",
                             "fails the deterministic",
                             "fail the deterministic",
                             "failed the deterministic"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::pair<bool, std::string> groundedFreshSupervisorExecutionBlock(
    const agentloop::ValidateContext* vc, const std::vector<supervisorCitation>& citations) {
  std::vector<reviewCitation> rc;
  for (const auto& c : citations) rc.push_back({.Source = c.source, .Quote = c.quote});
  return groundedFreshExecutionEnvironmentBlock(vc, rc);
}

std::vector<std::string> changedFilesList(std::string_view code) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& b : agentloop::ParseFileBlocks(code))
    if (seen.insert(b.Path).second) out.push_back(b.Path);
  return out;
}

namespace {

std::vector<std::string> stringList(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// (every key, the keys holding true) of the seeded grader dictionary.
std::pair<std::vector<std::string>, std::map<std::string, bool>> seededGraderPaths(
    const agentloop::ValidateContext* vc) {
  std::vector<std::string> keys;
  std::map<std::string, bool> truth;
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return {keys, truth};
  auto it = vc->Blackboard->find("agentloop/protected/seeded-paths");
  if (it == vc->Blackboard->end() || !it->is_object()) return {keys, truth};
  const bool all_bool =
      std::all_of(it->begin(), it->end(), [](const nlohmann::json& e) { return e.is_boolean(); });
  for (auto e = it->begin(); e != it->end(); ++e) {
    const bool is_true = e->is_boolean() && e->get<bool>();
    if (all_bool || is_true) keys.push_back(e.key());
    if (is_true) truth[e.key()] = true;
  }
  return {keys, truth};
}

}  // namespace

std::vector<std::string> runCreatedEvidenceArtifacts(const std::string& workdir,
                                                     const std::map<std::string, bool>& seeded) {
  namespace fs = std::filesystem;
  static const std::set<std::string> skipped = {
      "node_modules", "vendor", ".git", "dist", "build", ".next", "out", "target", "__pycache__"};
  std::vector<std::string> out;
  // Depth-first in lexical order; links are never followed.
  std::function<void(const fs::path&, const std::string&, int)> walk =
      [&](const fs::path& dir, const std::string& rel, int depth) {
        if (out.size() >= 64 || depth > 64) return;
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
          entries.push_back(*it);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
          return a.path().filename() < b.path().filename();
        });
        for (const auto& e : entries) {
          if (out.size() >= 64) return;
          const std::string name = e.path().filename().string();
          const std::string r = rel.empty() ? name : rel + "/" + name;
          std::error_code ec2;
          if (e.is_symlink(ec2)) continue;
          if (e.is_directory(ec2)) {
            if (skipped.contains(base::ToLower(name))) continue;
            walk(e.path(), r, depth + 1);
            continue;
          }
          if (!e.is_regular_file(ec2)) continue;
          if (auto s = seeded.find(r); s != seeded.end() && s->second) continue;
          if (!agentloop::IsEvidenceArtifactPath(r)) continue;
          const auto size = e.file_size(ec2);
          if (ec2 || size > kTestSourceReadLimit) continue;
          out.push_back(r);
        }
      };
  walk(fs::path(workdir), "", 0);
  return out;
}

std::vector<supervisorTestSource> taskTestSources(const agentloop::ValidateContext* vc) {
  if (!vc || base::TrimSpace(vc->Workdir).empty()) return {};
  std::set<std::string> paths;
  auto add = [&](std::string_view p) {
    const std::string n = agentloop::NormalizeEvidenceArtifactPath(p);
    if (!n.empty()) paths.insert(n);
  };
  if (vc->Node)
    for (const auto& f : stringList(vc->Node->Out("task.files"))) add(f);
  auto [seeded_keys, seeded_true] = seededGraderPaths(vc);
  for (const auto& k : seeded_keys) add(k);
  for (const auto& p : runCreatedEvidenceArtifacts(vc->Workdir, seeded_true)) add(p);
  std::error_code ec;
  const auto root = std::filesystem::canonical(vc->Workdir, ec);
  if (ec) return {};
  std::vector<supervisorTestSource> out;
  for (const auto& p : paths) {
    bool over = false;
    // Only regular files resolving inside the workspace are read: a link leading out, a FIFO
    // or a device is passed over.
    auto text = readWorkspaceRegularFile(root.string(), p, kTestSourceReadLimit, &over);
    if (!text || over) continue;
    out.push_back({.Path = p, .Text = std::move(*text)});
  }
  return out;
}

std::string joinTaskTestSources(const std::vector<supervisorTestSource>& sources) {
  std::vector<std::string> parts;
  for (const auto& s : sources) parts.push_back("FILE: " + s.Path + "\n" + s.Text);
  return base::Join(parts, "\n\n");
}

std::string renderLineAddressedTestSource(std::string_view path, std::string_view text,
                                          size_t budget) {
  const auto lines = base::Split(text, "\n");
  std::vector<std::string> numbered;
  numbered.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    numbered.push_back(std::to_string(i + 1) + " | " + std::string(lines[i]));
  const std::string header = "FILE: " + std::string(path);
  std::string full = header + "\n" + base::Join(numbered, "\n");
  if (budget >= full.size()) return full;
  const int64_t usable = std::max<int64_t>(
      static_cast<int64_t>(budget) - static_cast<int64_t>(header.size()) - 96, 512);
  const int64_t head_budget = usable / 2;
  size_t head = 0;
  int64_t used = 0;
  while (head < numbered.size() &&
         used + static_cast<int64_t>(numbered[head].size()) + 1 <= head_budget) {
    used += static_cast<int64_t>(numbered[head].size()) + 1;
    head++;
  }
  const int64_t tail_budget = usable - used;
  size_t tail = 0;
  int64_t tail_used = 0;
  while (tail < numbered.size() - head) {
    const auto& l = numbered[numbered.size() - 1 - tail];
    if (tail_used + static_cast<int64_t>(l.size()) + 1 > tail_budget) break;
    tail_used += static_cast<int64_t>(l.size()) + 1;
    tail++;
  }
  std::vector<std::string> kept(numbered.begin(), numbered.begin() + head);
  if (head + tail < numbered.size())
    kept.push_back("\u2026 | host omitted lines " + std::to_string(head + 1) + "-" +
                   std::to_string(numbered.size() - tail) +
                   " from this bounded prompt; those lines cannot be cited");
  kept.insert(kept.end(), numbered.end() - tail, numbered.end());
  return header + "\n" + base::Join(kept, "\n");
}

std::string renderLineAddressedTaskTestSources(const std::vector<supervisorTestSource>& sources,
                                               size_t budget) {
  if (sources.empty()) return "(No task-owned test/probe source is present.)";
  const size_t per = std::max<size_t>(std::max<size_t>(budget, 4000) / sources.size(), 2000);
  std::vector<std::string> parts;
  for (const auto& s : sources) parts.push_back(renderLineAddressedTestSource(s.Path, s.Text, per));
  return base::Join(parts, "\n\n");
}

agentloop::ValidationResult architectSupervisorValidator::deterministic(
    const std::vector<std::string>& files, std::string_view review) const {
  std::vector<std::string> missing;
  for (const auto& f : files) {
    if (review.find(f) != std::string_view::npos) continue;
    std::string_view p = f;
    while (p.size() > 1 && p.ends_with("/")) p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!base.empty() && review.find(base) != std::string_view::npos) continue;
    missing.push_back(f);
  }
  if (!missing.empty())
    return supervisorResult(false,
                            "review never addresses edited file(s): " + base::Join(missing, ", "));
  return supervisorResult(true, "");
}

namespace {

const char* kSupervisorSystem =
    "You are the ARCHITECT supervising a coding swarm. You hold the high-level goal and must "
    "adversarially verify that every agent actually did its job, catching false positives. Be "
    "skeptical, concrete and fact-based. Your remit is process and objective defects: review "
    "coverage, scope, missing tests and unambiguous spec violations. The deterministic unit-test "
    "gate runs after you and arbitrates correctness, so never re-litigate ambiguous or "
    "subjective behavior.";

std::string section(std::string_view heading, std::string_view body) {
  return std::string(heading) + "\n" + std::string(body);
}

std::string blackboardText(const agentloop::ValidateContext& vc, const std::string& key) {
  if (!vc.Blackboard || !vc.Blackboard->is_object()) return "";
  auto it = vc.Blackboard->find(key);
  return it != vc.Blackboard->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<agentloop::ValidationResult> architectSupervisorValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  const std::string code = taskScopedOutput(&vc, "code");
  const std::string review = taskScopedOutput(&vc, "review");
  const std::string requirements = taskAuthoritativeRequirements(&vc);
  const std::string workspace = taskWorkspaceContext(&vc, requirements);
  const std::string failures = blackboardText(vc, "flow:failures");
  const std::string receipt = executionEvidencePromptBlock(&vc);

  const auto reqs = lockedTaskContractProbeRequirements(&vc);
  std::vector<supervisorTestSource> sources;
  std::vector<probeCandidate> candidates;
  std::string joined, probe_section;
  if (!reqs.empty()) {
    sources = taskTestSources(&vc);
    joined = joinTaskTestSources(sources);
    candidates = enumerateProbeCandidates(sources);
    probe_section =
        "\n\nCURRENT TASK-OWNED TEST / PROBE SOURCE (the only valid source for probe witnesses; "
        "line numbers are host addresses, not source text; seeded grader tests appear here too "
        "and are read-only only in the sense that they are not edited; citing a case a seeded "
        "grader already exercises is the preferred witness):\n" +
        renderLineAddressedTaskTestSources(sources, 32000);
  }
  const std::string probe_prompt = supervisorProbeRequirementsPrompt(reqs, candidates);

  if (base::TrimSpace(code).empty() && base::TrimSpace(workspace).empty())
    return supervisorResult(
        false,
        "architect supervisor has no code or workspace evidence; retry through visible "
        "recovery");

  const auto changed = changedFilesList(code);
  std::vector<std::string> visible;
  if (vc.Node) visible = stringList(vc.Node->Out("task.files"));
  if (visible.empty()) visible = changed;

  if (!vc.LLM) {
    auto r = deterministic(visible, review);
    if (r.Passed && !reqs.empty())
      return incompleteSupervisorProbeResult("the configured verification model is unavailable",
                                             reqs);
    return r;
  }

  const std::string prompt =
      section("AUTHORITATIVE USER GOAL + APPROVED TASK ACCEPTANCE:",
              supervisorPromptClip(base::TrimSpace(requirements), 4000)) +
      "\n\n" +
      section("PRIOR DETERMINISTIC FAILURES:",
              supervisorPromptClip(base::TrimSpace(failures), 4000)) +
      "\n\n" +
      section("HOST DETERMINISTIC BUILD/TEST RECEIPT (may be absent on a first attempt):",
              supervisorPromptClip(base::TrimSpace(receipt), 4000)) +
      "\n\n" +
      section(
          "CURRENT VISIBLE CARD WORKSPACE (authoritative full files; recovery output below "
          "may be only a delta):",
          supervisorPromptClip(base::TrimSpace(workspace), 10000) + probe_section) +
      "\n\n" +
      section("CODE + TESTS the coder emitted THIS ATTEMPT (delta files: " +
                  base::Join(changed, ", ") + "):",
              supervisorPromptClip(base::TrimSpace(code), 8000)) +
      "\n\n" +
      section("The REVIEWER's review:", supervisorPromptClip(base::TrimSpace(review), 4000)) +
      "\n\nAdversarially CHALLENGE this transition \u2014 assume an agent may have cut "
      "corners:\n"
      "1) COVERAGE: did the reviewer examine every visible-card file (" +
      base::Join(visible, ", ") +
      "), including already-green siblings left out of the attempt delta? Name any file the "
      "review never addresses.\n"
      "2) CORRECTNESS (objective only): flag a defect only where the code demonstrably "
      "contradicts an explicit spec requirement or a literal example in the goal. Where the spec "
      "is silent or ambiguous, accept any reasonable, internally consistent choice; the "
      "deterministic unit-test gate runs next and arbitrates.\n"
      "3) TEST RIGOR: do the tests assert the required behavior rather than mirror the "
      "implementation?" +
      probe_prompt +
      "\n3a) BEHAVIORAL CONTRACT COVERAGE: every behavioral-contract clause needs an "
      "implementation witness and an executable falsification test; prose mentions, generic "
      "happy-path tests and output-only assertions do not cover a clause. Grammar and validation "
      "clauses need positive and negative boundary coverage, and a component ignored for "
      "precedence or output must still be parsed and validated when its grammar constrains it. "
      "Block when either witness is missing. Never invent an ownership, aliasing, immutability, "
      "non-mutation or internal-data-export requirement from a generated test, an "
      "implementation detail or a reviewer's preference: it must be an exact locked "
      "behavioral-contract clause.\n"
      "4) GOAL: does the attempt advance the goal without regressing anything?\n"
      "5) RULE/TEST STALENESS: if a rule or test looks outdated or wrong, say so; the rule is "
      "updated rather than the code forced to satisfy it.\n\n"
      "Answer with only one JSON object: {\"analysis\":\"...\",\"concerns\":\"...\","
      "\"block\":true|false,\"staleRule\":true|false,\"citations\":[{\"source\":"
      "\"requirement|workspace|code|review|execution\",\"quote\":\"...\"}],"
      "\"probeWitnesses\":[{\"requirementId\":\"...\",\"evidencePath\":\"...\",\"startLine\":1,"
      "\"endLine\":2}]}. Rules: probeWitnesses are an evidence map, not a block justification; "
      "they are required for every listed requirement, especially when block is false (a pass "
      "without a complete witness map is a failed certificate). block is true only for an "
      "objective failure: a visible-card file the reviewer never examined, scope creep, a "
      "missing required test, or code that unambiguously contradicts an explicit goal or "
      "acceptance statement. A static block must cite at least one exact requirement substring "
      "and at least one exact workspace, code or review substring. When prior deterministic "
      "failures exist, do not reverse the compiler- and test-driven correction. A prediction "
      "about a dependency, test runner, global setup, compiler environment, runtime, a named "
      "test or subtest, or the downstream deterministic test gate is not an objective block "
      "unless the host receipt shows a fresh failed build or test result for this exact "
      "candidate, and such an execution block must also cite an exact substring of that receipt "
      "with the source execution. Without grounded citations block is false. A stale rule also "
      "means block false. Never block on subjective correctness, ambiguous input or a "
      "reasonable test expectation; block is false for style and polish.";

  ASSIGN_OR_RETURN(auto resp, callSupervisorModel(ctx, vc, kSupervisorSystem, prompt, vc.LLMModel,
                                                  nlohmann::json::object()));
  auto verdict = parseSupervisorVerdict(resp.Text);
  std::string note;
  if (!verdict) {
    ASSIGN_OR_RETURN(auto repaired, repairSupervisorVerdict(ctx, vc, prompt, resp.Text));
    verdict = parseSupervisorVerdict(repaired.Text);
    if (!verdict)
      return supervisorResult(
          false,
          "architect supervisor returned an unparseable verdict after one format repair "
          "(fail-closed): " +
              std::string(base::TrimSpace(repaired.Text)));
    note = std::string(kFormatRepairNote);
  }
  const supervisorVerdict& v = *verdict;
  std::string analysis(base::TrimSpace(v.analysis));
  if (v.staleRule)
    analysis =
        "\u26a0 possible OUTDATED rule/test \u2014 the rule may be the bug; review the "
        "rule, not just the code.\n" +
        analysis;
  std::string pass_text;
  if (!v.block) {
    pass_text = "supervisor PASS \u2014 " + analysis;
  } else {
    const std::string concerns(base::TrimSpace(v.concerns));
    const std::string finding = concerns.empty() ? analysis : concerns;
    const auto [requires_ownership, has_contract] =
        lockedTaskContractOwnershipMutationRequirement(&vc);
    const bool cites_execution =
        std::any_of(v.citations.begin(), v.citations.end(), [](const supervisorCitation& c) {
          return normalizedReviewCitationSource(c.source) == "execution";
        });
    if (has_contract && !requires_ownership &&
        supervisorBlockOnlyDemandsOwnershipMutationEvidence(v)) {
      pass_text =
          "supervisor PASS \u2014 rejected ownership/mutation evidence demand not "
          "required by the locked task contract: " +
          finding;
    } else if (auto [g, why] = groundedFreshSupervisorExecutionBlock(&vc, v.citations);
               cites_execution && !g) {
      pass_text =
          "supervisor PASS \u2014 execution citation is not a fresh failed receipt for "
          "the current candidate: " +
          why + "; finding: " + finding;
    } else if (supervisorForecastsDownstreamTestOutcome(v) && !g) {
      pass_text =
          "supervisor PASS \u2014 deferred unproved test-outcome prediction to "
          "downstream deterministic build/test: " +
          why + "; finding: " + finding;
    } else if (auto [grounded, reason] =
                   groundedSupervisorBlock(v, requirements, workspace, code, review);
               grounded) {
      return supervisorResult(false, "architect supervisor BLOCKED: " + finding + note);
    } else {
      pass_text = "supervisor PASS \u2014 rejected ungrounded block (" + reason + "): " + finding;
    }
  }
  return supervisorPassResultWithProbeRepair(ctx, vc, v, reqs, joined, sources, candidates,
                                             pass_text + note);
}

agentloop::ValidatorRegistry::Factory newArchitectSupervisorFactory() {
  return [](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(std::make_shared<architectSupervisorValidator>());
  };
}

}  // namespace tessivane::services
