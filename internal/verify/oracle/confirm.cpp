#include <algorithm>
#include <cstdio>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/verify/oracle/oracle.h"
#include "internal/verify/oracle/prompt_parts.h"

namespace tessivane::verify::oracle {
namespace {

using NameSet = std::set<std::string, std::less<>>;

const char* const kConfirmationSystem =
    "You are the final, independent verifier in a code-trust engine. Another model proposed the "
    "findings listed below. Every proposal is UNTRUSTED. For each one, decide whether the BODY "
    "undeniably violates the claim, and actively try to disprove it first: a set-based "
    "deduplication loop, an ordered append or a newly allocated output often satisfies claims "
    "about uniqueness, order, length or mutation. Never infer a defect merely from a name, a "
    "missing comment or a style.\n"
    "\n"
    "\"confirmed\" is true only when an exact code excerpt demonstrates the violation. The "
    "\"evidence\" must then be a verbatim, unnumbered excerpt of the provided BODY that "
    "contradicts the claim (leave out the line numbers and the \"| \" gutter). Otherwise "
    "\"confirmed\" is false.\n"
    "\n"
    "Confirm only an undeniable behavioural defect: a wrong result for concrete inputs. Answer "
    "false for:\n"
    "- documentation or specification ambiguity where the body may well behave as meant (defensive "
    "defaults, documented sentinels, an inversion implied by a name such as check_not);\n"
    "- hedged proposals that lean on \"may\", \"might\", \"could\" or \"possibly\", even with a "
    "matching excerpt;\n"
    "- misread boolean logic: re-evaluate every negation yourself and confirm an "
    "inverted-condition accusation only when your own evaluation disagrees with the body;\n"
    "- robustness or style suggestions when no caller-visible result is wrong;\n"
    "- behaviour that the CALL SITES section shows callers already handle.\n"
    "\n"
    "The claim must state the correct behaviour as a falsifiable obligation, never an observation "
    "that the code \"fails\", \"crashes\" or is \"broken\"; an observed defect belongs in the "
    "reason. A proposal phrased as a bug symptom is not confirmed. Obligation: \"The cursor is "
    "null when no items exist.\" Symptom: \"Cursor generation fails for empty pages.\"\n"
    "\n"
    "RESOLVED RUNTIME ENVIRONMENT facts are static binding evidence: never confirm an "
    "undefined-name or external-scope accusation against a runtime value listed there. A type-only "
    "fact is not a runtime value. An UNRESOLVED ENVIRONMENT HINT never proves that a name is "
    "defined.\n"
    "\n"
    "Judge each finding entirely on its own. Read the entire BODY before deciding, including early "
    "returns, guards and loops that run zero times. A claim that holds for every input the CALL "
    "SITES can pass is not violated, even when some other input would break it. Evidence must be a "
    "contiguous excerpt of one or more lines, copied character for character; do not paraphrase, "
    "shorten with ellipses, nor join distant lines. When the excerpt you would quote does not by "
    "itself show the wrong result, answer false, whatever the proposal says about it. Keep every "
    "reason to one sentence that names the concrete input and the wrong result, or says why the "
    "claim holds.\n"
    "\n"
    "Return ONLY strict JSON (no prose, no code fences):\n"
    "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":true,\"reason\":\"one concise "
    "sentence\",\"evidence\":\"exact body excerpt\"}]}\n"
    "\n"
    "Return exactly one result for every listed finding id. Omission records have no id.";

const char* const docAttributionPhrases[] = {"as per the doc",
                                             "as per the docs",
                                             "as per the documentation",
                                             "as per the docstring",
                                             "as per the comment",
                                             "as documented",
                                             "as the doc",
                                             "per the doc",
                                             "per the documentation",
                                             "according to the doc",
                                             "according to the documentation"};

std::string collapse(std::string_view s) {
  std::string out;
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!head(s[0])) return false;
  for (char c : s.substr(1))
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::string findingText(const RuleResult& f) {
  return std::string(base::TrimSpace(f.Claim + "\n" + f.Reason));
}

bool hasDocContradiction(std::string_view lower) {
  return containsAny(lower, {"instead of", "rather than", "but the body", "but it ", "should throw",
                             "must throw", "should reject", "must reject"});
}

bool hasDocAttribution(std::string_view lower) {
  for (const char* p : docAttributionPhrases)
    if (lower.find(p) != std::string_view::npos) return true;
  return false;
}

std::string normalizeDocContract(std::string_view text) {
  std::string s = base::ToLower(text);
  for (const char* p : docAttributionPhrases) s = base::ReplaceAll(s, p, " ");
  for (const char* p : {"the function", "this function", "calculates the", "calculate the",
                        "computes the", "compute the"})
    s = base::ReplaceAll(s, p, " ");
  s = base::ReplaceAll(s, "empty arrays", "empty array");
  s = base::ReplaceAll(s, "an empty array", "empty array");
  s = base::ReplaceAll(s, "an empty list", "empty list");
  return collapse(s);
}

bool looksLikeSentinelContract(std::string_view s) {
  return containsAny(s, {"empty array", "empty list", "returns 0", "return 0", "returns -1",
                         "return -1", "returns null", "return null"});
}

bool restatesDocumentedBehavior(std::string_view doc, std::string_view text) {
  std::string d = normalizeDocContract(doc), t = normalizeDocContract(text);
  if (d.empty() || t.empty()) return false;
  if (d.find(t) == std::string::npos && t.find(d) == std::string::npos) return false;
  return looksLikeSentinelContract(d) || looksLikeSentinelContract(t);
}

}  // namespace

const base::Error& errFindingConfirmationParse() {
  static const base::Error e = base::Error::Sentinel("invalid finding confirmation response");
  return e;
}

const std::string& confirmationSystemPrompt() {
  static const std::string s = kConfirmationSystem;
  return s;
}

std::string confirmationCandidateFingerprint(const RuleResult& f) {
  char conf[64];
  std::snprintf(conf, sizeof conf, "%.17g", f.Confidence);
  const std::string parts[] = {std::string(base::TrimSpace(f.RuleID)),
                               f.Category,
                               std::string(base::TrimSpace(f.Status)),
                               std::string(base::TrimSpace(f.Claim)),
                               std::string(base::TrimSpace(f.Reason)),
                               f.Severity,
                               conf,
                               std::to_string(f.Distance)};
  return base::Join(parts, std::string_view("\x1f", 1));
}

ConfirmationSelection selectConfirmationCandidates(const std::vector<RuleResult>& findings) {
  std::vector<std::pair<std::string, RuleResult>> keyed;
  for (const RuleResult& f : findings) keyed.emplace_back(confirmationCandidateFingerprint(f), f);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ConfirmationSelection sel;
  std::string omitted;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i < 4)
      sel.Candidates.push_back(keyed[i].second);
    else
      omitted += keyed[i].first + "\n";
  }
  if (keyed.size() > 4) sel.Omitted = llm::UTF8OmissionMarker(omitted);
  return sel;
}

