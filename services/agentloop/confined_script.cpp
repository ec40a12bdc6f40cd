#include "services/agentloop/confined_script.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/readonly_workspace.h"
#include "internal/agentloop/workspace_command.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tessivane::services {

namespace fp = base::filepath;
using K = confinedFailureKind;

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** v = environ; v && *v; ++v) out.emplace_back(*v);
  return out;
}

std::vector<std::string> withEnvironmentValue(const std::vector<std::string>& env,
                                              std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos &&
        base::EqualFold(base::TrimSpace(std::string_view(entry).substr(0, eq)), name))
      continue;
    out.push_back(entry);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

namespace {

// The cleaned absolute form of a path and, when different, the same with links resolved.
std::vector<std::string> pathCandidates(std::string_view path) {
  std::vector<std::string> out;
  auto abs = fp::Abs(path);
  if (!abs) return out;
  out.push_back(fp::Clean(*abs));
  if (auto resolved = fp::EvalSymlinks(out.front()); resolved) {
    std::string clean = fp::Clean(*resolved);
    if (clean != out.front()) out.push_back(std::move(clean));
  }
  return out;
}

}  // namespace

std::pair<std::string, bool> remapReadOnlyWorkspaceSinglePath(std::string_view value,
                                                              std::string_view live_workspace,
                                                              std::string_view copy_workspace) {
  if (!value.starts_with("/")) return {std::string(value), false};
  const auto roots = pathCandidates(live_workspace);
  const auto values = pathCandidates(value);
  for (const auto& root : roots)
    for (const auto& v : values) {
      auto rel = fp::Rel(root, v);
      if (!rel || *rel == ".." || rel->starts_with("../")) continue;
      if (*rel == ".") return {std::string(copy_workspace), true};
      return {fp::Join({std::string(copy_workspace), *rel}), true};
    }
  return {std::string(value), false};
}

std::pair<std::string, bool> remapReadOnlyWorkspacePath(std::string_view value,
                                                        std::string_view live_workspace,
                                                        std::string_view copy_workspace) {
  if (value.empty()) return {std::string(value), false};
  if (value.find(':') != std::string_view::npos) {
    std::vector<std::string> parts;
    bool any = false;
    for (auto part : base::Split(value, ":")) {
      auto [mapped, ok] = remapReadOnlyWorkspaceSinglePath(part, live_workspace, copy_workspace);
      any = any || ok;
      parts.push_back(std::move(mapped));
    }
    if (any) return {base::Join(parts, ":"), true};
  }
  return remapReadOnlyWorkspaceSinglePath(value, live_workspace, copy_workspace);
}

std::vector<std::string> readOnlyScriptEnvironment(const std::vector<std::string>& environ_list,
                                                   std::string_view live_workspace,
                                                   std::string_view copy_workspace,
                                                   std::string_view workdir) {
  const std::string root = fp::Dir(copy_workspace);
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", fp::Join({root, "home"})},
      {"TMPDIR", fp::Join({root, "tmp"})},
      {"TMP", fp::Join({root, "tmp"})},
      {"TEMP", fp::Join({root, "tmp"})},
      {"XDG_CACHE_HOME", fp::Join({root, "xdg-cache"})},
      {"XDG_CONFIG_HOME", fp::Join({root, "xdg-config"})},
      {"XDG_DATA_HOME", fp::Join({root, "xdg-data"})},
      {"XDG_STATE_HOME", fp::Join({root, "xdg-state"})},
  };
  static const std::set<std::string> kDropped = {
      "GIT_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
  static const std::set<std::string> kDroppedUnlessRemapped = {"OLDPWD",
                                                               "INIT_CWD",
                                                               "PROJECT_ROOT",
                                                               "TESSIVANE_PROJECT_ROOT",
                                                               "TESSIVANE_DEMO_PROJECT_ROOT",
                                                               "DEMO_PROJECT",
                                                               "GIT_WORK_TREE"};

  std::vector<std::string> out;
  std::set<std::string> present;
  bool pwd = false;
  for (const auto& entry : environ_list) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out.push_back(entry);
      continue;
    }
    const std::string name = entry.substr(0, eq);
    const std::string key = base::ToUpper(base::TrimSpace(name));
    if (kDropped.contains(key)) continue;
    bool overridden = false;
    for (const auto& [oname, ovalue] : overrides)
      if (oname == key) {
        out.push_back(name + "=" + ovalue);
        present.insert(oname);
        overridden = true;
        break;
      }
    if (overridden) continue;
    if (key == "PWD") {
      out.push_back(name + "=" + std::string(workdir));
      pwd = true;
      continue;
    }
    auto [mapped, ok] = remapReadOnlyWorkspacePath(std::string_view(entry).substr(eq + 1),
                                                   live_workspace, copy_workspace);
    if (ok) {
      out.push_back(name + "=" + mapped);
    } else if (!kDroppedUnlessRemapped.contains(key)) {
      out.push_back(entry);
    }
  }
  if (!pwd) out.push_back("PWD=" + std::string(workdir));
  for (const auto& [oname, ovalue] : overrides)
    if (!present.contains(oname)) out.push_back(oname + "=" + ovalue);
  return out;
}

