#include "services/agentloop/probe_certificate.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/review_verdict.h"
#include "services/agentloop/service_tables.h"

namespace tessivane::services {

nlohmann::ordered_json ToJSON(const supervisorProbeWitness& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["requirementId"] = w.requirementId;
  if (!w.candidateId.empty()) j["candidateId"] = w.candidateId;
  if (!w.evidencePath.empty()) j["evidencePath"] = w.evidencePath;
  if (w.startLine != 0) j["startLine"] = w.startLine;
  if (w.endLine != 0) j["endLine"] = w.endLine;
  if (!w.quote.empty()) j["quote"] = w.quote;
  return j;
}

namespace {

const nlohmann::json* findFold(const nlohmann::json& obj, std::string_view key) {
  const std::string want = base::ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ToLower(it.key()) == want) return &*it;
  return nullptr;
}

base::Result<std::string> foldString(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findFold(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                      " into Go struct field supervisorProbeWitness." + std::string(key) +
                      " of type string");
  return v->get<std::string>();
}

base::Result<int64_t> foldInt(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findFold(obj, key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -1e15 && d < 1e15)
      return static_cast<int64_t>(d);
  }
  return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                    " into Go struct field supervisorProbeWitness." + std::string(key) +
                    " of type int");
}

}  // namespace

base::Result<supervisorProbeWitness> supervisorProbeWitnessFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into Go value of type services.supervisorProbeWitness");
  supervisorProbeWitness w;
  ASSIGN_OR_RETURN(w.requirementId, foldString(j, "requirementId"));
  ASSIGN_OR_RETURN(w.candidateId, foldString(j, "candidateId"));
  ASSIGN_OR_RETURN(w.evidencePath, foldString(j, "evidencePath"));
  ASSIGN_OR_RETURN(w.startLine, foldInt(j, "startLine"));
  ASSIGN_OR_RETURN(w.endLine, foldInt(j, "endLine"));
  ASSIGN_OR_RETURN(w.quote, foldString(j, "quote"));
  return w;
}

base::Result<std::vector<supervisorProbeWitness>> supervisorProbeWitnessesFromJSON(
    const nlohmann::json& j) {
  std::vector<supervisorProbeWitness> out;
  if (j.is_null()) return out;
  if (!j.is_array())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into Go value of type []services.supervisorProbeWitness");
  for (const auto& e : j) {
    ASSIGN_OR_RETURN(auto w, supervisorProbeWitnessFromJSON(e));
    out.push_back(std::move(w));
  }
  return out;
}

// ---- Candidates ----

namespace {

// A table row of a test body: a row pattern on a line that holds a literal or a call.
bool probeCaseRow(std::string_view line) {
  return line.find_first_of("\"'(`") != std::string_view::npos && isCaseRowLine(line);
}

}  // namespace

std::vector<std::string> salientBodyTokens(const std::vector<std::string_view>& lines,
                                           size_t maximum) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  const RE2& quoted = quotedTokenPattern();
  for (auto line : lines) {
    if (out.size() >= maximum) break;
    re2::StringPiece in(line.data(), line.size());
    std::string tok;
    while (out.size() < maximum && RE2::FindAndConsume(&in, quoted, &tok)) {
      int letters = 0;
      bool ok = true;
      for (unsigned char c : tok) {
        if (std::isalpha(c))
          letters++;
        else if (!std::isdigit(c) && c != ' ' && c != '-' && c != '.' && c != '_')
          ok = false;
      }
      if (!ok || letters < 2 || !taken.insert(tok).second) continue;
      out.push_back(tok);
    }
  }
  return out;
}

