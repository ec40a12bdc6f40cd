#include "internal/agentloop/compact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"

namespace tessivane::agentloop {
namespace {

constexpr const char* kDistillSystem =
    "You compact an automated coding run's failure history for the NEXT agent in the loop. You "
    "are given a deterministic digest of what failed. Do not restate it. Return ONLY a JSON "
    "object: {\"learned\":[\"…\"],\"forward\":[\"…\"]}. \"learned\" states the root cause the "
    "failures imply — the fact about this codebase that made them happen. \"forward\" states the "
    "concrete next actions that avoid repeating them. At most 5 items each, one short declarative "
    "sentence per item, naming exact paths and symbols. No prose, no preamble, no markdown "
    "fences. If the digest does not support a claim, return fewer items.";

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

std::string TextValue(const nlohmann::json& bb, const std::string& key) {
  auto it = bb.find(key);
  return it != bb.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string PrefixOf(std::string_view id) {
  return taskNodePrefix(id);
}

}  // namespace

std::string promptProjectionKey(std::string_view key) {
  auto k = base::TrimSpace(key);
  if (k.starts_with("out:")) k.remove_prefix(4);
  return "flow:prompt_projection:" + std::string(k);
}

std::string headTailClamp(std::string_view text, int64_t head, int64_t tail) {
  const int64_t len = static_cast<int64_t>(text.size());
  if (head + tail >= len) return std::string(text);
  int64_t h = std::clamp<int64_t>(head, 0, len);
  while (h < len && IsContinuation(static_cast<unsigned char>(text[h]))) ++h;
  int64_t t = std::clamp<int64_t>(len - tail, 0, len);
  while (t > 0 && t < len && IsContinuation(static_cast<unsigned char>(text[t]))) --t;
  if (h >= t) return std::string(text);
  return std::string(text.substr(0, h)) + "\n…(compacted: " + std::to_string(t - h) +
         " chars elided)…\n" + std::string(text.substr(t));
}

std::string compactPromptOutputKey(std::string_view node_id, std::string_view key) {
  auto k = base::TrimSpace(key);
  if (k.starts_with("out:")) k.remove_prefix(4);
  if (k.empty()) return "";
  std::string out(k);
  const std::string np = PrefixOf(node_id);
  if (!np.empty() && PrefixOf(out).empty()) out = np + "." + out;
  return "out:" + out;
}

std::vector<std::string> compactPromptOutputKeys(const nlohmann::json& blackboard,
                                                 std::string_view node_id,
                                                 const std::vector<std::string>& list,
                                                 std::string_view single) {
  std::vector<std::string> entries = list;
  if (!base::TrimSpace(single).empty()) entries.emplace_back(base::TrimSpace(single));
  std::set<std::string> keys;
  const std::string np = PrefixOf(node_id);
  for (const auto& raw : entries) {
    const std::string e(base::TrimSpace(raw));
    if (e == "*") {
      if (!blackboard.is_object()) continue;
      for (auto it = blackboard.begin(); it != blackboard.end(); ++it) {
        if (!it.key().starts_with("out:")) continue;
        const std::string kp = PrefixOf(std::string_view(it.key()).substr(4));
        if (np.empty() || kp.empty() || kp == np) keys.insert(it.key());
      }
      continue;
    }
    auto k = compactPromptOutputKey(node_id, e);
    if (!k.empty()) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

std::pair<std::string, std::string> parseFailureBlock(std::string_view block) {
  auto b = base::TrimSpace(block);
  auto nl = b.find('\n');
  std::string_view header = nl == std::string_view::npos ? b : b.substr(0, nl);
  std::string evidence =
      nl == std::string_view::npos ? "" : std::string(base::TrimSpace(b.substr(nl + 1)));
  std::string node;
  if (auto dot = header.find(" · "); dot != std::string_view::npos) {
    auto rest = base::TrimSpace(header.substr(dot + std::string_view(" · ").size()));
    if (rest.ends_with("---")) rest.remove_suffix(3);
    node = std::string(base::TrimSpace(rest));
  }
  return {node, evidence};
}

std::pair<bool, std::string> liftRepeatStamp(std::string_view evidence) {
  static const RE2 stamp(R"((?i)^REPEAT FAILURE \(seen (\d+)×\):.*$)");
  bool repeat = false;
  std::vector<std::string_view> kept;
  for (auto line : base::Split(evidence, "\n")) {
    auto t = base::TrimSpace(line);
    if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), stamp)) {
      repeat = true;
      continue;
    }
    kept.push_back(line);
  }
  const std::string joined = base::Join(std::span<const std::string_view>(kept), "\n");
  return {repeat, std::string(base::TrimSpace(joined))};
}

std::string singleLine(std::string_view text) {
  auto words = base::Fields(text);
  return base::Join(std::span<const std::string_view>(words), " ");
}

ContextDigest BuildContextDigest(std::string_view ledger) {
  static const RE2 path(R"((\b[\w.-]+(?:/[\w.-]+)+\.[A-Za-z0-9]{1,6}\b))");
  ContextDigest d;
  const auto blocks = splitFailureLedgerBlocks(ledger);
  if (blocks.empty()) return d;
  std::map<std::string, size_t> index;  // group key -> position in d.Failures
  std::set<std::string> files;
  for (size_t j = 0; j < blocks.size(); ++j) {
    auto [node, evidence] = parseFailureBlock(blocks[j]);
    if (evidence.empty()) continue;
    if (!node.empty() && std::find(d.Gates.begin(), d.Gates.end(), node) == d.Gates.end())
      d.Gates.push_back(node);
    re2::StringPiece in(evidence);
    re2::StringPiece m;
    while (RE2::FindAndConsume(&in, path, &m)) files.emplace(m.data(), m.size());
    auto [repeat, text] = liftRepeatStamp(evidence);
    const std::string key = node + "|" + failureHash(text);
    const std::string cut = cutWithEllipsis(text, 320);
    if (auto it = index.find(key); it != index.end()) {
      auto& g = d.Failures[it->second];
      g.Count++;
      g.Repeat = g.Repeat || repeat;
      g.Evidence = cut;
    } else {
      index[key] = d.Failures.size();
      d.Failures.push_back({node, cut, 1, repeat, static_cast<int>(j)});
    }
  }
  auto [_, newest] = liftRepeatStamp(parseFailureBlock(blocks.back()).second);
  d.Newest = cutWithEllipsis(newest, 600);
  d.Files.assign(files.begin(), files.end());
  return d;
}

std::string ContextDigest::Render() const {
  if (Failures.empty()) return "";
  int total = 0;
  for (const auto& f : Failures) total += f.Count;
  std::string out = "## FAILURES (" + std::to_string(total) + " attempt(s), " +
                    std::to_string(Failures.size()) + " distinct)\n";
  for (const auto& f : Failures) {
    out += "- " + std::to_string(f.Count) + "× " + f.Node + ": " + singleLine(f.Evidence);
    if (f.Repeat) out += "  [REPEAT]";
    out += "\n";
  }
  if (!Learned.empty()) {
    out += "\n## LEARNED\n";
    for (const auto& l : Learned) out += "- " + singleLine(l) + "\n";
  }
  if (!Forward.empty()) {
    out += "\n## FORWARD\n";
    for (const auto& l : Forward) out += "- " + singleLine(l) + "\n";
  }
  out += "\n## CODE CONTEXT\n";
  if (!Files.empty())
    out += "- Files: " + base::Join(std::span<const std::string>(Files), ", ") + "\n";
  if (!Gates.empty())
    out += "- Gates seen: " + base::Join(std::span<const std::string>(Gates), ", ") + "\n";
  if (!Newest.empty()) out += "\n## NEWEST FAILURE (fix this)\n" + Newest + "\n";
  return out;
}

std::string extractJSONObject(std::string_view text) {
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return "";
  return std::string(text.substr(open, close - open + 1));
}

std::vector<std::string> boundDistilledItems(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& raw : items) {
    std::string s = singleLine(raw);
    if (s.empty()) continue;
    if (s.size() > 237) s = std::string(base::TruncateBytes(s, 237)) + "…";
    out.push_back(std::move(s));
    if (out.size() == 5) break;
  }
  return out;
}

