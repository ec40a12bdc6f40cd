#include "services/agentloop/run_source_inventory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/host_boundary.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

// A file of `size` zero bytes with fixed mode and modification time.
void sizedFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  ::chmod(path.c_str(), 0644);
  const struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string runText(const std::vector<std::string>& argv, const std::string& input) {
  base::Command c;
  c.path = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.stdin_input = base::Input::Data(input);
  auto r = base::Run(base::Context::Background(), c);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->out : "";
}

TEST(RunSourceInventory, FixtureMatchesGoldenPayloadAndItsDigest) {
  base::TempDir dir;
  const std::string ws = dir.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws + "/lib"));
  ASSERT_TRUE(base::MkdirAll(ws + "/node_modules/x"));
  dir.Write("ws/a.go", "package a\n");
  dir.Write("ws/README.txt", "not in scope\n");
  dir.Write("ws/node_modules/x/index.js", "skipped\n");
  dir.Write("outside.py", "print(1)\n");
  sizedFile(ws + "/big_ok.py", kRunSourceInventoryMaxFileBytes);
  sizedFile(ws + "/big_over.py", kRunSourceInventoryMaxFileBytes + 1);
  ASSERT_TRUE(base::Symlink("../a.go", ws + "/lib/inside.go"));
  ASSERT_TRUE(base::Symlink("../../outside.py", ws + "/lib/outside.py"));

  auto inv = captureRunSourceInventory(" run-1 ", ws);
  ASSERT_TRUE(inv) << inv.error().message();
  auto payload = runSourceInventoryCanonicalPayload(*inv);
  ASSERT_TRUE(payload);
  auto golden = base::ReadFile(base::testing::TestDataDir() + "/inventory_payload.golden");
  ASSERT_TRUE(golden);
  EXPECT_EQ(*payload, base::ReplaceAll(base::TrimSpace(*golden), "@WORKDIR@", ws));

  // The self digest is SHA-256 over the domain, one NUL and the payload.
  const std::string sum = runText(
      {"sha256sum"}, std::string(kRunSourceInventoryDomain) + std::string(1, '\0') + *payload);
  EXPECT_EQ(inv->InventorySHA256, "sha256:" + sum.substr(0, 64));
  auto back =
      runSourceInventoryFromBlackboard(nlohmann::json::parse(ToJSON(*inv).dump()), "run-1", ws);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->InventorySHA256, inv->InventorySHA256);
}

TEST(RunSourceInventory, EmptyWorkspaceAndEdgeShapes) {
  base::TempDir dir;
  auto inv = captureRunSourceInventory("r", dir.path());
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_FALSE(inv->Entries.has_value());
  ASSERT_TRUE(inv->Symlinks && inv->Markers);
  EXPECT_TRUE(inv->Symlinks->empty() && inv->Markers->empty());
  EXPECT_EQ(
      *runSourceInventoryCanonicalPayload(*inv),
      "{\"schemaVersion\":1,\"runId\":\"r\",\"workdir\":\"" + dir.path() + "\",\"entries\":null}");

  dir.Write("src/bad\\name.py", "x");
  auto bad = captureRunSourceInventory("r", dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsafe run-source inventory path \"src/bad\\\\name.py\"");
}

TEST(RunSourceInventory, BuildFolderSkippedBelowRootOnly) {
  base::TempDir dir;
  dir.Write("build/a.py", "1");
  dir.Write("build/build/b.py", "1");
  dir.Write("build/Build/c.py", "1");
  auto inv = captureRunSourceInventory("r", dir.Join("build"));
  ASSERT_TRUE(inv) << inv.error().message();
  std::vector<std::string> paths;
  for (const auto& e : *inv->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Build/c.py", "a.py"}));
}

TEST(RunSourceInventory, PathClasses) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/tests/util.py", "test"}, {".github/workflows/ci.yml", "config"},
      {"Makefile", "config"},        {"app.ts", "source"},
      {"deploy.sh", "source"},       {"notes.txt", ""},
      {"pkg/a_test.go", "test"},     {"requirements-dev.txt", "config"},
      {"Dockerfile.prod", "config"}, {"web/App.vue", "source"},
  };
  for (const auto& [path, want] : cases) {
    auto [cls, ok] = classifyRunSourceInventoryPath(path);
    EXPECT_EQ(cls, want) << path;
    EXPECT_EQ(ok, std::string(want) != "") << path;
  }
}

