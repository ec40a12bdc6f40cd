#include "services/app_neighbours.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

struct Globals {
  std::mutex mu;
  std::shared_ptr<AppEventEmitter> events;
  ProjectUIDResolver uidResolver;
  std::shared_ptr<systemActivityRecorder> activity;
};

Globals& globals() {
  static Globals g;
  return g;
}

const int kWindowKey = 0;

}  // namespace

void FuncEventEmitter::Emit(std::string_view name, const std::vector<base::Json>& data) {
  if (fn_) fn_(name, data);
}

std::shared_ptr<AppEventEmitter> AppEvents() {
  std::lock_guard lk(globals().mu);
  return globals().events;
}

void SetAppEvents(std::shared_ptr<AppEventEmitter> emitter) {
  std::lock_guard lk(globals().mu);
  globals().events = std::move(emitter);
}

std::string WindowNameFromContext(const base::Context& ctx) {
  auto v = ctx.Value(&kWindowKey);
  if (!v) return "main";
  const auto& name = *static_cast<const std::string*>(v.get());
  return name.empty() ? "main" : name;
}

base::Context WithWindowName(const base::Context& parent, std::string_view window) {
  return base::Context::WithValue(parent, &kWindowKey, std::make_shared<const std::string>(window));
}

void SetProjectUIDResolver(ProjectUIDResolver resolver) {
  std::lock_guard lk(globals().mu);
  globals().uidResolver = std::move(resolver);
}

std::pair<std::string, bool> projectUIDForRoot(std::string_view root) {
  if (base::TrimSpace(root).empty()) return {"", false};
  ProjectUIDResolver resolver;
  {
    std::lock_guard lk(globals().mu);
    resolver = globals().uidResolver;
  }
  if (!resolver) return {"", false};
  return resolver(root);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string projectKeyFor(std::string_view root) {
  std::string r(base::TrimSpace(root));
  if (r.empty()) return "";
  std::string in = "tessivane/project-key/v1";
  in.push_back('\0');
  in += r;
  return base::Sha256Hex(in).substr(0, 16);
}

base::Json deviceProperties() {
  static const base::Json props = [] {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? u.machine : "";
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return base::Json{{"os", "linux"}, {"arch", arch}, {"cpu_count", cpus > 0 ? cpus : 0}};
  }();
  return props;
}

void AuthService::SetSessionToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

std::string AuthService::sessionToken() const {
  std::lock_guard lk(mu_);
  return token_;
}

void systemActivityRecorder::verificationStarted(const base::Context& ctx, std::string_view root,
                                                 int64_t runID, std::string_view changeContext) {
  if (runID == 0) return;
  {
    std::lock_guard lk(mu_);
    if (!started_[std::string(root)].insert(runID).second) return;
  }
  SystemActivityEntry e;
  e.ID = base::NewUUID();
  e.Kind = "engine_started";
  e.ProjectRoot = std::string(root);
  e.RunID = runID;
  if (hooks_.Cause) e.Cause = hooks_.Cause(ctx);
  e.ChangeContext = std::string(changeContext);
  if (hooks_.Branch) e.Branch = hooks_.Branch(root);
  if (hooks_.Record) hooks_.Record(e);
}

void systemActivityRecorder::verificationStats(const VerificationActivityStats& s) {
  if (s.RunID == 0 || s.Running) return;
  std::string kind;
  if (s.Phase == "complete")
    kind = "engine_finished";
  else if (s.Status == "failed" || s.Phase == "failed" || s.Status == "error" || s.Phase == "error")
    kind = "engine_failed";
  else if (s.Status == "interrupted" || s.Phase == "interrupted")
    kind = "engine_interrupted";
  else
    return;
  {
    std::lock_guard lk(mu_);
    auto it = started_.find(s.ProjectRoot);
    if (it == started_.end() || !it->second.erase(s.RunID)) return;
    if (it->second.empty()) started_.erase(it);
  }
  SystemActivityEntry e;
  e.ID = base::NewUUID();
  e.Kind = kind;
  e.ProjectRoot = s.ProjectRoot;
  e.RunID = s.RunID;
  e.Phase = kind == "engine_finished" ? "complete" : s.Phase;
  e.CompletedFiles = s.CompletedFiles;
  e.JudgmentsCompleted = s.RunJudgmentCompleted;
  e.FailingRules = s.RulesFailing;
  if (hooks_.Record) hooks_.Record(e);
}

std::shared_ptr<systemActivityRecorder> systemActivity() {
  std::lock_guard lk(globals().mu);
  return globals().activity;
}

void setSystemActivity(std::shared_ptr<systemActivityRecorder> recorder) {
  std::lock_guard lk(globals().mu);
  globals().activity = std::move(recorder);
}

}  // namespace tessivane::services
