#include "internal/paths/runtime_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"

namespace tessivane::paths {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kEngineAsset = "zorn-engine-0.4.5-arm64.tar.gz";
constexpr std::string_view kDockerCLIVersion = "29.3.1";
constexpr std::string_view kDockerCLIArtifactMember = "docker/docker";
constexpr std::string_view kDockerBuildxVersion = "0.36.1";
constexpr std::string_view kLauncherPatchPath = "PATCHES/zorn-engine-tessivane-runtime.patch";
constexpr std::string_view kNativeProvenancePath =
    "PATCHES/zorn-0.4.5-native-build.provenance.json";

// ---- Manifest model and strict decoding ----

struct manifestDockerCLI {
  std::string version, sourceURL, artifactURL, artifactArchiveSHA256, artifactMember, inputSHA256,
      binarySHA256;
};
struct manifestDockerBuildx {
  std::string version, sourceURL, artifactURL, inputSHA256, binarySHA256;
};
struct manifestLauncher {
  std::string upstreamSHA256, patch, patchSHA256, binarySHA256;
};
struct manifestSource {
  std::string commit, engineAsset, engineArchiveSHA256;
  manifestDockerCLI dockerCLI;
  manifestDockerBuildx dockerBuildx;
  manifestLauncher launcher;
  std::optional<ZornNativeHypervisor> nativeHypervisor;
  std::string sbomSHA256, releaseManifestSHA256;
};
struct manifestCompliance {
  std::string zornLicense, dockerCLILicense, dockerBuildxLicense, sourceOffer, sbom,
      releaseManifest;
};
struct zornManifest {
  std::string apiVersion, kind, platform, version;
  bool releasePrepared = false;
  std::string activation;
  manifestSource source;
  manifestCompliance compliance;
  std::map<std::string, std::string> payloadSHA256;
};

using Setter = std::function<base::Status(const base::Json&)>;
struct Field {
  std::string_view name;
  Setter set;
};

std::string jsonKind(const base::Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

base::Error typeError(const base::Json& j, std::string_view field, std::string_view want) {
  return base::Error("json: cannot unmarshal " + jsonKind(j) + " into field " + std::string(field) +
                     " of type " + std::string(want));
}

// Decodes an object into fields: exact key first, then a case-insensitive match; a key that
// names no field is an error; null leaves everything empty.
base::Status decodeObject(const base::Json& j, std::string_view what,
                          const std::vector<Field>& fields) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(typeError(j, what, "object"));
  for (const auto& [key, value] : j.items()) {
    const Field* hit = nullptr;
    for (const auto& f : fields)
      if (f.name == key) hit = &f;
    if (!hit)
      for (const auto& f : fields)
        if (base::EqualFold(f.name, key)) {
          hit = &f;
          break;
        }
    if (!hit) return base::Fail("json: unknown field " + base::Quote(key));
    TRY_STATUS(hit->set(value));
  }
  return base::Ok();
}

Setter str(std::string& out, std::string_view name) {
  return [&out, name](const base::Json& j) -> base::Status {
    if (j.is_null()) return base::Ok();
    if (!j.is_string()) return base::Fail(typeError(j, name, "string"));
    out = j.get<std::string>();
    return base::Ok();
  };
}

Setter boolean(bool& out, std::string_view name) {
  return [&out, name](const base::Json& j) -> base::Status {
    if (j.is_null()) return base::Ok();
    if (!j.is_boolean()) return base::Fail(typeError(j, name, "bool"));
    out = j.get<bool>();
    return base::Ok();
  };
}

base::Status decodePatch(const base::Json& j, ZornNativePatch& p) {
  return decodeObject(j, "ZornNativePatch",
                      {{"path", str(p.Path, "path")}, {"sha256", str(p.SHA256, "sha256")}});
}

base::Status decodeNative(const base::Json& j, ZornNativeHypervisor& n) {
  return decodeObject(
      j, "nativeHypervisor",
      {{"upstreamSHA256", str(n.UpstreamSHA256, "upstreamSHA256")},
       {"inputSHA256", str(n.InputSHA256, "inputSHA256")},
       {"binarySHA256", str(n.BinarySHA256, "binarySHA256")},
       {"provenance", str(n.Provenance, "provenance")},
       {"provenanceSHA256", str(n.ProvenanceSHA256, "provenanceSHA256")},
       {"patches",
        [&n](const base::Json& v) -> base::Status {
          n.Patches.clear();
          if (v.is_null()) return base::Ok();
          if (!v.is_array()) return base::Fail(typeError(v, "patches", "array"));
          for (const auto& e : v) {
            ZornNativePatch p;
            TRY_STATUS(decodePatch(e, p));
            n.Patches.push_back(std::move(p));
          }
          return base::Ok();
        }},
       {"buildRecipe", [&n](const base::Json& v) { return decodePatch(v, n.BuildRecipe); }}});
}

base::Status decodeManifest(const base::Json& j, zornManifest& m) {
  auto& s = m.source;
  auto& c = m.compliance;
  return decodeObject(
      j, "manifest",
      {{"apiVersion", str(m.apiVersion, "apiVersion")},
       {"kind", str(m.kind, "kind")},
       {"platform", str(m.platform, "platform")},
       {"version", str(m.version, "version")},
       {"releasePrepared", boolean(m.releasePrepared, "releasePrepared")},
       {"activation", str(m.activation, "activation")},
       {"source",
        [&s](const base::Json& v) {
          auto& d = s.dockerCLI;
          auto& b = s.dockerBuildx;
          auto& l = s.launcher;
          return decodeObject(
              v, "source",
              {{"commit", str(s.commit, "commit")},
               {"engineAsset", str(s.engineAsset, "engineAsset")},
               {"engineArchiveSHA256", str(s.engineArchiveSHA256, "engineArchiveSHA256")},
               {"dockerCLI",
                [&d](const base::Json& x) {
                  return decodeObject(x, "dockerCLI",
                                      {{"version", str(d.version, "version")},
                                       {"sourceURL", str(d.sourceURL, "sourceURL")},
                                       {"artifactURL", str(d.artifactURL, "artifactURL")},
                                       {"artifactArchiveSHA256",
                                        str(d.artifactArchiveSHA256, "artifactArchiveSHA256")},
                                       {"artifactMember", str(d.artifactMember, "artifactMember")},
                                       {"inputSHA256", str(d.inputSHA256, "inputSHA256")},
                                       {"binarySHA256", str(d.binarySHA256, "binarySHA256")}});
                }},
               {"dockerBuildx",
                [&b](const base::Json& x) {
                  return decodeObject(x, "dockerBuildx",
                                      {{"version", str(b.version, "version")},
                                       {"sourceURL", str(b.sourceURL, "sourceURL")},
                                       {"artifactURL", str(b.artifactURL, "artifactURL")},
                                       {"inputSHA256", str(b.inputSHA256, "inputSHA256")},
                                       {"binarySHA256", str(b.binarySHA256, "binarySHA256")}});
                }},
               {"launcher",
                [&l](const base::Json& x) {
                  return decodeObject(x, "launcher",
                                      {{"upstreamSHA256", str(l.upstreamSHA256, "upstreamSHA256")},
                                       {"patch", str(l.patch, "patch")},
                                       {"patchSHA256", str(l.patchSHA256, "patchSHA256")},
                                       {"binarySHA256", str(l.binarySHA256, "binarySHA256")}});
                }},
               {"nativeHypervisor",
                [&s](const base::Json& x) -> base::Status {
                  if (x.is_null()) {
                    s.nativeHypervisor.reset();
                    return base::Ok();
                  }
                  ZornNativeHypervisor n;
                  TRY_STATUS(decodeNative(x, n));
                  s.nativeHypervisor = std::move(n);
                  return base::Ok();
                }},
               {"sbomSHA256", str(s.sbomSHA256, "sbomSHA256")},
               {"releaseManifestSHA256", str(s.releaseManifestSHA256, "releaseManifestSHA256")}});
        }},
       {"compliance",
        [&c](const base::Json& v) {
          return decodeObject(
              v, "compliance",
              {{"zornLicense", str(c.zornLicense, "zornLicense")},
               {"dockerCLILicense", str(c.dockerCLILicense, "dockerCLILicense")},
               {"dockerBuildxLicense", str(c.dockerBuildxLicense, "dockerBuildxLicense")},
               {"sourceOffer", str(c.sourceOffer, "sourceOffer")},
               {"sbom", str(c.sbom, "sbom")},
               {"releaseManifest", str(c.releaseManifest, "releaseManifest")}});
        }},
       {"payloadSHA256", [&m](const base::Json& v) -> base::Status {
          m.payloadSHA256.clear();
          if (v.is_null()) return base::Ok();
          if (!v.is_object()) return base::Fail(typeError(v, "payloadSHA256", "map"));
          for (const auto& [k, d] : v.items()) {
            if (!d.is_string() && !d.is_null())
              return base::Fail(typeError(d, "payloadSHA256", "string"));
            m.payloadSHA256[k] = d.is_string() ? d.get<std::string>() : "";
          }
          return base::Ok();
        }}});
}

// The length of the first JSON value of `text` when it is an object or array (strings inside
// skipped); the whole text otherwise or when it does not close.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos)
    ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text.size();
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (inString) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inString = false;
      continue;
    }
    if (ch == '"')
      inString = true;
    else if (ch == '{' || ch == '[')
      ++depth;
    else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// ---- Bundle file table ----

