#include "internal/agentloop/bundle.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/recorder.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {

using detail::ojson;

namespace {

template <typename T, typename F>
ojson ListOrNull(const std::vector<T>& v, F f) {
  if (v.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& x : v) a.push_back(f(x));
  return a;
}

std::optional<BundleEvent> DecodeBundleEvent(std::string_view line) {
  auto j = detail::ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  BundleEvent e;
  detail::FieldReader r(*j);
  r.Int("seq", e.Seq);
  r.Str("type", e.Type);
  r.Str("node_id", e.NodeID);
  r.Str("task_id", e.TaskID);
  r.Str("detail", e.Detail);
  r.Str("at", e.At);
  if (r.err()) return std::nullopt;
  return e;
}

std::optional<BundleLLMCall> loadLLMCall(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto j = detail::ParseJSON(*data);
  if (!j || !j->is_object()) return std::nullopt;
  BundleLLMCall c;
  detail::FieldReader r(*j);
  r.Int("seq", c.Seq);
  r.Str("role", c.Role);
  r.Str("llm", c.Model);
  r.Int("duration_ms", c.DurationMs);
  r.Str("started_at", c.StartedAt);
  if (const auto* req = r.Raw("request")) {
    if (!req->is_object()) {
      r.Fail("cannot unmarshal request");
    } else {
      detail::FieldReader rr(*req);
      rr.Str("system", c.System);
      if (const auto* msgs = rr.Raw("messages")) {
        if (!msgs->is_array()) {
          rr.Fail("cannot unmarshal messages");
        } else {
          for (const auto& m : *msgs) {
            BundleMessage bm;
            if (m.is_object()) {
              detail::FieldReader mr(m);
              mr.Str("role", bm.Role);
              mr.Str("content", bm.Content);
              if (mr.err()) rr.Fail(mr.err()->message());
            } else if (!m.is_null()) {
              rr.Fail("cannot unmarshal message");
            }
            c.Messages.push_back(std::move(bm));
          }
        }
      }
      if (rr.err()) r.Fail(rr.err()->message());
    }
  }
  if (const auto* resp = r.Raw("response")) {
    if (!resp->is_object()) {
      r.Fail("cannot unmarshal response");
    } else {
      detail::FieldReader rr(*resp);
      rr.Str("text", c.Response);
      rr.Str("thinking", c.Thinking);
      if (const auto* u = rr.Raw("usage")) {
        if (!u->is_object()) {
          rr.Fail("cannot unmarshal usage");
        } else {
          detail::FieldReader ur(*u);
          ur.Int("input", c.InputTokens);
          ur.Int("output", c.OutputTokens);
          if (ur.err()) rr.Fail(ur.err()->message());
        }
      }
      if (rr.err()) r.Fail(rr.err()->message());
    }
  }
  if (r.err()) return std::nullopt;
  return c;
}

std::string Prompt(const BundleLLMCall& c) {
  for (auto it = c.Messages.rbegin(); it != c.Messages.rend(); ++it)
    if (it->Role == "user") return it->Content;
  if (!c.Messages.empty()) return c.Messages.back().Content;
  return "";
}

std::string StatusText(const std::string& s) {
  if (s == "done") return "\u2705 done";
  if (s == "error" || s == "failed") return "\u274C " + s;
  if (s == "running") return "\U0001F3C3 running";
  return s;
}

}  // namespace

namespace detail {

std::string bundleOneLine(std::string_view s, size_t n) {
  std::vector<std::string> parts;
  for (auto f : Fields(s)) parts.emplace_back(f);
  std::string t = Join(parts, " ");
  if (t.size() <= n) return t;
  return t.substr(0, n > 0 ? n - 1 : 0) + "…";
}

std::string bundleClamp(std::string_view s, size_t n) {
  std::string_view t = TrimSpace(s);
  if (t.size() <= n) return std::string(t);
  return std::string(t.substr(0, n / 2)) + "\n…[" + std::to_string(t.size() - n) +
         " chars elided]…\n" + std::string(t.substr(t.size() - n / 2));
}

}  // namespace detail

std::vector<std::string> Bundle::deriveChangedFiles() const {
  std::set<std::string> paths;
  for (const auto& n : Nodes) {
    if (n.ID.find(".code") == std::string::npos) continue;
    for (const auto& b : ParseFileBlocks(n.Output)) paths.insert(b.Path);
  }
  return {paths.begin(), paths.end()};
}

