#include "internal/agentloop/rollback_nodes.h"

#include <algorithm>
#include <cctype>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/workspace_lease.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::agentloop {
namespace {

std::string textAt(const nlohmann::json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

RollbackSpec decodeRollbackSpec(const nlohmann::json& spec) {
  RollbackSpec out;
  out.Checkpoint = textAt(spec, "checkpoint");
  if (spec.is_object())
    if (auto it = spec.find("fallback_checkpoints"); it != spec.end() && it->is_array())
      for (const auto& v : *it)
        out.FallbackCheckpoints.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

salvageSpec decodeSalvageSpec(const nlohmann::json& spec) {
  return {textAt(spec, "summary_mode")};
}

std::string taskInstancePrefix(std::string_view id) {
  if (id.size() < 3 || id[0] != 't') return "";
  size_t i = 1;
  while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) ++i;
  if (i == 1 || i >= id.size() || id[i] != '.') return "";
  return std::string(id.substr(0, id.rfind('.') + 1));
}

std::string resolveCheckpointShadowKey(const nlohmann::json& blackboard, std::string_view nodeID,
                                       std::string_view checkpointID) {
  std::string scoped = "flow:shadow_tree:" + taskInstancePrefix(nodeID) + std::string(checkpointID);
  if (!textAt(blackboard, scoped).empty()) return scoped;
  std::string plain = "flow:shadow_tree:" + std::string(checkpointID);
  if (plain == scoped) return plain;
  if (!textAt(blackboard, plain).empty()) return plain;
  return scoped;
}

std::string deterministicSalvageSummary(std::string_view lastFailure, std::string_view history) {
  std::string detail(base::TrimSpace(lastFailure));
  if (detail.empty()) detail = std::string(base::TrimSpace(history));
  // Keep the last 2000 code points.
  size_t count = 0;
  for (size_t i = 0; i < detail.size();) {
    i += base::DecodeRune(std::string_view(detail).substr(i)).second;
    ++count;
  }
  if (count > 2000) {
    size_t skip = count - 2000, i = 0;
    while (skip-- > 0) i += base::DecodeRune(std::string_view(detail).substr(i)).second;
    detail = "…" + detail.substr(i);
  }
  if (detail.empty()) detail = "No additional failure detail was recorded.";
  return "LANDED: This terminal step made no additional workspace changes; earlier accepted edits "
         "remain available for review.\nFAILED: " +
         detail +
         "\nNEXT STEP: Inspect the latest failed card and its host-recorded evidence, correct that "
         "cause, then retry the Coding Task.";
}

base::Status execRollback(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& node = *ec.Node;
  RollbackSpec spec = decodeRollbackSpec(node.Spec);
  nlohmann::json bb = e.BlackboardCopy();
  std::string key = spec.Checkpoint.empty()
                        ? std::string("flow:last_shadow_tree")
                        : resolveCheckpointShadowKey(bb, node.ID, spec.Checkpoint);
  const std::string firstKey = key;
  std::string tree = textAt(bb, key);
  std::string label =
      spec.Checkpoint.empty() ? "the run's most recent checkpoint" : spec.Checkpoint;
  if (tree.empty()) {
    for (const auto& fallback : spec.FallbackCheckpoints) {
      if (base::TrimSpace(fallback).empty()) continue;
      std::string k = resolveCheckpointShadowKey(bb, node.ID, fallback);
      std::string t = textAt(bb, k);
      if (t.empty()) continue;
      tree = t;
      label = fallback;
      key = k;
      break;
    }
  }
  if (tree.empty()) {
    node.Status = StatusFailed;
    node.LastErr = "no shadow checkpoint to roll back to (key " + firstKey +
                   " empty) — add a checkpoint node upstream";
    return base::Ok();
  }
  node.SetOutput("checkpoint", label);
  auto restored = shadowRestore(e.shadowDir, e.Workdir, tree);
  if (!restored) {
    node.Status = StatusFailed;
    node.LastErr = "rollback failed: " + restored.error().message();
    return base::Ok();
  }
  invalidateRolledBackCoderWriteEvidence(e, *restored);
  node.SetOutput("tree", tree);
  node.SetOutput("restored", *restored);
  std::string text = "rolled back " + std::to_string(restored->size()) + " file(s) to the " +
                     base::Quote(label) + " checkpoint tree " + tree.substr(0, 12) +
                     " (blackboard/ledger kept):\n" +
                     base::Join(std::span<const std::string>(*restored), "\n");
  node.SetOutput("text", text);
  ec.Emit({.Type = "checkpoint", .NodeID = node.ID, .Detail = text});
  node.Status = StatusPassed;
  return base::Ok();
}

base::Status execSalvage(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& node = *ec.Node;
  nlohmann::json bb = e.BlackboardCopy();
  std::string cls;
  std::string failed = textAt(bb, "flow:last_failed_node");
  if (!failed.empty()) {
    if (auto n = e.Graph ? e.Graph->Node(failed) : nullptr) cls = n->ErrClass;
  } else {
    cls = textAt(bb, "flow:triage_class");
  }
  std::string exitStatus = "exit_" + (cls.empty() ? std::string("default") : cls);
  e.SetBlackboard("flow:exit_status", exitStatus);
  node.SetOutput("exit_status", exitStatus);
  std::string lastFailure = textAt(bb, "flow:last_failure");
  std::string history = textAt(bb, "flow:failures");
  salvageSpec spec = decodeSalvageSpec(node.Spec);
  if (spec.SummaryMode == "deterministic") {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::string summary = deterministicSalvageSummary(lastFailure, history);
    node.SetOutput("summary", summary);
    e.SetBlackboard("flow:salvage_summary", summary);
    node.Status = StatusPassed;
    return base::Ok();
  }
  std::string prompt =
      "This agent run is ending as FAILED after exhausting its recovery budget. Write a short, "
      "truthful salvage summary for the human who will pick it up:\n1. LANDED: what was completed "
      "and is worth keeping (files written, steps that passed).\n2. FAILED: what failed and the "
      "most likely root cause, from the failure history.\n3. NEXT STEP: the single smallest "
      "action a human could take to rescue the run.\n\nGoal: " +
      std::string(base::TrimSpace(e.Goal)) + "\n\nLast failure:\n" +
      std::string(base::TrimSpace(lastFailure)) + "\n\nFailure history (newest last):\n" +
      std::string(base::TrimSpace(history));
  CompletionRequest req;
  req.Messages.push_back({.Role = "user", .Content = prompt});
  req.Meta = {{"role", "reviewer"}, {"node", node.ID}};
  std::shared_ptr<LLM> model = e.router ? e.router->For("reviewer") : nullptr;
  base::Result<CompletionResponse> reply =
      model ? model->Complete(ctx, req) : base::Fail("agentloop: no model for role \"reviewer\"");
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!reply) {
    node.SetOutput("summary_error", reply.error().message());
  } else {
    node.SetOutput("summary", reply->Text);
    e.SetBlackboard("flow:salvage_summary", reply->Text);
  }
  node.Status = StatusPassed;
  return base::Ok();
}

void registerWorkspaceExecutors(ExecutorRegistry& registry) {
  registry.Register("rollback", std::make_shared<FuncExecutor>(execRollback));
  registry.Register("salvage", std::make_shared<FuncExecutor>(execSalvage));
}

const std::set<std::string>& workspaceContextSkipDirs() {
  static const std::set<std::string> dirs = {"node_modules",
                                             ".git",
                                             ".next",
                                             ".turbo",
                                             "dist",
                                             "build",
                                             ".cache",
                                             "vendor",
                                             ".tessivane",
                                             "coverage",
                                             ".vercel",
                                             "target",
                                             ".tessivane-architecture",
                                             "tessivane-architecture"};
  return dirs;
}

const std::set<std::string>& deniedFileExtensions() {
  static const std::set<std::string> exts = {
      ".png",  ".jpg",   ".jpeg",  ".gif",    ".bmp",     ".ico",  ".icns", ".webp", ".avif",
      ".tiff", ".woff",  ".woff2", ".ttf",    ".otf",     ".eot",  ".zip",  ".tar",  ".gz",
      ".tgz",  ".bz2",   ".xz",    ".7z",     ".rar",     ".dmg",  ".mp3",  ".wav",  ".ogg",
      ".flac", ".m4a",   ".mp4",   ".mov",    ".avi",     ".webm", ".mkv",  ".exe",  ".dll",
      ".so",   ".dylib", ".a",     ".o",      ".class",   ".jar",  ".wasm", ".pyc",  ".pyo",
      ".bin",  ".pdf",   ".db",    ".sqlite", ".sqlite3", ".map"};
  return exts;
}

bool deniedFileExt(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  return deniedFileExtensions().contains(base::ToLower(base.substr(dot)));
}

}  // namespace tessivane::agentloop
