#include "internal/paths/runtime_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/temp_dir.h"
#include "internal/paths/folders.h"

namespace tessivane::paths {
namespace {

using nlohmann::ordered_json;

const char* kLauncher = R"(#!/bin/sh
ZORN_ROOT="${ZORN_ROOT:-$HOME/.zorn}"
ZORN_ENGINE_SOCKET="${ZORN_ENGINE_SOCKET:-$ZORN_ROOT/engine.sock}"
ZORN_HOST_HOME="${ZORN_HOST_HOME:-$HOME}"
SOCK="$ZORN_ENGINE_SOCKET"
exec "$BIN/zorn-hv" --share "home=$ZORN_HOST_HOME:rw:at=$ZORN_HOST_HOME:safe"
)";

struct FileSpec {
  std::string path;
  std::string content;
  bool exec;
};

const std::vector<FileSpec> kFiles = {
    {"README.md", "readme\n", false},
    {"docker", "docker-binary", true},
    {"cli-plugins/docker-buildx", "buildx-binary", true},
    {"bin/zorn-hv", "hv-binary", true},
    {"bin/zorn-dataplane-proxy", "proxy-binary", true},
    {"bin/gvproxy", "gvproxy-binary", true},
    {"share/zorn/zorn-agent-linux-arm64", "agent-binary", true},
    {"share/zorn/zorn-engine-rootfs.ext4.lzfse", std::string(200000, 'r'), false},
    {"share/zorn/zorn-hv-kernel-arm64.lzfse", "kernel", false},
    {"LICENSES/Zorn-GPL-3.0.txt", "gpl", false},
    {"LICENSES/Docker-CLI-Apache-2.0.txt", "apache cli", false},
    {"LICENSES/Docker-Buildx-Apache-2.0.txt", "apache buildx", false},
    {"PATCHES/zorn-engine-tessivane-runtime.patch", "patch", false},
    {"SOURCE-OFFER.md", "offer\n", false},
    {"COMPLIANCE/Zorn-0.4.5.cdx.json", "{}", false},
    {"COMPLIANCE/release-manifest.json", "{\"r\":1}", false},
};

std::string hex(char c) {
  return std::string(64, c);
}

// A complete bundle in a temp folder with pins that match it; tests change the manifest or the
// files before calling Write.
class Fixture {
 public:
  Fixture() : root_(tmp_.Join("bundle")) {
    pins_ = BuildZornRuntimePins();
    pins_.Commit = std::string(40, 'c');
    pins_.EngineArchiveSHA256 = hex('e');
    pins_.DockerCLIArchiveSHA256 = hex('1');
    pins_.DockerCLIInputSHA256 = hex('2');
    pins_.DockerBuildxInputSHA256 = hex('3');
    pins_.LauncherUpstreamSHA256 = hex('4');
    pins_.LauncherPatchSHA256 = base::Sha256Hex("patch");
    pins_.LauncherBinarySHA256 = base::Sha256Hex(kLauncher);
    files_ = kFiles;
    files_.push_back({"zorn-engine", kLauncher, true});
    ordered_json payload = ordered_json::object();
    for (const auto& f : files_) payload[f.path] = base::Sha256Hex(f.content);
    manifest_ = {
        {"apiVersion", pins_.APIVersion},
        {"kind", "ZornEngineBundle"},
        {"platform", ZornBundlePlatform()},
        {"version", "0.4.5"},
        {"releasePrepared", true},
        {"activation", "release"},
        {"source",
         {{"commit", pins_.Commit},
          {"engineAsset", "zorn-engine-0.4.5-arm64.tar.gz"},
          {"engineArchiveSHA256", pins_.EngineArchiveSHA256},
          {"dockerCLI",
           {{"version", "29.3.1"},
            {"sourceURL", pins_.DockerCLISourceURL},
            {"artifactURL", pins_.DockerCLIArtifactURL},
            {"artifactArchiveSHA256", pins_.DockerCLIArchiveSHA256},
            {"artifactMember", "docker/docker"},
            {"inputSHA256", pins_.DockerCLIInputSHA256},
            {"binarySHA256", payload["docker"]}}},
          {"dockerBuildx",
           {{"version", "0.36.1"},
            {"sourceURL", pins_.DockerBuildxSourceURL},
            {"artifactURL", pins_.DockerBuildxArtifactURL},
            {"inputSHA256", pins_.DockerBuildxInputSHA256},
            {"binarySHA256", payload["cli-plugins/docker-buildx"]}}},
          {"launcher",
           {{"upstreamSHA256", pins_.LauncherUpstreamSHA256},
            {"patch", "PATCHES/zorn-engine-tessivane-runtime.patch"},
            {"patchSHA256", pins_.LauncherPatchSHA256},
            {"binarySHA256", pins_.LauncherBinarySHA256}}},
          {"sbomSHA256", payload["COMPLIANCE/Zorn-0.4.5.cdx.json"]},
          {"releaseManifestSHA256", payload["COMPLIANCE/release-manifest.json"]}}},
        {"compliance",
         {{"zornLicense", "LICENSES/Zorn-GPL-3.0.txt"},
          {"dockerCLILicense", "LICENSES/Docker-CLI-Apache-2.0.txt"},
          {"dockerBuildxLicense", "LICENSES/Docker-Buildx-Apache-2.0.txt"},
          {"sourceOffer", "SOURCE-OFFER.md"},
          {"sbom", "COMPLIANCE/Zorn-0.4.5.cdx.json"},
          {"releaseManifest", "COMPLIANCE/release-manifest.json"}}},
        {"payloadSHA256", payload},
    };
  }

