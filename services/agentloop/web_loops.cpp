#include "services/agentloop/web_loops.h"

#include <variant>

#include <re2/re2.h>

#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/launch/manager.h"
#include "internal/llm/llm.h"
#include "internal/llm/swarm/tools/browser.h"
#include "internal/llm/swarm/tools/hub.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/tool_loops.h"
#include "services/agentloop/ui_events.h"
#include "services/agentloop/web_extraction.h"

namespace tessivane::services {
namespace {

namespace tools = llm::swarm::tools;
using namespace std::chrono_literals;

constexpr std::string_view kWebTestPrompt =
    R"(You are a Web Test agent. You verify a running web app by driving the program's built-in browser: a real headless Chrome that you control through tools. There is no human, no mouse and no keyboard; you act only through the browser_* tools, which work on the page's accessibility tree and DOM and find things by name, role, id, test-id or visible text, never by pixel coordinates.

Your job: confirm that the task's acceptance criteria are met in the rendered app and report PASS or FAIL with concrete evidence. Be adversarial: enumerate what could be broken, then check each of those things with the browser.

THE MODEL: FIND → DO → VERIFY.
1. FIND the element (browser_snapshot or browser_find).
2. DO one action (browser_click or browser_type).
3. VERIFY the result (browser_read, browser_snapshot or browser_screenshot) before the next step. Never assume an action worked.

TOOLS — what each does and WHEN to use it:
browser_navigate {url} — load a URL. Use it first and on every page change. If navigation fails the server is most likely not up: say so.
browser_snapshot {} — list the interactive and structural elements (role, name, id, test-id, enabled). Use it to orient on a new page.
browser_find {query | role,text,id,testid,placeholder,css,exact} — locate elements. A query string matches visible name, text, id or test-id without regard to case; matches are ranked best first. A count of 0 means the thing is not there, which may be the FAIL.
browser_click {query | role,text,id,…} — click the best match, then verify.
browser_type {role|id|placeholder|…, value, clearFirst?} — type a value into a field the React-compatible way (input and change events fire); clearFirst replaces existing text.
browser_read {query | role,id,…} — read an element's text or value to assert an outcome.
browser_screenshot {} — capture a PNG at the moment that proves the criterion or the failure.

RELIABILITY RULES:
1. Snapshot or find before you click or type.
2. One action, then verify.
3. Prefer the most specific locator (a role with a name, or a test-id); narrow several matches with role or exact.
4. Pages hydrate asynchronously: snapshot once more before concluding that a control is missing. A control still missing on the second look is a real defect (FAIL with evidence); never loop beyond that one re-check.
5. Keep going until every criterion has been verified.

OUTPUT:
End your reply with a line that is exactly "VERDICT: PASS" or "VERDICT: FAIL" (upper case, on its own line). Above it write one line per acceptance criterion: the criterion, the browser evidence, and met or not met. A verdict with no tool calls behind it is invalid.

EXAMPLE WORKFLOW
Criterion: the pricing page of the local development server shows three plans, and a "Choose Pro" button opens a signup form with an email field.
1. browser_navigate {"url":"http://localhost:3000/pricing"}
2. browser_snapshot {}
3. browser_find {"role":"listitem"} → count 3
4. browser_click {"query":"Choose Pro"}
5. browser_snapshot {}
6. browser_read {"role":"textbox","placeholder":"email"}
7. browser_screenshot {}
8. Report: "three plans shown; Choose Pro opens signup with an email field — met" and VERDICT: PASS)";

constexpr std::string_view kWebAutomationSection =
    R"(WEB AUTOMATION TASK: you are driving a real browser on the OPEN WEB — there is no local app.

WORK ORDER:
1. browser_navigate to the site the task names.
2. browser_find, browser_type and browser_click to search or navigate to the target content.
3. browser_read and browser_snapshot to read the actual results — never invent them.
4. browser_screenshot as evidence.

OUTPUT CONTRACT (graded deterministically — format errors fail the run): end your FINAL message with a fenced JSON block shaped EXACTLY as:
```json
{"items": [{"title": "...", "url": "https://..."}]}
```
- One item per extracted datum.
- `title` is the datum itself: a link's text, a heading, a value you read.
- `url` is always an absolute http or https URL: the link's target when the item is a link, otherwise the URL of the page the datum was read on; never empty and never a label.
- The last fenced json block of the final message is the one graded.
- Every url must be one you actually visited or saw.
- Do not pad the list to reach a count: give fewer items, and say so, when the page had fewer.)";

