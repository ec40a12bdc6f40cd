// Route evaluation on flow edges: the route context, the two kinds of evaluator, and the host's
// route-script runner.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_guards.h"
#include "internal/agentloop/readonly_workspace.h"
#include "internal/agentloop/route_eval.h"
#include "internal/agentloop/route_functions.h"
#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kRouteTextLimit = 65536;
constexpr size_t kRouteOutputLimit = 2048;

nlohmann::ordered_json ScriptSpecJSON(const RouteScriptSpec& s) {
  nlohmann::ordered_json j;
  j["cmd"] = s.Cmd;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Dir.empty()) j["dir"] = s.Dir;
  if (s.TimeoutS != 0) j["timeout_s"] = s.TimeoutS;
  return j;
}

}  // namespace

bool isFailureEdge(const Edge& e) {
  return e.Type == EdgeOnFailure || e.FromPort == "failure" || e.FromPort == "fail";
}

base::Error makeRouteEvaluationError(std::string from, std::string to, std::string kind,
                                     const base::Error& cause) {
  auto d = std::make_shared<routeEvaluationError>();
  d->From = from;
  d->To = to;
  d->Kind = kind;
  const std::string text =
      "route " + from + " -> " + to + " (" + kind + " evaluator) failed: " + cause.message();
  // The text of its own, the edge for the walk, and the cause still reachable.
  return base::WrapAs(base::Join({base::Error::WithDetail(text, std::move(d)), cause}), text);
}

std::vector<Edge> routeEvaluationOrder(const std::vector<Edge>& edges) {
  std::vector<Edge> routed, plain;
  for (const auto& e : edges) (e.Route ? routed : plain).push_back(e);
  std::stable_sort(routed.begin(), routed.end(), [](const Edge& a, const Edge& b) {
    if (a.Route->Order != b.Route->Order) return a.Route->Order < b.Route->Order;
    return a.To < b.To;
  });
  routed.insert(routed.end(), plain.begin(), plain.end());
  return routed;
}

std::string clampHeadTail(std::string_view text, size_t limit) {
  static constexpr std::string_view kMarker = "\n…(truncated)…\n";
  if (limit >= text.size()) return std::string(text);
  if (limit < kMarker.size()) return std::string(base::TruncateBytes(text, limit));
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t head = (limit - kMarker.size()) / 2;
  while (head > 0 && cont(head)) --head;
  size_t tail = text.size() + head - limit + kMarker.size();
  while (tail < text.size() && cont(tail)) ++tail;
  return std::string(text.substr(0, head)) + std::string(kMarker) + std::string(text.substr(tail));
}

std::string routeContextOutputs(const nlohmann::json& bb, const std::string& node_id) {
  auto it = bb.find("pub:" + node_id);
  if (it == bb.end() || !it->is_string()) return "{}";
  const std::string text(base::TrimSpace(it->get<std::string>()));
  if (!text.starts_with("{")) return "{}";
  auto parsed = detail::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return "{}";
  return text;
}

std::string routeScriptSHA256(const RouteScriptSpec* spec) {
  auto bytes = spec ? base::Marshal(ScriptSpecJSON(*spec)) : base::Result<std::string>("null");
  return base::Sha256Hex(bytes ? *bytes : "null");
}

base::Result<std::string> Engine::routeContextJSON(const NodePtr& node, const FlowContext* fc,
                                                   const Edge& e) {
  const nlohmann::json bb = BlackboardCopy();
  std::string text;
  if (auto it = bb.find("out:" + node->ID); it != bb.end() && it->is_string())
    text = clampHeadTail(it->get<std::string>(), kRouteTextLimit);
  int64_t visits = 0;
  if (fc)
    if (auto it = fc->Visits.find(node->ID); it != fc->Visits.end()) visits = it->second;
  std::string cls, err;
  if (isFailureEdge(e)) {
    cls = normalizeErrClass(node->ErrClass);
    err = clampHeadTail(node->LastErr, kRouteTextLimit);
  }
  const std::string outputs = routeContextOutputs(bb, node->ID);
  nlohmann::ordered_json j;
  j["step"] = node->ID;
  j["kind"] = node->Kind;
  j["status"] = node->Status;
  j["passed"] = node->Status == StatusPassed || node->Status == StatusSkipped;
  j["failed"] = node->Status == StatusFailed;
  j["visits"] = visits;
  j["classVisits"] = visits;
  j["class"] = cls;
  j["decision"] = "";
  j["error"] = err;
  j["text"] = text;
  auto parsed = nlohmann::ordered_json::parse(outputs, nullptr, false);
  j["outputs"] = parsed.is_discarded() ? nlohmann::ordered_json::object() : parsed;
  j["route"] = {{"from", e.From}, {"to", e.To}};
  auto bytes = base::Marshal(j);
  if (!bytes) return base::Fail(bytes.error());
  return *bytes;
}

