#include "internal/verify/oracle/oracle.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/verify/oracle/prompt_parts.h"
#include "internal/verify/rulegen/rulegen.h"
#include "internal/verify/store/records_json.h"

namespace tessivane::verify::oracle {
namespace {

constexpr int kDefaultBodyBytes = 6144;
constexpr int kDefaultMessageBytes = 21504;
constexpr int kDefaultRetryTokens = 2048;

const char* const kIntentInstruction =
    "You discover a function's INTENT: a high-level purpose line for callers. You are not "
    "extracting rules, not looking for bugs and not scoring pass or fail. Answer only what the "
    "function is supposed to do and what its callers expect it to return.\n"
    "\n"
    "Signals, strongest first:\n"
    "1. SIGNATURE and TYPE SPECS (the declaration bodies of parameter and return types).\n"
    "2. USED BINDINGS: statically resolved same-file and imported names the body reads; they are "
    "in scope.\n"
    "3. CALL SITES: the guard on the path to each call, where each argument comes from, whether "
    "the result is awaited or checked, and the role of the caller's file.\n"
    "4. CALLEE INTENTS.\n"
    "5. DOC, if present.\n"
    "6. BODY, only when no PREVIOUS INTENT is provided: a first inference may read the body; later "
    "body-only edits must keep the signed intent.\n"
    "\n"
    "Write one or two short sentences: the purpose, the state or side effects callers rely on, and "
    "the return or asynchronous contract when it matters. A good example: \"Disconnects the client "
    "from the server and releases its socket; the returned promise resolves once the connection is "
    "closed.\"\n"
    "Do not narrate every line, describe bugs, list per-line obligations, invent callers or types, "
    "or give a signature of the form name(params) → type as the intent.\n"
    "An intent speaks about behaviour a caller can observe: what goes in, what comes out and what "
    "changes. Prefer the words of the signature and the callers over the words of the body, and "
    "keep the sentences stable across edits that leave that behaviour alone.\n"
    "\n"
    "If PREVIOUS INTENT is present, re-emit that text verbatim unless the signature, type specs or "
    "caller consensus were reworked. A body-only change is no rework, and a host fallback "
    "signature is no previous intent.\n"
    "\n"
    "SYNTAX SANITY is the one narrow exception to \"no bug-finding\". Assume every referenced "
    "symbol exists. Emit a finding only when the code could not parse in any valid program:\n"
    "- version-control conflict markers (runs of seven <, = or > signs);\n"
    "- diff gutters or hunk headers;\n"
    "- unbalanced braces, parentheses or brackets;\n"
    "- a truncated body;\n"
    "- interleaved duplicate statement fragments;\n"
    "- mismatched string or template delimiters.\n"
    "Never ever flag unresolved names, imports, types, missing declarations, style or an unknown "
    "language feature. When not certain, just emit no finding. Phrase the claim as an obligation "
    "and quote the offending text in the reason.";

const char* const kOutputFormat =
    "\n\nOUTPUT FORMAT — a hard requirement, not a preference:\n"
    "Emit ONE LINE of minified JSON and nothing else. No newlines, no indentation, no spaces "
    "between tokens, no prose, no reasoning, no code fences, no commentary before or after. Stop "
    "at the closing brace.\n\n"
    "Exact shape:\n{\"intent\":\"\",\"confidence\":0.0,\"findings\":[]}\n"
    "\nFIELDS\n"
    "intent            one or two sentences: purpose, important side effects, return contract\n"
    "confidence        0.0-1.0\n"
    "findings          [] unless SYNTAX SANITY fires; then exactly one "
    "{\"claim\":\"\",\"reason\":\"\",\"category\":\"correctness\",\"severity\":\"high\","
    "\"confidence\":0.0}\n"
    "\nDo not emit contracts, output_semantics, or error_model. Those fields are ignored.";

const char* const kRetryPreamble =
    "Your previous reply was UNUSABLE: it was not a single minified JSON object, or it was cut "
    "off before the closing brace. Emit ONLY the one-line minified JSON object described below. "
    "Do not restate the code. Do not explain. Keep every string short.\n\n";

std::string buildSystemPrompt() {
  return std::string(kIntentInstruction) + kOutputFormat;
}

const std::string& retrySystemPrompt() {
  static const std::string s = kRetryPreamble + systemPrompt();
  return s;
}

std::string section(std::string_view text, int budget) {
  return llm::CompactUTF8Section(text, budget);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

std::string strOf(const base::Json& obj, std::string_view key, bool& ok) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

double numOf(const base::Json& obj, std::string_view key, bool& ok) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number()) {
    ok = false;
    return 0;
  }
  return it->get<double>();
}

std::optional<verify::ErrorModel> decodeErrorModel(const base::Json* raw) {
  if (!raw || !raw->is_object()) return std::nullopt;
  std::string text = raw->dump();
  verify::ErrorModel em;
  bool ok = true;
  em.Kind = strOf(*raw, "kind", ok);
  em.Sentinel = strOf(*raw, "sentinel", ok);
  em.Origin = strOf(*raw, "origin", ok);
  if (auto it = raw->find("hops"); it != raw->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    em.Hops = it->get<int64_t>();
  }
  if (auto it = raw->find("raises"); it != raw->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& r : *it) {
      if (!r.is_string()) return std::nullopt;
      em.Raises.push_back(r.get<std::string>());
    }
  }
  if (!ok) return std::nullopt;
  static const char* const kinds[] = {"none",     "null",         "throws",
                                      "sentinel", "result_tuple", "zero_on_error"};
  for (const char* k : kinds)
    if (em.Kind == k) return em;
  return std::nullopt;
}

}  // namespace

