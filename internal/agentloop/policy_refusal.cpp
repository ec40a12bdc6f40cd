#include "internal/agentloop/policy_refusal.h"

#include <map>

#include "internal/agentloop/flow_guards.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::agentloop {

bool edgeCanFireOnFailure(const Edge& edge) {
  if (edge.Type == EdgeOnFailure || edge.FromPort == "failure" || edge.FromPort == "fail")
    return true;
  return !guardRequiresSuccess(effectiveGuard(edge));
}

bool HasVisibleWorkspacePolicyRefusal(const LoopSpec* spec) {
  if (!spec) return false;
  std::map<std::string, std::string> kinds;
  const NodeYAML* preflight = nullptr;
  for (const auto& n : spec->Nodes) {
    kinds[n.ID] = n.Kind;
    if (n.ID == "guardian-safety-preflight") preflight = &n;
  }
  if (!preflight || preflight->Kind != "rule" || !preflight->Parent.empty() ||
      !preflight->Requires.empty() || !preflight->Validator ||
      preflight->Validator->Type != "guardian_workspace_preflight")
    return false;
  bool start_seen = false, failure_seen = false;
  for (const auto& e : spec->Edges) {
    if (e.Type != EdgeDependency && e.Type != EdgeData && e.Type != EdgeOnFailure) continue;
    const bool routed = e.Route != nullptr;
    const bool conditioned = !base::TrimSpace(e.Condition).empty();
    if (kinds[e.From] == "start") {
      if (e.To != preflight->ID || e.Type == EdgeOnFailure || routed || conditioned ||
          e.FromPort == "failure" || e.FromPort == "fail")
        return false;
      start_seen = true;
    } else if (e.From == preflight->ID && edgeCanFireOnFailure(e)) {
      auto to = kinds.find(e.To);
      if (to == kinds.end() || to->second != "fail" || routed || conditioned) return false;
      failure_seen = true;
    }
  }
  return start_seen && failure_seen;
}

namespace detail {

size_t balancedObjectEnd(std::string_view text, size_t open) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace detail

base::Result<std::string> ExtractReviewVerdictJSON(std::string_view reply) {
  auto mentions_verdict = [](std::string_view s) {
    return s.find("\"verdict\"") != std::string_view::npos ||
           s.find("\"block\"") != std::string_view::npos;
  };
  size_t from = 0;
  while (true) {
    const size_t open = reply.find('{', from);
    if (open == std::string_view::npos) return base::Fail("no review verdict JSON object");
    const size_t end = detail::balancedObjectEnd(reply, open);
    if (end == std::string_view::npos) {
      if (mentions_verdict(reply.substr(open))) return base::Fail("malformed review verdict");
      from = open + 1;
      continue;
    }
    const std::string_view obj = reply.substr(open, end - open);
    auto doc = base::DecodeStrict(obj);
    if (!doc) {
      if (mentions_verdict(obj))
        return base::Fail(base::Wrap(doc.error(), "malformed review verdict"));
      from = open + 1;
      continue;
    }
    if (doc->is_object() && (doc->contains("verdict") || doc->contains("block")))
      return std::string(obj);
    from = end;
  }
}

bool webTestFeasible(std::string_view workdir) {
  if (base::TrimSpace(workdir).empty()) return false;
  auto text = base::ReadFile(base::filepath::Join(std::string(workdir), "package.json"));
  if (!text) return false;
  auto doc = base::DecodeStrict(*text);
  if (!doc || !doc->is_object()) return false;
  auto scripts = doc->find("scripts");
  if (scripts == doc->end() || scripts->is_null()) return false;
  if (!scripts->is_object()) return false;
  for (const auto& [k, v] : scripts->items())
    if (!v.is_string()) return false;
  for (const char* name : {"dev", "start", "serve", "preview"}) {
    auto it = scripts->find(name);
    if (it != scripts->end() && !base::TrimSpace(it->get<std::string>()).empty()) return true;
  }
  return false;
}

std::pair<std::string, webTestOutcome> webTestVerdict(std::string_view reply) {
  const std::string upper = base::ToUpper(reply);
  struct Marker {
    const char* spaced;
    const char* tight;
    webTestOutcome outcome;
  };
  for (const Marker& m : {Marker{"VERDICT: SKIP", "VERDICT:SKIP", webTestOutcome::kSkip},
                          Marker{"VERDICT: FAIL", "VERDICT:FAIL", webTestOutcome::kFail},
                          Marker{"VERDICT: PASS", "VERDICT:PASS", webTestOutcome::kPass}}) {
    if (upper.find(m.spaced) == std::string::npos && upper.find(m.tight) == std::string::npos)
      continue;
    for (std::string_view raw : base::Split(reply, "\n")) {
      const std::string_view line = base::TrimSpace(raw);
      const std::string u = base::ToUpper(line);
      std::string tight;
      for (char c : u)
        if (c != ' ' && c != '\t') tight += c;
      if (u.find(m.spaced) != std::string::npos || tight.find(m.tight) != std::string::npos)
        return {std::string(line), m.outcome};
    }
    return {m.spaced, m.outcome};
  }
  bool fail = reply.find("\u274c") != std::string_view::npos;
  bool pass = reply.find("\u2705") != std::string_view::npos;
  bool skip = false;
  std::string first, first_skip, first_pass;
  for (std::string_view raw : base::Split(reply, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (first.empty()) first = std::string(line);
    // The line from its first letter on.
    std::u32string runes = base::DecodeRunes(line);
    size_t k = 0;
    while (k < runes.size() && !base::IsLetter(runes[k])) ++k;
    if (k == runes.size()) continue;
    std::u32string tail = runes.substr(k);
    for (auto& r : tail) r = base::ToUpperRune(r);
    const std::string t = base::EncodeRunes(tail);
    if (t.starts_with("FAIL")) {
      fail = true;
    } else if (t.starts_with("SKIP")) {
      skip = true;
      if (first_skip.empty()) first_skip = std::string(line);
    } else if (t.starts_with("PASS") || t.starts_with("VERIFIED") || t.starts_with("SUCCESS")) {
      pass = true;
      if (first_pass.empty()) first_pass = std::string(line);
    }
  }
  if (!fail) {
    if (skip) return {first_skip, webTestOutcome::kSkip};
    if (pass) return {first_pass.empty() ? first : first_pass, webTestOutcome::kPass};
  }
  return {first, webTestOutcome::kFail};
}

}  // namespace tessivane::agentloop
