#include "internal/agentloop/patch_compile.h"

#include <re2/re2.h>

#include <mutex>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/hostpath/hostpath.h"
#include "internal/launch/deps.h"

namespace tessivane::agentloop {

namespace {

const std::vector<std::string>& goWords() {
  // Compiles every package with its tests; the test binaries are handed to /bin/true instead of
  // being run, and the run pattern matches no test.
  static const std::vector<std::string> w = {"go",   "test", "-exec", "/bin/true",
                                             "-run", "^$",   "./..."};
  return w;
}

std::string capOutput(std::string_view out, bool truncated) {
  if (out.size() > kPatchCompileOutputCap || truncated)
    return std::string(out.substr(0, std::min(out.size(), kPatchCompileOutputCap))) + "\u2026";
  return std::string(out);
}

bool pathExists(std::string_view root, std::string_view name) {
  return base::Lstat(base::filepath::Join(std::string(root), std::string(name))).has_value();
}

std::vector<std::string> defaultEnviron() {
  return hostpath::Environ();
}

// The go command may otherwise fetch and run the toolchain a workspace's go.mod names.
constexpr std::string_view kLocalGoToolchain = "GOTOOLCHAIN=local";

base::Result<std::string> lookPath(const patchCompileOptions& opts, std::string_view name) {
  return opts.LookPath ? opts.LookPath(name) : base::LookPath(name);
}

std::string joinLinesTrimmed(std::string_view text, bool dropNoise) {
  std::vector<std::string> kept;
  for (auto line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (dropNoise && (base::HasPrefix(t, "Found ") || base::HasPrefix(t, "Errors  Files")))
      continue;
    kept.emplace_back(t);
  }
  return base::Join(std::span<const std::string>(kept), "\n");
}

std::optional<nlohmann::ordered_json> optJSON(const std::optional<patchCompileResult>& r) {
  if (!r) return std::nullopt;
  return ToJSON(*r);
}

}  // namespace

nlohmann::ordered_json ToJSON(const patchCompileResult& r) {
  return base::Obj()
      .FieldOmitEmpty("command", r.Command)
      .Field("ran", r.Ran)
      .FieldOmitEmpty("exit_code", r.ExitCode)
      .FieldOmitEmpty("output", r.Output)
      .FieldOmitEmpty("timed_out", r.TimedOut)
      .Build();
}

base::Result<patchCompileResult> decodePatchCompileResult(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into a compile result");
  patchCompileResult r;
  ASSIGN_OR_RETURN(auto command, base::GetString(j, "command"));
  ASSIGN_OR_RETURN(auto ran, base::GetBool(j, "ran"));
  ASSIGN_OR_RETURN(auto code, base::GetInt(j, "exit_code"));
  ASSIGN_OR_RETURN(auto output, base::GetString(j, "output"));
  ASSIGN_OR_RETURN(auto timedOut, base::GetBool(j, "timed_out"));
  r.Command = command.value_or("");
  r.Ran = ran.value_or(false);
  r.ExitCode = static_cast<int>(code.value_or(0));
  r.Output = output.value_or("");
  r.TimedOut = timedOut.value_or(false);
  return r;
}

std::string encodePatchValidationEvidence(const std::vector<patchValidationEvidence>& records) {
  if (records.empty()) return "";
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : records) {
    std::optional<nlohmann::ordered_json> inv, api;
    if (e.Inventory) inv = ToJSON(*e.Inventory);
    if (e.SourceAPI) api = ToJSON(*e.SourceAPI);
    arr.push_back(base::Obj()
                      .Field("version", e.Version)
                      .Field("stage", e.Stage)
                      .Field("status", e.Status)
                      .Field("detail", e.Detail)
                      .FieldOmitEmpty("inventory", inv)
                      .FieldOmitEmpty("source_api", api)
                      .FieldOmitEmpty("compile_baseline", optJSON(e.Baseline))
                      .FieldOmitEmpty("compile", optJSON(e.Compile))
                      .FieldOmitEmpty("approved_files", e.Approved)
                      .FieldOmitEmpty("touched_files", e.Touched)
                      .Build());
  }
  auto text = base::Marshal(arr);
  return text ? *text : "";
}