struct bundleFile {
  std::string_view label;
  std::string_view path;
  bool executable;
  // The manifest member that must name the file, if any.
  std::string manifestCompliance::*compliance;
  bool declaredByLauncherPatch;
};

const std::vector<bundleFile>& bundleFiles() {
  static const std::vector<bundleFile> files = {
      {"README", "README.md", false, nullptr, false},
      {"launcher", "zorn-engine", true, nullptr, false},
      {"Docker CLI", "docker", true, nullptr, false},
      {"Docker Buildx plugin", "cli-plugins/docker-buildx", true, nullptr, false},
      {"hypervisor", "bin/zorn-hv", true, nullptr, false},
      {"dataplane proxy", "bin/zorn-dataplane-proxy", true, nullptr, false},
      {"gvproxy", "bin/gvproxy", true, nullptr, false},
      {"guest agent", "share/zorn/zorn-agent-linux-arm64", true, nullptr, false},
      {"root filesystem", "share/zorn/zorn-engine-rootfs.ext4.lzfse", false, nullptr, false},
      {"kernel", "share/zorn/zorn-hv-kernel-arm64.lzfse", false, nullptr, false},
      {"Zorn license", "LICENSES/Zorn-GPL-3.0.txt", false, &manifestCompliance::zornLicense, false},
      {"Docker CLI license", "LICENSES/Docker-CLI-Apache-2.0.txt", false,
       &manifestCompliance::dockerCLILicense, false},
      {"Docker Buildx license", "LICENSES/Docker-Buildx-Apache-2.0.txt", false,
       &manifestCompliance::dockerBuildxLicense, false},
      {"launcher patch", kLauncherPatchPath, false, nullptr, true},
      {"source offer", "SOURCE-OFFER.md", false, &manifestCompliance::sourceOffer, false},
  };
  return files;
}

