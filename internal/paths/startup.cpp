#include "internal/paths/startup.h"

#include "internal/paths/folders.h"
#include "internal/paths/launch_root.h"
#include "internal/paths/project_state.h"

namespace tessivane::paths {

base::Result<std::vector<NamedFolder>> ApplicationFolders(const base::System& sys) {
  std::vector<NamedFolder> out;
  using Fn = base::Result<std::string> (*)(const base::System&);
  const std::pair<const char*, Fn> folders[] = {
      {"AppDataDir", &AppDataDir},
      {"DataDir", &DataDir},
      {"LogsDir", &LogsDir},
      {"ModelsCacheDir", &ModelsCacheDir},
      {"StarterProjectsDir", &StarterProjectsDir},
      {"DownloadedLSPDir", &DownloadedLSPDir},
      {"TessivaneHomeDir", &TessivaneHomeDir},
      {"SwarmWorktreesDir", &SwarmWorktreesDir},
      {"ContainerRuntimeStateDir", &ContainerRuntimeStateDir},
      {"ContainerAgentStateDir", &ContainerAgentStateDir},
  };
  for (const auto& [name, fn] : folders) {
    ASSIGN_OR_RETURN(std::string path, fn(sys));
    out.push_back({name, std::move(path)});
  }
  using ResourceFn = std::string (*)(const base::System&);
  const std::pair<const char*, ResourceFn> resources[] = {
      {"BundledLSPDir", &BundledLSPDir},
      {"BundledLLMDir", &BundledLLMDir},
      {"BundledVoiceDir", &BundledVoiceDir},
      {"BundledHalvernApp", &BundledHalvernApp},
      {"BundledCordonBinary", &BundledCordonBinary},
      {"BundledSkeinBinary", &BundledSkeinBinary},
  };
  for (const auto& [name, fn] : resources) out.push_back({name, fn(sys)});
  return out;
}
base::Result<std::vector<NamedFolder>> ApplicationFolders() {
  return ApplicationFolders(base::RealSystem::Get());
}

base::Result<std::optional<LaunchProject>> PrepareLaunchProject(const base::System& sys) {
  LaunchProject p;
  if (auto root = ExplicitProjectEnvRoot(sys)) {
    p.root = *root;
    p.source = "environment";
  } else if (auto demo = DemoProjectRoot(sys)) {
    p.root = *demo;
    p.source = "demo";
  } else {
    return std::optional<LaunchProject>();
  }
  ASSIGN_OR_RETURN(p.stateDir, EnsureProjectStateDir(sys, p.root));
  return std::optional<LaunchProject>(std::move(p));
}
base::Result<std::optional<LaunchProject>> PrepareLaunchProject() {
  return PrepareLaunchProject(base::RealSystem::Get());
}

}  // namespace tessivane::paths