std::string buildFindingConfirmationPromptSelection(const Oracle& o, const Input& in,
                                                    const ConfirmationSelection& sel) {
  std::string user = llm::CompactUTF8Section(functionOracleHeader(in), 384);
  user += compactResolvedEnvironment(1280, in);
  std::string block = "\nPROPOSED FINDINGS (untrusted; confirm only concrete contradictions)\n";
  for (size_t i = 0; i < sel.Candidates.size(); ++i) {
    const RuleResult& f = sel.Candidates[i];
    block += "- finding-" + std::to_string(i) + "\n";
    block += "  claim: " + llm::CompactUTF8Section(base::TrimSpace(f.Claim), 192) + "\n";
    block += "  proposed reason: " + llm::CompactUTF8Section(base::TrimSpace(f.Reason), 256) + "\n";
  }
  if (!sel.Omitted.empty()) block += "[additional proposed findings omitted " + sel.Omitted + "]\n";
  user += llm::CompactUTF8Section(block, 2560);
  if (!in.CallerConsensus.empty()) user += "\nCALLER CONSENSUS\n" + in.CallerConsensus + "\n";
  if (!in.Callers.empty())
    user += llm::CompactUTF8Section(renderCallSites(in.Callers, o.callerLimit(), 2048), 2048);
  std::string body = llm::CompactUTF8Section(in.BodyText, o.bodyBudget());
  std::string numbered;
  int n = 0;
  for (std::string_view line : base::Split(body, "\n")) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%4d| ", ++n);
    numbered += prefix;
    numbered += line;
    numbered += "\n";
  }
  user += "\nBODY\n" + llm::CompactUTF8Section(numbered, 6144);
  return o.compactFunctionOracleMessage(confirmationSystemPrompt(), user);
}