std::vector<probeCandidate> enumerateProbeCandidates(
    const std::vector<supervisorTestSource>& sources) {
  std::vector<probeCandidate> out;
  int seq = 0;
  auto next = [&] { return "c" + std::to_string(++seq); };
  for (const auto& src : sources) {
    const auto lines = base::Split(src.Text, "\n");
    const int n = static_cast<int>(lines.size());
    for (int j = 0; j < n; ++j) {
      const std::string_view decl = base::TrimSpace(lines[j]);
      if (!isTestDeclLine(decl)) continue;
      int last = -1, depth = 0;
      bool opened = false;
      for (int k = j; k < n && k < j + 200 && last < 0; ++k) {
        for (char c : lines[k]) {
          if (c == '{') {
            depth++;
            opened = true;
          } else if (c == '}') {
            depth--;
          }
        }
        if (opened && depth <= 0) last = k;
      }
      if (last < 0) last = std::min(j + 39, n - 1);
      probeCandidate fn{.ID = next(),
                        .Path = src.Path,
                        .Start = j + 1,
                        .End = last + 1,
                        .Label = std::string(decl)};
      const size_t fn_index = out.size();
      out.push_back(fn);
      bool rows = false;
      for (int k = j + 1; k <= last; ++k) {
        const std::string_view row = base::TrimSpace(lines[k]);
        if (!probeCaseRow(row)) continue;
        rows = true;
        out.push_back({.ID = next(),
                       .Path = src.Path,
                       .Start = k + 1,
                       .End = k + 1,
                       .Label = std::string(row)});
      }
      if (!rows) {
        std::vector<std::string_view> body(lines.begin() + j + 1, lines.begin() + last + 1);
        auto toks = salientBodyTokens(body, 5);
        if (!toks.empty())
          out[fn_index].Label = std::string(decl) + "  \u22ef " + base::Join(toks, ", ");
      }
      j = last;
    }
  }
  return out;
}

std::string renderProbeCandidates(const std::vector<probeCandidate>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    std::string label = c.Label;
    if (label.size() > 110) label = label.substr(0, 110) + "\u2026";
    out += c.ID + "  " + c.Path + ":" + std::to_string(c.Start);
    if (c.End != c.Start) out += "-" + std::to_string(c.End);
    out += "  " + label + "\n";
  }
  return out;
}

std::vector<supervisorProbeWitness> resolveCandidateWitnesses(
    std::vector<supervisorProbeWitness> witnesses, const std::vector<probeCandidate>& candidates) {
  if (witnesses.empty()) return witnesses;
  std::vector<supervisorProbeWitness> out;
  std::set<std::string> seen;
  for (auto w : witnesses) {
    const std::string rid(base::TrimSpace(w.requirementId));
    if (!rid.empty() && !seen.insert(rid).second) continue;
    const std::string cid(base::TrimSpace(w.candidateId));
    for (const auto& c : candidates) {
      if (c.ID != cid) continue;
      w.evidencePath = c.Path;
      w.startLine = c.Start;
      w.endLine = c.End;
      break;
    }
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

const std::set<std::string, std::less<>>& hintStopWords() {
  static const std::set<std::string, std::less<>> words = {"grammar",     "requirement",
                                                           "exercise",    "component",
                                                           "or",          "and",
                                                           "the",         "a",
                                                           "an",          "each",
                                                           "stated",      "before",
                                                           "after",       "one",
                                                           "its",         "for",
                                                           "with",        "in",
                                                           "of",          "to",
                                                           "s",           "syntactically",
                                                           "semantic",    "normalization",
                                                           "constrained", "representative",
                                                           "boundary",    "disallowed",
                                                           "token",       "length",
                                                           "numeric",     "character",
                                                           "empty",       "missing",
                                                           "invalid",     "valid",
                                                           "duplicate",   "repeated",
                                                           "marker",      "duplicated",
                                                           "prefix",      "suffix"};
  return words;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> probeHintTerms(std::string_view id, std::string_view description,
                                        std::string_view component) {
  const std::string text = base::ToLower(std::string(id) + " " + std::string(component) + " " +
                                         std::string(description));
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string run;
  auto flush = [&] {
    if (run.size() >= 2 && !hintStopWords().contains(run) && seen.insert(run).second)
      out.push_back(run);
    run.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      run += c;
    else
      flush();
  }
  flush();
  return out;
}

int probeCandidateHintScore(std::string_view id, std::string_view description,
                            std::string_view component, std::string_view label) {
  const std::string l = base::ToLower(label);
  const std::string i = base::ToLower(id);
  int score = 0;
  for (const auto& t : probeHintTerms(id, description, component))
    if (l.find(t) != std::string::npos) score += 3 * static_cast<int>(t.size());
  if (i.find("empty-or-missing") != std::string::npos) {
    if (containsAny(l, {"\"\"", "empty", "missing", "absent", "undefined", "nil", "null"}))
      score += 8;
  } else if (i.find("invalid-character") != std::string::npos) {
    if (containsAny(l, {"invalid", "malformed", "denied", "deny", "wrong", "bad", "reject"}))
      score += 8;
  } else if (i.find("valid-representative") != std::string::npos) {
    if (containsAny(l, {"valid", "allow", "accept", "golden"})) score += 4;
  } else if (i.find("numeric-or-length-boundary") != std::string::npos) {
    if (std::any_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); }))
      score += 8;
  } else if (i.find("duplicate") != std::string::npos || i.find("repeated") != std::string::npos) {
    if (containsAny(l, {"dup", "repeat", "again", "twice"})) score += 8;
  }
  if (i.starts_with("concurrency-") &&
      containsAny(l, {"concurr", "parallel", "race", "goroutine", "worker", "async"}))
    score += 8;
  return score;
}