ojson ToJSON(const Bundle& b) {
  ojson j = ojson::object();
  j["runId"] = b.RunID;
  j["goal"] = b.Goal;
  j["status"] = b.Status;
  j["llmCalls"] = b.LLMCalls;
  j["inputTokens"] = b.InputTokens;
  j["outputTokens"] = b.OutputTokens;
  j["createdAt"] = b.CreatedAt;
  j["updatedAt"] = b.UpdatedAt;
  j["events"] = ListOrNull(b.Events, [](const BundleEvent& e) {
    ojson o = ojson::object();
    o["seq"] = e.Seq;
    o["type"] = e.Type;
    o["nodeId"] = e.NodeID;
    o["taskId"] = e.TaskID;
    o["detail"] = e.Detail;
    o["at"] = e.At;
    return o;
  });
  j["calls"] = ListOrNull(b.Calls, [](const BundleLLMCall& c) {
    ojson o = ojson::object();
    o["seq"] = c.Seq;
    o["role"] = c.Role;
    o["model"] = c.Model;
    o["durationMs"] = c.DurationMs;
    o["startedAt"] = c.StartedAt;
    o["system"] = c.System;
    o["messages"] = ListOrNull(c.Messages, [](const BundleMessage& m) {
      ojson x = ojson::object();
      x["role"] = m.Role;
      x["content"] = m.Content;
      return x;
    });
    if (!c.Thinking.empty()) o["thinking"] = c.Thinking;
    o["response"] = c.Response;
    o["inputTokens"] = c.InputTokens;
    o["outputTokens"] = c.OutputTokens;
    return o;
  });
  j["nodes"] = ListOrNull(b.Nodes, [](const BundleNode& n) {
    ojson o = ojson::object();
    o["id"] = n.ID;
    o["output"] = n.Output;
    return o;
  });
  j["changedFiles"] = ListOrNull(b.ChangedFiles, [](const std::string& s) { return ojson(s); });
  return j;
}

base::Status FromJSON(const nlohmann::json& j, Bundle& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into agentloop.Bundle");
  detail::FieldReader r(j);
  r.Str("runId", out.RunID);
  r.Str("goal", out.Goal);
  r.Str("status", out.Status);
  r.Int("llmCalls", out.LLMCalls);
  r.Int("inputTokens", out.InputTokens);
  r.Int("outputTokens", out.OutputTokens);
  r.Str("createdAt", out.CreatedAt);
  r.Str("updatedAt", out.UpdatedAt);
  auto each = [&](const char* key, auto fn) {
    if (const auto* v = r.Raw(key)) {
      if (!v->is_array()) {
        r.Fail(std::string("cannot unmarshal ") + key);
        return;
      }
      for (const auto& item : *v) {
        if (!item.is_object() && !item.is_null()) {
          r.Fail(std::string("cannot unmarshal ") + key);
          continue;
        }
        static const nlohmann::json kEmpty = nlohmann::json::object();
        detail::FieldReader ir(item.is_null() ? kEmpty : item);
        fn(ir);
        if (ir.err()) r.Fail(ir.err()->message());
      }
    }
  };
  each("events", [&](detail::FieldReader& ir) {
    BundleEvent e;
    ir.Int("seq", e.Seq);
    ir.Str("type", e.Type);
    ir.Str("nodeId", e.NodeID);
    ir.Str("taskId", e.TaskID);
    ir.Str("detail", e.Detail);
    ir.Str("at", e.At);
    out.Events.push_back(std::move(e));
  });
  each("calls", [&](detail::FieldReader& ir) {
    BundleLLMCall c;
    ir.Int("seq", c.Seq);
    ir.Str("role", c.Role);
    ir.Str("model", c.Model);
    ir.Int("durationMs", c.DurationMs);
    ir.Str("startedAt", c.StartedAt);
    ir.Str("system", c.System);
    if (const auto* msgs = ir.Raw("messages"); msgs && msgs->is_array()) {
      for (const auto& m : *msgs) {
        BundleMessage bm;
        if (m.is_object()) {
          detail::FieldReader mr(m);
          mr.Str("role", bm.Role);
          mr.Str("content", bm.Content);
          if (mr.err()) ir.Fail(mr.err()->message());
        }
        c.Messages.push_back(std::move(bm));
      }
    } else if (msgs) {
      ir.Fail("cannot unmarshal messages");
    }
    ir.Str("thinking", c.Thinking);
    ir.Str("response", c.Response);
    ir.Int("inputTokens", c.InputTokens);
    ir.Int("outputTokens", c.OutputTokens);
    out.Calls.push_back(std::move(c));
  });
  each("nodes", [&](detail::FieldReader& ir) {
    BundleNode n;
    ir.Str("id", n.ID);
    ir.Str("output", n.Output);
    out.Nodes.push_back(std::move(n));
  });
  r.StrList("changedFiles", out.ChangedFiles);
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Result<Bundle> LoadBundle(const std::string& run_dir) {
  Bundle b;
  b.RunID = base::filepath::Base(run_dir);
  if (auto [meta, st] = ReadMeta(run_dir); st) {
    b.Goal = meta.Goal;
    b.Status = meta.Status;
    b.LLMCalls = meta.LLMCalls;
    b.InputTokens = meta.Tokens.Input;
    b.OutputTokens = meta.Tokens.Output;
    b.CreatedAt = detail::FormatDateTime(meta.CreatedAt);
    b.UpdatedAt = detail::FormatDateTime(meta.UpdatedAt);
  }
  if (auto data = base::ReadFile(base::filepath::Join(run_dir, "events.jsonl"))) {
    for (std::string_view piece : SplitLines(*data)) {
      piece = TrimSpace(piece);
      if (piece.empty()) continue;
      if (auto e = DecodeBundleEvent(piece)) b.Events.push_back(std::move(*e));
    }
  }
  const std::string llm_dir = base::filepath::Join(run_dir, "llm");
  if (auto entries = base::ReadDir(llm_dir)) {
    std::vector<std::string> names;
    for (const auto& e : *entries)
      if (e.name.ends_with(".json")) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (auto c = loadLLMCall(base::filepath::Join(llm_dir, n))) b.Calls.push_back(std::move(*c));
  }
  const std::string art_dir = base::filepath::Join(run_dir, "artifacts");
  if (auto entries = base::ReadDir(art_dir)) {
    std::vector<std::string> names;
    for (const auto& e : *entries)
      if (e.is_dir) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto out = base::ReadFile(base::filepath::Join(art_dir, n, "output.txt")))
        b.Nodes.push_back({n, std::move(*out)});
    }
  }
  b.ChangedFiles = b.deriveChangedFiles();
  return b;
}