patchCompileCommand detectPatchCompileCommand(std::string_view root) {
  if (base::TrimSpace(root).empty()) return {};
  if (pathExists(root, "go.mod") || pathExists(root, "go.work")) return {goWords(), {}, false};
  if (collectGoWorkspaceSymbols(root).Files > 0) return {goWords(), {"GO111MODULE=off"}, false};
  if (pathExists(root, "tsconfig.json")) return {{"tsc", "--noEmit"}, {}, true};
  return {};
}

bool CompilerToolUnavailable(std::string_view command, std::string_view output) {
  if (base::TrimSpace(command) != "tsc --noEmit") return false;
  std::string lower = base::ToLower(output);
  return base::Contains(lower, "volta error:") &&
         base::Contains(lower, "could not locate executable") && base::Contains(lower, "`tsc`");
}

bool patchCompileNoPackages(std::string_view output) {
  std::string lower = base::ToLower(output);
  return base::Contains(lower, "matched no packages") ||
         base::Contains(lower, "no packages to test");
}

std::string workspaceNodeBinExecutable(std::string_view root, std::string_view name) {
  if (base::TrimSpace(root).empty() || base::TrimSpace(name).empty()) return "";
  std::string p = base::filepath::Join(std::string(root), std::string("node_modules"),
                                       std::string(".bin"), std::string(name));
  auto info = base::Stat(p);
  return info && !info->is_dir ? p : "";
}

std::vector<std::string> workspaceNodeBinPathEnv(std::vector<std::string> env,
                                                 std::string_view root) {
  std::string dir =
      base::filepath::Join(std::string(root), std::string("node_modules"), std::string(".bin"));
  if (!base::IsDir(dir)) return env;
  for (auto& e : env) {
    if (base::HasPrefix(e, "PATH=")) {
      e = "PATH=" + dir + ":" + e.substr(5);
      return env;
    }
  }
  env.push_back("PATH=" + dir);
  return env;
}

patchCompileResult runPatchCompile(const base::Context& ctx, std::string_view root,
                                   const patchCompileOptions& opts) {
  patchCompileCommand cmd = detectPatchCompileCommand(root);
  if (cmd.Words.empty()) return {};
  patchCompileResult res;
  res.Command = base::Join(std::span<const std::string>(cmd.Words), " ");
  std::string program = cmd.Words[0];
  if (cmd.TypeScript) {
    auto deps = opts.EnsureNodeDeps ? opts.EnsureNodeDeps(root)
                                    : launch::EnsureNodeDepsWithoutLockfile(root);
    if (!deps) {
      res.Output = "dependency refresh before TypeScript compile failed: " + deps.error().message();
      return res;
    }
    if (auto local = workspaceNodeBinExecutable(root, "tsc"); !local.empty()) program = local;
  }

  base::Command c;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(opts, program);
    if (!found) return res;  // the program is not installed: nothing ran
    program = *found;
  }
  c.path = program;
  c.args.assign(cmd.Words.begin() + 1, cmd.Words.end());
  c.dir = std::string(root);
  std::vector<std::string> env = opts.Environ ? opts.Environ() : defaultEnviron();
  for (const auto& e : cmd.Env) env.push_back(e);
  if (cmd.TypeScript)
    env = workspaceNodeBinPathEnv(std::move(env), root);
  else
    env.emplace_back(kLocalGoToolchain);
  c.env = std::move(env);
  c.stdout_output.limit = kPatchCompileOutputCap + 1;
  c.stderr_output = base::Output::ToStdout();
  c.own_process_group = true;
  c.kill_group_on_exit = true;

  auto [cctx, cancel] = base::Context::WithTimeout(ctx, opts.Timeout);
  auto run = base::Run(cctx, c);
  cancel();
  if (!run) {
    const base::ProcessResult* partial = base::PartialResult(run.error());
    std::string out = partial ? capOutput(partial->out, partial->out_truncated) : "";
    if (!ctx.Err() && cctx.Err() && base::Is(*cctx.Err(), base::ContextDeadlineExceeded())) {
      res.Ran = true;
      res.ExitCode = -1;
      res.TimedOut = true;
      if (!out.empty() && out.back() != '\n') out += "\n";
      res.Output = out + "compile/typecheck timed out after " + base::FormatDuration(opts.Timeout) +
                   "; its process group was killed";
      return res;
    }
    if (base::Is(run.error(), base::ErrNotFound())) return res;
    if (const auto* start = run.error().As<base::StartErrorDetail>();
        start && start->errno_value == ENOENT)
      return res;
    res.Ran = true;
    res.ExitCode = -1;
    res.Output = base::TrimSpace(out).empty() ? capOutput(run.error().message(), false) : out;
    return res;
  }
  res.Output = capOutput(run->out, run->out_truncated);
  if (run->Success()) {
    res.Ran = true;
    return res;
  }
  if (CompilerToolUnavailable(res.Command, res.Output)) return res;
  res.Ran = true;
  if (patchCompileNoPackages(res.Output)) return res;
  res.ExitCode = run->signal != 0 ? -1 : run->exit_code;
  return res;
}

