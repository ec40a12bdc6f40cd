#include "services/agentloop/workspace_changed_closure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

verify::attest::Signer signerFromByte(uint8_t b) {
  std::vector<uint8_t> seed(32, b);
  return *verify::attest::NewSignerFromSeed(seed);
}

TEST(CoveragePaths, CanonicalFoldersContainmentAndCleanPaths) {
  base::TempDir dir("coverage-paths-");
  dir.Write("real/f.txt", "x");
  ASSERT_TRUE(base::Symlink(dir.Join("real"), dir.Join("link")));
  auto blank = canonicalCoverageDir("  ", "workspace");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "workspace rule coverage workspace is required");
  auto file = canonicalCoverageDir(dir.Join("real/f.txt"), "artifact directory");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().ends_with("f.txt\" is not a directory"))
      << file.error().message();
  auto link = canonicalCoverageDir(dir.Join("link") + "/", "workspace");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, *canonicalCoverageDir(dir.Join("real"), "workspace"));

  EXPECT_FALSE(coveragePathIsWithin("/w/a", "/w/a"));
  EXPECT_TRUE(coveragePathIsWithin("/w/a", "/w/a/b"));
  EXPECT_FALSE(coveragePathIsWithin("/w/a", "/w/ab"));
  EXPECT_EQ(coverageRelPath(" ./src//a.ts "), "src/a.ts");
  EXPECT_EQ(coverageRelPath("a/../.."), "..");
  EXPECT_EQ(coverageRelPath("  "), ".");
}

TEST(ChangedClosurePaths, ArtifactFilesAndOutputs) {
  base::TempDir dir("changed-closure-paths-");
  const std::string art = dir.Join("art");
  dir.Write("art/verification/x.json", "{}");
  dir.Write("outside.json", "{}");
  ASSERT_TRUE(base::Symlink(dir.Join("outside.json"), art + "/escape.json"));
  ASSERT_TRUE(base::MkdirAll(art + "/dir"));
  auto ok = changedClosureArtifactFile(art, "verification/x.json", "proof map");
  ASSERT_TRUE(ok) << ok.error().message();
  auto escape = changedClosureArtifactFile(art, "escape.json", "proof map");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().message().ends_with("escapes the run artifact directory"))
      << escape.error().message();
  auto folder = changedClosureArtifactFile(art, "dir", "proof map");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("proof map \""));
  EXPECT_TRUE(folder.error().message().ends_with("\" is not a regular file"));
  EXPECT_TRUE(changedClosureArtifactPathEqual(art, "verification/x.json",
                                              art + "/verification/./x.json", "proof map"));
  EXPECT_FALSE(changedClosureArtifactPathEqual(art, "verification/x.json", "dir", "proof map"));

  auto out = changedClosureOutputFile(art, "verification2/changed-closure-manifest.json");
  ASSERT_TRUE(out) << out.error().message();
  struct stat st;
  ASSERT_EQ(::stat((art + "/verification2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto bad = changedClosureOutputFile(art, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsafe changed closure output path \"../x\"");

  auto files = canonicalChangedClosureFiles({" a/b.go ", "a/b.go", "a/./c.go"});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"a/b.go", "a/c.go"}));
  for (const std::string p : {"../x", "..", "/abs", " "})
    EXPECT_FALSE(canonicalChangedClosureFiles({p})) << p;
  EXPECT_EQ(changedClosureHash("d", "").size(), 71u);
  EXPECT_EQ(changedClosureVerifierConfigSHA256().size(), 71u);
}

class Manifest : public ::testing::Test {
 protected:
  base::TempDir dir{"changed-closure-manifest-"};
  std::string art = dir.Join("art"), ws = dir.Join("ws");
  verify::attest::Signer key = signerFromByte(7);

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(art + "/verification"));
    ASSERT_TRUE(base::MkdirAll(ws));
  }
  ChangedClosureManifest manifest() {
    const std::string before = "sha256:" + std::string(64, 'a');
    const std::string after = "sha256:" + std::string(64, 'b');
    return ChangedClosureManifest{
        .SchemaVersion = 2,
        .Profile = "changed_closure",
        .RunID = "run-1",
        .Workdir = ws,
        .ChangedFiles = std::vector<std::string>{"a.go"},
        .SourceInventoryDigest = "sha256:" + std::string(64, 'c'),
        .RunStartSourceInventorySHA256 = std::string(64, 'd'),
        .RunSourceInventorySHA256 = std::string(64, 'e'),
        .ActualSourceDelta =
            {{.Path = "a.go", .Kind = "modified", .BeforeSHA256 = before, .AfterSHA256 = after}},
        .ClosureSHA256 = "sha256:" + std::string(64, 'f'),
        .ClosureFiles = {{"b.go", before}, {"a.go", after}},
        .ClosureSymbols = {{"s", "a.go", "n"}},
        .VerifierProfile = "changed_closure/v2",
        .Evidence = {{.ID = "e", .Path = "p", .SHA256 = "h", .Status = "passed"}}};
  }
  std::string write(ChangedClosureManifest m, bool sign = true) {
    if (sign) {
      EXPECT_TRUE(signChangedClosureManifest(m, key));
    }
    const std::string path = art + "/verification/changed-closure-manifest.json";
    EXPECT_TRUE(writeChangedClosureManifest(path, m));
    return path;
  }
  std::string readError(const std::string& path, const std::string& signer) {
    auto r = readAndValidateChangedClosureManifest(art, path, signer);
    return r ? "" : r.error().message();
  }
};

