#include "internal/paths/folders.h"

#include <cctype>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::paths {

namespace fp = base::filepath;

namespace {

const base::System& real() {
  return base::RealSystem::Get();
}

// The cleaned value of an override variable, or "" when it is unset or empty.
std::string overrideValue(const base::System& sys, const char* name) {
  std::string v = sys.Env().Getenv(name);
  if (v.empty()) return "";
  return fp::Clean(v);
}

// Resource overrides are trimmed before they count.
std::string resourceOverride(const base::System& sys, const char* name) {
  std::string v = std::string(base::TrimSpace(sys.Env().Getenv(name)));
  if (v.empty()) return "";
  return fp::Clean(v);
}

std::string resourcesDir(std::string_view exe) {
  return fp::Join(fp::Dir(exe), "..", "Resources");
}

enum class Want { kFolder, kFile };

// The default location of a resource when it exists and is of the wanted kind, else "".
std::string acceptedDefault(std::string_view exe, std::string_view rel, Want want) {
  if (exe.empty()) return "";
  std::string candidate = fp::Join(resourcesDir(exe), std::string(rel));
  auto info = base::Stat(candidate);
  if (!info) return "";
  if ((want == Want::kFolder) != info->is_dir) return "";
  return fp::Clean(candidate);
}

std::string executable(const base::System& sys) {
  auto exe = sys.Executable();
  return exe ? *exe : std::string();
}

std::string bundledDir(const base::System& sys, const char* var, std::string_view rel) {
  if (auto o = resourceOverride(sys, var); !o.empty()) return o;
  return acceptedDefault(executable(sys), rel, Want::kFolder);
}

template <typename Fn>
base::Result<std::string> derived(base::Result<std::string> parent, Fn join) {
  if (!parent) return parent;
  return join(*parent);
}

}  // namespace

namespace detail {

base::Result<std::string> userHome(const base::System& sys) {
  auto home = sys.HomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve user home"));
  return home;
}

bool isPackagedDesktopExecutable(std::string_view exe, std::string_view goos) {
  if (goos != "darwin") return false;
  std::string p = std::string(base::TrimSpace(exe));
  if (p.empty()) return false;
  p = fp::Clean(p);
  if (p == ".") return false;
  const std::string macos = fp::Dir(p);
  if (fp::Base(macos) != "MacOS") return false;
  const std::string contents = fp::Dir(macos);
  if (fp::Base(contents) != "Contents") return false;
  const std::string app = base::ToLower(fp::Base(fp::Dir(contents)));
  return app.size() >= 4 && app.compare(app.size() - 4, 4, ".app") == 0;
}

std::string bundledCordonBinaryFor(std::string_view exe) {
  return acceptedDefault(exe, "cordon/linux-arm64/cordon", Want::kFile);
}

std::string bundledSkeinBinaryFor(std::string_view exe) {
  return acceptedDefault(exe, "skein/linux-arm64/tessivane-skein", Want::kFile);
}

}  // namespace detail

base::Result<std::string> AppDataDir(const base::System& sys, std::string_view goos) {
  if (auto o = overrideValue(sys, "TESSIVANE_DATA_DIR"); !o.empty()) return o;
  ASSIGN_OR_RETURN(std::string home, detail::userHome(sys));
  if (goos == "darwin") return fp::Join(home, "Library", "Application Support", "Tessivane");
  if (std::string xdg = sys.Env().Getenv("XDG_DATA_HOME"); !xdg.empty())
    return fp::Join(xdg, "Tessivane");
  return fp::Join(home, ".local", "share", "Tessivane");
}
base::Result<std::string> AppDataDir(const base::System& sys) {
  return AppDataDir(sys, kBuildOS);
}
base::Result<std::string> AppDataDir() {
  return AppDataDir(real());
}

base::Result<std::string> DataDir(const base::System& sys) {
  return derived(AppDataDir(sys), [](const std::string& d) { return fp::Join(d, "data"); });
}
base::Result<std::string> DataDir() {
  return DataDir(real());
}

base::Result<std::string> LogsDir(const base::System& sys) {
  if (auto o = overrideValue(sys, "TESSIVANE_LOG_DIR"); !o.empty()) return o;
  return derived(AppDataDir(sys), [](const std::string& d) { return fp::Join(d, "logs"); });
}
base::Result<std::string> LogsDir() {
  return LogsDir(real());
}

base::Result<std::string> ModelsCacheDir(const base::System& sys) {
  return derived(AppDataDir(sys),
                 [](const std::string& d) { return fp::Join(d, "cache", "llm-models"); });
}
base::Result<std::string> ModelsCacheDir() {
  return ModelsCacheDir(real());
}

