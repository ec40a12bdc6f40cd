#include "services/verification/workspace_verify_paths.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "internal/cloudsync/verify_sync.h"
#include "internal/gitexec/porcelain.h"

namespace tessivane::services {
namespace {

base::Result<std::string> run(std::string_view dir, std::string program,
                              std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = std::move(program);
  cmd.args = std::move(args);
  cmd.dir = std::string(dir);
  auto res = base::Run(base::Context::Background(), cmd);
  if (!res) return base::Fail(res.error());
  if (!res->Success()) return base::Fail(res->err);
  return res->out;
}

TEST(WorkspaceVerifyPathsTest, StaticPathsAndUnion) {
  EXPECT_EQ(
      staticVerifyPaths({" ./a.go", "a.go", "node_modules/x/y.ts", ".hidden/z.go", "web/app.min.js",
                         "web/app.js", "notes.txt", "", "dist/b.ts", "src/.cache.go"}),
      (std::vector<std::string>{"a.go", "src/.cache.go", "web/app.js"}));
  EXPECT_EQ(unionVerifyPaths({{"b.go", " ./a.go"}, {"a.go", "", "./c.ts"}}),
            (std::vector<std::string>{"a.go", "b.go", "c.ts"}));
}

TEST(WorkspaceVerifyPathsTest, HashesStreamedFilesAndMarksMissingOnesDeleted) {
  base::TempDir dir{"ws-hash-"};
  const std::string big(300000, 'q');
  dir.Write("big.go", big);
  dir.Write("small.go", "package a\n");
  auto files = hashWorkspacePaths(dir.path(), {"big.go", "gone.go", "small.go", "."});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].FilePath, "big.go");
  EXPECT_EQ(files[0].ContentHash, base::Sha256Hex(big));
  EXPECT_TRUE(files[1].Deleted);
  EXPECT_TRUE(files[1].ContentHash.empty());
  EXPECT_EQ(files[2].ContentHash, base::Sha256Hex("package a\n"));
}

TEST(WorkspaceVerifyPathsTest, PorcelainEntries) {
  using std::string_literals::operator""s;
  EXPECT_EQ(gitexec::changedFilesFromPorcelainZ(" M b.go\0R  new.go\0old.go\0?? a.ts\0AB\0"s),
            (std::vector<std::string>{"a.ts", "b.go", "new.go"}));
  EXPECT_TRUE(gitexec::changedFilesFromPorcelainZ("").empty());
}

TEST(WorkspaceVerifyPathsTest, GitQueriesOfARealWorktree) {
  base::TempDir dir{"ws-git-"};
  const std::string repo = dir.Join("repo");
  dir.Write("repo/main.go", "package main\n");
  for (auto args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"},
           {"add", "."},
           {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qm", "init"},
           {"worktree", "add", "-q", "-b", "agent", dir.Join("wt")}})
    ASSERT_TRUE(run(repo, "git", args));
  const std::string wt = dir.Join("wt");
  dir.Write("wt/main.go", "package main\n\nfunc A() {}\n");
  dir.Write("wt/new file.ts", "export const x = 1;\n");
  auto ctx = base::Context::Background();
  EXPECT_EQ(workspaceRevision(ctx, wt, repo).size(), 40u);
  EXPECT_EQ(workspaceChangedFiles(ctx, wt, repo),
            (std::vector<std::string>{"main.go", "new file.ts"}));
  // A worktree whose link leads outside the project is not queried.
  EXPECT_EQ(workspaceRevision(ctx, wt, dir.Join("other")), "");
  EXPECT_EQ(workspaceRevision(ctx, dir.Join("nowhere")), "");
  EXPECT_TRUE(workspaceChangedFiles(ctx, dir.Join("nowhere")).empty());
}

TEST(WorkspaceVerifyPathsTest, SymbolAttestationVerifiesWithTheProjectKey) {
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  auto signer = verify::attest::NewSignerFromSeed(seed);
  ASSERT_TRUE(signer);
  data::VerifyWorkspaceSymbol s{.SymbolID = "sym-1",
                                .FilePath = "main.go",
                                .CodeHash = "c",
                                .ContractInputHash = "ci",
                                .ContractHash = "ch",
                                .NodeHash = "n",
                                .State = "clean"};
  signWorkspaceSymbol("run-1", s, *signer);
  EXPECT_EQ(s.Signer, signer->PublicHex());

  // The digest by hand: the domain, NUL, then eight length-prefixed fields.
  std::string payload("tessivane/workspace-symbol-attest/v1", 36);
  payload.push_back('\0');
  for (std::string f : {"run-1", "sym-1", "main.go", "c", "ci", "ch", "n", "clean"}) {
    const uint32_t n = static_cast<uint32_t>(f.size());
    payload += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + f;
  }
  const auto digest = cloudsync::WorkspaceSymbolDigest("run-1", s);
  EXPECT_EQ(std::string(digest.begin(), digest.end()), *base::HexDecode(base::Sha256Hex(payload)));

  base::TempDir dir{"ws-attest-"};
  dir.Write("digest.bin", std::string(digest.begin(), digest.end()));
  dir.Write("sig.bin", *base::Base64Decode(s.Signature));
  dir.Write("pub.der", *base::HexDecode("302a300506032b6570032100" + s.Signer));
  auto ok = run(dir.path(), "openssl",
                {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform", "DER", "-rawin",
                 "-in", "digest.bin", "-sigfile", "sig.bin"});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());

  s.State = "failed";  // the signature no longer covers the row
  dir.Write("digest.bin", [&] {
    auto d = cloudsync::WorkspaceSymbolDigest("run-1", s);
    return std::string(d.begin(), d.end());
  }());
  EXPECT_FALSE(run(dir.path(), "openssl",
                   {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform", "DER",
                    "-rawin", "-in", "digest.bin", "-sigfile", "sig.bin"}));
}

}  // namespace
}  // namespace tessivane::services