std::string Bundle::Markdown() const {
  using detail::bundleClamp;
  std::string s;
  s += "# Swarm `" + RunID + "`\n\n";
  s += "**Goal:** " + Goal + "\n\n";
  s += "| Status | LLM calls | Input tok | Output tok | Started | Ended |\n";
  s += "|---|---|---|---|---|---|\n";
  s += "| " + StatusText(Status) + " | " + std::to_string(LLMCalls) + " | " +
       std::to_string(InputTokens) + " | " + std::to_string(OutputTokens) + " | " + CreatedAt +
       " | " + UpdatedAt + " |\n\n";
  if (!ChangedFiles.empty()) {
    std::vector<std::string> quoted;
    for (const auto& f : ChangedFiles) quoted.push_back("`" + f + "`");
    s += "**Changed files (" + std::to_string(ChangedFiles.size()) + "):** " +
         detail::Join(quoted, ", ") + "\n\n";
  }
  s += "## Timeline\n\n";
  for (const auto& e : Events) {
    const std::string clock = e.At.size() >= 19 ? e.At.substr(11, 8) : e.At;
    s += "- `" + clock + "` **" + e.Type + "** " + (!e.NodeID.empty() ? e.NodeID : e.TaskID);
    if (!e.Detail.empty()) s += " — " + detail::bundleOneLine(e.Detail, 160);
    s += "\n";
  }
  s += "\n";
  s += "## LLM calls (" + std::to_string(Calls.size()) + ")\n\n";
  for (const auto& c : Calls) {
    s += "### #" + std::to_string(c.Seq) + " \u00B7 " + c.Role + " \u00B7 `" + c.Model +
         "` \u00B7 " + std::to_string(c.DurationMs) + "ms \u00B7 in " +
         std::to_string(c.InputTokens) + " / out " + std::to_string(c.OutputTokens) + "\n\n";
    const std::string prompt = Prompt(c);
    if (!prompt.empty())
      s += "<details><summary>prompt</summary>\n\n```\n" + bundleClamp(prompt, 6000) +
           "\n```\n\n</details>\n\n";
    if (!c.Thinking.empty())
      s += "<details><summary>thinking</summary>\n\n```\n" + bundleClamp(c.Thinking, 6000) +
           "\n```\n\n</details>\n\n";
    s += "**response:**\n\n```\n" + bundleClamp(c.Response, 8000) + "\n```\n\n";
  }
  s += "## Node outputs\n\n";
  for (const auto& n : Nodes)
    s += "### " + n.ID + "\n\n```\n" + bundleClamp(n.Output, 6000) + "\n```\n\n";
  return s;
}

base::Result<std::string> WriteBundle(const std::string& run_dir) {
  ASSIGN_OR_RETURN(Bundle b, LoadBundle(run_dir));
  const std::string path = base::filepath::Join(run_dir, b.RunID + ".swarm.md");
  TRY_STATUS(base::WriteFile(path, b.Markdown(), 0644));
  return path;
}

}  // namespace tessivane::agentloop
