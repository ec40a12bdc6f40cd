#include "services/agentloop/route_script.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/platform/sandbox/sandbox.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using testing::kBg;
using testing::NodeFixture;

commandPolicy allowOnly(std::set<std::string> allow) {
  return commandPolicy{.Allow = std::move(allow)};
}

bool noContextFiles(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return true;
  for (const auto& e : *entries)
    if (e.name.starts_with("route-context-")) return false;
  return true;
}

agentloop::RouteScriptRequest request(std::string cmd, std::vector<std::string> args) {
  agentloop::RouteScriptRequest r;
  r.NodeID = "n";
  r.From = "a";
  r.To = "b";
  r.Script.Cmd = std::move(cmd);
  r.Script.Args = std::move(args);
  r.Context = R"({"edge":"a->b"})";
  return r;
}

TEST(RouteScriptTest, Timeouts) {
  EXPECT_EQ(routeScriptTimeoutS(0), 30);
  EXPECT_EQ(routeScriptTimeoutS(-1), 30);
  EXPECT_EQ(routeScriptTimeoutS(1000), 300);
  EXPECT_EQ(routeScriptTimeoutS(45), 45);
}

TEST(RouteScriptTest, WritesFailureText) {
  confinedScriptFailure f{.Kind = confinedFailureKind::confinedFailureWrites,
                          .Attempted = {"a", "b", "c", "d", "e", "f", "g"},
                          .Ran = true};
  EXPECT_EQ(routeScriptFailure(f),
            "read-only route script attempted to modify 7 workspace path(s) (a, b, c, d, e); its "
            "changes were discarded — write intermediate files to $TESSIVANE_TMP_DIR");
}

TEST(RouteScriptTest, RunsConfinedAndCleansUp) {
  if (!platform::sandbox::Default()->Available().has_value()) GTEST_SKIP() << "no confinement";
  NodeFixture f;
  f.workspace.Write("state.txt", "ready\n");
  base::TempDir run;
  auto runner = newRouteScriptRunner(run.path(), allowOnly({"sh"}));

  // Exit 0 takes the edge; the context file and the writable temp folder are handed over.
  auto [ok, err] =
      runner(kBg, *f.engine,
             request("sh", {"-c",
                            "grep -q ready state.txt && cat \"$TESSIVANE_ROUTE_CONTEXT\" "
                            "&& echo tmp > \"$TESSIVANE_TMP_DIR/x\""}));
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, R"({"edge":"a->b"})");
  EXPECT_TRUE(base::Exists(run.Join("tmp/x")));

  auto [no, no_err] = runner(kBg, *f.engine, request("sh", {"-c", "exit 3"}));
  EXPECT_FALSE(no_err);
  EXPECT_EQ(no.ExitCode, 3);

  auto [wrote, wrote_err] =
      runner(kBg, *f.engine, request("sh", {"-c", "echo x > new.txt; exit 0"}));
  ASSERT_TRUE(wrote_err);
  EXPECT_EQ(wrote_err->message(),
            "read-only route script attempted to modify 1 workspace path(s) (new.txt); its "
            "changes were discarded — write intermediate files to $TESSIVANE_TMP_DIR");
  EXPECT_FALSE(base::Exists(f.workspace.Join("new.txt")));

  auto [missing, missing_err] = runner(kBg, *f.engine, request("no-such-route-program", {}));
  ASSERT_TRUE(missing_err);
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_TRUE(missing_err->message().starts_with("guardian blocked route script: ") ||
              missing_err->message().starts_with("route script failed to start: "))
      << missing_err->message();
  EXPECT_TRUE(noContextFiles(run.path()));
}

TEST(RouteScriptTest, NeedsRunFolder) {
  NodeFixture f;
  auto runner = newRouteScriptRunner(" ", allowOnly({"sh"}));
  auto [res, err] = runner(kBg, *f.engine, request("sh", {"-c", "exit 0"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "route scripts need the run folder for their temp directory");
  EXPECT_EQ(res.ExitCode, -1);
}

TEST(RouteScriptTest, PolicyCheck) {
  auto policy = allowOnly({"test"});
  EXPECT_TRUE(checkRouteScript(policy, {.Cmd = "test", .Args = {"-f", "x"}}));
  auto refused = checkRouteScript(policy, {.Cmd = "curl", .Args = {"http://x"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("guardian blocked route script: "));
}

}  // namespace
}  // namespace tessivane::services