bool isConcreteBodyEvidence(std::string_view evidence, std::string_view body) {
  std::string e = collapse(evidence);
  return e.size() > 7 && collapse(body).find(e) != std::string::npos;
}

base::Result<std::vector<RuleResult>> parseFindingConfirmation(
    std::string_view text, const std::vector<RuleResult>& candidates, std::string_view body) {
  auto bad = [] { return base::Fail(errFindingConfirmationParse()); };
  std::string_view obj = extractJSONObject(text);
  if (obj.empty()) return bad();
  base::Result<base::Json> decoded = base::DecodeStrict(obj);
  if (!decoded || !decoded->is_object()) return bad();
  struct Entry {
    bool confirmed = false;
    std::string evidence;
  };
  std::map<std::string, Entry> byID;
  size_t count = 0;
  if (auto it = decoded->find("results"); it != decoded->end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& r : *it) {
      if (!r.is_object()) return bad();
      auto id = r.find("id");
      auto confirmed = r.find("confirmed");
      if (id == r.end() || !id->is_string() || id->get<std::string>().empty()) return bad();
      if (confirmed == r.end() || !confirmed->is_boolean()) return bad();
      Entry e;
      e.confirmed = confirmed->get<bool>();
      if (auto ev = r.find("evidence"); ev != r.end() && !ev->is_null()) {
        if (!ev->is_string()) return bad();
        e.evidence = ev->get<std::string>();
      }
      if (auto re = r.find("reason"); re != r.end() && !re->is_null() && !re->is_string())
        return bad();
      if (!byID.emplace(id->get<std::string>(), std::move(e)).second) return bad();
      ++count;
    }
  }
  if (count != candidates.size()) return bad();
  std::vector<RuleResult> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto it = byID.find("finding-" + std::to_string(i));
    if (it == byID.end()) return bad();
    if (!it->second.confirmed) continue;
    if (!isConcreteBodyEvidence(base::TrimSpace(it->second.evidence), body)) return bad();
    out.push_back(candidates[i]);
  }
  return out;
}

base::Result<std::vector<RuleResult>> Oracle::ConfirmFindings(
    const base::Context& ctx, const Input& in, const std::vector<RuleResult>& findings) {
  if (findings.empty()) return std::vector<RuleResult>{};
  ConfirmationSelection sel = selectConfirmationCandidates(findings);
  LLMRequest req;
  req.File = in.File;
  req.LineStart = in.LineStart;
  req.Name = in.Name;
  req.Purpose = "verify";
  req.Symbol = in.QualifiedName;
  req.System = confirmationSystemPrompt();
  req.Prompt = buildFindingConfirmationPromptSelection(*this, in, sel);
  req.MaxTokens = 0;
  base::Result<LLMResponse> resp = LLM->Complete(ctx, req);
  const std::string prefix = "oracle confirmation: " + in.QualifiedName;
  if (!resp) return base::Fail(base::Wrap(resp.error(), prefix));
  noteRespondingModel(resp->Model);
  auto confirmed = parseFindingConfirmation(resp->Text, sel.Candidates, in.BodyText);
  if (!confirmed) return base::Fail(base::Wrap(confirmed.error(), prefix));
  return confirmed;
}