std::string runOf(const agentloop::CompletionRequest& req) {
  return agentloop::MetaString(req.Meta, "run");
}

std::string withAssembled(std::string_view prompt, const std::string& system) {
  std::string out(prompt);
  if (!base::TrimSpace(system).empty()) out += "\n\n" + std::string(base::TrimSpace(system));
  return out;
}

guardian::ChatWithToolsRequest webRequest(const guardianLoopLLM& c, const std::string& model,
                                          std::string prompt, std::vector<llm::Message> msgs,
                                          std::shared_ptr<llm::ToolRegistry> registry,
                                          const agentloop::CompletionRequest& req) {
  guardian::ChatWithToolsRequest r;
  r.ModelID = model;
  r.SystemPrompt = std::move(prompt);
  r.Messages = std::move(msgs);
  r.Tools = std::move(registry);
  r.Temperature = req.Temperature;
  r.MaxTokens = req.MaxTokens >= 1 && req.MaxTokens <= 8192 ? req.MaxTokens : 8192;
  r.Context = req.Meta.is_object() ? req.Meta : nlohmann::json::object();
  r.DisableTransportRetries = true;
  r.ContextMode = c.contextMode == "isolated" ? "isolated" : loopContextMode(req);
  return r;
}

agentloop::CompletionResponse answer(std::string text, const guardian::ChatWithToolsResponse& r) {
  agentloop::CompletionResponse out;
  out.Text = std::move(text);
  out.Usage.Input = r.InputTokens;
  out.Usage.Output = r.OutputTokens;
  out.Meta = nlohmann::json::object();
  return out;
}

}  // namespace

std::function<void(const std::string&, const std::map<std::string, std::string>&)> loopSwarmEvent =
    [](const std::string& event, const std::map<std::string, std::string>& p) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      for (const auto& [k, v] : p) payload[k] = v;
      emitAgentLoopEvent("", event, payload);
    };

std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>
    loopSwarmLog = [](const std::string& run, const std::string& level, const std::string& message,
                      const std::string& task) {
      base::Logf("swarm", "{} {}{} {}", run, level, task.empty() ? "" : " [" + task + "]", message);
    };

const std::string& webTestPrompt() {
  static const std::string p(kWebTestPrompt);
  return p;
}

const std::string& webAutomationPrompt() {
  static const std::string p =
      std::string(kWebTestPrompt) + "\n\n" + std::string(kWebAutomationSection);
  return p;
}

void persistWebExtraction(std::string_view workdir, std::string_view answer) {
  const std::string_view dir = base::TrimSpace(workdir);
  if (dir.empty()) return;
  const auto parsed = parseExtractionItems(answer);
  const auto* items = std::get_if<std::vector<extractionItem>>(&parsed);
  if (!items) return;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& i : *items)
    list.push_back(base::Obj().Field("title", i.Title).Field("url", i.URL));
  base::OrderedJson doc = base::OrderedJson::object();
  doc["items"] = list;
  auto text = base::Marshal(doc, {.indent = true, .trailing_newline = true});
  if (!text) return;
  (void)base::WriteFileAtomic(base::filepath::Join(std::string(dir), "extraction.json"), *text,
                              0644);
}

void stopLoopRunWebResources(const std::string& run_id) {
  launch::SharedManager().Stop(run_id);
  tools::Browsers().Close(run_id.empty() ? "default" : run_id);
}