  // Sets a file's content and its payload digest.
  void SetFile(const std::string& path, const std::string& content) {
    for (auto& f : files_)
      if (f.path == path) f.content = content;
    manifest_["payloadSHA256"][path] = base::Sha256Hex(content);
  }
  void AddFile(const std::string& path, const std::string& content) {
    files_.push_back({path, content, false});
    manifest_["payloadSHA256"][path] = base::Sha256Hex(content);
  }

  void Write(const std::string& manifestText = "") {
    for (const auto& f : files_) {
      std::string p = tmp_.Write("bundle/" + f.path, f.content);
      ::chmod(p.c_str(), f.exec ? 0755 : 0644);
    }
    tmp_.Write("bundle/tessivane-zorn-runtime.json",
               manifestText.empty() ? manifest_.dump(2) : manifestText);
  }

  base::Result<ZornRuntimeBundle> Read() {
    return detail::readZornRuntimeBundle(root_, ZornBundlePlatform(), pins_);
  }
  std::string ReadError() {
    auto r = Read();
    return r ? "<ok>" : r.error().message();
  }

  base::TempDir tmp_;
  std::string root_;
  ZornRuntimePins pins_;
  std::vector<FileSpec> files_;
  ordered_json manifest_;
};

TEST(RuntimeBundle, FixturePassesAndOneFlippedByteFails) {
  Fixture fx;
  fx.Write();
  auto b = fx.Read();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Root, fx.root_);
  EXPECT_EQ(b->LauncherPath, fx.root_ + "/zorn-engine");
  EXPECT_EQ(b->DockerBuildxPath, fx.root_ + "/cli-plugins/docker-buildx");
  EXPECT_EQ(b->SBOMPath, fx.root_ + "/COMPLIANCE/Zorn-0.4.5.cdx.json");
  EXPECT_EQ(b->PayloadSHA256.size(), 17u);
  EXPECT_TRUE(ReadReleaseZornRuntimeBundle(fx.root_, ZornBundlePlatform(), fx.pins_));
  EXPECT_EQ(ReadZornEvaluationBundle(fx.root_, ZornBundlePlatform(), fx.pins_).error().message(),
            "Zorn evaluation bundle requires evaluation activation and releasePrepared=false");

  // One byte of the root file system flipped.
  std::string rootfs(200000, 'r');
  rootfs[123456] = 's';
  fx.tmp_.Write("bundle/share/zorn/zorn-engine-rootfs.ext4.lzfse", rootfs);
  EXPECT_EQ(fx.ReadError(),
            "Zorn payload share/zorn/zorn-engine-rootfs.ext4.lzfse: SHA-256 "
            "mismatch: expected " +
                base::Sha256Hex(std::string(200000, 'r')) + ", got " + base::Sha256Hex(rootfs));
}