const std::string& systemPrompt() {
  static const std::string s = buildSystemPrompt();
  return s;
}

bool isJudgeCategory(std::string_view c) {
  static const char* const cats[] = {"divergence",
                                     "nullability",
                                     "error_handling",
                                     "correctness",
                                     "mutation",
                                     "arithmetic",
                                     "iteration_over_collection",
                                     "concurrency",
                                     "complexity",
                                     "termination",
                                     "crash",
                                     "security",
                                     "memory_safety",
                                     "pointer_safety",
                                     "data_integrity",
                                     "data_loss",
                                     "authorization",
                                     "injection",
                                     "resource_exhaustion",
                                     "input_validation"};
  for (const char* k : cats)
    if (c == k) return true;
  return false;
}

bool isJudgeSeverity(std::string_view s) {
  return s == "blocker" || s == "high" || s == "medium" || s == "low";
}

int Oracle::bodyBudget() const {
  return (MaxBodyBytes >= 1 && MaxBodyBytes <= kDefaultBodyBytes) ? MaxBodyBytes
                                                                  : kDefaultBodyBytes;
}
int Oracle::callerLimit() const {
  if (MaxCallers <= 0) return 4;
  return std::min(MaxCallers, 8);
}
int Oracle::messageBudget() const {
  return (MaxMessageBytes >= 1 && MaxMessageBytes < kDefaultMessageBytes) ? MaxMessageBytes
                                                                          : kDefaultMessageBytes;
}
int Oracle::retryLimit() const {
  if (RetryMaxTokens < 0) return 0;
  return RetryMaxTokens == 0 ? kDefaultRetryTokens : RetryMaxTokens;
}

std::string functionOracleHeader(const Input& in) {
  return "FUNCTION " + std::string(base::TrimSpace(in.QualifiedName)) + "\nlanguage: " + in.Lang +
         "\n";
}

