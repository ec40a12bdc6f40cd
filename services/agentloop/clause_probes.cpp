#include "services/agentloop/clause_probes.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string collapse(std::string_view s) {
  std::vector<std::string> parts;
  for (auto f : base::Fields(s)) parts.emplace_back(f);
  return base::Join(parts, " ");
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

base::Result<verify::LLMResponse> clauseProbeVCLLM::Complete(const base::Context& ctx,
                                                             const verify::LLMRequest& req) {
  if (!vc || !vc->LLM) return base::Fail("clause probe model is unavailable");
  agentloop::CompletionRequest r;
  r.System = req.System;
  r.Messages.push_back(agentloop::ChatMessage{.Role = "user", .Content = req.Prompt});
  r.Model = vc->LLMModel;
  r.MaxTokens = 2048;
  r.Temperature = 0.1;
  r.ProtocolOnly = true;
  r.Meta = {{"purpose", req.Purpose}, {"symbol", req.Symbol}, {"probe", "clause_falsification"}};
  auto resp = vc->LLM->Complete(ctx, r);
  if (!resp) return std::unexpected(resp.error());
  return verify::LLMResponse{.Text = resp->Text};
}

bool contractRulesHasFileExtension(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size()) return false;
  const auto ext = text.substr(dot + 1);
  if (ext.size() > 5) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool contractRulesClauseReferencesEvidenceArtifact(std::string_view clause) {
  std::string piece;
  auto check = [&]() {
    std::string_view p = piece;
    constexpr std::string_view kEdge = "`'\"()[]{}<>";
    while (!p.empty() && kEdge.find(p.front()) != std::string_view::npos) p.remove_prefix(1);
    while (!p.empty() && kEdge.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
    piece.clear();
    if (p.empty()) return false;
    if (p.find('/') == std::string_view::npos && !contractRulesHasFileExtension(p)) return false;
    return agentloop::IsEvidenceArtifactPath(p);
  };
  for (char c : clause) {
    if (std::string_view("\t\n ():,;'").find(c) != std::string_view::npos) {
      if (check()) return true;
    } else {
      piece += c;
    }
  }
  return check();
}

std::pair<std::string, std::string> contractRulesSymbolIDParts(std::string_view id) {
  const size_t hash = id.find('#');
  if (hash == std::string_view::npos || hash == 0) return {"", ""};
  std::string_view rest = id.substr(hash + 1);
  if (auto last = rest.rfind('#'); last != std::string_view::npos) rest = rest.substr(0, last);
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(dot + 1);
  return {std::string(id.substr(0, hash)), std::string(rest)};
}

std::string contractRulesStripParentheticals(std::string_view text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

bool contractRulesClauseNamesSymbol(std::string_view clause, std::string_view name) {
  if (name.empty()) return false;
  const std::string text = contractRulesStripParentheticals(clause);
  for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
    const bool before = pos > 0 && wordChar(text[pos - 1]);
    const size_t end = pos + name.size();
    const bool after = end < text.size() && wordChar(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

std::vector<std::string> contractRulesClauseProbeSubjects(
    const agentloop::ContractClause& clause, const contractRulesFreshSnapshot& snapshot) {
  std::vector<std::string> out;
  if (contractRulesClauseReferencesEvidenceArtifact(clause.Text)) return out;
  std::set<std::string> seen;
  for (const auto& r : snapshot.Rules) {
    if (r.Origin != "sealed_clause" || r.ClauseID != clause.ID) continue;
    const std::string id = trim(r.SymbolID);
    if (id.empty()) continue;
    auto [file, name] = contractRulesSymbolIDParts(id);
    if (file.empty() || name.empty() || agentloop::IsEvidenceArtifactPath(file)) continue;
    if (!contractRulesClauseNamesSymbol(clause.Text, name)) continue;
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string contractRulesProbeLangForPath(std::string_view path) {
  const std::string base = base::filepath::Base(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "generic";
  const std::string ext = base::ToLower(base.substr(dot + 1));
  if (ext == "py") return "py";
  if (ext == "go") return "go";
  if (ext == "ts" || ext == "cts" || ext == "mts") return "ts";
  if (ext == "tsx") return "tsx";
  if (ext == "js" || ext == "cjs" || ext == "mjs" || ext == "jsx") return "js";
  return "generic";
}

base::Result<std::pair<std::string, std::string>> contractRulesSymbolBodyForProbe(
    const std::string& symbol_id, const contractRulesFreshSnapshot& snapshot) {
  const std::string file = contractRulesSymbolIDParts(symbol_id).first;
  const agentloop::RuleBinding* binding = nullptr;
  for (const auto& r : snapshot.Rules)
    if (r.SymbolID == symbol_id && r.Span.Path == file) {
      binding = &r;
      break;
    }
  if (!binding || binding->Span.Path.empty() || binding->Span.StartLine < 1 ||
      binding->Span.EndLine < binding->Span.StartLine)
    return base::Fail("no verifier-owned span for " + base::Quote(symbol_id));
  const std::string ws = trim(snapshot.Workdir);
  if (ws.empty()) return base::Fail("snapshot workdir is unavailable");
  const std::string rel = base::filepath::Clean(binding->Span.Path);
  if (base::filepath::IsAbs(rel) || rel == ".." || rel.starts_with("../"))
    return base::Fail("span path escapes the workspace: " + base::Quote(binding->Span.Path));
  auto content = base::ReadFile(base::filepath::Join(ws, rel));
  if (!content) return std::unexpected(content.error());
  const auto lines = base::Split(*content, "\n");
  const auto start = static_cast<size_t>(binding->Span.StartLine);
  if (start > lines.size())
    return base::Fail("span start beyond file end for " + base::Quote(symbol_id));
  const size_t end = std::min(lines.size(), static_cast<size_t>(binding->Span.EndLine));
  std::vector<std::string> body(lines.begin() + static_cast<long>(start - 1),
                                lines.begin() + static_cast<long>(end));
  return std::pair{base::Join(body, "\n"), contractRulesProbeLangForPath(rel)};
}

std::vector<verify::oracle::RuleContextSymbol> contractRulesDelegationContext(
    const std::string& symbol_id, const contractRulesFreshSnapshot& snapshot) {
  std::vector<verify::oracle::RuleContextSymbol> out;
  auto it = std::find_if(snapshot.AffectedSymbols.begin(), snapshot.AffectedSymbols.end(),
                         [&](const agentloop::AffectedSymbol& a) { return a.ID == symbol_id; });
  if (it == snapshot.AffectedSymbols.end()) return out;
  for (const auto& callee : it->Callees) {
    if (out.size() >= 4) break;
    auto [file, name] = contractRulesSymbolIDParts(callee.ID);
    if (file.empty() || name.empty() || agentloop::IsEvidenceArtifactPath(file)) continue;
    auto body = contractRulesSymbolBodyForProbe(callee.ID, snapshot);
    if (!body || base::TrimSpace(body->first).empty()) continue;
    out.push_back({name, callee.ID, body->first});
  }
  return out;
}

bool clauseProbeGroundedViolation(const verify::oracle::RuleVerdict& verdict, std::string_view body,
                                  const std::vector<verify::oracle::RuleContextSymbol>& context) {
  const std::string_view quote = base::TrimSpace(verdict.Violation);
  if (quote.size() < 8) return false;
  const std::string want = collapse(quote);
  if (collapse(body).find(want) != std::string::npos) return true;
  return std::any_of(context.begin(), context.end(), [&](const auto& c) {
    return collapse(c.BodyText).find(want) != std::string::npos;
  });
}

std::vector<clauseProbeFailure> runContractRulesClauseFalsificationProbes(
    const base::Context& ctx, std::shared_ptr<verify::LLMClient> model,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  std::vector<clauseProbeFailure> failures;
  if (!model) return failures;
  verify::oracle::Oracle judge;
  judge.LLM = std::move(model);
  judge.ModelTag = "clause-probe";
  for (const auto& clause : contract.Clauses) {
    for (const auto& subject : contractRulesClauseProbeSubjects(clause, snapshot)) {
      auto body = contractRulesSymbolBodyForProbe(subject, snapshot);
      if (!body || base::TrimSpace(body->first).empty()) continue;
      const std::string name = contractRulesSymbolIDParts(subject).second;
      auto context = contractRulesDelegationContext(subject, snapshot);
      auto verdict = judge.JudgeRule(ctx, {.Claim = clause.Text,
                                           .Name = name,
                                           .QualifiedName = subject,
                                           .Lang = body->second,
                                           .BodyText = body->first,
                                           .Context = context});
      if (!verdict || verdict->Skipped || verdict->Pass) continue;
      if (!clauseProbeGroundedViolation(*verdict, body->first, context)) continue;
      failures.push_back({clause.ID, subject, collapse(verdict->Reason)});
    }
  }
  return failures;
}

}  // namespace tessivane::services