std::string commandPolicy::blockedResolvedScriptReason(
    const std::string& command, const std::string& executable, const std::vector<std::string>& args,
    const std::string& stdin_text, const std::string& workdir,
    const std::string& execution_workspace, const std::string& run_id) const {
  if (!Resolved) return "";
  std::string text(base::TrimSpace(command + " " + base::Join(args, " ")));
  if (!executable.empty() && executable != command) text += "\n" + executable;
  if (!stdin_text.empty()) text += "\n" + stdin_text;
  if (!workdir.empty()) text += "\n" + workdir;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["command"] = text;
  payload["executable"] = executable;
  payload["argv0"] = command;
  payload["args"] = args.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(args);
  payload["stdin"] = stdin_text;
  payload["cwd"] = workdir;
  auto encoded = base::Marshal(payload);
  if (!encoded)
    return "could not encode resolved script for policy check: " + encoded.error().message();
  const nlohmann::json context = {{"source", "agentloop"},
                                  {"run_id", run_id},
                                  {"workdir", workdir},
                                  {"execution_workspace", execution_workspace}};
  auto refusal = Resolved(*encoded, context);
  if (!refusal) return refusal.error().message();
  if (!refusal->Reason.empty()) return refusal->Reason + " (" + refusal->Rule + ")";
  return "";
}