base::Status validateZornNativeHypervisor(std::string_view root,
                                          const std::optional<ZornNativeHypervisor>& native,
                                          const std::map<std::string, std::string>& payload,
                                          std::map<std::string, std::string>& verified,
                                          const ZornRuntimePins& pins) {
  if (!native) return base::Ok();
  const auto& pin = pins.NativeHypervisor;
  if (pin.InputSHA256.empty() || pin.ProvenanceSHA256.empty())
    return base::Fail("native hypervisor has no reviewed build pin");
  if (native->UpstreamSHA256 != pin.UpstreamSHA256 || native->InputSHA256 != pin.InputSHA256 ||
      native->Provenance != pin.Provenance || native->ProvenanceSHA256 != pin.ProvenanceSHA256 ||
      native->Patches.size() != pin.Patches.size() || native->BuildRecipe != pin.BuildRecipe)
    return base::Fail("native hypervisor provenance must match the reviewed build");
  auto hv = payload.find("bin/zorn-hv");
  if (native->BinarySHA256.empty() || hv == payload.end() || hv->second != native->BinarySHA256)
    return base::Fail("native hypervisor binary SHA-256 must match payloadSHA256");
  for (size_t i = 0; i < pin.Patches.size(); ++i)
    if (native->Patches[i] != pin.Patches[i])
      return base::Fail("native hypervisor patches must match the reviewed order and digests");

  std::vector<ZornNativePatch> files{{pin.Provenance, pin.ProvenanceSHA256}, pin.BuildRecipe};
  files.insert(files.end(), pin.Patches.begin(), pin.Patches.end());
  for (const auto& f : files) {
    auto abs = detail::zornRegularBundleFile(root, f.Path, false);
    if (!abs) return base::Fail(base::Wrap(abs.error(), "native hypervisor provenance"));
    auto entry = payload.find(f.Path);
    if (entry == payload.end() || entry->second != f.SHA256)
      return base::Fail("native hypervisor " + f.Path + " must match reviewed payload SHA-256");
    if (auto st = detail::assertZornBundleFileSHA256(*abs, f.SHA256); !st)
      return base::Fail(base::Wrap(st.error(), "native hypervisor " + f.Path));
    verified[f.Path] = *abs;
  }

  auto offerPath = verified.find("SOURCE-OFFER.md");
  auto offer = offerPath == verified.end()
                   ? base::Result<std::string>(base::Fail("source offer not verified"))
                   : base::ReadFile(offerPath->second);
  if (!offer) return base::Fail(base::Wrap(offer.error(), "native source offer"));
  const std::string text = "\n" + *offer;
  std::vector<std::string> lines = {
      "Zorn native input SHA-256: " + pin.InputSHA256,
      "Zorn native provenance: " + std::string(kNativeProvenancePath),
      "Zorn native provenance SHA-256: " + pin.ProvenanceSHA256,
      "Zorn native build recipe: " + pin.BuildRecipe.Path + " SHA-256: " + pin.BuildRecipe.SHA256,
  };
  for (const auto& p : pin.Patches)
    lines.push_back("Zorn native patch: " + p.Path + " SHA-256: " + p.SHA256);
  for (const auto& line : lines)
    if (!base::Contains(text, "\n" + line + "\n"))
      return base::Fail("native source offer must identify " + line);
  return base::Ok();
}

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string unsupportedText(std::string_view target_os, std::string_view target_arch) {
  if (target_os == "darwin")
    return "Zorn v" + std::string(kZornRuntimeVersion) + " supports only macOS 15+ on " +
           std::string(target_arch);
  return "Zorn v" + std::string(kZornRuntimeVersion) + " supports only " + std::string(target_os) +
         " on " + std::string(target_arch);
}

base::Error unsupported(std::string_view target_os, std::string_view target_arch,
                        std::string_view goos, std::string_view goarch, std::string_view version,
                        std::string reason) {
  auto d = std::make_shared<ZornUnsupportedPlatformError>();
  d->GOOS = std::string(goos);
  d->GOARCH = std::string(goarch);
  d->MacOSVersion = std::string(version);
  d->Reason = std::move(reason);
  std::string text = d->Error();
  if (target_os != "darwin" || target_arch != "arm64") {
    // The head names the build's platform rather than the macOS one.
    auto open = text.find(" (");
    text = unsupportedText(target_os, target_arch) + text.substr(open);
  }
  return base::Error::WithDetail(std::move(text), std::move(d));
}

std::string osName(std::string_view goos) {
  if (goos == "darwin") return "macOS";
  if (goos == "linux") return "Linux";
  return std::string(goos);
}

}  // namespace

std::string ZornBundlePlatform() {
  return std::string(kBuildOS) + "-" + std::string(kBuildArch);
}