std::string patchCompileBaselineKey(std::string_view nodeID) {
  return "agentloop/patch-compile-baseline:" + std::string(base::TrimSpace(nodeID));
}

base::Result<std::optional<patchCompileResult>> storedPatchCompileBaseline(
    const nlohmann::json* blackboard, std::string_view nodeID) {
  if (!blackboard || !blackboard->is_object()) return std::nullopt;
  auto it = blackboard->find(patchCompileBaselineKey(nodeID));
  if (it == blackboard->end()) return std::nullopt;
  if (!it->is_string() || base::TrimSpace(it->get_ref<const std::string&>()).empty())
    return base::Fail("stored compiler baseline has an invalid type or is empty");
  auto r = decodePatchCompileResult(it->get_ref<const std::string&>());
  if (!r) return base::Fail(base::Wrap(r.error(), "decode stored compiler baseline"));
  return std::optional<patchCompileResult>(std::move(*r));
}

base::Result<std::optional<patchCompileResult>> patchCompileBaselineForNode(
    const base::Context& ctx, Engine* engine, std::string_view nodeID, std::string_view graphJSON,
    const patchCompileOptions& opts) {
  if (!engine || base::TrimSpace(engine->Workdir).empty() || base::TrimSpace(nodeID).empty())
    return std::nullopt;
  std::lock_guard lock(engine->compilerBaselinePersistMu);
  const std::string id(nodeID);
  nlohmann::json board = engine->BlackboardCopy();
  auto stored = storedPatchCompileBaseline(&board, nodeID);
  if (!stored)
    return base::Fail(base::Wrap(stored.error(), "agentloop: invalid compiler baseline for " + id));
  if (*stored) return stored;
  patchCompileResult res = runPatchCompile(ctx, engine->Workdir, opts);
  auto text = base::Marshal(ToJSON(res));
  if (!text)
    return base::Fail(base::Wrap(text.error(), "agentloop: encode compiler baseline for " + id));
  engine->SetBlackboard(patchCompileBaselineKey(nodeID), *text);
  if (auto saved =
          engine->saveSnapshotToWithGraph(ctx, engine->mainSnapshotKey(), std::string(graphJSON));
      !saved)
    return base::Fail(base::Wrap(saved.error(), "agentloop: persist compiler baseline for " + id +
                                                    " before agent invocation"));
  return std::optional<patchCompileResult>(std::move(res));
}