std::string candidateSaliencyHints(const std::vector<agentloop::ContractProbeRequirement>& reqs,
                                   const std::vector<probeCandidate>& candidates) {
  if (reqs.empty() || candidates.empty()) return "";
  std::string lines;
  for (const auto& r : reqs) {
    struct scored {
      std::string id;
      int score;
    };
    std::vector<scored> hits;
    const bool e2e = probeRequirementNeedsEndToEndScenario(r.ID);
    for (const auto& c : candidates) {
      if (e2e && c.Start == c.End) continue;
      const int s = probeCandidateHintScore(r.ID, r.Description, r.Component, c.Label);
      if (s > 0) hits.push_back({c.ID, s});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const scored& a, const scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.id < b.id;
    });
    if (hits.empty()) continue;
    std::vector<std::string> ids;
    for (size_t k = 0; k < hits.size() && k < 3; ++k) ids.push_back(hits[k].id);
    lines += "- " + r.ID + " \u2192 " + base::Join(ids, ", ") + "\n";
  }
  if (lines.empty()) return "";
  return "\n\nLIKELY MATCHES (host-computed keyword hints; verify the case body before citing "
         "\u2014 a hint is never proof):\n" +
         lines;
}

bool probeRequirementNeedsEndToEndScenario(std::string_view id) {
  const std::string l = base::ToLower(base::TrimSpace(id));
  return l.starts_with("ownership-") && l.ends_with("-roundtrip");
}

bool probeRequirementNeedsDistinctScenario(std::string_view id) {
  const std::string l = base::ToLower(base::TrimSpace(id));
  return probeRequirementNeedsEndToEndScenario(id) || l.starts_with("grammar-");
}

// ---- Grounding ----

std::string canonicalProbeRequirementID(std::string_view id) {
  static const std::array<std::pair<std::string_view, std::string_view>, 13> repl = {{
      {"\u2019", "'"},
      {"\u2018", "'"},
      {"`", "'"},
      {"\u2032", "'"},
      {"\u201c", "\""},
      {"\u201d", "\""},
      {"\u201e", "\""},
      {"\u2033", "\""},
      {"\u2014", "-"},
      {"\u2013", "-"},
      {"\u2015", "-"},
      {"\u2026", "..."},
      {"\u00a0", " "},
  }};
  std::string s(base::TrimSpace(id));
  for (const auto& [from, to] : repl) s = base::ReplaceAll(s, from, to);
  return s;
}

namespace {

constexpr std::array<std::string_view, 5> kDimensions = {"empty-or-missing", "invalid-character",
                                                         "repeated-delimiter", "duplicate-marker",
                                                         "numeric-or-length-boundary"};

std::string dimensionOf(std::string_view id) {
  for (auto d : kDimensions)
    if (id.ends_with("-" + std::string(d))) return std::string(d);
  return "";
}

}  // namespace