TEST(RunSourceInventory, MarkerFingerprintIgnoresPathAndValidationCatchesTampering) {
  std::vector<RunSourceInventoryMarker> markers = {
      {"z.py", "special",
       changedClosureHash(kRunSourceInventoryMarkerDomain,
                          std::string("special\0mode=02000000644", 22))},
      {"a.py", "special",
       changedClosureHash(kRunSourceInventoryMarkerDomain,
                          std::string("special\0mode=02000000644", 22))}};
  EXPECT_EQ(markers[0].Fingerprint, markers[1].Fingerprint);
  base::TempDir dir;
  auto inv =
      newRunSourceInventory("r", dir.path(), std::nullopt, std::vector<std::string>{}, markers);
  ASSERT_TRUE(inv) << inv.error().message();
  auto swapped = *inv;
  std::swap((*swapped.Markers)[0], (*swapped.Markers)[1]);
  EXPECT_EQ(validateRunSourceInventory(swapped, "", "").error().message(),
            "run-source inventory markers are not sorted and canonical");
  auto upper = *inv;
  upper.InventorySHA256 = "sha256:" + base::ToUpper(upper.InventorySHA256.substr(7));
  EXPECT_EQ(validateRunSourceInventory(upper, "", "").error().message(),
            "run-source inventory hash does not match canonical payload");
  EXPECT_EQ(validateRunSourceInventory(*inv, "other", "").error().message(),
            "run-source inventory belongs to run \"r\", not \"other\"");
}

TEST(RunSourceInventory, DeltaSymlinkAdmissionAndOwnership) {
  base::TempDir dir;
  dir.Write("pkg/a.go", "package pkg\n");
  dir.Write("pkg/b.go", "package pkg\n");
  auto start = captureRunSourceInventory("r", dir.path());
  ASSERT_TRUE(start);
  auto same = captureRunSourceInventory("r", dir.path());
  EXPECT_TRUE(deriveRunSourceDelta(*start, *same)->empty());

  dir.Write("pkg/a.go", "package pkg // changed\n");
  dir.Write("pkg/a_test.go", "package pkg\n");
  dir.Write("other/new_test.go", "package other\n");
  ASSERT_TRUE(base::Remove(dir.Join("pkg/b.go")));
  ASSERT_TRUE(base::Symlink("a.go", dir.Join("pkg/alias.go")));
  auto now = captureRunSourceInventory("r", dir.path());
  ASSERT_TRUE(now);

  // A run-start list (even empty) refuses new in-workspace links; a null list admits them.
  auto refused = deriveRunSourceDelta(*start, *now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "run-source inventory refuses symlink \"pkg/alias.go\"");
  auto lenient = *start;
  lenient.Symlinks.reset();
  auto delta = deriveRunSourceDelta(lenient, *now);
  ASSERT_TRUE(delta) << delta.error().message();
  std::vector<std::string> kinds;
  for (const auto& d : *delta) kinds.push_back(d.Path + ":" + d.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"other/new_test.go:added", "pkg/a.go:modified",
                                             "pkg/a_test.go:added", "pkg/alias.go:added",
                                             "pkg/b.go:deleted"}));

  // A test file next to an accepted write is owned; one in a new folder is not, unless the goal
  // names it.
  std::vector<RunSourceDeltaEntry> owned;
  for (const auto& d : *delta)
    if (d.Path != "pkg/alias.go" && d.Path != "pkg/b.go") owned.push_back(d);
  auto st = validateRunSourceDeltaOwned(owned, {"pkg/a.go"}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unowned source/config/test change \"other/new_test.go\" (added) is outside the "
            "accepted-write ledger");
  EXPECT_TRUE(validateRunSourceDeltaOwned(
      owned, {"pkg/a.go"}, goalNamedPathSet({{"agentloop/goal", "add ./other/new_test.go"}})));
  EXPECT_EQ(validateRunSourceDeltaMatchesChangedFiles(owned, {"pkg/c.go"}).error().message(),
            "accepted changed file \"pkg/c.go\" is absent from the run-source delta");
}