base::Result<bool> Engine::runRouteScript(const base::Context& ctx, const NodePtr& node,
                                          const std::string& context_json, RouteEvaluation& rec,
                                          const Edge& e) {
  if (!e.Route || !e.Route->Script) return base::Fail("script route has no command");
  if (!routeScript)
    return base::Fail(
        "this host cannot run script routes (no route-script runner is configured)");
  RouteScriptRequest req{node->ID, e.From, e.To, *e.Route->Script, context_json};
  auto [res, err] = routeScript(ctx, *this, req);
  rec.ExitCode = res.ExitCode;
  rec.Stdout = clampHeadTail(res.Stdout, kRouteOutputLimit);
  rec.Stderr = clampHeadTail(res.Stderr, kRouteOutputLimit);
  if (err) return base::Fail(*err);
  if (res.ExitCode == 0) return true;
  if (res.ExitCode > 0) return false;
  return base::Fail("route script ended abnormally (exit " + std::to_string(res.ExitCode) + ")");
}

base::Result<bool> Engine::evaluateRoute(const base::Context& ctx, const NodePtr& node,
                                         const FlowContext* fc, const std::string& guard,
                                         const Edge& e) {
  const auto start = std::chrono::steady_clock::now();
  const std::string kind = e.Route ? e.Route->Kind : "";
  RouteEvaluation rec;
  rec.From = e.From;
  rec.To = e.To;
  rec.Guard = guard;
  rec.Evaluator = kind;
  std::optional<base::Error> cause;
  bool result = false;
  auto cj = routeContextJSON(node, fc, e);
  if (!cj) {
    cause = base::Wrap(cj.error(), "build route context");
  } else if (kind == RouteKindFunction) {
    rec.SourceSHA256 = routeSourceSHA256(e.Route->Function);
    auto fn = compiledRouteFunction(e.Route->Function);
    if (!fn) {
      cause = fn.error();
    } else {
      auto out = evalRouteFunction(ctx, fn->get(), *cj);
      rec.Logs = std::move(out.logs);
      result = out.result;
      cause = out.err;
    }
  } else if (kind == RouteKindScript) {
    rec.SourceSHA256 = routeScriptSHA256(e.Route->Script.get());
    auto r = runRouteScript(ctx, node, *cj, rec, e);
    if (r) result = *r;
    else cause = r.error();
  } else {
    cause = base::Error("unknown route evaluator kind " + base::Quote(kind));
  }
  rec.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (cause) {
    rec.Result = "error";
    rec.Error = cause->message();
  } else {
    rec.Result = result ? "true" : "false";
  }
  emit({.Type = "flow_route_evaluated",
        .NodeID = node->ID,
        .Detail = e.From + " -> " + e.To + " [" + guard + "] " + kind + " route: " + rec.Result,
        .Route = rec});
  if (cause) return base::Fail(makeRouteEvaluationError(e.From, e.To, kind, *cause));
  return result;
}

// ---- the route-script runner ----

namespace {

constexpr size_t kScriptOutputCap = 64 * 1024;

std::pair<RouteScriptResult, std::optional<base::Error>> ScriptFailure(RouteScriptResult res,
                                                                       std::string text) {
  return {std::move(res), base::Error(std::move(text))};
}

}  // namespace