ContextDigest DistillContextDigest(const base::Context& ctx, const std::shared_ptr<LLM>& model,
                                   ContextDigest digest) {
  if (!model || digest.Failures.empty()) return digest;
  CompletionRequest req;
  req.System = kDistillSystem;
  req.MaxTokens = 512;
  req.Temperature = 0;
  req.ProtocolOnly = true;
  req.Messages.push_back({.Role = "user", .Content = digest.Render()});
  auto resp = model->Complete(ctx, req);
  if (!resp || base::TrimSpace(resp->Text).empty()) return digest;
  auto parsed = detail::ParseJSON(extractJSONObject(resp->Text));
  if (!parsed || !parsed->is_object()) return digest;
  const nlohmann::json& j = *parsed;
  auto list = [&](const char* key) {
    std::vector<std::string> items;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return items;
    for (const auto& v : *it)
      if (v.is_string()) items.push_back(v.get<std::string>());
    return items;
  };
  digest.Learned = boundDistilledItems(list("learned"));
  digest.Forward = boundDistilledItems(list("forward"));
  return digest;
}

// ---- engine side ----

void Engine::SetCanonicalBlackboard(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu);
  blackboard[key] = std::move(value);
  if (key.starts_with("out:")) blackboard[promptProjectionKey(key)] = "";
}