TEST(HostWorkspaceBoundary, ToolSideEffectsAreUndone) {
  base::TempDir dir;
  dir.Write("a.go", "package a\n");
  dir.Write("sub/keep.py", "print(1)\n");
  ASSERT_EQ(::chmod(dir.Join("sub/keep.py").c_str(), 0750), 0);
  auto tool = [&](const std::string& script) {
    base::Command c;
    c.path = "sh";
    c.args = {"-c", script};
    c.dir = dir.path();
    auto r = base::Run(base::Context::Background(), c);
    ASSERT_TRUE(r && r->exit_code == 0);
  };
  auto boundary = beginHostWorkspaceMutationBoundary("r", dir.path());
  ASSERT_TRUE(boundary) << boundary.error().message();
  tool("echo changed > a.go && echo new > new.go");
  auto report = (*boundary)->Restore();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->summary(), "restored a.go (modified), new.go (added)");
  EXPECT_EQ(*base::ReadFile(dir.Join("a.go")), "package a\n");
  EXPECT_FALSE(base::Exists(dir.Join("new.go")));
  EXPECT_EQ((*boundary)->Restore().error().message(),
            "host lifecycle source boundary was restored more than once");

  // A file deleted together with its folder: the folder comes back and the file keeps its mode.
  auto deleted = beginHostWorkspaceMutationBoundary("r", dir.path());
  ASSERT_TRUE(deleted);
  tool("rm -r sub");
  report = (*deleted)->Restore();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->summary(), "restored sub/keep.py (deleted)");
  auto info = base::Stat(dir.Join("sub/keep.py"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0750u);

  auto quiet = beginHostWorkspaceMutationBoundary("r", dir.path());
  ASSERT_TRUE(quiet);
  auto none = (*quiet)->Restore();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->summary(), "");

  auto folder = beginHostWorkspaceMutationBoundary("r", dir.path());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(base::Remove(dir.Join("a.go")));
  ASSERT_TRUE(base::MkdirAll(dir.Join("a.go")));
  auto refused = (*folder)->Restore();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("existing path is not a regular file"),
            std::string::npos)
      << refused.error().message();
}