const ZornRuntimePins& BuildZornRuntimePins() {
  // Placeholders until a reviewed bundle ships with this build: no real bundle matches them.
  static const ZornRuntimePins pins = [] {
    ZornRuntimePins p;
    const std::string zero(64, '0');
    p.APIVersion = "runtime.tessivane.dev/v1alpha1";
    p.Commit = std::string(40, '0');
    p.EngineArchiveSHA256 = zero;
    p.DockerCLISourceURL = "https://github.com/docker/cli/tree/v29.3.1";
    p.DockerCLIArtifactURL =
        "https://download.docker.com/mac/static/stable/aarch64/docker-29.3.1.tgz";
    p.DockerCLIArchiveSHA256 = zero;
    p.DockerCLIInputSHA256 = zero;
    p.DockerBuildxSourceURL = "https://github.com/docker/buildx/tree/v0.36.1";
    p.DockerBuildxArtifactURL =
        "https://github.com/docker/buildx/releases/download/v0.36.1/buildx-v0.36.1.darwin-arm64";
    p.DockerBuildxInputSHA256 = zero;
    p.LauncherUpstreamSHA256 = zero;
    p.LauncherPatchSHA256 = zero;
    p.LauncherBinarySHA256 = zero;
    p.NativeHypervisor.UpstreamSHA256 = zero;
    p.NativeHypervisor.InputSHA256 = zero;
    p.NativeHypervisor.Provenance = std::string(kNativeProvenancePath);
    p.NativeHypervisor.ProvenanceSHA256 = zero;
    p.NativeHypervisor.BuildRecipe = {"PATCHES/build-native-hypervisor.sh", zero};
    p.NativeHypervisor.Patches = {{"PATCHES/zorn-0.4.5-accept-recovery.patch", zero},
                                  {"PATCHES/zorn-0.4.5-stable-inodes.patch", zero}};
    p.UpstreamMonitorName = "krunvm";
    return p;
  }();
  return pins;
}

std::string ZornUnsupportedPlatformError::Error() const {
  std::string reason(base::TrimSpace(Reason));
  if (reason.empty()) reason = "unsupported host";
  std::string version(base::TrimSpace(MacOSVersion));
  if (version.empty()) version = "unknown";
  return unsupportedText("darwin", "arm64") + " (" + reason + ": os=" + GOOS + " arch=" + GOARCH +
         " macOS=" + version + ")";
}

namespace detail {

base::Status validateZornRuntimePlatformFor(std::string_view target_os,
                                            std::string_view target_arch, std::string_view goos,
                                            std::string_view goarch,
                                            std::string_view macos_version) {
  auto fail = [&](std::string reason) {
    return base::Fail(
        unsupported(target_os, target_arch, goos, goarch, macos_version, std::move(reason)));
  };
  if (goos != target_os) return fail("operating system is not " + osName(target_os));
  if (goarch != target_arch) return fail("CPU architecture is not " + std::string(target_arch));
  if (target_os != "darwin") return base::Ok();
  std::string_view v = base::TrimSpace(macos_version);
  std::string_view major = v.substr(0, v.find('.'));
  int value = 0;
  bool ok = !major.empty() && major.size() <= 9;
  for (char ch : major) {
    if (ch < '0' || ch > '9')
      ok = false;
    else
      value = value * 10 + (ch - '0');
  }
  if (!ok) return fail("macOS version is unavailable or invalid");
  if (value <= 14) return fail("macOS version is older than 15");
  return base::Ok();
}

base::Status validateZornRuntimePlatform(std::string_view goos, std::string_view goarch,
                                         std::string_view macos_version) {
  return validateZornRuntimePlatformFor(kBuildOS, kBuildArch, goos, goarch, macos_version);
}

std::optional<std::string> zornPackagedBundleResource(std::string_view executable,
                                                      std::string_view goos,
                                                      std::string_view platform) {
  if (goos == "darwin") {
    std::string exe = fp::Clean(executable);
    std::string macos = fp::Dir(exe);
    if (fp::Base(macos) != "MacOS") return std::nullopt;
    std::string contents = fp::Dir(macos);
    if (fp::Base(contents) != "Contents") return std::nullopt;
    if (!base::HasSuffix(base::ToLower(fp::Base(fp::Dir(contents))), ".app")) return std::nullopt;
    return fp::Join(contents, "Resources", "container-engine", std::string(platform));
  }
  // Elsewhere the program's resources sit in "Resources" beside the executable's folder.
  if (base::TrimSpace(executable).empty()) return std::nullopt;
  std::string dir = fp::Join(fp::Dir(fp::Clean(executable)), "..", "Resources", "container-engine",
                             std::string(platform));
  if (!base::Lstat(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> zornPackagedBundleResource(std::string_view executable) {
  return zornPackagedBundleResource(executable, kBuildOS, ZornBundlePlatform());
}

base::Result<std::string> safeBundleRelativePath(std::string_view root, std::string_view rel) {
  const auto refuse = [] { return base::Fail("must stay inside the runtime bundle"); };
  std::string_view trimmed = base::TrimSpace(rel);
  std::string clean = fp::Clean(trimmed);
  if (trimmed.empty() || clean == "." || clean.starts_with("/") || clean == ".." ||
      clean.starts_with("../"))
    return refuse();
  std::string joined = fp::Join(std::string(root), clean);
  auto back = fp::Rel(root, joined);
  if (!back || *back == ".." || back->starts_with("../")) return refuse();
  return joined;
}

base::Result<std::string> zornRegularBundleFile(std::string_view root, std::string_view rel,
                                                bool executable) {
  ASSIGN_OR_RETURN(std::string joined, safeBundleRelativePath(root, rel));
  std::string clean = fp::Clean(base::TrimSpace(rel));
  auto parts = base::Split(clean, "/");
  std::string cur(root);
  for (size_t i = 0; i < parts.size(); ++i) {
    cur = fp::Join(cur, std::string(parts[i]));
    auto info = base::Lstat(cur);
    if (!info || info->is_symlink)
      return base::Fail("must be a regular bundle file with no symlinked path components");
    bool last = i + 1 == parts.size();
    if (!last && !info->is_dir)
      return base::Fail("must be a regular bundle file with directory parents");
    if (last && !info->is_regular) return base::Fail("must be a regular bundle file");
  }
  auto info = base::Lstat(joined);
  if (!info || !info->is_regular) return base::Fail("must be a regular bundle file");
  if (executable && (info->perm() & 0111) == 0) return base::Fail("must be executable");
  return joined;
}

base::Status assertZornBundleFileSHA256(std::string_view path, std::string_view expected) {
  bool ok = expected.size() == 64;
  for (char ch : expected)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) ok = false;
  if (!ok) return base::Fail("manifest SHA-256 must be 64 lowercase hexadecimal characters");

  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrap(base::PathError("open", p, errno), "open for SHA-256"));
  base::Sha256Hasher hasher;
  std::array<uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::Wrap(base::PathError("read", p, e), "read for SHA-256"));
    }
    if (n == 0) break;
    hasher.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string got = hasher.FinalHex();
  if (got != expected)
    return base::Fail("SHA-256 mismatch: expected " + std::string(expected) + ", got " + got);
  return base::Ok();
}