void Engine::setCanonicalOutput(const std::string& node_id, const std::string& text) {
  SetCanonicalBlackboard("out:" + node_id, text);
}

nlohmann::json Engine::PromptBlackboardCopy() {
  auto bb = BlackboardCopy();
  for (auto it = bb.begin(); it != bb.end(); ++it) {
    if (!it.key().starts_with("out:")) continue;
    const std::string p = TextValue(bb, promptProjectionKey(it.key()));
    if (!p.empty()) it.value() = p;
  }
  const std::string lp = TextValue(bb, promptProjectionKey("flow:failures"));
  if (!lp.empty()) bb["flow:failures"] = lp;
  return bb;
}

std::shared_ptr<LLM> Engine::architectModel() {
  return router ? router->For("architect") : nullptr;
}

bool Engine::CompactUnderPressure(const base::Context& ctx, const std::string& node_id,
                                  const std::string& model) {
  const auto bb = BlackboardCopy();
  const std::string ledger = TextValue(bb, "flow:failures");
  if (ledger.empty()) return false;
  if (!TextValue(bb, promptProjectionKey("flow:failures")).empty()) return false;
  const int64_t est = static_cast<int64_t>(sharedContext().size() + ledger.size()) / 3 + 500;
  const int ceiling = promptCeiling ? promptCeiling(model) : llm::ContextPromptCeiling(model);
  const double ratio = est > 0 && ceiling > 0 ? double(est) / double(ceiling) : 0;
  if (ratio < 0.8) return false;
  auto digest = DistillContextDigest(ctx, architectModel(), BuildContextDigest(ledger));
  const std::string rendered = digest.Render();
  if (rendered.empty() || rendered.size() >= ledger.size()) return false;
  SetBlackboard(promptProjectionKey("flow:failures"), rendered);
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.0f", ratio * 100);
  emit({.Type = "context_compacted",
        .NodeID = node_id,
        .Detail = std::string("context at ") + pct +
                  "% of the usable window before this card; compacted the failure ledger " +
                  std::to_string(ledger.size()) + "→" + std::to_string(rendered.size()) +
                  " chars (canonical history retained)"});
  return true;
}