confinedScriptResult commandPolicy::runConfinedScript(const base::Context& ctx,
                                                      agentloop::Engine& e, bool read_only,
                                                      const confinedScriptRequest& req) const {
  confinedScriptResult res;
  auto fail = [&](K kind, std::string command, std::string reason) {
    res.Failure = confinedScriptFailure{
        .Kind = kind, .Command = std::move(command), .Reason = std::move(reason)};
    return res;
  };

  // 1. The basic rules, without the decision point.
  if (auto reason = basicBlockedReason(req.Command, req.Args, req.Dir, {}); !reason.empty())
    return fail(K::confinedFailureBlocked, req.Command, reason);
  if (unconfigured()) return fail(K::confinedFailureBlocked, req.Command, kUnconfiguredCommandPolicy);

  // 2. The execution workspace.
  std::string exec_workspace = e.Workdir;
  std::optional<agentloop::ReadOnlyWorkspace> ro;
  if (read_only) {
    auto begun = agentloop::BeginReadOnlyWorkspace(e.Workdir);
    if (!begun)
      return fail(
          K::confinedFailureIsolation,
          req.DisplayCommand.empty() ? req.Command : req.DisplayCommand,
          "could not establish an isolated read-only workspace: " + begun.error().message());
    ro.emplace(std::move(*begun));
    exec_workspace = ro->workdir();
  }
  // The copy is removed on every return (ReadOnlyWorkspace closes itself).

  // 3. The working folder.
  auto workdir = agentloop::ResolveWorkspaceWorkdir(exec_workspace, req.Dir);
  if (!workdir)
    return fail(read_only ? K::confinedFailureIsolation : K::confinedFailureBlocked, req.Command,
                workdir.error().message());

  // 4. The environment.
  std::optional<std::vector<std::string>> env;
  if (read_only) {
    env = readOnlyScriptEnvironment(processEnvironment(), e.Workdir, exec_workspace, *workdir);
    if (!req.WritableDir.empty()) {
      auto admitted = ro->AllowWritableDir(req.WritableDir);
      if (!admitted)
        return fail(K::confinedFailureIsolation, req.Command, admitted.error().message());
      env = withEnvironmentValue(*env, "TESSIVANE_TMP_DIR", *admitted);
      env = withEnvironmentValue(*env, "TMPDIR", *admitted);
    }
  }
  for (const auto& entry : req.Env) {
    if (!env) env = processEnvironment();
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    env = withEnvironmentValue(*env, name, value);
  }

  // 5. The executable.
  std::string program = req.Command;
  std::optional<base::Error> lookup_error;
  if (auto found = base::LookPath(req.Command); found) {
    program = *found;
  } else if (req.RequireExecutable) {
    return fail(K::confinedFailureStart, req.Command, found.error().message());
  } else {
    lookup_error = found.error();
  }

  // 6. Read-only inputs must not name the real workspace.
  if (read_only) {
    std::vector<std::string> texts = req.Args;
    texts.push_back(program);
    if (req.InspectStdin) texts.push_back(req.Stdin);
    if (auto st = ro->RejectSourceReferences(texts); !st)
      return fail(K::confinedFailureIsolation, req.Command, st.error().message());
  }

  // 7. The decision point on the resolved command.
  if (auto reason = blockedResolvedScriptReason(req.Command, program, req.Args,
                                                req.InspectStdin ? req.Stdin : "", *workdir,
                                                exec_workspace, e.RunID);
      !reason.empty())
    return fail(K::confinedFailureBlocked, req.Command, reason);

  // 8. The command.
  agentloop::WorkspaceCommand wc;
  wc.command.path = program;
  wc.command.args = req.Args;
  wc.command.dir = *workdir;
  if (read_only || !req.Env.empty()) wc.command.env = env;
  if (!req.Stdin.empty()) wc.command.stdin_input = base::Input::Data(req.Stdin);
  if (req.OutputLimit > 0) {
    wc.command.stdout_output.limit = static_cast<size_t>(req.OutputLimit);
    wc.command.stderr_output.limit = static_cast<size_t>(req.OutputLimit);
  }

  // 9. Confinement of read-only runs.
  if (read_only)
    if (auto st = ro->ConstrainCommand(wc); !st)
      return fail(K::confinedFailureIsolation, req.Command, st.error().message());

  // 10. Run.
  if (lookup_error) return fail(K::confinedFailureStart, req.Command, lookup_error->message());
  auto [tctx, cancel] =
      base::Context::WithTimeout(ctx, std::chrono::seconds(std::max(req.TimeoutS, 1)));
  auto ran = agentloop::RunWorkspaceCommand(tctx, std::move(wc));
  res.TimedOut = tctx.Done() && !ctx.Done();
  cancel();
  if (ran) {
    res.Stdout = std::move(ran->out);
    res.Stderr = std::move(ran->err);
    if (ran->signal != 0 || ran->exit_code < 0) {
      res.Exit = -1;
      res.Signalled = true;
    } else {
      res.Exit = ran->exit_code;
    }
  } else if (const base::ProcessResult* partial = base::PartialResult(ran.error())) {
    // Stopped by the time limit or the caller: ended by a signal.
    res.Stdout = partial->out;
    res.Stderr = partial->err;
    res.Exit = -1;
    res.Signalled = true;
  } else {
    return fail(K::confinedFailureStart, req.Command, ran.error().message());
  }

  // 11. What the program changed in the copy.
  if (read_only) {
    auto writes = ro->AttemptedWrites();
    if (!writes) {
      res.Failure = confinedScriptFailure{.Kind = K::confinedFailureDeltaCheck,
                                          .Command = req.Command,
                                          .Reason = writes.error().message(),
                                          .Ran = true};
    } else if (!writes->empty()) {
      res.Failure = confinedScriptFailure{.Kind = K::confinedFailureWrites,
                                          .Command = req.Command,
                                          .Attempted = std::move(*writes),
                                          .Ran = true};
    }
  }
  return res;
}

}  // namespace tessivane::services
