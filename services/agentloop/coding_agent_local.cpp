#include "services/agentloop/coding_agent_local.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "services/agentloop/coding_agent_launch.h"

namespace tessivane::services {

namespace fs = std::filesystem;

namespace {

bool skippedFolder(const std::string& name) {
  static const std::set<std::string> names{".git",         "dist",       ".next",  ".venv",
                                           "build",        ".cache",     ".turbo", ".vercel",
                                           "node_modules", ".pnpm-store"};
  return names.contains(name);
}

std::string durationText(std::chrono::seconds s) {
  const auto total = s.count();
  std::string out;
  if (total >= 3600) out += std::to_string(total / 3600) + "h";
  if (total >= 60) out += std::to_string((total % 3600) / 60) + "m";
  out += std::to_string(total % 60) + "s";
  return out;
}

}  // namespace

std::map<std::string, std::string> piWorkspaceInventory(const std::string& root, size_t limit) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code sec;
    const auto st = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (skippedFolder(entry.path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    auto info = base::Lstat(entry.path().string());
    if (!info) continue;
    auto rel = base::filepath::Rel(root, entry.path().string());
    if (!rel) continue;
    out[*rel] =
        std::to_string(info->size) + ":" + std::to_string(info->mtime.time_since_epoch().count());
    if (out.size() >= limit) break;
  }
  return out;
}

std::vector<std::string> piWorkspaceChanges(const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, stamp] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != stamp) out.push_back(path);
  }
  for (const auto& [path, stamp] : before)
    if (!after.contains(path)) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

localPiAgentSandbox::localPiAgentSandbox(std::string state_dir, std::string cache_dir,
                                         std::string bus_base)
    : stateDir_(std::move(state_dir)),
      cacheDir_(std::move(cache_dir)),
      busBase_(std::move(bus_base)) {}

base::Result<PiAgentRun> localPiAgentSandbox::RunPiAgent(const base::Context& ctx,
                                                         const PiAgentInvocation& inv,
                                                         const PiOutputWriter& out) {
  const bool session = !base::TrimSpace(inv.Session).empty() && !inv.ReadOnly;
  std::string folder;
  if (session) {
    folder = base::filepath::Join(
        stateDir_,
        "session-" + base::Sha256Hex(inv.RunID + '\0' + std::string(base::TrimSpace(inv.Session)))
                         .substr(0, 16));
    std::lock_guard lk(mu_);
    auto& kept = sessions_[inv.RunID];
    if (std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
  } else {
    folder = base::filepath::Join(stateDir_, "node-" + base::RandomHex(8));
  }
  TRY_STATUS(base::MkdirAll(folder, 0700));
  TRY_STATUS(
      writePiAgentConfig(folder, busBase_, inv.Model, inv.ContextWindow, inv.MCP, inv.Prompt, ""));
  if (!inv.ScratchDir.empty()) (void)base::MkdirAll(inv.ScratchDir, 0700);

  base::Command cmd;
  cmd.path = "sh";
  cmd.args = {base::filepath::Join(folder, "run.sh"), "-p", "--mode", "json", "--no-session"};
  for (auto& a : piAgentCommonArgs(inv)) cmd.args.push_back(std::move(a));
  cmd.dir = inv.Workdir;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("PI_NODE_DIR=" + folder);
  env.push_back("PI_CACHE_DIR=" + cacheDir_);
  env.push_back("TMP_DIR=" + inv.ScratchDir);
  env.emplace_back("PI_MODE=");
  cmd.env = std::move(env);
  cmd.stdin_input = base::Input::Null();
  auto tail = std::make_shared<tailBuffer>(kPiStderrTail);
  cmd.stdout_output.keep = false;
  cmd.stdout_output.on_chunk = [&out](std::string_view bytes) { out(bytes); };
  cmd.stderr_output.keep = false;
  cmd.stderr_output.on_chunk = [tail](std::string_view bytes) { tail->Write(bytes); };
  cmd.own_process_group = true;
  cmd.kill_grace = grace;
  cmd.kill_group_on_exit = true;

  const auto timeout = inv.Timeout.count() > 0 ? inv.Timeout : std::chrono::seconds(1200);
  const auto before = piWorkspaceInventory(inv.Workdir);
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  auto result = base::Run(run_ctx, cmd);
  const bool timed_out = !ctx.Done() && run_ctx.Done();
  cancel();
  if (!session) (void)base::RemoveAll(folder);
  if (!result) {
    if (timed_out) return base::Fail("it timed out after " + durationText(timeout));
    return base::Fail(result.error());
  }
  PiAgentRun run;
  run.Exit = result->exit_code;
  run.StderrTail = tail->String();
  run.Changed = piWorkspaceChanges(before, piWorkspaceInventory(inv.Workdir));
  return run;
}

void localPiAgentSandbox::ClosePiSessions(const std::string& run_id) {
  std::vector<std::string> folders;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(run_id);
    if (it == sessions_.end()) return;
    folders = std::move(it->second);
    sessions_.erase(it);
  }
  for (const auto& f : folders) (void)base::RemoveAll(f);
}

}  // namespace tessivane::services
