#include "services/agentloop/coding_agent.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/published_json.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/guardian/guardian.h"
#include "services/agent_context.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/run_tmp.h"
#include "services/agentloop/service_nodes.h"

namespace tessivane::services {

namespace {

// The sandbox slot of each service, behind the host-policy lock.
struct sandboxSlots {
  std::shared_mutex mu;
  std::map<const AgentLoopService*, std::shared_ptr<PiAgentSandbox>> slots;
};
sandboxSlots& slots() {
  static sandboxSlots s;
  return s;
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

std::string cutWith(std::string_view s, size_t n, std::string_view marker) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + std::string(marker);
}

const nlohmann::json* findFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

constexpr std::string_view kGuardianViolation = "Guardian policy violation:";

std::string targetFixCheckNote(bool run_changed_files) {
  std::string s =
      "\nBefore you finish, check each target rule listed above against the code you leave: "
      "every target must pass.";
  if (run_changed_files) s += " Earlier steps of this run already changed files; keep their work.";
  return s + "\n";
}

// The derived run context with a cause: the first cause wins.
struct causeCancel {
  std::mutex mu;
  std::string cause;
  base::CancelFunc cancel;
  void Cancel(std::string_view why) {
    {
      std::lock_guard lk(mu);
      if (cause.empty()) cause = std::string(why);
    }
    cancel();
  }
};

struct runStep {
  base::Result<PiAgentRun> run = PiAgentRun{};
  piAgentTranscript transcript;
};

}  // namespace

void WireLoopPiAgentSandbox(AgentLoopService* service, std::shared_ptr<PiAgentSandbox> sandbox) {
  if (!service) return;
  std::unique_lock lk(slots().mu);
  slots().slots[service] = std::move(sandbox);
}

std::shared_ptr<PiAgentSandbox> piAgentSandboxFor(AgentLoopService* service) {
  std::shared_lock lk(slots().mu);
  auto it = slots().slots.find(service);
  return it == slots().slots.end() ? nullptr : it->second;
}

void forgetPiAgentSandbox(AgentLoopService* service) {
  std::unique_lock lk(slots().mu);
  slots().slots.erase(service);
}

void registerServicePiAgentExecutor(agentloop::ExecutorRegistry& reg, AgentLoopService* service,
                                    std::shared_ptr<guardian::Guardian> g) {
  auto ex = std::make_shared<piAgentExecutor>();
  ex->g = std::move(g);
  ex->sandbox = [service] { return piAgentSandboxFor(service); };
  reg.Register("pi_agent", ex);
}

void closePiSessionsFor(AgentLoopService* service, const std::string& run_id) {
  auto sb = piAgentSandboxFor(service);
  if (auto* closer = dynamic_cast<piSessionCloser*>(sb.get())) closer->ClosePiSessions(run_id);
}

void apply(piAgentTranscript& t, std::set<std::string>& seen, const piStreamRecord& rec) {
  if (rec.Type == "message_end" && rec.Message && rec.Message->Role == "assistant") {
    const auto& m = *rec.Message;
    t.StopReason = m.StopReason;
    t.ErrorMessage = m.ErrorMessage;
    if (m.StopReason == "length") ++t.OutputLimitHits;
    if (!m.Model.empty()) t.Model = m.Model;
    t.InputTokens += m.UsageInput;
    t.OutputTokens += m.UsageOutput;
    std::vector<std::string> texts;
    for (const auto& c : m.Content)
      if (c.Type == "text" && !blank(c.Text)) texts.push_back(c.Text);
    if (!texts.empty()) t.FinalText = base::Join(texts, "\n");
  } else if (rec.Type == "agent_settled") {
    t.Settled = true;
  } else if (rec.Type == "compaction_end") {
    if (rec.Aborted || !rec.ErrorMessage.empty())
      ++t.CompactionFailures;
    else
      ++t.Compactions;
  } else if (rec.Type == "tool_execution_end") {
    t.ToolNames.push_back(rec.ToolName);
    if (rec.IsError) ++t.ToolErrors;
  } else if (rec.Type == "tool_execution_start" &&
             (rec.ToolName == "edit" || rec.ToolName == "write")) {
    auto args = base::DecodeStrict(rec.Args);
    if (!args || !args->is_object()) return;
    auto it = args->find("path");
    if (it == args->end() || !it->is_string()) return;
    auto path = it->get<std::string>();
    if (path.empty() || !seen.insert(path).second) return;
    t.ChangedFiles.push_back(std::move(path));
  }
}

void piStreamParser::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!overlong_) {
      if (partial_.size() + piece.size() > kPiMaxStreamLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!overlong_) line(partial_);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void piStreamParser::Finish() {
  if (!overlong_ && !partial_.empty()) line(partial_);
  partial_.clear();
  overlong_ = false;
}

void piStreamParser::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (blank(l)) return;
  auto rec = decodePiStreamRecord(l);
  if (!rec) return;
  apply(t_, seen_, *rec);
  if (cb_) cb_(*rec);
}