std::optional<std::string> previousIntent(const std::vector<RuleRef>& rules) {
  for (const RuleRef& r : rules) {
    if (!base::EqualFold(base::TrimSpace(r.Category), "intent")) continue;
    std::string claim = collapseSpace(r.Claim);
    if (claim.empty() || rulegen::LooksLikeFallbackSignature(claim)) continue;
    return claim;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> Oracle::buildPrompt(const Input& in) const {
  const std::string& system = systemPrompt();
  IdentSet idents = BodyIdents(in.BodyText);
  std::string user = section(functionOracleHeader(in), 384);
  if (in.Static.Types && !in.Static.Types->empty())
    user += section(renderTypeSpecsBounded(*in.Static.Types, idents, 1280), 1280);
  if (!in.CallerConsensus.empty()) user += "\nCALLER CONSENSUS\n" + in.CallerConsensus + "\n";
  if (!in.Callers.empty()) user += section(renderCallSites(in.Callers, callerLimit(), 2048), 2048);
  if (!in.CalleeSpecs.empty()) user += section(renderCalleeIntents(in.CalleeSpecs), 1024);
  if (!in.LibraryContracts.empty())
    user += section(renderLibraryContracts(in.LibraryContracts, 6, 1024), 1024);
  if (std::string b = renderUsedBindings(in.Environment); !b.empty()) user += section(b, 512);
  user += section("\nFUNCTION\n" + std::string(base::TrimSpace(in.QualifiedName)) + "\n" +
                      std::string(base::TrimSpace(in.SignatureText)) + "\n",
                  1024);
  if (std::string_view doc = base::TrimSpace(in.Doc); !doc.empty())
    user += section("\nDOC\n" + std::string(doc) + "\n", 768);
  if (std::optional<std::string> prev = previousIntent(in.ExistingRules)) {
    user += section("\nPREVIOUS INTENT\n" + *prev +
                        "\nRe-emit this intent verbatim unless the signature, type specs, or "
                        "caller consensus were reworked.",
                    1536);
  } else {
    user += "\nBODY\n" + section(in.BodyText, bodyBudget());
  }
  return {system, compactFunctionOracleMessage(system, user)};
}

std::string Oracle::compactFunctionOracleMessage(std::string_view system,
                                                 std::string_view user) const {
  int budget = messageBudget() - static_cast<int>(system.size());
  if (budget <= 0) return "";
  return llm::CompactUTF8Section(user, budget);
}

Hash Oracle::Key(const Input& in) const {
  auto [system, user] = buildPrompt(in);
  char version[64];
  std::snprintf(version, sizeof version, "e%u/v%d/r%d", keyCacheEpoch, 45, 6);
  base::Sha256Hasher h;
  const std::string_view nul("\0", 1);
  h.Update("tessivane/oracle/v1").Update(nul);
  h.Update(version).Update(nul).Update(ModelTag).Update(nul);
  h.Update(system).Update(nul).Update(user);
  Hash out;
  out.bytes = h.Final();
  return out;
}

void Oracle::noteRespondingModel(std::string_view model) {
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) return;
  std::lock_guard lock(modelMu);
  if (modelPin.empty()) {
    modelPin = name;
    return;
  }
  if (name != modelPin && !modelDriftLogged) {
    modelDriftLogged = true;
    base::Logf("verify",
               "oracle: tag {} answered as {} after first answering as {}; a cached verdict is "
               "filed under the alias, not the deployment",
               base::Quote(ModelTag), base::Quote(name), base::Quote(modelPin));
  }
}

base::Result<Judgment> Oracle::Judge(const base::Context& ctx, const Input& in) {
  auto [system, user] = buildPrompt(in);
  LLMRequest req;
  req.File = in.File;
  req.LineStart = in.LineStart;
  req.Name = in.Name;
  req.Purpose = "judge";
  req.Symbol = in.QualifiedName;
  req.System = system;
  req.Prompt = user;
  req.MaxTokens = 0;
  base::Result<LLMResponse> resp = LLM->Complete(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "oracle: " + in.QualifiedName));
  noteRespondingModel(resp->Model);
  Judgment j = parseJudgment(resp->Text);
  j.Raw = resp->Text;
  j.Model = resp->Model;
  j.Calls = 1;
  int retry = retryLimit();
  if (!j.Skipped || retry <= 0) return j;
  LLMRequest again = req;
  again.System = retrySystemPrompt();
  again.Prompt = compactFunctionOracleMessage(again.System, user);
  again.MaxTokens = retry;
  base::Result<LLMResponse> second = LLM->Complete(ctx, again);
  if (!second) {
    j.Calls = 2;
    return j;
  }
  noteRespondingModel(second->Model);
  Judgment k = parseJudgment(second->Text);
  k.Raw = second->Text;
  k.Model = second->Model;
  k.Calls = 2;
  return k;
}