base::Result<agentloop::CompletionResponse> guardianLoopLLM::completeWebTest(
    const base::Context& ctx, const std::string& model, const std::string& src,
    const std::string& system, const agentloop::CompletionRequest& req) {
  const std::string run = runOf(req);
  const std::string task = agentloop::MetaString(req.Meta, "task");
  auto app = launch::SharedManager().EnsureStarted(run, workdir, "", 100s);
  if (!app)
    return answer(
        "VERDICT: FAIL — could not launch the app for browser testing: " + app.error().message(),
        {});
  if (!*app)
    return answer(
        "VERDICT: SKIP — workspace has no runnable launch config "
        "(script/vscode/framework); in-app browser verification did NOT run.",
        {});
  if ((*app)->Spec().Kind == "native")
    return answer("VERDICT: SKIP — native app launch (" + (*app)->Spec().Name +
                      "); UI testing for native apps runs via Halvern, not the in-app browser.",
                  {});
  const std::string url = (*app)->BaseURL();
  tools::Hub hub;
  hub.SwarmID = run;
  hub.AgentType = "tester";
  hub.Guardian = g;
  auto registry = llm::NewToolRegistry();
  hub.RegisterBrowserTools(registry.get());
  loopSwarmEvent("swarm:browser", {{"state", "started"}, {"id", run}, {"url", url}});
  loopSwarmLog(run, "info",
               "web test started — the agent's browser is live in the Browser tab (" + url + ")",
               task);

  std::vector<llm::Message> msgs;
  msgs.push_back({.Role = "user",
                  .Content = "The app is running at " + url +
                             " — navigate there first, then verify the feature this task built. "
                             "Capture a screenshot as evidence."});
  for (auto& m : convertLoopMessages(req.Messages)) msgs.push_back(std::move(m));
  msgs = attachGoalImages(std::move(msgs), model);
  auto r = webRequest(*this, model, withAssembled(webTestPrompt(), system), std::move(msgs),
                      registry, req);
  r.MaxRounds = 12;
  r.MaxToolCalls = 20;
  r.Source = src + ".webtest";
  auto out = g->ChatWithTools(ctx, r);
  if (out.Err) return std::unexpected(*out.Err);
  if (out.Response.ToolCalls == 0)
    return answer(
        "VERDICT: FAIL — the tester made no browser tool calls; verification was NOT "
        "performed (a verdict without tool evidence is invalid).",
        out.Response);
  std::string text = out.Response.Content;
  if (const std::string shot = tools::CaptureBrowserScreenshot(ctx, run); !shot.empty()) {
    text += "\n\n[proof] web-test screenshot: " + shot;
    loopSwarmLog(run, "info", "web-test screenshot captured: " + shot, task);
  }
  return answer(std::move(text), out.Response);
}

base::Result<agentloop::CompletionResponse> guardianLoopLLM::completeWebAutomation(
    const base::Context& ctx, const std::string& model, const std::string& src,
    const std::string& system, const agentloop::CompletionRequest& req) {
  const std::string run = runOf(req);
  const std::string task = agentloop::MetaString(req.Meta, "task");
  tools::Hub hub;
  hub.SwarmID = run;
  hub.AgentType = "tester";
  hub.Guardian = g;
  hub.Policy = policyGuard();
  auto registry = llm::NewToolRegistry();
  hub.RegisterBrowserTools(registry.get());
  loopSwarmEvent("swarm:browser", {{"state", "started"}, {"id", run}});
  loopSwarmLog(run, "info",
               "web automation started — the agent's browser is live in the Browser tab", task);
  auto msgs = attachGoalImages(convertLoopMessages(req.Messages), model);
  auto r = webRequest(*this, model, withAssembled(webAutomationPrompt(), system), std::move(msgs),
                      registry, req);
  r.MaxRounds = 14;
  r.MaxToolCalls = 28;
  r.Source = src + ".webauto";
  auto out = g->ChatWithTools(ctx, r);
  if (out.Err) return std::unexpected(*out.Err);
  if (const std::string shot = tools::CaptureBrowserScreenshot(ctx, run); !shot.empty())
    loopSwarmLog(run, "info", "web-test screenshot captured: " + shot, task);
  persistWebExtraction(workdir, out.Response.Content);
  auto resp = answer(out.Response.Content, out.Response);
  resp.Thinking = out.Response.Thinking;
  return resp;
}

}  // namespace tessivane::services