bool grammarDimensionEvidence(std::string_view dimension, std::string_view text) {
  const std::string l = base::ToLower(text);
  if (dimension == "empty-or-missing")
    return containsAny(l,
                       {",,", "::", "..", ";;", "empty", "missing", "blank", "no value", "absent"});
  if (dimension == "invalid-character")
    return containsAny(l, {"invalid", "malformed", "garbage", "illegal", "disallowed",
                           "not a number", "nan", "bad token", "non-numeric"});
  if (dimension == "repeated-delimiter")
    return containsAny(l, {"::", ",,", "..", ";;", "repeated", "twice", "double"});
  if (dimension == "duplicate-marker")
    return containsAny(l, {"duplicate", "duplicated", "repeated", "twice", "double"});
  if (dimension == "numeric-or-length-boundary")
    return containsAny(l, {"boundary", "limit", "maximum", "minimum", "range", "length",
                           "out of range", "too long", "too short", "invalid", "malformed",
                           "garbage", "not a number", "nan", "banana"});
  return false;
}

int substantiveSourceLineCount(std::string_view text) {
  int n = 0;
  for (auto line : base::Split(text, "\n")) {
    const auto t = base::TrimSpace(line);
    if (!t.empty() && !t.starts_with("//") && !t.starts_with("#")) n++;
  }
  return n;
}

bool sameComponentNegativeGrammar(
    std::string_view earlier, std::string_view current,
    const std::map<std::string, agentloop::ContractProbeRequirement>& by_id) {
  if (!earlier.starts_with("grammar-") || !current.starts_with("grammar-")) return false;
  if (dimensionOf(earlier).empty() || dimensionOf(current).empty()) return false;
  auto head = [&](std::string_view id) {
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? std::string()
                             : agentloop::ContractProbeComponentHead(it->second.Component);
  };
  const std::string a = head(earlier), b = head(current);
  return a.empty() || b.empty() || a == b;
}

std::string probeWitnessNormalizeBindingText(std::string_view text) {
  std::string s = base::ToLower(text);
  for (char& c : s)
    if (c == '-' || c == '_' || c == '.' || c == '/' || c == '`' || c == '\'' || c == '"') c = ' ';
  std::vector<std::string_view> f = base::Fields(s);
  return base::Join(f, " ");
}

std::string probeWitnessDelimiterGlyph(std::string_view discriminator) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"comma", ","},      {"dot", "."},   {"colon", ":"},  {"semicolon", ";"},
      {"space", " "},      {"tab", "\t"},  {"hyphen", "-"}, {"dash", "-"},
      {"underscore", "_"}, {"slash", "/"}, {"pipe", "|"},   {"newline", "\n"}};
  static const std::set<std::string, std::less<>> roles = {
      "separated", "delimited", "joined", "terminated", "prefixed", "suffixed", "quoted"};
  const std::string lower = base::ToLower(discriminator);
  const auto words = base::Fields(lower);
  for (auto w : words) {
    auto parts = base::Split(w, "-");
    if (parts.size() != 2) continue;
    auto n = names.find(parts[0]);
    if (n != names.end() && roles.contains(parts[1])) return n->second;
  }
  static const RE2 pair(R"(^[a-z]+([:=|])[a-z]+$)");
  for (auto w : words) {
    std::string glyph;
    if (RE2::FullMatch(re2::StringPiece(w.data(), w.size()), pair, &glyph)) return glyph;
  }
  return "";
}

