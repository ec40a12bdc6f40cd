#include "services/agentloop/eval_validation.h"

#include <cstdlib>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/paths/project_state.h"

namespace tessivane::services {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<std::vector<std::string>> evalValidationEnvironment(const std::string& workspace) {
  auto state = paths::EnsureProjectStateDir(workspace);
  if (!state) return base::Fail(base::Wrap(state.error(), "resolve isolated grader state"));
  const std::string root = base::filepath::Join(*state, "eval-validation");
  const auto folder = [&](const char* name) { return base::filepath::Join(root, name); };
  for (const char* name : {"home", "tmp", "xdg-cache", "xdg-config", "xdg-data", "go-cache",
                           "go-mod-cache", "go-path", "npm-cache"}) {
    if (auto st = base::MkdirAll(folder(name), 0700); !st)
      return base::Fail(base::Wrap(st.error(), "prepare isolated grader environment"));
  }
  std::vector<std::string> env{"PATH=" + envValue("PATH"),
                               "HOME=" + folder("home"),
                               "TMPDIR=" + folder("tmp"),
                               "TMP=" + folder("tmp"),
                               "TEMP=" + folder("tmp"),
                               "XDG_CACHE_HOME=" + folder("xdg-cache"),
                               "XDG_CONFIG_HOME=" + folder("xdg-config"),
                               "XDG_DATA_HOME=" + folder("xdg-data"),
                               "GOCACHE=" + folder("go-cache"),
                               "GOMODCACHE=" + folder("go-mod-cache"),
                               "GOPATH=" + folder("go-path"),
                               "npm_config_cache=" + folder("npm-cache"),
                               "npm_config_audit=false",
                               "npm_config_fund=false",
                               "npm_config_offline=true",
                               "npm_config_update_notifier=false",
                               "CI=1",
                               "NO_COLOR=1",
                               "TERM=dumb",
                               "TZ=UTC",
                               "PYTHONDONTWRITEBYTECODE=1",
                               "PYTHONNOUSERSITE=1"};
  if (auto volta = evalValidationVoltaHome(); !volta.empty()) env.push_back("VOLTA_HOME=" + volta);
  for (const char* name :
       {"LANG", "LC_ALL", "DEVELOPER_DIR", "SDKROOT", "SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"})
    if (auto v = envValue(name); !v.empty()) env.push_back(std::string(name) + "=" + v);
  return env;
}

bool evalValidationVoltaNodeShim(const std::string& folder) {
  for (const char* name : {"node", "node.exe"}) {
    auto info = base::Stat(base::filepath::Join(folder, "bin", name));
    if (info && !info->is_dir) return true;
  }
  return false;
}

std::string evalValidationVoltaHome() {
  std::vector<std::string> candidates{std::string(base::TrimSpace(envValue("VOLTA_HOME")))};
  if (const std::string home = envValue("HOME"); !base::TrimSpace(home).empty())
    candidates.push_back(base::filepath::Join(home, ".volta"));
  if (const std::string local(base::TrimSpace(envValue("LOCALAPPDATA"))); !local.empty())
    candidates.push_back(base::filepath::Join(local, "Volta"));
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    auto abs = base::filepath::Abs(c);
    if (!abs || !seen.insert(*abs).second) continue;
    if (base::IsDir(*abs) && evalValidationVoltaNodeShim(*abs)) return *abs;
  }
  return "";
}

void configureEvalCommand(base::Command& cmd) {
  cmd.own_process_group = true;
  cmd.kill_grace.reset();
  cmd.kill_group_on_exit = true;
  cmd.wait_delay = std::chrono::seconds(2);
}

// ---- bounded output ----

boundedOutput::boundedOutput(size_t head_limit, size_t tail_limit, std::string marker)
    : contentLimit_(head_limit + tail_limit),
      headLimit_(head_limit),
      tailLimit_(tail_limit),
      marker_(std::move(marker)) {
  head_.reserve(head_limit);
  tail_.assign(tail_limit, '\0');
}

std::shared_ptr<boundedOutput> boundedOutput::NewForValidationCommand() {
  return std::make_shared<boundedOutput>(16379, 49137, "\n[output truncated]\n");
}

size_t boundedOutput::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (data.empty()) return 0;
  const size_t room = contentLimit_ > seen_ ? contentLimit_ - seen_ : 0;
  if (data.size() > room) truncated_ = true;
  seen_ = std::min(contentLimit_, seen_ + data.size());
  std::string_view rest = data;
  if (head_.size() < headLimit_) {
    const size_t n = std::min(headLimit_ - head_.size(), rest.size());
    head_.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  appendTail(rest);
  return data.size();
}

void boundedOutput::appendTail(std::string_view data) {
  if (data.empty() || tailLimit_ == 0) return;
  if (data.size() >= tailLimit_) {
    tail_.assign(data.substr(data.size() - tailLimit_));
    tailStart_ = 0;
    tailLen_ = tailLimit_;
    return;
  }
  while (!data.empty()) {
    const size_t at = (tailStart_ + tailLen_) % tailLimit_;
    const size_t n = std::min(data.size(), tailLimit_ - at);
    tail_.replace(at, n, data.substr(0, n));
    data.remove_prefix(n);
    if (tailLen_ < tailLimit_) {
      tailLen_ += n;
    } else {
      tailStart_ = (tailStart_ + n) % tailLimit_;
    }
  }
}

void boundedOutput::writeTail(std::string& out) const {
  if (tailStart_ + tailLen_ > tailLimit_) {
    out.append(tail_, tailStart_, tailLimit_ - tailStart_);
    out.append(tail_, 0, (tailStart_ + tailLen_) % tailLimit_);
  } else {
    out.append(tail_, tailStart_, tailLen_);
  }
}

std::string boundedOutput::Result() const {
  std::lock_guard l(mu_);
  std::string out = head_;
  if (truncated_) out += marker_;
  writeTail(out);
  return out;
}

}  // namespace tessivane::services