TEST(RuntimeBundle, ManifestAndFileFaults) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;  // runs before Write unless it writes itself
    std::string want;                      // exact text, or a prefix ending in "*"
  };
  const std::string platform = ZornBundlePlatform();
  std::vector<Case> cases = {
      {"extra member", [](Fixture& f) { f.manifest_["source"]["extra"] = 1; },
       "parse Zorn runtime manifest: json: unknown field \"extra\""},
      {"trailing value", [](Fixture& f) { f.Write(f.manifest_.dump() + "\n{}"); },
       "parse Zorn runtime manifest: manifest contains trailing JSON values"},
      {"blank lines after the object", [](Fixture& f) { f.Write(f.manifest_.dump() + "\n\n  \n"); },
       "<ok>"},
      {"member case folded",
       [](Fixture& f) {
         f.manifest_.erase("kind");
         f.manifest_["KIND"] = "ZornEngineBundle";
       },
       "<ok>"},
      {"wrong platform", [](Fixture& f) { f.manifest_["platform"] = "darwin-x"; },
       "Zorn runtime manifest platform \"darwin-x\" does not match \"" + platform + "\""},
      {"wrong commit", [](Fixture& f) { f.manifest_["source"]["commit"] = "abc"; },
       "Zorn source commit must be \"" + std::string(40, 'c') + "\""},
      {"bad activation", [](Fixture& f) { f.manifest_["activation"] = "beta"; },
       "unsupported Zorn bundle activation \"beta\""},
      {"bin is a symlink",
       [](Fixture& f) {
         f.Write();
         base::RemoveAll(f.root_ + "/bin");
         base::MkdirAll(f.tmp_.Join("realbin"));
         for (auto n : {"zorn-hv", "zorn-dataplane-proxy", "gvproxy"}) {
           auto p = f.tmp_.Write(std::string("realbin/") + n, "x");
           ::chmod(p.c_str(), 0755);
         }
         base::Symlink(f.tmp_.Join("realbin"), f.root_ + "/bin");
       },
       "Zorn hypervisor: must be a regular bundle file with no symlinked path components"},
      {"docker is a symlink",
       [](Fixture& f) {
         f.Write();
         base::Remove(f.root_ + "/docker");
         base::Symlink(f.root_ + "/README.md", f.root_ + "/docker");
       },
       "Zorn Docker CLI: must be a regular bundle file with no symlinked path components"},
      {"docker not executable",
       [](Fixture& f) {
         f.Write();
         ::chmod((f.root_ + "/docker").c_str(), 0644);
       },
       "Zorn Docker CLI: must be executable"},
      {"license path undeclared", [](Fixture& f) { f.manifest_["compliance"]["zornLicense"] = ""; },
       "Zorn runtime manifest must declare the Zorn license"},
      {"upper-case payload digest",
       [](Fixture& f) {
         std::string d = f.manifest_["payloadSHA256"]["README.md"];
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         f.manifest_["payloadSHA256"]["README.md"] = d;
       },
       "Zorn payload README.md: manifest SHA-256 must be 64 lowercase hexadecimal characters"},
      {"payload lists the manifest",
       [](Fixture& f) { f.manifest_["payloadSHA256"]["tessivane-zorn-runtime.json"] = "x"; },
       "Zorn payloadSHA256 must contain exactly 17 code-owned payload paths"},
      {"sbom path without digest", [](Fixture& f) { f.manifest_["source"].erase("sbomSHA256"); },
       "Zorn SBOM path and SHA-256 must be declared together"},
      {"docker binary digest differs",
       [](Fixture& f) { f.manifest_["source"]["dockerCLI"]["binarySHA256"] = hex('9'); },
       "Zorn Docker CLI binary SHA-256 must match payloadSHA256"},
      {"launcher declares SOCK twice",
       [](Fixture& f) {
         std::string l = std::string(kLauncher) + "SOCK=\"$ZORN_ENGINE_SOCKET\"\n";
         f.SetFile("zorn-engine", l);
         f.manifest_["source"]["launcher"]["binarySHA256"] = base::Sha256Hex(l);
       },
       "Zorn launcher must declare the app-controlled ZORN_ROOT/ZORN_ENGINE_SOCKET and "
       "ZORN_HOST_HOME contract exactly once: missing or repeated "
       "\"SOCK=\\\"$ZORN_ENGINE_SOCKET\\\"\""},
      {"launcher mentions docker lookup in a comment",
       [](Fixture& f) {
         std::string l = std::string(kLauncher) + "# command -v docker\n";
         f.SetFile("zorn-engine", l);
         f.manifest_["source"]["launcher"]["binarySHA256"] = base::Sha256Hex(l);
       },
       "Zorn launcher must not invoke PATH-resolved Docker context management: \"command -v "
       "docker\""},
      {"launcher not the reviewed one", [](Fixture& f) { f.pins_.LauncherBinarySHA256 = hex('7'); },
       "Zorn launcher binary SHA-256 must be \"" + hex('7') + "\""},
  };
  for (auto& c : cases) {
    Fixture fx;
    c.change(fx);
    if (!base::Exists(fx.root_ + "/tessivane-zorn-runtime.json")) fx.Write();
    EXPECT_EQ(fx.ReadError(), c.want) << c.name;
  }
}