std::string probeWitnessComponentBindingReason(std::string_view, std::string_view,
                                               std::string_view component,
                                               std::string_view evidence) {
  const std::string comp(base::TrimSpace(component));
  if (comp.empty()) return "";
  const std::string ev = probeWitnessNormalizeBindingText(evidence);
  const std::string disc = agentloop::ContractProbeComponentDiscriminator(comp);
  auto reason = [&](const std::string& what) {
    return "does not exercise the " + base::Quote(comp) + " component (its cited case names no " +
           base::Quote(what) + " evidence)";
  };
  if (!base::TrimSpace(disc).empty()) {
    const std::string nd = probeWitnessNormalizeBindingText(disc);
    for (auto w : base::Fields(nd))
      if (w.size() > 1 && ev.find(w) != std::string::npos) return "";
    const std::string glyph = probeWitnessDelimiterGlyph(disc);
    if (!glyph.empty() && evidence.find(glyph) != std::string_view::npos) return "";
    return reason(disc);
  }
  const std::string head = agentloop::ContractProbeComponentHead(comp);
  if (head.empty() || agentloop::ContractProbeAbstractRoleComponent(comp)) return "";
  const std::string nh = probeWitnessNormalizeBindingText(head);
  if (!nh.empty() && ev.find(nh) != std::string::npos) return "";
  return reason(head);
}

std::string probeWitnessEnclosingTestName(const std::vector<std::string_view>& lines, int start) {
  static constexpr std::array<std::string_view, 7> prefixes = {
      "func Test", "def test_", "it(", "test(", "it.skip(", "test.skip(", "describe("};
  for (int k = start - 2, seen = 0; k >= 0 && seen < 41; --k, ++seen) {
    if (k >= static_cast<int>(lines.size())) continue;
    const auto t = base::TrimSpace(lines[k]);
    for (auto p : prefixes)
      if (t.starts_with(p)) return " " + std::string(t);
  }
  return "";
}

bool apiConsumerCallsExported(std::string_view text) {
  static const RE2 relative(R"(\bfrom\s+['"]\.)");
  const re2::StringPiece all(text.data(), text.size());
  if (RE2::PartialMatch(all, relative)) return true;
  static const RE2 call(R"((?:^|[^A-Za-z0-9_])([A-Z][A-Za-z0-9_]*)\s*\()");
  for (auto line : base::Split(text, "\n")) {
    if (base::TrimSpace(line).starts_with("func ")) continue;
    re2::StringPiece in(line.data(), line.size());
    std::string name;
    while (RE2::FindAndConsume(&in, call, &name)) {
      bool excluded = false;
      for (std::string_view p : {"Test", "Benchmark", "Fuzz", "Example", "Errorf", "Fatalf"})
        if (std::string_view(name).starts_with(p)) excluded = true;
      if (!excluded) return true;
    }
  }
  return false;
}