base::Status validateZornLauncherContract(std::string_view launcher_path,
                                          const ZornRuntimePins& pins) {
  auto text = base::ReadFile(launcher_path);
  if (!text) return base::Fail(base::Wrap(text.error(), "read Zorn launcher contract"));
  static constexpr std::string_view kRequired[] = {
      R"(ZORN_ROOT="${ZORN_ROOT:-$HOME/.zorn}")",
      R"(ZORN_ENGINE_SOCKET="${ZORN_ENGINE_SOCKET:-$ZORN_ROOT/engine.sock}")",
      R"(ZORN_HOST_HOME="${ZORN_HOST_HOME:-$HOME}")",
      R"(SOCK="$ZORN_ENGINE_SOCKET")",
      R"(--share "home=$ZORN_HOST_HOME:rw:at=$ZORN_HOST_HOME:safe")",
  };
  for (auto req : kRequired)
    if (countOf(*text, req) != 1)
      return base::Fail(
          "Zorn launcher must declare the app-controlled ZORN_ROOT/ZORN_ENGINE_SOCKET and "
          "ZORN_HOST_HOME contract exactly once: missing or repeated " +
          base::Quote(req));
  if (!base::Contains(*text, R"("$BIN/zorn-hv")"))
    return base::Fail("Zorn launcher must invoke the bundled zorn-hv helper");
  std::vector<std::string> bypasses = {
      R"(ZORN_ROOT="$HOME/.zorn")",
      R"(SOCK="$ZORN_ROOT/engine.sock")",
      R"(--share "home=$HOME:rw:at=$HOME:safe")",
  };
  if (!pins.UpstreamMonitorName.empty())
    bypasses.push_back("\"$BIN/" + pins.UpstreamMonitorName + "\"");
  for (const auto& b : bypasses)
    if (base::Contains(*text, b))
      return base::Fail(
          "Zorn launcher bypasses the app-controlled ZORN_HOST_HOME/state contract: " +
          base::Quote(b));
  for (std::string_view d :
       {"command -v docker", "docker context inspect", "docker context create"})
    if (base::Contains(*text, d))
      return base::Fail("Zorn launcher must not invoke PATH-resolved Docker context management: " +
                        base::Quote(d));
  return base::Ok();
}

base::Status ensureJSONEOF(std::string_view rest) {
  std::string_view trimmed = base::TrimSpace(rest);
  if (trimmed.empty()) return base::Ok();
  size_t end = firstValueEnd(trimmed);
  auto next = base::DecodeStrict(trimmed.substr(0, end));
  if (!next) return base::Fail(next.error());
  return base::Fail("manifest contains trailing JSON values");
}