piAgentTranscript parsePiAgentStreamWith(std::string_view stream,
                                         const piStreamParser::Callback& cb) {
  piStreamParser p(cb);
  p.Feed(stream);
  p.Finish();
  return p.transcript();
}

std::pair<std::string, std::string> piContinuation(const piAgentTranscript& t) {
  const std::string final_text(base::TrimSpace(t.FinalText));
  if (base::HasPrefix(final_text, kGuardianViolation)) {
    return {"Guardian blocked your last action, so it did not run:\n\n" +
                cutWith(final_text, 1000, "…(truncated)") +
                "\n\nDo not retry it. Continue the task another way.",
            final_text};
  }
  if (t.StopReason == "length")
    return {
        "Your last reply was cut off at the output limit. Continue the task from where you "
        "stopped, and keep each reply short.",
        ""};
  return {"", ""};
}

piAgentTranscript mergePiTranscripts(const piAgentTranscript& earlier,
                                     const piAgentTranscript& later) {
  piAgentTranscript m = later;
  m.ToolNames = earlier.ToolNames;
  m.ToolNames.insert(m.ToolNames.end(), later.ToolNames.begin(), later.ToolNames.end());
  m.ToolErrors = earlier.ToolErrors + later.ToolErrors;
  m.InputTokens = earlier.InputTokens + later.InputTokens;
  m.OutputTokens = earlier.OutputTokens + later.OutputTokens;
  m.OutputLimitHits = earlier.OutputLimitHits + later.OutputLimitHits;
  m.Compactions = earlier.Compactions + later.Compactions;
  m.CompactionFailures = earlier.CompactionFailures + later.CompactionFailures;
  m.ChangedFiles = earlier.ChangedFiles;
  std::set<std::string> have(m.ChangedFiles.begin(), m.ChangedFiles.end());
  for (const auto& p : later.ChangedFiles)
    if (have.insert(p).second) m.ChangedFiles.push_back(p);
  if (m.Model.empty()) m.Model = earlier.Model;
  return m;
}

std::optional<std::string> piAgentOutcome(int exit, const piAgentTranscript& t) {
  if (t.StopReason == "error") {
    std::string msg(base::TrimSpace(t.ErrorMessage));
    if (msg.empty()) msg = "the model call failed";
    return "Coding agent model error: " + cutWith(msg, 1000, "…(truncated)");
  }
  if (exit != 0) return "The coding agent exited with exit " + std::to_string(exit);
  const std::string final_text(base::TrimSpace(t.FinalText));
  if (base::HasPrefix(final_text, kGuardianViolation))
    return "Guardian blocked the coding agent's last tool call, ending its session before the "
           "task was done: " +
           cutWith(final_text, 600, "…(truncated)");
  if (!parseMarkedSection(t.FinalText, "RULE DISPUTE:").second) {
    auto [why, found] = parseMarkedSection(t.FinalText, "CANNOT COMPLETE:");
    if (found) return "The coding agent could not complete the task: " + why;
  }
  if (!t.Settled) return "The coding agent did not finish its session";
  if (t.StopReason == "stop" || t.StopReason == "toolUse") return std::nullopt;
  if (t.StopReason.empty()) return "The coding agent produced no answer";
  if (t.StopReason == "length")
    return "The coding agent reached its response output limit (length) after " +
           std::to_string(t.OutputLimitHits) + " truncated response(s); the task is incomplete";
  return "The coding agent stopped early (" + t.StopReason + ")";
}

std::pair<std::string, bool> cutMarker(std::string_view line, std::string_view marker) {
  while (!line.empty() && std::string_view(" \t>#*_-").find(line.front()) != std::string_view::npos)
    line.remove_prefix(1);
  if (base::HasSuffix(marker, ":")) marker.remove_suffix(1);
  if (line.size() < marker.size() || !base::EqualFold(line.substr(0, marker.size()), marker))
    return {"", false};
  std::string_view rest = line.substr(marker.size());
  auto strip = [](std::string_view s) {
    while (!s.empty() && std::string_view("*_ \t").find(s.front()) != std::string_view::npos)
      s.remove_prefix(1);
    return s;
  };
  rest = strip(rest);
  if (base::HasPrefix(rest, ":")) return {std::string(strip(rest.substr(1))), true};
  if (blank(rest)) return {"", true};
  return {"", false};
}