std::pair<bool, std::string> groundedSupervisorProbeWitnesses(
    const std::vector<supervisorProbeWitness>& witnesses,
    const std::vector<agentloop::ContractProbeRequirement>& requirements,
    std::string_view joined_sources, const std::vector<supervisorTestSource>& sources) {
  std::map<std::string, agentloop::ContractProbeRequirement> by_id;
  for (const auto& r : requirements) by_id[canonicalProbeRequirementID(r.ID)] = r;
  std::map<std::string, const supervisorTestSource*> by_path;
  for (const auto& s : sources) by_path.emplace(s.Path, &s);
  struct usedRange {
    std::string id, path;
    int64_t start, end;
  };
  std::vector<usedRange> ranges;
  std::vector<std::pair<std::string, std::string>> keys;  // (key, requirement)
  std::set<std::string> witnessed;
  auto fail = [](std::string reason) { return std::pair{false, std::move(reason)}; };
  auto overlapAllowed = [&](const std::string& earlier, const std::string& w,
                            std::string_view text) {
    return sameComponentNegativeGrammar(earlier, w, by_id) &&
           grammarDimensionEvidence(dimensionOf(earlier), text) &&
           grammarDimensionEvidence(dimensionOf(w), text);
  };
  for (const auto& wit : witnesses) {
    const std::string W = canonicalProbeRequirementID(wit.requirementId);
    auto req = by_id.find(W);
    if (req == by_id.end()) return fail("unexpected probe witness requirementId " + base::Quote(W));
    if (witnessed.contains(W)) return fail("duplicate probe witness for " + base::Quote(W));
    const bool distinct = probeRequirementNeedsDistinctScenario(W);
    const bool e2e = probeRequirementNeedsEndToEndScenario(W);
    std::string key, text;
    if (!base::TrimSpace(wit.evidencePath).empty() || wit.startLine != 0 || wit.endLine != 0) {
      const std::string path = agentloop::NormalizeEvidenceArtifactPath(wit.evidencePath);
      auto src = path.empty() ? by_path.end() : by_path.find(path);
      if (src == by_path.end())
        return fail("probe witness " + base::Quote(W) + " names a non-task-owned evidencePath " +
                    base::Quote(wit.evidencePath));
      const auto lines = base::Split(src->second->Text, "\n");
      const int64_t n = static_cast<int64_t>(lines.size());
      if (wit.startLine < 1 || wit.startLine > wit.endLine || wit.endLine > n)
        return fail("probe witness " + base::Quote(W) + " has an invalid source range " + path +
                    ":" + std::to_string(wit.startLine) + "-" + std::to_string(wit.endLine));
      if (wit.endLine - wit.startLine + 1 > 120)
        return fail("probe witness " + base::Quote(W) +
                    " source range is too broad to be a specific executable witness");
      std::vector<std::string_view> span(lines.begin() + (wit.startLine - 1),
                                         lines.begin() + wit.endLine);
      text = base::Join(span, "\n");
      if (normalizeEvidenceQuote(text).size() < 12)
        return fail("probe witness " + base::Quote(W) +
                    " source range has no substantive test/probe source");
      const std::string r = probeWitnessComponentBindingReason(
          W, req->second.Description, req->second.Component,
          text + probeWitnessEnclosingTestName(lines, static_cast<int>(wit.startLine)));
      if (!r.empty()) return fail("probe witness " + base::Quote(W) + " " + r);
      if (e2e && substantiveSourceLineCount(text) < 4)
        return fail("probe witness " + base::Quote(W) +
                    " must cite one complete end-to-end executable case, not a "
                    "setup/mutation/assertion fragment");
      if (distinct) {
        for (const auto& u : ranges) {
          if (u.path != path || u.end < wit.startLine || wit.endLine < u.start) continue;
          if (!overlapAllowed(u.id, W, text))
            return fail("probe witness " + base::Quote(W) +
                        " overlaps the executable case already used for " + base::Quote(u.id));
        }
        ranges.push_back({W, path, wit.startLine, wit.endLine});
      }
      key = "location:" + path + ":" + std::to_string(wit.startLine) + "-" +
            std::to_string(wit.endLine);
    } else {
      const std::string q(base::TrimSpace(wit.quote));
      if (normalizeEvidenceQuote(q).size() < 12)
        return fail("probe witness " + base::Quote(W) +
                    " has no substantive source quote or location");
      if (!evidenceContainsQuote(joined_sources, q))
        return fail("probe witness " + base::Quote(W) +
                    " does not quote the current test/probe source");
      const std::string r =
          probeWitnessComponentBindingReason(W, req->second.Description, req->second.Component, q);
      if (!r.empty()) return fail("probe witness " + base::Quote(W) + " " + r);
      if (e2e && substantiveSourceLineCount(q) < 4)
        return fail("probe witness " + base::Quote(W) +
                    " must quote one complete end-to-end executable case");
      key = "quote:" + normalizeEvidenceQuote(q);
      text = q;
    }
    if (distinct) {
      for (const auto& [k, earlier] : keys) {
        if (k != key) continue;
        if (!overlapAllowed(earlier, W, text))
          return fail("probe witness " + base::Quote(W) + " reuses the source evidence for " +
                      base::Quote(earlier));
      }
      keys.emplace_back(key, W);
    }
    witnessed.insert(W);
  }
  if (std::any_of(sources.begin(), sources.end(),
                  [](const supervisorTestSource& s) { return apiConsumerCallsExported(s.Text); })) {
    witnessed.insert("api-external-consumer-compile");
    witnessed.insert("api-exact-public-signature");
  }
  std::vector<std::string> missing;
  for (const auto& r : requirements)
    if (!witnessed.contains(canonicalProbeRequirementID(r.ID))) missing.push_back(r.ID);
  if (!missing.empty()) return fail("missing probe witness(es): " + base::Join(missing, ", "));
  return {true, ""};
}

}  // namespace tessivane::services
