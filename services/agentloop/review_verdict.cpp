#include "services/agentloop/review_verdict.h"

#include <re2/re2.h>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "services/agentloop/execution_evidence.h"

namespace tessivane::services {

namespace {

constexpr size_t kReviewClip = 2000;

std::string clipReview(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.size() <= kReviewClip) return std::string(t);
  return std::string(t.substr(0, kReviewClip)) + "\n…(review truncated)";
}

agentloop::ValidationResult verdict(bool passed, std::string evidence) {
  return agentloop::ValidationResult{
      .Passed = passed, .Name = "review_verdict", .Evidence = std::move(evidence)};
}

const nlohmann::json& board(const agentloop::ValidateContext* vc) {
  static const nlohmann::json empty = nlohmann::json::object();
  return vc && vc->Blackboard && vc->Blackboard->is_object() ? *vc->Blackboard : empty;
}

std::string nodeText(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Node) return "";
  return vc->Node->OutputText(key);
}

// A list of strings, or the strings of a list of any-values.
std::vector<std::string> nodeStrings(const agentloop::ValidateContext* vc, const std::string& key) {
  std::vector<std::string> out;
  if (!vc || !vc->Node) return out;
  const auto& v = vc->Node->Out(key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool isBlankOrNull(const nlohmann::json& v) {
  return v.is_null();
}

std::string rawText(const nlohmann::json& v) {
  auto text = base::Marshal(v);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

bool isStringList(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

}  // namespace

std::string normalizeEvidenceQuote(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      s += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    auto at = [&](std::string_view seq) { return text.substr(i).starts_with(seq); };
    if (at("\u00a0")) {
      s += ' ';
      i += 1;
    } else if (at("\u202f")) {
      s += ' ';
      i += 2;
    } else if (at("\u2018") || at("\u2019")) {
      s += '\'';
      i += 2;
    } else if (at("\u201c") || at("\u201d")) {
      s += '"';
      i += 2;
    } else if (at("\u2013") || at("\u2014") || at("\u2212")) {
      s += '-';
      i += 2;
    } else {
      s += c;
    }
  }
  // Trim and collapse white space runs to one blank.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool evidenceContainsQuote(std::string_view evidence, std::string_view quote) {
  const std::string q = normalizeEvidenceQuote(quote);
  if (q.empty()) return false;
  return normalizeEvidenceQuote(evidence).find(q) != std::string::npos;
}

bool containsReviewSignal(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

base::Result<bool> canonicalReviewBlock(const ReviewVerdict& v) {
  const std::string word = base::ToLower(base::TrimSpace(v.Verdict));
  std::optional<bool> meaning;
  if (word == "ok" || word == "pass" || word == "passed" || word == "approve" || word == "approved")
    meaning = false;
  else if (word == "fail" || word == "failed" || word == "block" || word == "blocked" ||
           word == "reject" || word == "rejected")
    meaning = true;
  else if (!word.empty() && word != "none")
    return base::Fail("unknown verdict " + base::Quote(v.Verdict));
  if (meaning) {
    if (v.Block && *v.Block != *meaning) return base::Fail("conflicting verdict fields");
    return *meaning;
  }
  if (v.Block) return *v.Block;
  return base::Fail("missing verdict");
}

std::vector<reviewCitation> reviewCitations(const std::vector<nlohmann::json>& raw) {
  std::vector<reviewCitation> out;
  for (const auto& c : raw) {
    if (c.is_string()) {
      out.push_back({.Source = "", .Quote = c.get<std::string>()});
    } else if (c.is_object()) {
      reviewCitation rc;
      if (auto s = c.find("source"); s != c.end() && s->is_string()) rc.Source = *s;
      if (auto q = c.find("quote"); q != c.end() && q->is_string()) rc.Quote = *q;
      out.push_back(std::move(rc));
    }
  }
  return out;
}

std::string normalizedReviewCitationSource(std::string_view source) {
  std::string s = base::ToLower(base::TrimSpace(source));
  if (auto p = s.find(" ("); p != std::string::npos && s.ends_with(")"))
    s = std::string(base::TrimSpace(s.substr(0, p)));
  if (s == "code" || s == "workspace" || s == "code/workspace" || s == "workspace/code")
    return "code";
  if (s == "goal" || s == "acceptance" || s == "requirement" || s == "task contract" ||
      s == "behavioral contract")
    return "requirement";
  if (s == "test" || s == "build" || s == "execution" || s == "build/test" ||
      s == "execution evidence" || s == "deterministic evidence")
    return "execution";
  return s;
}

std::vector<std::string> reviewFindingItems(const nlohmann::json& f) {
  std::vector<std::string> out;
  if (isBlankOrNull(f)) return out;
  if (isStringList(f)) {
    for (const auto& e : f)
      if (auto t = base::TrimSpace(e.get_ref<const std::string&>()); !t.empty())
        out.emplace_back(t);
    return out;
  }
  std::string one = f.is_string() ? std::string(base::TrimSpace(f.get<std::string>())) : rawText(f);
  if (!one.empty()) out.push_back(std::move(one));
  return out;
}

std::string reviewFindingsText(const nlohmann::json& f) {
  if (isBlankOrNull(f)) return "";
  if (f.is_string()) return std::string(base::TrimSpace(f.get<std::string>()));
  if (isStringList(f)) {
    std::vector<std::string> items;
    for (const auto& e : f) items.push_back(e.get<std::string>());
    return std::string(base::TrimSpace(base::Join(items, "\n- ")));
  }
  return rawText(f);
}

bool containsNonOwnershipStaticDefect(std::string_view lower) {
  return containsReviewSignal(
      lower,
      {"api", "endpoint", "route", "path", "public method", "signature", "authorization",
       "authentication", "permission", "security", "secret", "scope violation", "out of scope",
       "sql injection", "xss", "wrong status", "missing status", "wrong literal", "off-by-one"});
}

bool ownershipMutationEvidenceDemand(std::string_view item) {
  const std::string s = base::ToLower(base::TrimSpace(item));
  if (s.empty()) return false;
  return containsReviewSignal(
             s, {"ownership", "aliasing", "alias", "immutability", "immutable", "non-mutation",
                 "nonmutation", "mutation probe", "mutation-probe"}) &&
         !containsNonOwnershipStaticDefect(s) &&
         containsReviewSignal(
             s, {"missing", "require", "need", "must", "inadequate", "insufficient", "does not",
                 "doesn't", "not covered", "not prove", "no "});
}

bool reviewBlockOnlyDemandsOwnershipMutationEvidence(const ReviewVerdict& v) {
  const auto items = reviewFindingItems(v.Findings);
  if (items.empty()) return false;
  for (const auto& i : items)
    if (!ownershipMutationEvidenceDemand(i)) return false;
  return true;
}

bool reviewFindingClaimsExecutionEnvironment(std::string_view item) {
  const std::string s = base::ToLower(base::TrimSpace(item));
  if (s.empty()) return false;
  if (containsReviewSignal(s,
                           {"missing required test", "missing test case", "missing test coverage",
                            "does not test", "not covered by tests", "untested acceptance"}))
    return false;
  if (containsReviewSignal(s, {"behavioral contract",
                               "acceptance criterion",
                               "acceptance criteria",
                               "required behavior",
                               "api route",
                               "api endpoint",
                               "endpoint is missing",
                               "route is missing",
                               "wrong route",
                               "wrong path",
                               "out of scope",
                               "scope violation",
                               "authorization",
                               "authentication",
                               "permission check",
                               "security vulnerability",
                               "security issue",
                               "sql injection",
                               "xss",
                               "secret exposed",
                               "api key exposed"}))
    return false;
  return containsReviewSignal(
             s, {"test runner",         "test-runner",     "test harness",    "test-harness",
                 "@testing-library",    "testing-library", "jest-dom",        "vitest",
                 "jest.config",         "vitest.config",   "global setup",    "setup file",
                 "setupfilesafterenv",  "jsdom",           "node_modules",    "dependency",
                 "dependencies",        "peer dependency", "package manager", "toolchain",
                 "runtime environment", "compiler version"}) &&
         containsReviewSignal(
             s, {"missing", "not installed", "not configured", "not imported", "unavailable",
                 "cannot resolve", "cannot find", "will fail", "would fail", "runtime failure",
                 "compile failure", "test failure", "runner failed"});
}

bool reviewClaimsExecutionEnvironment(const ReviewVerdict& v) {
  const std::string kind = base::ToLower(base::TrimSpace(v.FindingKind.value_or("")));
  if (!(kind.empty() || kind == "harness" || kind == "runtime" || kind == "execution" ||
        kind == "execution-environment" || kind == "execution_environment"))
    return false;
  const auto items = reviewFindingItems(v.Findings);
  if (items.empty()) return false;
  for (const auto& i : items)
    if (!reviewFindingClaimsExecutionEnvironment(i)) return false;
  return true;
}

std::pair<bool, std::string> groundedFreshExecutionEnvironmentBlock(
    const agentloop::ValidateContext* vc, const std::vector<reviewCitation>& citations) {
  auto [results, reason] = freshFailedExecutionEvidence(vc);
  if (results.empty()) return {false, reason};
  for (const auto& c : citations) {
    if (normalizedReviewCitationSource(c.Source) != "execution") continue;
    if (base::TrimSpace(c.Quote).size() <= 7) continue;
    for (const auto& r : results)
      if (evidenceContainsQuote(r.Evidence, c.Quote)) return {true, ""};
  }
  return {false,
          "no exact execution citation matched a fresh failed deterministic build/test "
          "receipt"};
}

std::pair<bool, std::string> groundedReviewBlock(const std::vector<reviewCitation>& citations,
                                                 std::string_view requirements,
                                                 std::string_view workspace_context,
                                                 std::string_view code) {
  bool codeMatch = false, reqMatch = false;
  for (const auto& c : citations) {
    if (base::TrimSpace(c.Quote).size() <= 7) continue;
    const std::string cls = normalizedReviewCitationSource(c.Source);
    if (cls == "code") {
      if (evidenceContainsQuote(code, c.Quote) || evidenceContainsQuote(workspace_context, c.Quote))
        codeMatch = true;
    } else if (cls == "requirement") {
      if (evidenceContainsQuote(requirements, c.Quote)) reqMatch = true;
    }
  }
  if (codeMatch && reqMatch) return {true, ""};
  if (!codeMatch && !reqMatch)
    return {false, "no exact citation matched the user goal/task acceptance or code"};
  if (codeMatch)
    return {false, "no exact citation matched the user goal or approved task acceptance"};
  return {false, "no exact citation matched the current task workspace or attempt code"};
}

std::pair<bool, bool> lockedTaskContractOwnershipMutationRequirement(
    const agentloop::ValidateContext* vc) {
  const auto clauses = nodeStrings(vc, "task.contract");
  if (clauses.empty()) return {false, false};
  for (const auto& c : clauses)
    if (agentloop::ClassifyContractClauseCategory(c) == "ownership") return {true, true};
  return {false, true};
}

std::string taskAuthoritativeRequirements(const agentloop::ValidateContext* vc) {
  if (!vc) return "";
  const std::string title = nodeText(vc, "task.title");
  const std::string acceptance = nodeText(vc, "task.acceptance");
  const auto clauses = nodeStrings(vc, "task.contract");
  if (!base::TrimSpace(title).empty() || !base::TrimSpace(acceptance).empty() || !clauses.empty()) {
    std::string out(
        base::TrimSpace("APPROVED TASK:\n" + title + "\n\nAPPROVED ACCEPTANCE:\n" + acceptance));
    if (!clauses.empty())
      out += "\n\nAPPROVED BEHAVIORAL CONTRACT:\n- " + base::Join(clauses, "\n- ");
    if (const auto up = nodeStrings(vc, "task.upstream_files"); !up.empty())
      out +=
          "\n\nUPSTREAM VISUAL CARD ARTIFACTS (reuse when this card consumes their contract; "
          "read-only, not required outputs):\n- " +
          base::Join(up, "\n- ");
    return out;
  }
  std::string goal;
  const auto& bb = board(vc);
  if (auto g = bb.find("agentloop/goal"); g != bb.end() && g->is_string())
    goal = g->get<std::string>();
  else
    goal = nodeText(vc, "task.goal");
  return std::string(base::TrimSpace("USER GOAL:\n" + goal));
}

std::string taskScopedOutput(const agentloop::ValidateContext* vc, std::string_view name) {
  if (!vc) return "";
  const auto& bb = board(vc);
  auto text = [&](const std::string& key) -> std::optional<std::string> {
    auto it = bb.find(key);
    if (it == bb.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string n(name);
  if (vc->Node && !vc->Node->ParentID.empty())
    if (auto v = text("out:" + vc->Node->ParentID + "." + n); v && !base::TrimSpace(*v).empty())
      return *v;
  if (vc->Node) {
    static const RE2 prefix(R"(^(t\d+\.))");
    std::string p;
    if (RE2::PartialMatch(vc->Node->ID, prefix, &p)) return text("out:" + p + n).value_or("");
  }
  if (auto v = text("out:" + n); v && !base::TrimSpace(*v).empty()) return *v;
  for (auto it = bb.begin(); it != bb.end(); ++it)
    if (it.key().starts_with("out:") && it.key().ends_with("." + n) && it->is_string() &&
        !base::TrimSpace(it->get<std::string>()).empty())
      return it->get<std::string>();
  return "";
}

std::string taskWorkspaceContext(const agentloop::ValidateContext* vc,
                                 std::string_view requirements) {
  if (!vc || base::TrimSpace(vc->Workdir).empty()) return "";
  auto files = nodeStrings(vc, "task.files");
  for (auto& f : nodeStrings(vc, "task.upstream_files")) files.push_back(std::move(f));
  return agentloop::BuildWorkspaceContext(vc->Workdir, requirements, files);
}

base::Result<agentloop::ValidationResult> reviewVerdictValidator::Validate(
    const base::Context&, const agentloop::ValidateContext& vc) {
  const std::string reply = taskScopedOutput(&vc, "review");
  if (base::TrimSpace(reply).empty())
    return verdict(false, "review produced no structured verdict; retry through visible recovery");
  ReviewVerdict v;
  if (auto st = extractReviewVerdict(reply, &v); !st)
    return verdict(false,
                   "review returned a malformed or missing JSON verdict; retry through visible "
                   "recovery: " +
                       clipReview(reply));
  auto block = canonicalReviewBlock(v);
  if (!block)
    return verdict(false,
                   "review JSON has no unambiguous approve/block verdict; retry through visible "
                   "recovery: " +
                       clipReview(reply));
  if (!*block) return verdict(true, "");
  std::string finding = reviewFindingsText(v.Findings);
  if (finding.empty()) finding = reply;
  const auto citations = reviewCitations(v.Citations);
  if (requireGrounded) {
    auto [ownership, hasContract] = lockedTaskContractOwnershipMutationRequirement(&vc);
    if (hasContract && !ownership && reviewBlockOnlyDemandsOwnershipMutationEvidence(v))
      return verdict(true,
                     "ignored reviewer BLOCK demanding ownership/mutation evidence not required "
                     "by the locked task contract; downstream deterministic checks remain "
                     "authoritative: " +
                         clipReview(finding));
  }
  if (requireExecutionEvidence && reviewClaimsExecutionEnvironment(v)) {
    auto [grounded, reason] = groundedFreshExecutionEnvironmentBlock(&vc, citations);
    if (!grounded)
      return verdict(true,
                     "ignored unproved execution-environment reviewer BLOCK; downstream "
                     "deterministic build/test remains authoritative: " +
                         reason + "\nReviewer finding: " + clipReview(finding));
  }
  if (requireGrounded) {
    const std::string requirements = taskAuthoritativeRequirements(&vc);
    const std::string workspace = taskWorkspaceContext(&vc, requirements);
    const std::string code = taskScopedOutput(&vc, "code");
    auto [grounded, reason] = groundedReviewBlock(citations, requirements, workspace, code);
    if (!grounded)
      return verdict(true, "ignored ungrounded reviewer BLOCK so later canvas tasks can execute: " +
                               reason + "\nReviewer finding: " + clipReview(finding));
  }
  return verdict(false, "review BLOCKED the change:\n" + clipReview(finding));
}

agentloop::ValidatorRegistry::Factory newReviewVerdictFactory() {
  return [](const nlohmann::json& params) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = std::make_shared<reviewVerdictValidator>();
    if (!params.is_null()) {
      if (!params.is_object())
        return base::Fail("json: cannot unmarshal " + std::string(params.type_name()) +
                          " into Go value of type services.reviewVerdictConfig");
      for (auto [key, field] :
           {std::pair{"require_grounded", &v->requireGrounded},
            std::pair{"require_execution_evidence", &v->requireExecutionEvidence}}) {
        auto it = params.find(key);
        if (it == params.end() || it->is_null()) continue;
        if (!it->is_boolean())
          return base::Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                            " into Go struct field reviewVerdictConfig." + key + " of type bool");
        *field = it->get<bool>();
      }
    }
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

}  // namespace tessivane::services