base::Result<ZornRuntimeBundle> readZornRuntimeBundle(std::string_view dir_in,
                                                      std::string_view platform_in,
                                                      const ZornRuntimePins& pins) {
  std::string_view dirText = base::TrimSpace(dir_in);
  std::string platform(base::TrimSpace(platform_in));
  if (dirText.empty() || platform.empty())
    return base::Fail("Zorn runtime bundle directory and platform are required");
  const std::string supported = ZornBundlePlatform();
  if (platform != supported)
    return base::Fail("Zorn engine bundles currently support only " + supported);

  auto absRoot = fp::Abs(fp::Clean(dirText));
  if (!absRoot) return base::Fail(base::Wrap(absRoot.error(), "resolve Zorn runtime bundle"));
  const std::string root = *absRoot;
  auto rootInfo = base::Lstat(root);
  if (!rootInfo || !rootInfo->is_dir || rootInfo->is_symlink)
    return base::Fail("Zorn runtime bundle root must be a regular directory");

  auto manifestPath = zornRegularBundleFile(root, kZornRuntimeManifest, false);
  if (!manifestPath) return base::Fail(base::Wrap(manifestPath.error(), "Zorn runtime manifest"));
  auto raw = base::ReadFile(*manifestPath);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "read Zorn runtime manifest"));

  zornManifest m;
  {
    size_t end = firstValueEnd(*raw);
    auto doc = base::DecodeStrict(std::string_view(*raw).substr(0, end));
    if (!doc) return base::Fail(base::Wrap(doc.error(), "parse Zorn runtime manifest"));
    if (auto st = decodeManifest(*doc, m); !st)
      return base::Fail(base::Wrap(st.error(), "parse Zorn runtime manifest"));
    if (auto st = ensureJSONEOF(std::string_view(*raw).substr(end)); !st)
      return base::Fail(base::Wrap(st.error(), "parse Zorn runtime manifest"));
  }

  const auto mustBe = [](std::string_view what, std::string_view required) {
    return base::Fail(std::string(what) + " must be " + base::Quote(required));
  };
  const auto& s = m.source;
  if (m.apiVersion != pins.APIVersion)
    return mustBe("Zorn runtime manifest apiVersion", pins.APIVersion);
  if (m.kind != kZornBundleKind) return mustBe("Zorn runtime manifest kind", kZornBundleKind);
  if (m.platform != platform)
    return base::Fail("Zorn runtime manifest platform " + base::Quote(m.platform) +
                      " does not match " + base::Quote(platform));
  if (m.version != kZornRuntimeVersion) return mustBe("Zorn runtime version", kZornRuntimeVersion);
  if (s.commit != pins.Commit) return mustBe("Zorn source commit", pins.Commit);
  if (s.engineAsset != kEngineAsset) return mustBe("Zorn engine asset", kEngineAsset);
  if (s.engineArchiveSHA256 != pins.EngineArchiveSHA256)
    return mustBe("Zorn engine archive SHA-256", pins.EngineArchiveSHA256);

  const auto& d = s.dockerCLI;
  if (d.version != kDockerCLIVersion)
    return mustBe("Zorn bundle Docker CLI version", kDockerCLIVersion);
  if (d.sourceURL != pins.DockerCLISourceURL)
    return mustBe("Zorn bundle Docker CLI source URL", pins.DockerCLISourceURL);
  if (d.artifactURL != pins.DockerCLIArtifactURL)
    return mustBe("Zorn bundle Docker CLI artifact URL", pins.DockerCLIArtifactURL);
  if (d.artifactArchiveSHA256 != pins.DockerCLIArchiveSHA256)
    return mustBe("Zorn bundle Docker CLI archive SHA-256", pins.DockerCLIArchiveSHA256);
  if (d.artifactMember != kDockerCLIArtifactMember)
    return mustBe("Zorn bundle Docker CLI artifact member", kDockerCLIArtifactMember);
  if (d.inputSHA256 != pins.DockerCLIInputSHA256)
    return mustBe("Zorn bundle Docker CLI input SHA-256", pins.DockerCLIInputSHA256);

  const auto& b = s.dockerBuildx;
  if (b.version != kDockerBuildxVersion)
    return mustBe("Zorn bundle Docker Buildx version", kDockerBuildxVersion);
  if (b.sourceURL != pins.DockerBuildxSourceURL)
    return mustBe("Zorn bundle Docker Buildx source URL", pins.DockerBuildxSourceURL);
  if (b.artifactURL != pins.DockerBuildxArtifactURL)
    return mustBe("Zorn bundle Docker Buildx artifact URL", pins.DockerBuildxArtifactURL);
  if (b.inputSHA256 != pins.DockerBuildxInputSHA256)
    return mustBe("Zorn bundle Docker Buildx input SHA-256", pins.DockerBuildxInputSHA256);

  const auto& l = s.launcher;
  if (l.upstreamSHA256 != pins.LauncherUpstreamSHA256)
    return mustBe("Zorn launcher upstream SHA-256", pins.LauncherUpstreamSHA256);
  if (l.patch != kLauncherPatchPath) return mustBe("Zorn launcher patch path", kLauncherPatchPath);
  if (l.patchSHA256 != pins.LauncherPatchSHA256)
    return mustBe("Zorn launcher patch SHA-256", pins.LauncherPatchSHA256);

  if (m.activation != "evaluation-only" && m.activation != "release")
    return base::Fail("unsupported Zorn bundle activation " + base::Quote(m.activation));

  // Bundle path to absolute path of every file that passed its checks.
  std::map<std::string, std::string> verified;
  for (const auto& f : bundleFiles()) {
    const std::string* declared = nullptr;
    if (f.compliance) declared = &(m.compliance.*f.compliance);
    if (f.declaredByLauncherPatch) declared = &l.patch;
    if (declared) {
      if (declared->empty())
        return base::Fail("Zorn runtime manifest must declare the " + std::string(f.label));
      if (*declared != f.path)
        return base::Fail("Zorn " + std::string(f.label) + " path must be " + base::Quote(f.path));
    }
    auto abs = zornRegularBundleFile(root, f.path, f.executable);
    if (!abs) return base::Fail(base::Wrap(abs.error(), "Zorn " + std::string(f.label)));
    verified[std::string(f.path)] = *abs;
  }

  struct optionalDoc {
    std::string_view label, path;
    const std::string& declaredPath;
    const std::string& digest;
  };
  const optionalDoc docs[] = {
      {"SBOM", "COMPLIANCE/Zorn-0.4.5.cdx.json", m.compliance.sbom, s.sbomSHA256},
      {"upstream release manifest", "COMPLIANCE/release-manifest.json",
       m.compliance.releaseManifest, s.releaseManifestSHA256},
  };
  std::string sbomPath, releaseManifestPath;
  for (const auto& doc : docs) {
    const std::string label(doc.label);
    if (doc.declaredPath.empty() != doc.digest.empty())
      return base::Fail("Zorn " + label + " path and SHA-256 must be declared together");
    if (doc.declaredPath.empty()) continue;
    if (doc.declaredPath != doc.path)
      return base::Fail("Zorn " + label + " path must be " + base::Quote(doc.path));
    auto abs = zornRegularBundleFile(root, doc.path, false);
    if (!abs) return base::Fail(base::Wrap(abs.error(), "Zorn " + label));
    if (auto st = assertZornBundleFileSHA256(*abs, doc.digest); !st)
      return base::Fail(base::Wrap(st.error(), "Zorn " + label));
    verified[std::string(doc.path)] = *abs;
    (doc.label == "SBOM" ? sbomPath : releaseManifestPath) = *abs;
  }

  TRY_STATUS(
      validateZornNativeHypervisor(root, s.nativeHypervisor, m.payloadSHA256, verified, pins));

  if (m.payloadSHA256.size() != verified.size())
    return base::Fail("Zorn payloadSHA256 must contain exactly " + std::to_string(verified.size()) +
                      " code-owned payload paths");
  for (const auto& [rel, abs] : verified) {
    auto entry = m.payloadSHA256.find(rel);
    if (entry == m.payloadSHA256.end())
      return base::Fail("Zorn payloadSHA256 is missing " + base::Quote(rel));
    if (auto st = assertZornBundleFileSHA256(abs, entry->second); !st)
      return base::Fail(base::Wrap(st.error(), "Zorn payload " + rel));
  }
  for (const auto& [rel, digest] : m.payloadSHA256)
    if (!verified.contains(rel))
      return base::Fail("Zorn payloadSHA256 contains unexpected path " + base::Quote(rel));

  const auto& payload = m.payloadSHA256;
  if (d.binarySHA256 != payload.at("docker"))
    return base::Fail("Zorn Docker CLI binary SHA-256 must match payloadSHA256");
  if (b.binarySHA256 != payload.at("cli-plugins/docker-buildx"))
    return base::Fail("Zorn Docker Buildx binary SHA-256 must match payloadSHA256");
  if (l.binarySHA256 != payload.at("zorn-engine"))
    return base::Fail("Zorn launcher binary SHA-256 must match payloadSHA256");
  if (l.patchSHA256 != payload.at(std::string(kLauncherPatchPath)))
    return base::Fail("Zorn launcher patch SHA-256 must match payloadSHA256");

  TRY_STATUS(validateZornLauncherContract(verified.at("zorn-engine"), pins));

  if (l.binarySHA256 != pins.LauncherBinarySHA256)
    return mustBe("Zorn launcher binary SHA-256", pins.LauncherBinarySHA256);
  if (!s.sbomSHA256.empty() && s.sbomSHA256 != payload.at("COMPLIANCE/Zorn-0.4.5.cdx.json"))
    return base::Fail("Zorn SBOM SHA-256 must match payloadSHA256");
  if (!s.releaseManifestSHA256.empty() &&
      s.releaseManifestSHA256 != payload.at("COMPLIANCE/release-manifest.json"))
    return base::Fail("Zorn release-manifest SHA-256 must match payloadSHA256");

  ZornRuntimeBundle r;
  r.Root = root;
  r.Platform = m.platform;
  r.Version = m.version;
  r.ReleasePrepared = m.releasePrepared;
  r.Activation = m.activation;
  r.Commit = s.commit;
  r.EngineAsset = s.engineAsset;
  r.EngineArchiveSHA256 = s.engineArchiveSHA256;
  r.DockerCLIVersion = d.version;
  r.DockerCLISourceURL = d.sourceURL;
  r.DockerCLIArtifactURL = d.artifactURL;
  r.DockerCLIArtifactArchiveSHA256 = d.artifactArchiveSHA256;
  r.DockerCLIArtifactMember = d.artifactMember;
  r.DockerCLIInputSHA256 = d.inputSHA256;
  r.DockerCLIBinarySHA256 = d.binarySHA256;
  r.DockerBuildxVersion = b.version;
  r.DockerBuildxSourceURL = b.sourceURL;
  r.DockerBuildxArtifactURL = b.artifactURL;
  r.DockerBuildxInputSHA256 = b.inputSHA256;
  r.DockerBuildxBinarySHA256 = b.binarySHA256;
  r.LauncherUpstreamSHA256 = l.upstreamSHA256;
  r.LauncherPatchSHA256 = l.patchSHA256;
  r.LauncherBinarySHA256 = l.binarySHA256;
  r.SBOMSHA256 = s.sbomSHA256;
  r.ReleaseManifestSHA256 = s.releaseManifestSHA256;
  r.PayloadSHA256 = m.payloadSHA256;
  r.NativeHypervisor = s.nativeHypervisor;
  r.LauncherPath = verified.at("zorn-engine");
  r.DockerCLIPath = verified.at("docker");
  r.DockerBuildxPath = verified.at("cli-plugins/docker-buildx");
  r.LauncherPatchPath = verified.at(std::string(kLauncherPatchPath));
  r.HypervisorPath = verified.at("bin/zorn-hv");
  r.DataplaneProxyPath = verified.at("bin/zorn-dataplane-proxy");
  r.GVProxyPath = verified.at("bin/gvproxy");
  r.GuestAgentPath = verified.at("share/zorn/zorn-agent-linux-arm64");
  r.RootFSPath = verified.at("share/zorn/zorn-engine-rootfs.ext4.lzfse");
  r.KernelPath = verified.at("share/zorn/zorn-hv-kernel-arm64.lzfse");
  r.ZornLicensePath = verified.at("LICENSES/Zorn-GPL-3.0.txt");
  r.DockerCLILicensePath = verified.at("LICENSES/Docker-CLI-Apache-2.0.txt");
  r.DockerBuildxLicensePath = verified.at("LICENSES/Docker-Buildx-Apache-2.0.txt");
  r.SourceOfferPath = verified.at("SOURCE-OFFER.md");
  r.SBOMPath = sbomPath;
  r.ReleaseManifestPath = releaseManifestPath;
  return r;
}