std::string normalizePatchCompileFailure(std::string_view output) {
  static const RE2 logPointer(
      R"((?m)^.*(?:A complete log of this run can be found in|[/\\]_logs[/\\][^\s]*\.log).*$)");
  // The Go test driver's line for a package that built: its timing changes from run to run.
  static const RE2 goPackageOK(R"((?m)^ok\s+\S+\s+(?:[0-9.]+[mµn]?s|\(cached\)).*$)");
  std::string text(output);
  RE2::GlobalReplace(&text, logPointer, "");
  RE2::GlobalReplace(&text, goPackageOK, "");
  text = base::ReplaceAll(text, "\r\n", "\n");
  return std::string(base::TrimSpace(joinLinesTrimmed(text, false)));
}

std::string dropPlainModuleTypeDiagnostics(std::string_view command, std::string_view output) {
  if (base::TrimSpace(command) != "tsc --noEmit") return std::string(output);
  static const RE2 re(R"(^\s*\S+\.(?:mjs|cjs)\(\d+,\d+\):\s*error\s+TS\d+)");
  std::string text = base::ReplaceAll(output, "\r\n", "\n");
  std::vector<std::string> kept;
  for (auto line : base::Split(text, "\n"))
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) kept.emplace_back(line);
  return base::Join(std::span<const std::string>(kept), "\n");
}

std::string stripCompilerNoise(std::string_view output) {
  return joinLinesTrimmed(output, true);
}

bool patchCompileIntroducedFailure(const std::optional<patchCompileResult>& baseline,
                                   const patchCompileResult& current) {
  // A compile that ran out of time proves nothing clean about the patch.
  if (current.TimedOut) return true;
  if (!current.Ran || current.ExitCode == 0) return false;
  std::string d = dropPlainModuleTypeDiagnostics(current.Command, current.Output);
  if (base::TrimSpace(stripCompilerNoise(d)).empty()) return false;
  if (!baseline || !baseline->Ran || baseline->ExitCode == 0) return true;
  if (baseline->Command != current.Command) return true;
  std::string b = dropPlainModuleTypeDiagnostics(baseline->Command, baseline->Output);
  return normalizePatchCompileFailure(b) != normalizePatchCompileFailure(d);
}

std::string compileFailureDetail(std::string_view root, const patchCompileResult& result,
                                 const patchCompileOptions& opts) {
  std::string text = "compile/typecheck after accepted patch failed (" + result.Command + ")";
  std::string_view out = base::TrimSpace(result.Output);
  if (!out.empty()) text += ":\n" + std::string(out);
  if (opts.Guidance) {
    std::string guidance = opts.Guidance(root, text);
    if (!guidance.empty()) text += "\n\n" + guidance;
  }
  return text;
}

bool shouldRunPatchCompile(const std::vector<std::string>& touched) {
  for (const auto& p : touched)
    if (!isTestPath(p)) return true;
  return false;
}

std::vector<std::string> runGoimportsOnTouchedGoFiles(const base::Context& ctx,
                                                      std::string_view root,
                                                      const std::vector<std::string>& touched,
                                                      const patchCompileOptions& opts) {
  std::vector<std::string> changed;
  auto program = lookPath(opts, "goimports");
  if (!program) return changed;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return changed;
  for (const auto& p : touched) {
    if (p.size() <= 2 || !base::HasSuffix(p, ".go")) continue;
    // Read below the root without following links: a link is never handed to the fixer, which
    // would rewrite whatever it points at.
    auto before = readFileAt(*r, p);
    if (!before) continue;
    base::Command c;
    c.path = *program;
    c.args = {"-w", base::filepath::Join(std::string(root), p)};
    c.env = opts.Environ ? opts.Environ() : defaultEnviron();
    c.env->emplace_back(kLocalGoToolchain);
    c.stdout_output = base::Output::Discard();
    c.stderr_output = base::Output::Discard();
    auto run = base::Run(ctx, c);
    if (!run || !run->Success()) continue;
    auto after = readFileAt(*r, p);
    if (after && *after != *before) changed.push_back(p);
  }
  return changed;
}

}  // namespace tessivane::agentloop