std::vector<std::string> quotedIdentifierNames(std::string_view text) {
  NameSet names;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"' && c != '\'' && c != '`') {
      ++i;
      continue;
    }
    size_t close = text.find(c, i + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(i + 1, close - i - 1);
    if (isIdentifier(inner)) names.emplace(inner);
    i = close + 1;
  }
  return {names.begin(), names.end()};
}

bool isScopeFinding(const RuleResult& f) {
  std::string raw = findingText(f);
  std::string t = base::ToLower(raw);
  if (containsAny(t, {"referenceerror", "undefined variable", "undefined identifier", "undefined '",
                      "undefined \"", "not in the function scope", "not in scope",
                      "undefined reference", "relies on an external"}))
    return true;
  if (t.find("undefined") != std::string::npos && t.find("variable") != std::string::npos)
    return true;
  if (t.find("not defined") != std::string::npos) {
    if (containsAny(t, {"scope", "variable", "identifier", "reference"})) return true;
    if (!quotedIdentifierNames(raw).empty()) return true;
  }
  return false;
}

bool isImpossibleScopeFinding(const RuleResult& f, const NameSet& known) {
  if (!isScopeFinding(f)) return false;
  std::vector<std::string> quoted = quotedIdentifierNames(
      std::string(base::TrimSpace(f.Claim)) + "\n" + std::string(base::TrimSpace(f.Reason)));
  if (quoted.empty()) return false;
  for (const std::string& q : quoted)
    if (!known.contains(q)) return false;
  return true;
}

std::vector<std::string> KnownRuntimeNames(const std::vector<core::FunctionDependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps)
    if (isRuntimeBinding(d) && isIdentifier(d.LocalName)) out.push_back(d.LocalName);
  return out;
}

bool IsImpossibleScopeText(std::string_view text,
                           const std::vector<core::FunctionDependency>& deps) {
  RuleResult f;
  f.Reason = text;
  std::vector<std::string> names = KnownRuntimeNames(deps);
  return isImpossibleScopeFinding(f, NameSet(names.begin(), names.end()));
}

Judgment FilterKnownScopeFindings(Judgment j, const Input& in) {
  if (j.Findings.empty()) return j;
  auto drop = [&](auto pred) { std::erase_if(j.Findings, pred); };
  if (in.ScopeAnalysisUnavailable) {
    drop([](const RuleResult& f) { return isScopeFinding(f); });
    return j;
  }
  if (in.ClosureCaptures.empty() && in.CalleeSpecs.empty() && in.Environment.empty()) return j;
  NameSet known;
  for (const std::string& c : in.ClosureCaptures)
    if (!c.empty()) known.insert(c);
  for (const auto& [name, spec] : in.CalleeSpecs)
    if (isIdentifier(name)) known.insert(name);
  for (const std::string& n : KnownRuntimeNames(in.Environment)) known.insert(n);
  if (known.empty()) return j;
  drop([&](const RuleResult& f) { return isImpossibleScopeFinding(f, known); });
  return j;
}

bool isDocumentedSentinelFinding(const RuleResult& f, std::string_view doc) {
  std::string text = findingText(f);
  if (text.empty()) return false;
  std::string lower = base::ToLower(text);
  if (hasDocContradiction(lower)) return false;
  if (hasDocAttribution(lower)) return true;
  return restatesDocumentedBehavior(doc, text);
}

Judgment FilterDocumentedSentinelFindings(Judgment j, const Input& in) {
  std::erase_if(j.Findings,
                [&](const RuleResult& f) { return isDocumentedSentinelFinding(f, in.Doc); });
  return j;
}

}  // namespace tessivane::verify::oracle