base::Result<ZornRuntimeBundle> resolveZornRuntimeBundle(
    std::string_view goos, std::string_view goarch, std::string_view macos_version,
    std::string_view executable, std::string_view explicit_dir, bool allow_explicit,
    const ZornRuntimePins& pins) {
  TRY_STATUS(validateZornRuntimePlatform(goos, goarch, macos_version));
  const std::string platform = ZornBundlePlatform();
  auto packaged = zornPackagedBundleResource(executable, kBuildOS, platform);
  std::string_view explicitDir = base::TrimSpace(explicit_dir);
  if (allow_explicit && !explicitDir.empty()) {
    ASSIGN_OR_RETURN(auto first, readZornRuntimeBundle(explicitDir, platform, pins));
    if (first.Activation == "release")
      return ReadReleaseZornRuntimeBundle(explicitDir, platform, pins);
    if (first.Activation == "evaluation-only")
      return ReadZornEvaluationBundle(explicitDir, platform, pins);
    return base::Fail("unsupported Zorn bundle activation " + base::Quote(first.Activation));
  }
  if (packaged) return ReadReleaseZornRuntimeBundle(*packaged, platform, pins);
  if (allow_explicit)
    return base::Fail(
        "unpackaged Tessivane requires an explicit TESSIVANE_CONTAINER_ENGINE_BUNDLE; no PATH or "
        "binary fallback is allowed");
  return base::Fail(
      "production Tessivane Engine requires the embedded release bundle in a packaged "
      "Tessivane.app");
}

}  // namespace detail