base::Status execCompact(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  auto& n = *ec.Node;
  int64_t head = 1000, tail = 3000;
  double min_frac = 0.2;
  bool allow_noop = false;
  std::vector<std::string> outs;
  std::string single;
  if (n.Spec.is_object()) {
    const auto& s = n.Spec;
    if (auto it = s.find("head_chars"); it != s.end() && it->is_number_integer())
      head = it->get<int64_t>();
    if (auto it = s.find("tail_chars"); it != s.end() && it->is_number_integer())
      tail = it->get<int64_t>();
    if (auto it = s.find("min_savings_frac"); it != s.end() && it->is_number())
      min_frac = it->get<double>();
    if (auto it = s.find("allow_noop"); it != s.end() && it->is_boolean())
      allow_noop = it->get<bool>();
    if (auto it = s.find("prompt_outputs"); it != s.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) outs.push_back(v.get<std::string>());
    if (auto it = s.find("prompt_output"); it != s.end() && it->is_string())
      single = it->get<std::string>();
  }
  if (head < 1) head = 1000;
  if (tail < 1) tail = 3000;
  if (min_frac <= 0) min_frac = 0.2;
  if (!n.Outputs.is_object()) n.Outputs = nlohmann::json::object();
  const auto bb = e.BlackboardCopy();
  std::vector<std::pair<std::string, std::string>> changes;
  int64_t before = 0, after = 0, keys = 0;

  const std::string ledger = TextValue(bb, "flow:failures");
  if (!ledger.empty()) {
    auto digest = DistillContextDigest(ctx, e.architectModel(), BuildContextDigest(ledger));
    const std::string rendered = digest.Render();
    std::string chosen = ledger;
    if (!rendered.empty() && rendered.size() < ledger.size()) {
      chosen = rendered;
    } else if (auto c = headTailClamp(ledger, head, tail); c.size() < ledger.size()) {
      chosen = c;
    }
    if (chosen.size() < ledger.size()) {
      changes.emplace_back("flow:failures", chosen);
      keys = 1;
    }
    before += static_cast<int64_t>(ledger.size());
    after += static_cast<int64_t>(chosen.size());
  }
  const std::string last = TextValue(bb, "flow:last_failure");
  if (!last.empty()) {
    auto c = headTailClamp(last, head, tail);
    before += static_cast<int64_t>(last.size());
    after += static_cast<int64_t>(c.size());
    if (c.size() < last.size()) {
      changes.emplace_back("flow:last_failure", c);
      ++keys;
    }
  }
  std::string shared = e.sharedContext();
  bool shared_done = false;
  if (auto p = TextValue(bb, "flow:prompt_projection:shared_context");
      !base::TrimSpace(p).empty()) {
    shared = p;
    shared_done = true;
  }
  if (!shared.empty()) {
    if (!bb.contains("flow:canonical_shared_context"))
      e.SetBlackboard("flow:canonical_shared_context", e.sharedContext());
    before += static_cast<int64_t>(shared.size());
    if (shared_done) {
      after += static_cast<int64_t>(shared.size());
    } else {
      auto c = headTailClamp(shared, head, tail);
      after += static_cast<int64_t>(c.size());
      if (c.size() < shared.size()) {
        changes.emplace_back("flow:prompt_projection:shared_context", c);
        ++keys;
      }
    }
  }
  const auto out_keys = compactPromptOutputKeys(bb, n.ID, outs, single);
  nlohmann::json projected = nlohmann::json::object();
  for (const auto& k : out_keys) {
    std::string v = TextValue(bb, k);
    bool done = false;
    if (auto p = TextValue(bb, promptProjectionKey(k)); !p.empty()) {
      v = p;
      done = true;
    }
    if (v.empty()) continue;
    before += static_cast<int64_t>(v.size());
    if (done) {
      after += static_cast<int64_t>(v.size());
      continue;
    }
    auto c = headTailClamp(v, head, tail);
    after += static_cast<int64_t>(c.size());
    if (c.size() < v.size()) {
      changes.emplace_back(promptProjectionKey(k), c);
      projected[k] = c.size();
      ++keys;
    }
  }
  n.SetOutput("before_chars", before);
  n.SetOutput("candidate_after_chars", after);
  n.SetOutput("saved_chars", before - after);
  n.SetOutput("candidate_keys_compacted", keys);
  n.SetOutput("keys_compacted", 0);
  n.SetOutput("compacted", false);
  if (!out_keys.empty()) {
    n.SetOutput("prompt_outputs", out_keys);
    if (out_keys.size() == 1) n.SetOutput("prompt_output", out_keys.front());
    n.SetOutput("canonical_artifacts_preserved", true);
  }
  if (before == 0 || double(before - after) / double(before) < min_frac) {
    n.SetOutput("after_chars", before);
    n.SetOutput("below_min_savings", true);
    if (allow_noop) {
      n.SetOutput("no_op", true);
      n.SetOutput("note",
                  "candidate compaction was below the minimum savings; preserved canonical "
                  "artifacts and evidence without mutation");
      n.Status = StatusPassed;
    } else {
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.0f", min_frac * 100);
      n.Status = StatusFailed;
      n.LastErr = "compaction saved " + std::to_string(before - after) + " of " +
                  std::to_string(before) + " chars (< " + pct +
                  "%) — context is already tight; a retry would overflow again";
    }
    return base::Ok();
  }
  for (const auto& [k, v] : changes) {
    e.SetBlackboard(k, v);
    if (k == "flow:prompt_projection:shared_context") e.setSharedContext(v);
  }
  n.SetOutput("after_chars", after);
  n.SetOutput("keys_compacted", keys);
  n.SetOutput("compacted", keys > 0);
  if (!projected.empty()) n.SetOutput("prompt_projection_chars", projected);
  n.Status = StatusPassed;
  return base::Ok();
}

}  // namespace tessivane::agentloop