TEST(RuntimeBundle, RootMustBeARealFolderAndReleaseNeedsCompliance) {
  Fixture fx;
  fx.Write();
  std::string link = fx.tmp_.Join("link");
  ASSERT_TRUE(base::Symlink(fx.root_, link));
  EXPECT_EQ(detail::readZornRuntimeBundle(link, ZornBundlePlatform(), fx.pins_).error().message(),
            "Zorn runtime bundle root must be a regular directory");
  EXPECT_EQ(detail::readZornRuntimeBundle(fx.root_, "darwin-arm64x", fx.pins_).error().message(),
            "Zorn engine bundles currently support only " + ZornBundlePlatform());

  Fixture bare;
  bare.manifest_["source"].erase("sbomSHA256");
  bare.manifest_["source"].erase("releaseManifestSHA256");
  bare.manifest_["compliance"].erase("sbom");
  bare.manifest_["compliance"].erase("releaseManifest");
  bare.manifest_["payloadSHA256"].erase("COMPLIANCE/Zorn-0.4.5.cdx.json");
  bare.manifest_["payloadSHA256"].erase("COMPLIANCE/release-manifest.json");
  bare.Write();
  EXPECT_TRUE(bare.Read());
  EXPECT_EQ(
      ReadReleaseZornRuntimeBundle(bare.root_, ZornBundlePlatform(), bare.pins_).error().message(),
      "Zorn release bundle requires the upstream SBOM and release manifest");

  Fixture eval;
  eval.manifest_["activation"] = "evaluation-only";
  eval.manifest_["releasePrepared"] = false;
  eval.Write();
  EXPECT_TRUE(ReadZornEvaluationBundle(eval.root_, ZornBundlePlatform(), eval.pins_));
}

TEST(RuntimeBundle, NativeHypervisorProvenance) {
  const std::vector<std::pair<std::string, std::string>> prov = {
      {"PATCHES/zorn-0.4.5-native-build.provenance.json", "{\"p\":1}"},
      {"PATCHES/build-native-hypervisor.sh", "#!/bin/sh\n"},
      {"PATCHES/zorn-0.4.5-accept-recovery.patch", "p1"},
      {"PATCHES/zorn-0.4.5-stable-inodes.patch", "p2"},
  };
  auto setup = [&](Fixture& fx, bool finalNewline) {
    auto& pin = fx.pins_.NativeHypervisor;
    pin.UpstreamSHA256 = hex('a');
    pin.InputSHA256 = hex('b');
    pin.ProvenanceSHA256 = base::Sha256Hex(prov[0].second);
    pin.BuildRecipe = {prov[1].first, base::Sha256Hex(prov[1].second)};
    pin.Patches = {{prov[2].first, base::Sha256Hex(prov[2].second)},
                   {prov[3].first, base::Sha256Hex(prov[3].second)}};
    for (const auto& [p, c] : prov) fx.AddFile(p, c);
    ordered_json patches = ordered_json::array();
    for (const auto& p : pin.Patches) patches.push_back({{"path", p.Path}, {"sha256", p.SHA256}});
    fx.manifest_["source"]["nativeHypervisor"] = {
        {"upstreamSHA256", pin.UpstreamSHA256},
        {"inputSHA256", pin.InputSHA256},
        {"binarySHA256", fx.manifest_["payloadSHA256"]["bin/zorn-hv"]},
        {"provenance", pin.Provenance},
        {"provenanceSHA256", pin.ProvenanceSHA256},
        {"patches", patches},
        {"buildRecipe", {{"path", pin.BuildRecipe.Path}, {"sha256", pin.BuildRecipe.SHA256}}}};
    std::string offer = "Source offer\nZorn native input SHA-256: " + pin.InputSHA256 +
                        "\nZorn native provenance: " + pin.Provenance +
                        "\nZorn native provenance SHA-256: " + pin.ProvenanceSHA256 +
                        "\nZorn native build recipe: " + pin.BuildRecipe.Path +
                        " SHA-256: " + pin.BuildRecipe.SHA256;
    for (const auto& p : pin.Patches)
      offer += "\nZorn native patch: " + p.Path + " SHA-256: " + p.SHA256;
    if (finalNewline) offer += "\n";
    fx.SetFile("SOURCE-OFFER.md", offer);
    fx.Write();
  };
  Fixture good;
  setup(good, true);
  auto b = good.Read();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->NativeHypervisor);
  EXPECT_EQ(b->NativeHypervisor->Patches.size(), 2u);

  Fixture noNewline;
  setup(noNewline, false);
  EXPECT_TRUE(noNewline.ReadError().starts_with(
      "native source offer must identify Zorn native patch: PATCHES/zorn-0.4.5-stable-inodes"))
      << noNewline.ReadError();

  Fixture unpinned;
  setup(unpinned, true);
  unpinned.pins_.NativeHypervisor.InputSHA256 = "";
  EXPECT_EQ(unpinned.ReadError(), "native hypervisor has no reviewed build pin");
}