base::Result<std::string> StarterProjectsDir(const base::System& sys) {
  return derived(AppDataDir(sys),
                 [](const std::string& d) { return fp::Join(d, "starter-projects"); });
}
base::Result<std::string> StarterProjectsDir() {
  return StarterProjectsDir(real());
}

base::Result<std::string> DownloadedLSPDir(const base::System& sys) {
  return derived(AppDataDir(sys), [](const std::string& d) { return fp::Join(d, "lsp", "bin"); });
}
base::Result<std::string> DownloadedLSPDir() {
  return DownloadedLSPDir(real());
}

base::Result<std::string> TessivaneHomeDir(const base::System& sys) {
  if (auto o = overrideValue(sys, "TESSIVANE_HOME"); !o.empty()) return o;
  ASSIGN_OR_RETURN(std::string home, detail::userHome(sys));
  return fp::Join(home, ".tessivane");
}
base::Result<std::string> TessivaneHomeDir() {
  return TessivaneHomeDir(real());
}

base::Result<std::string> SwarmWorktreesDir(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string home, TessivaneHomeDir(sys));
  std::string resolved = home;
  if (auto r = fp::EvalSymlinks(home)) resolved = *r;
  const std::string parent = fp::Dir(resolved);
  if (parent == "/" || parent == "/Volumes") {
    ASSIGN_OR_RETURN(std::string userHome, detail::userHome(sys));
    return fp::Join(userHome, ".tessivane-worktrees");
  }
  return fp::Join(parent, fp::Base(resolved) + "-worktrees");
}
base::Result<std::string> SwarmWorktreesDir() {
  return SwarmWorktreesDir(real());
}

base::Result<std::string> ContainerRuntimeStateDir(const base::System& sys) {
  return derived(TessivaneHomeDir(sys),
                 [](const std::string& d) { return fp::Join(d, "container-runtime"); });
}
base::Result<std::string> ContainerRuntimeStateDir() {
  return ContainerRuntimeStateDir(real());
}

std::string BundledLSPDir(const base::System& sys) {
  return bundledDir(sys, "TESSIVANE_LSP_DIR", "lsp/darwin-arm64");
}
std::string BundledLSPDir() {
  return BundledLSPDir(real());
}

std::string BundledLLMDir(const base::System& sys) {
  return bundledDir(sys, "TESSIVANE_LLM_DIR", "llm/darwin-arm64");
}
std::string BundledLLMDir() {
  return BundledLLMDir(real());
}

std::string BundledVoiceDir(const base::System& sys) {
  return bundledDir(sys, "TESSIVANE_VOICE_DIR", "voice/darwin-arm64");
}
std::string BundledVoiceDir() {
  return BundledVoiceDir(real());
}

std::string BundledHalvernApp(const base::System& sys) {
  return bundledDir(sys, "TESSIVANE_HALVERN_APP", "Halvern.app");
}
std::string BundledHalvernApp() {
  return BundledHalvernApp(real());
}

std::string BundledCordonBinary(const base::System& sys) {
  if (auto o = resourceOverride(sys, "TESSIVANE_CORDON_BINARY"); !o.empty()) return o;
  return detail::bundledCordonBinaryFor(executable(sys));
}
std::string BundledCordonBinary() {
  return BundledCordonBinary(real());
}

std::string BundledSkeinBinary(const base::System& sys) {
  if (auto o = resourceOverride(sys, "TESSIVANE_SKEIN_BINARY"); !o.empty()) return o;
  return detail::bundledSkeinBinaryFor(executable(sys));
}
std::string BundledSkeinBinary() {
  return BundledSkeinBinary(real());
}

bool IsPackagedDesktopApp(const base::System& sys) {
  auto exe = sys.Executable();
  if (!exe) return false;
  return detail::isPackagedDesktopExecutable(*exe, kBuildOS);
}
bool IsPackagedDesktopApp() {
  return IsPackagedDesktopApp(real());
}

base::Result<std::string> SafeJoin(const base::System& sys, std::string_view root,
                                   std::string_view relative) {
  if (root.empty()) return base::Fail("root cannot be empty");
  std::string absRoot = fp::Clean(root);
  if (!fp::IsAbs(absRoot)) {
    auto wd = sys.WorkingDir();
    if (!wd) return base::Fail(base::Wrap(wd.error(), "resolve root"));
    absRoot = fp::Abs(absRoot, *wd);
  }
  const std::string joined = fp::Join(absRoot, std::string(relative));
  if (joined == absRoot) return joined;
  std::string prefix = absRoot;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  if (joined.compare(0, prefix.size(), prefix) == 0) return joined;
  return base::Fail("path escapes root: " + base::Quote(relative));
}
base::Result<std::string> SafeJoin(std::string_view root, std::string_view relative) {
  return SafeJoin(real(), root, relative);
}

}  // namespace tessivane::paths