RouteScriptFunc newRouteScriptRunner(std::string run_dir) {
  return [run_dir](const base::Context& ctx, Engine& e, const RouteScriptRequest& req)
             -> std::pair<RouteScriptResult, std::optional<base::Error>> {
    RouteScriptResult res;
    if (run_dir.empty())
      return ScriptFailure(res, "route scripts need the run folder for their temp directory");
    const int timeout_s = req.Script.TimeoutS <= 0 ? 30 : std::min(req.Script.TimeoutS, 300);

    std::string ctx_path = base::filepath::Join({run_dir, "route-context-XXXXXX.json"});
    const int fd = ::mkstemps(ctx_path.data(), 5);
    if (fd < 0)
      return ScriptFailure(res, std::string("could not write the route context file: ") +
                                    std::strerror(errno));
    ::close(fd);
    struct Remove {
      std::string path;
      ~Remove() { ::unlink(path.c_str()); }
    } remove{ctx_path};
    if (auto st = base::WriteFile(ctx_path, req.Context); !st)
      return ScriptFailure(res, "could not write the route context file: " + st.error().message());

    const std::string confine = "route script could not run read-only: ";
    auto ro = BeginReadOnlyWorkspace(e.Workdir);
    if (!ro)
      return ScriptFailure(res, confine + "could not establish an isolated read-only workspace: " +
                                    ro.error().message());
    std::error_code ec;
    const std::string tmp = base::filepath::Join({run_dir, "tmp"});
    std::filesystem::create_directories(tmp, ec);
    auto tmp_dir = ro->AllowWritableDir(tmp);
    if (!tmp_dir) return ScriptFailure(res, confine + tmp_dir.error().message());
    auto workdir = ResolveWorkspaceWorkdir(ro->workdir(), req.Script.Dir);
    if (!workdir) return ScriptFailure(res, confine + workdir.error().message());
    auto program = base::LookPath(req.Script.Cmd);
    if (!program) return ScriptFailure(res, "route script failed to start: " + program.error().message());
    std::vector<std::string> texts = {*program};
    texts.insert(texts.end(), req.Script.Args.begin(), req.Script.Args.end());
    if (auto st = ro->RejectSourceReferences(texts); !st)
      return ScriptFailure(res, confine + st.error().message());

    WorkspaceCommand wc;
    wc.command.path = *program;
    wc.command.args = req.Script.Args;
    wc.command.dir = *workdir;
    std::vector<std::string> env;
    for (char** v = environ; v && *v; ++v) {
      std::string_view kv(*v);
      if (kv.starts_with("GIT_DIR=") || kv.starts_with("GIT_WORK_TREE=") ||
          kv.starts_with("GIT_INDEX_FILE="))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("TESSIVANE_ROUTE_CONTEXT=" + ctx_path);
    env.push_back("TESSIVANE_TMP_DIR=" + *tmp_dir);
    env.push_back("TMPDIR=" + *tmp_dir);
    wc.command.env = std::move(env);
    wc.command.stdout_output.limit = kScriptOutputCap;
    wc.command.stderr_output.limit = kScriptOutputCap;
    if (auto st = ro->ConstrainCommand(wc); !st)
      return ScriptFailure(res, confine + st.error().message());

    auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(timeout_s));
    auto ran = RunWorkspaceCommand(tctx, std::move(wc));
    cancel();
    if (ctx.Done()) return {res, *ctx.Err()};
    if (!ran) {
      if (const auto* partial = base::PartialResult(ran.error())) {
        res.Stdout = partial->out;
        res.Stderr = partial->err;
      }
      if (tctx.Done())
        return ScriptFailure(res, "route script timed out after " + std::to_string(timeout_s) + "s");
      if (ran.error().As<base::StartErrorDetail>())
        return ScriptFailure(res, "route script failed to start: " + ran.error().message());
      return ScriptFailure(res, confine + ran.error().message());
    }
    res.ExitCode = ran->signal != 0 ? -1 : ran->exit_code;
    res.Stdout = ran->out;
    res.Stderr = ran->err;
    auto writes = ro->AttemptedWrites();
    if (!writes)
      return ScriptFailure(res, "could not verify the route script's read-only workspace delta: " +
                                    writes.error().message());
    if (!writes->empty()) {
      std::vector<std::string> shown(writes->begin(),
                                     writes->begin() + std::min<size_t>(writes->size(), 5));
      return ScriptFailure(
          res, "read-only route script attempted to modify " + std::to_string(writes->size()) +
                   " workspace path(s) (" + base::Join(std::span<const std::string>(shown), ", ") +
                   "); its changes were discarded — write intermediate files to $TESSIVANE_TMP_DIR");
    }
    if (ran->signal != 0) return ScriptFailure(res, "route script was killed by a signal");
    return {res, std::nullopt};
  };
}

}  // namespace tessivane::agentloop