TEST(RuntimeBundle, PlatformChecks) {
  struct Case {
    std::string os, arch, version, reason;
  } cases[] = {
      {"linux", "arm64", "15.0", "operating system is not macOS"},
      {"darwin", "amd64", "15.0", "CPU architecture is not arm64"},
      {"darwin", "arm64", "", "macOS version is unavailable or invalid"},
      {"darwin", "arm64", "x.1", "macOS version is unavailable or invalid"},
      {"darwin", "arm64", "14.7", "macOS version is older than 15"},
      {"darwin", "arm64", "15.0", ""},
      {"darwin", "arm64", " 26.1 ", ""},
  };
  for (const auto& c : cases) {
    auto st = detail::validateZornRuntimePlatformFor("darwin", "arm64", c.os, c.arch, c.version);
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << c.version;
      continue;
    }
    ASSERT_FALSE(st);
    auto* d = st.error().As<ZornUnsupportedPlatformError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(st.error().message(), "Zorn v0.4.5 supports only macOS 15+ on arm64 (" + c.reason +
                                        ": os=" + c.os + " arch=" + c.arch + " macOS=" +
                                        (c.version.empty() ? "unknown" : c.version) + ")");
  }
  // The build's own platform needs no macOS version.
  EXPECT_TRUE(detail::validateZornRuntimePlatform(kBuildOS, kBuildArch, ""));
}

TEST(RuntimeBundle, ResolveUsesOnlyThePackagedBundle) {
  Fixture fx;
  fx.Write();
  const std::string want =
      "production Tessivane Engine requires the embedded release bundle in a packaged "
      "Tessivane.app";
  // An executable outside a package, with an explicit bundle named, is refused.
  auto r = detail::resolveZornRuntimeBundle(kBuildOS, kBuildArch, "15.0", "/usr/bin/tessivane",
                                            fx.root_, false, fx.pins_);
  EXPECT_EQ(r.error().message(), want);
  r = detail::resolveZornRuntimeBundle(kBuildOS, kBuildArch, "15.0", "/usr/bin/tessivane", "", true,
                                       fx.pins_);
  EXPECT_TRUE(r.error().message().starts_with("unpackaged Tessivane requires an explicit"));
  // When allowed, an explicit bundle is read by its activation.
  r = detail::resolveZornRuntimeBundle(kBuildOS, kBuildArch, "15.0", "/usr/bin/tessivane", fx.root_,
                                       true, fx.pins_);
  EXPECT_TRUE(r) << r.error().message();

  EXPECT_EQ(detail::zornPackagedBundleResource("/Apps/Tessivane.APP/Contents/MacOS/tessivane",
                                               "darwin", "darwin-arm64"),
            "/Apps/Tessivane.APP/Contents/Resources/container-engine/darwin-arm64");
  EXPECT_FALSE(detail::zornPackagedBundleResource("/Apps/Tessivane/Contents/MacOS/tessivane",
                                                  "darwin", "darwin-arm64"));

  // The packaged layout of this build: Resources beside the executable's folder.
  base::TempDir app;
  std::string bundle = app.Join("Resources/container-engine/" + ZornBundlePlatform());
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(bundle)));
  ASSERT_TRUE(base::Symlink(fx.root_, bundle));
  r = detail::resolveZornRuntimeBundle(kBuildOS, kBuildArch, "", app.Join("bin/tessivane"), "",
                                       false, fx.pins_);
  // The packaged folder is a link here, which the check refuses.
  EXPECT_EQ(r.error().message(), "Zorn runtime bundle root must be a regular directory");
}

}  // namespace
}  // namespace tessivane::paths