bool isMarkedExplanation(std::string_view text) {
  if (base::Fields(text).size() < 3) return false;
  const std::string lower = base::ToLower(base::TrimSpace(text));
  for (std::string_view p : {"none", "n/a", "no dispute", "not applicable"})
    if (base::HasPrefix(lower, p)) return false;
  return true;
}

std::pair<std::string, bool> parseMarkedSection(std::string_view text, std::string_view marker) {
  const std::string normalised = base::ReplaceAll(text, "\r\n", "\n");
  const auto lines = base::Split(normalised, "\n");
  for (size_t i = lines.size(); i-- > 0;) {
    auto [first, is_marker] = cutMarker(lines[i], marker);
    if (!is_marker) continue;
    std::vector<std::string> parts{first};
    for (size_t j = i + 1; j < lines.size(); ++j) parts.emplace_back(lines[j]);
    std::string section(base::TrimSpace(base::Join(parts, "\n")));
    if (!isMarkedExplanation(section)) return {"", false};
    if (section.size() > 4000) section = std::string(base::TruncateBytes(section, 4000)) + "…";
    return {section, true};
  }
  return {"", false};
}

std::string ruleDisputeSummary(std::string_view dispute) {
  std::string_view s = base::TrimSpace(dispute);
  s = s.substr(0, s.find('\n'));
  if (s.size() > 240) return std::string(base::TruncateBytes(s, 240)) + "…";
  return std::string(s);
}

std::optional<piDispute> piRuleDispute(agentloop::Engine* e) {
  if (!e || !e->Graph) return std::nullopt;
  const auto bb = e->BlackboardCopy();
  auto nodes = e->Graph->NodesSorted();
  std::optional<piDispute> found;
  for (const auto& n : nodes) {
    if (n->Kind != "pi_agent" || n->Status != agentloop::StatusPassed) continue;
    std::string answer;
    auto it = bb.find("out:" + n->ID);
    if (it != bb.end() && it->is_string() && !blank(it->get<std::string>()))
      answer = it->get<std::string>();
    else
      answer = n->OutputText("text");
    auto [section, ok] = parseMarkedSection(answer, "RULE DISPUTE:");
    if (ok) found = piDispute{n->ID, section};
  }
  return found;
}