TEST(HostWorkspaceBoundary, EditBetweenCaptureAndSnapshotFailsOpening) {
  base::TempDir dir;
  dir.Write("a.go", "package a\n");
  RunSourceInventoryHasher real = runSourceInventoryFileHasher;
  runSourceInventoryFileHasher = [&](const std::string& path, const struct stat& st) {
    auto r = real(path, st);
    base::WriteFile(path, "package b\n");  // same size, other bytes
    return r;
  };
  auto boundary = beginHostWorkspaceMutationBoundary("r", dir.path());
  runSourceInventoryFileHasher = real;
  ASSERT_FALSE(boundary);
  EXPECT_EQ(boundary.error().message(),
            "snapshot host lifecycle path \"a.go\": path digest does not match source boundary");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

// Swaps the capture's file hasher for the length of a test.
struct HasherSwap {
  RunSourceInventoryHasher saved = runSourceInventoryFileHasher;
  explicit HasherSwap(RunSourceInventoryHasher h) { runSourceInventoryFileHasher = std::move(h); }
  ~HasherSwap() { runSourceInventoryFileHasher = saved; }
};

TEST(RunSourceInventory, HasherOutcomesAndByteTotal) {
  base::TempDir dir;
  dir.Write("gone.py", "1");
  dir.Write("busy.py", "1");
  int busy_attempts = 0;
  {
    HasherSwap swap([&](const std::string& path,
                        const struct stat&) -> base::Result<std::pair<std::string, int64_t>> {
      if (path.ends_with("gone.py")) return base::Fail(base::PathError("open", path, ENOENT));
      ++busy_attempts;
      return base::Fail(errRunSourceInventoryFileChanged());
    });
    auto inv = captureRunSourceInventory("r", dir.path());
    ASSERT_TRUE(inv) << inv.error().message();
    EXPECT_FALSE(inv->Entries.has_value());
    ASSERT_EQ(inv->Markers->size(), 1u);
    EXPECT_EQ((*inv->Markers)[0].Path, "busy.py");
    EXPECT_EQ((*inv->Markers)[0].Reason, "unstable");
    EXPECT_EQ(busy_attempts, 3);
  }

  base::TempDir big;
  for (int i = 0; i < 8; ++i) big.Write("f" + std::to_string(i) + ".py", "x");
  HasherSwap swap(
      [](const std::string&, const struct stat&) -> base::Result<std::pair<std::string, int64_t>> {
        return std::pair<std::string, int64_t>{"sha256:" + std::string(64, 'a'),
                                               kRunSourceInventoryMaxFileBytes};
      });
  auto full = captureRunSourceInventory("r", big.path());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Entries->size(), 8u);
  big.Write("z.py", "x");
  auto over = captureRunSourceInventory("r", big.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "run-source inventory exceeds 268435456-byte total limit");
}

TEST(RunSourceInventory, BindStoresTheDocumentOnTheEngine) {
  base::TempDir dir;
  dir.Write("ws/a.py", "print(1)\n");
  EXPECT_EQ(bindRunSourceInventory(nullptr, "r1", dir.Join("ws")).error().message(),
            "run-source inventory requires an engine");
  auto engine = testing::NewEngine(dir.Join("kv"), "r1", dir.Join("ws"));
  ASSERT_TRUE(engine);
  auto inv = bindRunSourceInventory(engine.get(), "r1", dir.Join("ws"));
  ASSERT_TRUE(inv) << inv.error().message();
  auto back = runSourceInventoryFromBlackboard(
      engine->BlackboardValue(std::string(kRunSourceInventoryBlackboardKey)), "r1", dir.Join("ws"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->InventorySHA256, inv->InventorySHA256);
  EXPECT_EQ(runSourceInventoryFromBlackboard("text", "r1", "").error().message(),
            "run-source inventory is missing or has unsupported persisted shape");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(RunSourceInventory, FileCountLimitAndCaseInsensitiveKeys) {
  base::TempDir dir;
  std::vector<RunSourceInventoryEntry> entries;
  for (int i = 0; i < 50000; ++i)
    entries.push_back(
        {"f" + std::to_string(100000 + i) + ".py", "source", 0, "sha256:" + std::string(64, 'a')});
  EXPECT_TRUE(newRunSourceInventory("r", dir.path(), entries, std::nullopt, std::nullopt));
  entries.push_back({"g.py", "source", 0, "sha256:" + std::string(64, 'a')});
  auto over = newRunSourceInventory("r", dir.path(), entries, std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "run-source inventory exceeds 50000-file limit");

  auto small = newRunSourceInventory("r", dir.path(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(small);
  nlohmann::json upper = nlohmann::json::parse(ToJSON(*small).dump());
  upper["RUNID"] = upper["runId"];
  upper.erase("runId");
  auto back = runSourceInventoryFromBlackboard(upper, "r", dir.path());
  ASSERT_TRUE(back) << back.error().message();
}

}  // namespace
}  // namespace tessivane::services
