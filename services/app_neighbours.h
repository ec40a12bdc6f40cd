// Process-wide neighbours the desktop services reach: the application's event emitter and the
// calling window's name, the project identity of a root on the back end, analytics keys and
// device properties, the signed-in session, and the system-activity recorder of verification
// runs. Each is installed once at start-up; before that the callers see none and do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"

namespace tessivane::services {

// ---- Application events -------------------------------------------------------------------------

// The desktop application's event manager: delivers a named event with its data to the web front
// end.
class AppEventEmitter {
 public:
  virtual ~AppEventEmitter() = default;
  virtual void Emit(std::string_view name, const std::vector<base::Json>& data) = 0;
};

// An emitter that hands every event to a function.
class FuncEventEmitter : public AppEventEmitter {
 public:
  using Func = std::function<void(std::string_view name, const std::vector<base::Json>& data)>;
  explicit FuncEventEmitter(Func fn) : fn_(std::move(fn)) {}
  void Emit(std::string_view name, const std::vector<base::Json>& data) override;

 private:
  Func fn_;
};

// The application's emitter, or null before start-up created the application.
std::shared_ptr<AppEventEmitter> AppEvents();
void SetAppEvents(std::shared_ptr<AppEventEmitter> emitter);

// The name of the window a call came from: "main" when the call carries none.
std::string WindowNameFromContext(const base::Context& ctx);
base::Context WithWindowName(const base::Context& parent, std::string_view window);

// ---- Project identity ---------------------------------------------------------------------------

// The back end's identifier of a project root and whether it resolved.
using ProjectUIDResolver = std::function<std::pair<std::string, bool>(std::string_view root)>;
void SetProjectUIDResolver(ProjectUIDResolver resolver);
// Through the installed resolver; a blank root or no resolver gives ("", false).
std::pair<std::string, bool> projectUIDForRoot(std::string_view root);

// The first text that is not blank, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The anonymous analytics key of a project: 16 lower-case hex digits; empty for a blank root.
std::string projectKeyFor(std::string_view root);
// The device's analytics properties ("os", "arch", "cpu_count"), computed once per process.
base::Json deviceProperties();

// ---- Accounts -----------------------------------------------------------------------------------

// The sign-in state of the user as far as these services need it.
class AuthService {
 public:
  void SetSessionToken(std::string token);
  // The current session token, empty when signed out.
  std::string sessionToken() const;

 private:
  mutable std::mutex mu_;
  std::string token_;
};

// ---- System activity ----------------------------------------------------------------------------

// One entry of the system-activity log about a verification run.
struct SystemActivityEntry {
  std::string ID;
  std::string Kind;  // "engine_started", "engine_finished", "engine_failed", "engine_interrupted"
  std::string ProjectRoot;
  int64_t RunID = 0;
  std::string Cause;
  std::string ChangeContext;
  std::string Branch;
  std::string Phase;
  int64_t CompletedFiles = 0;
  int64_t JudgmentsCompleted = 0;
  int64_t FailingRules = 0;
};

// What the recorder reads of a verification stats record.
struct VerificationActivityStats {
  std::string ProjectRoot;
  int64_t RunID = 0;
  bool Running = false;
  std::string Status;
  std::string Phase;
  int64_t CompletedFiles = 0;
  int64_t RunJudgmentCompleted = 0;
  int64_t RulesFailing = 0;
};

class systemActivityRecorder {
 public:
  struct Hooks {
    std::function<void(const SystemActivityEntry&)> Record;    // where entries go
    std::function<std::string(const base::Context&)> Cause;    // the cause a context carries
    std::function<std::string(std::string_view root)> Branch;  // current branch of a root
  };
  explicit systemActivityRecorder(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Records the start of a run once per root and non-zero run id.
  void verificationStarted(const base::Context& ctx, std::string_view root, int64_t runID,
                           std::string_view changeContext);
  // Records once how a started run ended (complete, failed or interrupted); other stats are
  // ignored.
  void verificationStats(const VerificationActivityStats& stats);

 private:
  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, std::set<int64_t>> started_;  // root → runs seen to start, still open
};

// The process-wide recorder, or null before it is installed.
std::shared_ptr<systemActivityRecorder> systemActivity();
void setSystemActivity(std::shared_ptr<systemActivityRecorder> recorder);

}  // namespace tessivane::services