TEST_F(Manifest, WrittenSignedAndReadBack) {
  const std::string path = write(manifest());
  auto back = readAndValidateChangedClosureManifest(art, path, key.PublicHex());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ClosureFiles.front().ID, "a.go");  // sorted by id
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = base::ReadDir(art + "/verification");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left

  // Another installation's key is refused before the signature is looked at.
  EXPECT_EQ(readError(path, signerFromByte(9).PublicHex()),
            "manifest signer does not match this installation's changed-closure identity");
  // Reordering a list changes nothing; changing a hash breaks the payload.
  auto doc = nlohmann::json::parse(*base::ReadFile(path));
  std::swap(doc["closureFiles"][0], doc["closureFiles"][1]);
  ASSERT_TRUE(base::WriteFile(path, doc.dump()));
  EXPECT_EQ(readError(path, key.PublicHex()), "");
  doc["closureFiles"][0]["sha256"] = "sha256:" + std::string(64, '0');
  ASSERT_TRUE(base::WriteFile(path, doc.dump()));
  EXPECT_EQ(readError(path, key.PublicHex()), "manifest payload hash mismatch");
}

TEST_F(Manifest, AttestationMustBindThePayload) {
  auto m = manifest();
  ASSERT_TRUE(signChangedClosureManifest(m, key));
  m.Attestation.PayloadHash = "sha256:" + std::string(64, '1');
  const std::string path = write(m, false);
  EXPECT_EQ(readError(path, key.PublicHex()),
            "manifest attestation does not bind payload identity");

  auto forged = manifest();
  ASSERT_TRUE(signChangedClosureManifest(forged, key));
  forged.Attestation.Signature = signerFromByte(9).SignBase64(base::AsBytes("x")).first;
  EXPECT_EQ(readError(write(forged, false), key.PublicHex()), "manifest signature is invalid");

  auto noDelta = manifest();
  noDelta.ActualSourceDelta.clear();
  EXPECT_FALSE(signChangedClosureManifest(noDelta, key));
}

TEST(ChangedClosureEvidence, EqualityIgnoresOrder) {
  agentloop::EvidenceRef a{.ID = "a", .Path = "p", .SHA256 = "1", .Status = "passed"};
  agentloop::EvidenceRef b{.ID = "b", .Path = "p", .SHA256 = "2", .Status = "passed"};
  EXPECT_TRUE(changedClosureEvidenceEqual({a, b}, {b, a}));
  EXPECT_FALSE(changedClosureEvidenceEqual({a}, {a, b}));
  EXPECT_FALSE(changedClosureEvidenceEqual({a, a}, {a, b}));
  auto spanned = a;
  spanned.Span = agentloop::SourceSpan{.Path = "p", .StartLine = 1};
  EXPECT_FALSE(changedClosureEvidenceEqual({a}, {spanned}));
}

TEST(ChangedClosureSigner, CachedPerProcessAndUnavailableWithoutAKey) {
  base::TempDir dir("changed-closure-signer-");
  changedClosureSignerCache cache;
  auto first = cache.signerFor(dir.Join("a/signing.key"));
  ASSERT_TRUE(first);
  auto second = cache.signerFor(dir.Join("b/signing.key"));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->PublicHex(), second->PublicHex());
  auto seed = base::ReadFile(dir.Join("a/signing.key"));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);
  changedClosureWorkspaceTrustEvaluator evaluator;
  evaluator.signer = [] { return std::optional<verify::attest::Signer>{}; };
  auto none = evaluator.currentSigner();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "changed closure signing identity is unavailable");
  EXPECT_FALSE(evaluator.contractRulesReceiptSigner());
}

TEST(ModuleResolutionHint, PointsAtTheOneFileOfThatName) {
  base::TempDir dir("module-hint-");
  dir.Write("src/lib/util.js", "export const x = 1;\n");
  dir.Write("src/app/main.js", "import './x';\n");
  dir.Write("node_modules/util.js", "");
  const std::string w = dir.path();
  const std::string failure = "Error [ERR_MODULE_NOT_FOUND]: Cannot find module '" + w +
                              "/src/lib/x/util.js' imported from " + w + "/src/app/main.js";
  EXPECT_EQ(moduleResolutionHint(w, failure),
            "MODULE RESOLUTION: src/app/main.js imported \"" + w +
                "/src/lib/x/util.js\", which does not exist. The file it means is in this "
                "workspace; from that file the correct relative specifier is \"../lib/util.js\". "
                "ESM resolves a specifier against the IMPORTING file's own directory, and a "
                "specifier that does not begin with ./ or ../ is read as a package name, not a "
                "path.");
  EXPECT_EQ(moduleResolutionHint(w, "Cannot find module 'util' imported from " + w + "/a.js"), "");
  dir.Write("other/util.js", "");
  EXPECT_EQ(moduleResolutionHint(w, failure), "");
}

}  // namespace
}  // namespace tessivane::services
