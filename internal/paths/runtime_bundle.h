// The container-engine runtime bundle: the folder of programs, guest images and documents that
// brings up the Linux virtual machine. Before anything from it runs, the bundle is resolved and
// checked completely against its manifest "tessivane-zorn-runtime.json" and against pins
// reviewed into the program (source commit, artefact digests, launcher contract). Nothing is
// cached: every resolution reads and hashes the whole bundle again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::paths {

inline constexpr std::string_view kZornRuntimeVersion = "0.4.5";
inline constexpr std::string_view kZornRuntimeManifest = "tessivane-zorn-runtime.json";
inline constexpr std::string_view kZornBundleKind = "ZornEngineBundle";
inline constexpr std::string_view kZornBundleEnv = "TESSIVANE_CONTAINER_ENGINE_BUNDLE";

// The processor architecture of the build in Go's words ("arm64", "amd64").
#if defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "amd64";
#endif

// The one platform bundles are accepted for: the build's own, "<os>-<arch>" ("darwin-arm64" for
// the macOS program, "linux-amd64" for a Linux build on x86-64).
std::string ZornBundlePlatform();

struct ZornNativePatch {
  std::string Path;
  std::string SHA256;
  friend bool operator==(const ZornNativePatch&, const ZornNativePatch&) = default;
};

// Provenance of the natively built hypervisor.
struct ZornNativeHypervisor {
  std::string UpstreamSHA256;
  std::string InputSHA256;
  std::string BinarySHA256;
  std::string Provenance;
  std::string ProvenanceSHA256;
  std::vector<ZornNativePatch> Patches;
  ZornNativePatch BuildRecipe;
  friend bool operator==(const ZornNativeHypervisor&, const ZornNativeHypervisor&) = default;
};

// The values reviewed into the program that a bundle must match exactly. The build carries one
// table (BuildZornRuntimePins); tests pass their own.
struct ZornRuntimePins {
  std::string APIVersion;  // "<product API group>/v1alpha1"
  std::string Commit;      // 40 lower-case hexadecimal digits
  std::string EngineArchiveSHA256;
  std::string DockerCLISourceURL;
  std::string DockerCLIArtifactURL;
  std::string DockerCLIArchiveSHA256;
  std::string DockerCLIInputSHA256;
  std::string DockerBuildxSourceURL;
  std::string DockerBuildxArtifactURL;
  std::string DockerBuildxInputSHA256;
  std::string LauncherUpstreamSHA256;
  std::string LauncherPatchSHA256;
  std::string LauncherBinarySHA256;
  ZornNativeHypervisor NativeHypervisor;  // BinarySHA256 unused
  // The monitor's executable name in the upstream launcher, whose call the patched launcher
  // must no longer contain.
  std::string UpstreamMonitorName;
};

const ZornRuntimePins& BuildZornRuntimePins();

// A verified bundle, handed to the container runtime.
struct ZornRuntimeBundle {
  std::string Root;
  std::string Platform;
  std::string Version;
  bool ReleasePrepared = false;
  std::string Activation;
  std::string Commit;
  std::string EngineAsset;
  std::string EngineArchiveSHA256;
  std::string DockerCLIVersion;
  std::string DockerCLISourceURL;
  std::string DockerCLIArtifactURL;
  std::string DockerCLIArtifactArchiveSHA256;
  std::string DockerCLIArtifactMember;
  std::string DockerCLIInputSHA256;
  std::string DockerCLIBinarySHA256;
  std::string DockerBuildxVersion;
  std::string DockerBuildxSourceURL;
  std::string DockerBuildxArtifactURL;
  std::string DockerBuildxInputSHA256;
  std::string DockerBuildxBinarySHA256;
  std::string LauncherUpstreamSHA256;
  std::string LauncherPatchSHA256;
  std::string LauncherBinarySHA256;
  std::string SBOMSHA256;
  std::string ReleaseManifestSHA256;
  std::map<std::string, std::string> PayloadSHA256;
  std::optional<ZornNativeHypervisor> NativeHypervisor;
  std::string LauncherPath;
  std::string DockerCLIPath;
  std::string DockerBuildxPath;
  std::string LauncherPatchPath;
  std::string HypervisorPath;
  std::string DataplaneProxyPath;
  std::string GVProxyPath;
  std::string GuestAgentPath;
  std::string RootFSPath;
  std::string KernelPath;
  std::string ZornLicensePath;
  std::string DockerCLILicensePath;
  std::string DockerBuildxLicensePath;
  std::string SourceOfferPath;
  std::string SBOMPath;
  std::string ReleaseManifestPath;
};