std::string_view extractJSONObject(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return {};
}

bool oracleTextLooksLikeDeliberation(std::string_view text) {
  std::string lower = base::ToLower(text);
  static const char* const phrases[] = {
      "let's ",        "let us ",        "let me ",     "wait,",    "wait.",
      "maybe ",        "perhaps ",       "i think",     "i need",   "i should",
      "i will",        "looking closer", "look closer", "not sure", "is there a bug",
      "let's re-read", "let me re-read"};
  for (const char* p : phrases)
    if (lower.find(p) != std::string::npos) return true;
  return std::count(text.begin(), text.end(), '?') > 1;
}

std::string compactOracleContractText(std::string_view text, size_t maxWords, size_t maxBytes) {
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
      text.find("```") != std::string_view::npos)
    return "";
  std::string out = collapseSpace(text);
  if (out.empty() || out.size() > maxBytes || base::Fields(out).size() > maxWords ||
      oracleTextLooksLikeDeliberation(out))
    return "";
  return out;
}

Judgment parseJudgment(std::string_view text) {
  Judgment unusable;
  unusable.Skipped = true;
  std::string_view obj = extractJSONObject(text);
  if (obj.empty()) return unusable;
  base::Result<base::Json> decoded = base::DecodeStrict(obj);
  if (!decoded || !decoded->is_object()) return unusable;
  const base::Json& root = *decoded;
  bool ok = true;
  Judgment j;
  j.Intent = std::string(base::TrimSpace(strOf(root, "intent", ok)));
  j.OutputSemantics = std::string(base::TrimSpace(strOf(root, "output_semantics", ok)));
  if (auto it = root.find("output_nullable"); it != root.end() && !it->is_null()) {
    if (!it->is_boolean()) return unusable;
    j.OutputNullable = it->get<bool>();
  }
  j.Confidence = clamp01(numOf(root, "confidence", ok));
  auto list = [&](std::string_view key) -> const base::Json* {
    auto it = root.find(std::string(key));
    if (it == root.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      ok = false;
      return nullptr;
    }
    for (const auto& e : *it)
      if (!e.is_object() && !e.is_null()) ok = false;
    return &*it;
  };
  const base::Json* contracts = list("contracts");
  const base::Json* findings = list("findings");
  struct RawContract {
    std::string claim, category, severity;
  };
  struct RawFinding {
    std::string claim, category, reason, severity;
    double confidence = 0;
  };
  std::vector<RawContract> rawContracts;
  std::vector<RawFinding> rawFindings;
  if (contracts)
    for (const auto& e : *contracts) {
      if (e.is_null()) {
        rawContracts.emplace_back();
        continue;
      }
      rawContracts.push_back(
          {strOf(e, "claim", ok), strOf(e, "category", ok), strOf(e, "severity", ok)});
    }
  if (findings)
    for (const auto& e : *findings) {
      if (e.is_null()) {
        rawFindings.emplace_back();
        continue;
      }
      rawFindings.push_back({strOf(e, "claim", ok), strOf(e, "category", ok),
                             strOf(e, "reason", ok), strOf(e, "severity", ok),
                             numOf(e, "confidence", ok)});
    }
  if (!ok) return unusable;
  auto it = root.find("error_model");
  j.ErrorModel = decodeErrorModel(it == root.end() ? nullptr : &*it);

  for (size_t i = 0; i < rawContracts.size() && i < 8; ++i) {
    const RawContract& c = rawContracts[i];
    std::string claim = compactOracleContractText(c.claim, 32, 240);
    if (claim.empty() || !isJudgeCategory(c.category)) continue;
    Contract out;
    out.ID = "oracle/contract-" + std::to_string(j.Contracts.size());
    out.Category = c.category;
    out.Claim = claim;
    out.Severity = isJudgeSeverity(c.severity) ? c.severity : "medium";
    j.Contracts.push_back(std::move(out));
  }
  for (size_t i = 0; i < rawFindings.size() && i < 5; ++i) {
    const RawFinding& f = rawFindings[i];
    if (!isJudgeCategory(f.category)) continue;
    std::string reason = compactOracleContractText(f.reason, 50, 360);
    if (reason.empty()) continue;
    std::string claim = compactOracleContractText(f.claim, 16, 140);
    if (claim.empty()) claim = compactOracleContractText(reason, 16, 140);
    if (claim.empty()) continue;
    RuleResult r;
    r.RuleID = "oracle/" + f.category;
    r.Category = f.category;
    r.Status = "fail";
    r.Claim = claim;
    r.Reason = reason;
    r.Severity = isJudgeSeverity(f.severity) ? f.severity : "medium";
    r.Confidence = clamp01(f.confidence);
    j.Findings.push_back(std::move(r));
  }
  return j;
}