base::Result<piAgentNodeSpec> decodePiAgentNodeSpec(const nlohmann::json& spec) {
  piAgentNodeSpec s;
  if (spec.is_null()) return s;
  if (!spec.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(spec.type_name()) +
                      " into piAgentNodeSpec");
  auto str = [&](std::string_view key, std::string& out) -> base::Status {
    const auto* v = findFold(spec, key);
    if (!v || v->is_null()) return base::Ok();
    if (!v->is_string())
      return base::Fail("json: field \"" + std::string(key) + "\": expected a string");
    out = v->get<std::string>();
    return base::Ok();
  };
  TRY_STATUS(str("prompt", s.Prompt));
  TRY_STATUS(str("model", s.Model));
  TRY_STATUS(str("thinking", s.Thinking));
  TRY_STATUS(str("capture_key", s.CaptureKey));
  TRY_STATUS(str("session", s.Session));
  if (const auto* v = findFold(spec, "tools"); v && !v->is_null()) {
    if (!v->is_array()) return base::Fail("json: field \"tools\": expected a list of strings");
    for (const auto& t : *v) {
      if (!t.is_string()) return base::Fail("json: field \"tools\": expected a list of strings");
      s.Tools.push_back(t.get<std::string>());
    }
  }
  if (const auto* v = findFold(spec, "mcp"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("json: field \"mcp\": expected a boolean");
    s.MCP = v->get<bool>();
  }
  if (const auto* v = findFold(spec, "timeout_s"); v && !v->is_null()) {
    if (v->is_number_integer())
      s.TimeoutS = v->get<int64_t>();
    else if (v->is_number_float())
      s.TimeoutS = static_cast<int64_t>(v->get<double>());
    else
      return base::Fail("json: field \"timeout_s\": expected an integer");
  }
  return s;
}

std::chrono::seconds piAgentTimeout(int64_t timeout_s) {
  if (timeout_s <= 0) return std::chrono::seconds(1200);
  return std::chrono::seconds(std::min<int64_t>(timeout_s, 7200));
}

std::string stripTessivaneLinks(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      out.push_back(text[i++]);
      continue;
    }
    // The link text: up to the first unescaped "]".
    size_t j = i + 1;
    std::string label;
    bool closed = false;
    while (j < text.size()) {
      if (text[j] == '\\' && j + 1 < text.size()) {
        label.push_back(text[j + 1]);
        j += 2;
        continue;
      }
      if (text[j] == ']') {
        closed = true;
        break;
      }
      if (text[j] == '[') break;
      label.push_back(text[j++]);
    }
    constexpr std::string_view kTarget = "](tessivane://";
    if (closed && text.substr(j, kTarget.size()) == kTarget) {
      size_t k = j + kTarget.size();
      while (k < text.size() && text[k] != ')' &&
             !base::IsSpace(static_cast<unsigned char>(text[k])))
        ++k;
      if (k < text.size() && text[k] == ')') {
        out += label;
        i = k + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string piAgentExecutor::model(const std::string& spec_model) const {
  std::string m(base::TrimSpace(spec_model));
  if (!m.empty()) return m;
  if (!g) return "";
  const auto cfg = g->GetConfig();
  m = std::string(base::TrimSpace(cfg.ModelIDForAgentRole("coder")));
  if (!m.empty()) return m;
  return cfg.DefaultModelID;
}

base::Status piAgentExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  auto spec = decodePiAgentNodeSpec(node.Spec);
  if (!spec)
    return base::Fail(base::Wrap(spec.error(), "coding agent node " + node.ID + ": invalid spec"));
  auto fail = [&](std::string text) {
    node.Status = agentloop::StatusFailed;
    node.LastErr = std::move(text);
    return base::Ok();
  };
  std::shared_ptr<PiAgentSandbox> box = sandbox ? sandbox() : nullptr;
  if (!box)
    return fail(
        "The coding agent needs the Tessivane agent runtime, which is not available to this run");

  std::string prompt = interpolateRuntime(spec->Prompt, e, ec.Node.get());
  prompt = std::string(base::TrimSpace(stripTessivaneLinks(prompt)));
  if (prompt.empty()) return fail("The coding agent's prompt is empty after interpolation");

  const nlohmann::json bb = e.BlackboardCopy();
  auto bbString = [&](const std::string& key) -> std::optional<std::string> {
    auto it = bb.find(key);
    if (it == bb.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto goal = bbString("tessivane:goal-image-context")) prompt += *goal;

  const std::string permission = node.EffectivePermission();
  const bool read_only = permission == agentloop::PermReadOnly;
  const bool run_changed = !workspaceTouchedFiles(bb).empty();

  PiAgentInvocation inv;
  if (!read_only) {
    if (auto fix = bbString("tessivane:target-fix-context"); fix && !blank(*fix)) {
      prompt += "\n\n" + std::string(base::TrimSpace(*fix)) + "\n";
      auto it = bb.find("services/agentloop/target-fix-targets");
      if (it != bb.end() && it->is_array()) inv.FixTargets = *it;
      if (!inv.FixTargets.empty()) prompt += targetFixCheckNote(run_changed);
    }
  }
  prompt += piProjectToolchainContext(e.Workdir, read_only);
  const std::string scratch = RunTmpDir(e.Workdir, e.RunID);
  prompt += "\n\nTMP_DIR: " + scratch +
            " (scratchpad for attachments, notes and intermediate files; keep them out of "
            "PROJECT_ROOT).\n";
  const std::string instructions =
      agentloop::OutputContractInstructions(node.Output ? &*node.Output : nullptr);
  if (!instructions.empty()) prompt += "\n" + instructions + "\n";

  inv.RunID = e.RunID;
  inv.NodeID = node.ID;
  inv.Title = node.Title;
  inv.Workdir = e.Workdir;
  inv.ProjectRoot = e.Workdir;
  inv.ScratchDir = scratch;
  inv.ReadOnly = read_only;
  inv.Prompt = prompt;
  inv.Model = model(spec->Model);
  inv.Thinking = spec->Thinking;
  inv.ContextWindow = 131072;
  inv.Tools = spec->Tools;
  inv.MCP = spec->MCP;
  inv.Timeout = piAgentTimeout(spec->TimeoutS);
  inv.Session = std::string(base::TrimSpace(spec->Session));
  inv.CardToken = "card_" + base::RandomHex(12);
  inv.RunChangedFiles = run_changed;

  auto sink = activity ? activity : [](const piToolActivity& a) { emitPiToolActivity(a); };
  piProgressWatchdog watchdog(kPiRepeatLimit, clock);
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  auto cc = std::make_shared<causeCancel>();
  cc->cancel = cancel;
  std::jthread ticker([&, run_ctx = run_ctx] {
    while (!run_ctx.WaitFor(tick)) {
      const auto now = clock ? clock() : std::chrono::system_clock::now();
      if (watchdog.overdue(now)) cc->Cancel(kPiNoProgressCause);
    }
  });
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{cancel};

  sink(piToolActivity{.RunID = e.RunID, .NodeID = node.ID, .Kind = "phase", .Phase = "prepare"});

  auto runOnce = [&](const PiAgentInvocation& invocation) {
    base::Channel<std::string> pipe(16);
    base::Channel<piAgentTranscript> queue(1);
    std::jthread reader([&] {
      piStreamParser parser([&](const piStreamRecord& rec) {
        if (auto a = piToolActivityFor(e.RunID, node.ID, rec)) sink(*a);
        if (watchdog.observe(rec)) cc->Cancel(kPiNoProgressCause);
      });
      const auto bg = base::Context::Background();
      for (;;) {
        auto chunk = pipe.Recv(bg);
        if (!chunk) break;
        parser.Feed(*chunk);
      }
      parser.Finish();
      (void)queue.Send(bg, parser.transcript());
    });
    runStep step;
    step.run = box->RunPiAgent(run_ctx, invocation, [&](std::string_view bytes) {
      (void)pipe.Send(base::Context::Background(), std::string(bytes));
    });
    pipe.Close();
    auto t = queue.Recv(base::Context::Background());
    reader.join();
    if (t) step.transcript = std::move(*t);
    return step;
  };

  std::vector<std::string> touched;
  std::set<std::string> touched_seen;
  auto addTouched = [&](const base::Result<PiAgentRun>& r) {
    if (!r) return;
    for (const auto& p : r->Changed)
      if (touched_seen.insert(p).second) touched.push_back(p);
  };

  runStep current = runOnce(inv);
  addTouched(current.run);
  int continuations = 0;
  const bool keeps_sessions = dynamic_cast<piSessionCloser*>(box.get()) != nullptr;
  if (keeps_sessions && !inv.Session.empty() && !read_only) {
    std::string previous_key;
    while (continuations < 3 && current.run && !watchdog.isStuck() && !ctx.Done()) {
      auto [next_prompt, key] = piContinuation(current.transcript);
      if (next_prompt.empty()) break;
      if (!key.empty() && key == previous_key) break;
      previous_key = key;
      PiAgentInvocation again = inv;
      again.Prompt = next_prompt;
      runStep next = runOnce(again);
      ++continuations;
      addTouched(next.run);
      next.transcript = mergePiTranscripts(current.transcript, next.transcript);
      current = std::move(next);
    }
  }

  if (auto err = ctx.Err()) return base::Fail(*err);

  const piAgentTranscript& t = current.transcript;
  const int exit = current.run ? current.run->Exit : 0;
  const std::string stderr_tail = current.run ? current.run->StderrTail : std::string();
  node.SetOutput("text", cutWith(t.FinalText, 16000, "…(truncated)"));
  node.SetOutput("exit", exit);
  node.SetOutput("model", t.Model);
  node.SetOutput("stop_reason", t.StopReason);
  node.SetOutput("input_tokens", t.InputTokens);
  node.SetOutput("output_tokens", t.OutputTokens);
  node.SetOutput("output_limit_hits", t.OutputLimitHits);
  node.SetOutput("compactions", t.Compactions);
  node.SetOutput("compaction_failures", t.CompactionFailures);
  node.SetOutput("continuations", continuations);
  node.SetOutput("tools", t.ToolNames);
  node.SetOutput("changed_files", t.ChangedFiles);
  node.SetOutput("stderr", cutWith(stderr_tail, 4000, "…(truncated)"));
  if (touched.empty())
    node.EraseOutput("touched");
  else
    node.SetOutput("touched", touched);
  const std::string touched_key = std::string(agentloop::kTouchedKeyPrefix) + node.ID;
  e.UpdateBlackboard(touched_key, [&](const nlohmann::json& prev) {
    return nlohmann::json(accumulatedTouched(prev, touched));
  });

  if (watchdog.isStuck()) return fail(watchdog.report());
  if (!current.run) return fail("The coding agent could not run: " + current.run.error().message());
  if (auto bad = piAgentOutcome(exit, t)) {
    std::string text = *bad;
    const std::string tail(base::TrimSpace(stderr_tail));
    if (!tail.empty()) text += "\n" + cutWith(tail, 2000, "…(truncated)");
    return fail(std::move(text));
  }
  node.Status = agentloop::StatusPassed;
  const std::string key = spec->CaptureKey.empty() ? "out:" + node.ID : spec->CaptureKey;
  e.SetCanonicalBlackboard(key, t.FinalText);
  return base::Ok();
}

}  // namespace tessivane::services