base::Result<ZornRuntimeBundle> ReadReleaseZornRuntimeBundle(std::string_view dir,
                                                             std::string_view platform,
                                                             const ZornRuntimePins& pins) {
  ASSIGN_OR_RETURN(auto b, detail::readZornRuntimeBundle(dir, platform, pins));
  if (b.Activation != "release" || !b.ReleasePrepared)
    return base::Fail("Zorn release bundle requires release activation and releasePrepared=true");
  if (b.SBOMPath.empty() || b.ReleaseManifestPath.empty())
    return base::Fail("Zorn release bundle requires the upstream SBOM and release manifest");
  return b;
}

base::Result<ZornRuntimeBundle> ReadReleaseZornRuntimeBundle(std::string_view dir,
                                                             std::string_view platform) {
  return ReadReleaseZornRuntimeBundle(dir, platform, BuildZornRuntimePins());
}

base::Result<ZornRuntimeBundle> ReadZornEvaluationBundle(std::string_view dir,
                                                         std::string_view platform,
                                                         const ZornRuntimePins& pins) {
  ASSIGN_OR_RETURN(auto b, detail::readZornRuntimeBundle(dir, platform, pins));
  if (b.Activation != "evaluation-only" || b.ReleasePrepared)
    return base::Fail(
        "Zorn evaluation bundle requires evaluation activation and releasePrepared=false");
  return b;
}

base::Result<ZornRuntimeBundle> ReadZornEvaluationBundle(std::string_view dir,
                                                         std::string_view platform) {
  return ReadZornEvaluationBundle(dir, platform, BuildZornRuntimePins());
}

base::Result<ZornRuntimeBundle> ResolveZornRuntimeBundle(const base::System& sys) {
  auto exe = sys.Executable();
  if (!exe)
    return base::Fail(base::Wrap(exe.error(), "resolve Tessivane executable for Zorn runtime"));
  std::string version;
  if (kBuildOS == "darwin") {
    base::Command cmd;
    cmd.path = "/usr/bin/sw_vers";
    cmd.args = {"-productVersion"};
    auto out = base::Run(base::Context::Background(), cmd);
    if (!out || !out->Success()) {
      auto d = std::make_shared<ZornUnsupportedPlatformError>();
      d->GOOS = "darwin";
      d->GOARCH = "arm64";
      d->Reason = "cannot determine the macOS version";
      return base::Fail(base::Error::WithDetail(d->Error(), d));
    }
    version = std::string(base::TrimSpace(out->out));
  }
  return detail::resolveZornRuntimeBundle(kBuildOS, kBuildArch, version, *exe,
                                          sys.Env().Getenv(kZornBundleEnv),
                                          detail::kZornExplicitBundlesAllowed);
}

base::Result<ZornRuntimeBundle> ResolveZornRuntimeBundle() {
  return ResolveZornRuntimeBundle(base::RealSystem::Get());
}

}  // namespace tessivane::paths