base::OrderedJson ToJson(const Judgment& j) {
  base::Obj o;
  o.FieldOmitEmpty("intent", j.Intent).FieldOmitEmpty("outputSemantics", j.OutputSemantics);
  if (j.OutputNullable) o.Field("outputNullable", *j.OutputNullable);
  if (j.ErrorModel) o.Field("errorModel", verify::ToJson(*j.ErrorModel));
  if (!j.Contracts.empty()) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const Contract& c : j.Contracts) a.push_back(verify::ToJson(c));
    o.Field("contracts", std::move(a));
  }
  if (!j.Findings.empty()) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const RuleResult& r : j.Findings) a.push_back(verify::ToJson(r));
    o.Field("findings", std::move(a));
  }
  o.Field("confidence", j.Confidence);
  if (j.Skipped) o.Field("skipped", true);
  o.FieldOmitEmpty("raw", j.Raw).FieldOmitEmpty("model", j.Model);
  return std::move(o).Build();
}

base::Result<Judgment> JudgmentFromJson(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json root, base::DecodeStrict(text));
  if (!root.is_object()) return base::Fail("json: cannot unmarshal non-object into Judgment");
  bool ok = true;
  Judgment j;
  j.Intent = strOf(root, "intent", ok);
  j.OutputSemantics = strOf(root, "outputSemantics", ok);
  if (auto it = root.find("outputNullable"); it != root.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("json: cannot unmarshal into bool");
    j.OutputNullable = it->get<bool>();
  }
  if (auto it = root.find("errorModel"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: cannot unmarshal into ErrorModel");
    verify::ErrorModel em;
    em.Kind = strOf(*it, "kind", ok);
    em.Sentinel = strOf(*it, "sentinel", ok);
    em.Origin = strOf(*it, "origin", ok);
    if (auto h = it->find("hops"); h != it->end() && h->is_number_integer())
      em.Hops = h->get<int64_t>();
    if (auto r = it->find("raises"); r != it->end() && r->is_array())
      for (const auto& s : *r)
        if (s.is_string()) em.Raises.push_back(s.get<std::string>());
    j.ErrorModel = std::move(em);
  }
  if (auto it = root.find("contracts"); it != root.end() && it->is_array()) {
    for (const auto& c : *it) {
      Contract out;
      out.ID = strOf(c, "id", ok);
      out.Category = strOf(c, "category", ok);
      out.Claim = strOf(c, "claim", ok);
      out.Severity = strOf(c, "severity", ok);
      j.Contracts.push_back(std::move(out));
    }
  }
  if (auto it = root.find("findings"); it != root.end() && it->is_array()) {
    for (const auto& f : *it) {
      RuleResult r;
      TRY_STATUS(store::detail::decodeRecord(f.dump(), r));
      j.Findings.push_back(std::move(r));
    }
  }
  j.Confidence = numOf(root, "confidence", ok);
  if (auto it = root.find("skipped"); it != root.end() && it->is_boolean())
    j.Skipped = it->get<bool>();
  j.Raw = strOf(root, "raw", ok);
  j.Model = strOf(root, "model", ok);
  if (!ok) return base::Fail("json: cannot unmarshal Judgment");
  return j;
}

}  // namespace tessivane::verify::oracle