// The error of an unsupported host.
struct ZornUnsupportedPlatformError : base::ErrorDetail {
  std::string GOOS;
  std::string GOARCH;
  std::string MacOSVersion;
  std::string Reason;
  // "Zorn v0.4.5 supports only macOS 15+ on arm64 (<reason>: os=<os> arch=<arch> macOS=<v>)"
  // for a macOS build; the build's own OS and architecture name the host otherwise.
  std::string Error() const;
};

// Resolves and checks the bundle of the packaged application.
base::Result<ZornRuntimeBundle> ResolveZornRuntimeBundle();
base::Result<ZornRuntimeBundle> ResolveZornRuntimeBundle(const base::System& sys);

// Reads and checks a bundle and requires a prepared release (with SBOM and release manifest).
base::Result<ZornRuntimeBundle> ReadReleaseZornRuntimeBundle(std::string_view dir,
                                                             std::string_view platform);
base::Result<ZornRuntimeBundle> ReadReleaseZornRuntimeBundle(std::string_view dir,
                                                             std::string_view platform,
                                                             const ZornRuntimePins& pins);
// Reads and checks a bundle and requires an evaluation bundle.
base::Result<ZornRuntimeBundle> ReadZornEvaluationBundle(std::string_view dir,
                                                         std::string_view platform);
base::Result<ZornRuntimeBundle> ReadZornEvaluationBundle(std::string_view dir,
                                                         std::string_view platform,
                                                         const ZornRuntimePins& pins);

namespace detail {

// Whether bundles named by TESSIVANE_CONTAINER_ENGINE_BUNDLE are honoured (off as built).
inline constexpr bool kZornExplicitBundlesAllowed = false;

base::Result<ZornRuntimeBundle> resolveZornRuntimeBundle(
    std::string_view goos, std::string_view goarch, std::string_view macos_version,
    std::string_view executable, std::string_view explicit_dir, bool allow_explicit,
    const ZornRuntimePins& pins = BuildZornRuntimePins());
base::Result<ZornRuntimeBundle> readZornRuntimeBundle(std::string_view dir,
                                                      std::string_view platform,
                                                      const ZornRuntimePins& pins);
// Checks the host against the build's platform (macOS 15 or later on a macOS build).
base::Status validateZornRuntimePlatform(std::string_view goos, std::string_view goarch,
                                         std::string_view macos_version);
// The same against a given target operating system and architecture.
base::Status validateZornRuntimePlatformFor(std::string_view target_os,
                                            std::string_view target_arch, std::string_view goos,
                                            std::string_view goarch,
                                            std::string_view macos_version);
// The packaged bundle folder for a running executable, on the build's operating system.
std::optional<std::string> zornPackagedBundleResource(std::string_view executable);
std::optional<std::string> zornPackagedBundleResource(std::string_view executable,
                                                      std::string_view goos,
                                                      std::string_view platform);
base::Result<std::string> zornRegularBundleFile(std::string_view root, std::string_view rel,
                                                bool executable);
base::Result<std::string> safeBundleRelativePath(std::string_view root, std::string_view rel);
base::Status assertZornBundleFileSHA256(std::string_view path, std::string_view expected);
base::Status validateZornLauncherContract(std::string_view launcher_path,
                                          const ZornRuntimePins& pins);
// The rest of the manifest after its first value: blank space only.
base::Status ensureJSONEOF(std::string_view rest);

}  // namespace detail

}  // namespace tessivane::paths
