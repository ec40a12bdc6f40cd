#include "internal/platform/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::platform::sandbox {
namespace {

base::Result<base::ProcessResult> runConfined(const std::string& script, const Policy& policy) {
  base::Command cmd{.path = "/bin/sh", .args = {"-c", script}};
  ASSIGN_OR_RETURN(auto proc,
                   Default()->Start(base::Context::Background(), std::move(cmd), policy));
  return proc.Wait();
}

TEST(SandboxTest, WritesOnlyBelowWritableFoldersWithoutNetwork) {
  base::TempDir allowed("sandbox-rw-");
  base::TempDir denied("sandbox-ro-");
  Policy policy{{allowed.path()}};
  if (auto avail = Default()->Available(); !avail) {
    // Where namespaces are refused nothing may run unconfined.
    EXPECT_FALSE(avail.error().message().empty());
    EXPECT_FALSE(runConfined("true", policy));
    GTEST_SKIP() << "confinement unavailable: " << avail.error().message();
  }
  auto res = runConfined("echo a > " + allowed.path() + "/ok; echo b > " + denied.path() +
                             "/no 2>/dev/null; echo c >/dev/null; grep -c : /proc/net/dev",
                         policy);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Success()) << res->err;
  EXPECT_EQ(res->out, "1\n");  // only the loopback device
  EXPECT_EQ(base::ReadFile(allowed.Join("ok")).value_or(""), "a\n");
  EXPECT_FALSE(base::Exists(denied.Join("no")));
  // This process keeps its own namespaces.
  denied.Write("still-writable", "x");
}

}  // namespace
}  // namespace tessivane::platform::sandbox
