#include "internal/platform/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::platform::sandbox {
namespace {

base::Result<base::ProcessResult> runConfined(const std::string& script, const Policy& policy,
                                              const Confiner& confiner = *Default()) {
  base::Command cmd{.path = "/bin/bash", .args = {"-c", script}};
  ASSIGN_OR_RETURN(auto proc, confiner.Start(base::Context::Background(), std::move(cmd), policy));
  return proc.Wait();
}

// A confiner that is or is not available and counts its starts.
class FakeConfiner : public Confiner {
 public:
  FakeConfiner(std::string refusal) : refusal_(std::move(refusal)) {}
  base::Status Available() const override {
    if (refusal_.empty()) return base::Ok();
    return base::Fail(refusal_);
  }
  base::Result<base::Process> Start(const base::Context& ctx, base::Command cmd,
                                    const Policy&) const override {
    ++starts;
    return base::Process::Start(ctx, std::move(cmd));
  }
  mutable int starts = 0;

 private:
  std::string refusal_;
};

TEST(SandboxTest, WritesOnlyBelowWritableFoldersWithoutNetwork) {
  base::TempDir allowed("sandbox-rw-");
  base::TempDir denied("sandbox-ro-");
  Policy policy{{allowed.path()}};
  if (auto avail = Namespaces()->Available(); !avail) {
    // Where namespaces are refused they start nothing.
    EXPECT_FALSE(avail.error().message().empty());
    EXPECT_FALSE(runConfined("true", policy, *Namespaces()));
    GTEST_SKIP() << "namespaces unavailable: " << avail.error().message();
  }
  auto res = runConfined("echo a > " + allowed.path() + "/ok; echo b > " + denied.path() +
                             "/no 2>/dev/null; echo c >/dev/null; grep -c : /proc/net/dev",
                         policy, *Namespaces());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Success()) << res->err;
  EXPECT_EQ(res->out, "1\n");  // only the loopback device
  EXPECT_EQ(base::ReadFile(allowed.Join("ok")).value_or(""), "a\n");
  EXPECT_FALSE(base::Exists(denied.Join("no")));
  // This process keeps its own namespaces.
  denied.Write("still-writable", "x");
}

TEST(SandboxTest, LandlockWritesOnlyBelowWritableFoldersWithoutTCP) {
  base::TempDir allowed("sandbox-ll-rw-");
  base::TempDir denied("sandbox-ll-ro-");
  Policy policy{{allowed.path()}};
  if (auto avail = Landlock()->Available(); !avail) {
    EXPECT_FALSE(runConfined("true", policy, *Landlock()));
    GTEST_SKIP() << "landlock unavailable: " << avail.error().message();
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto res = runConfined("echo a > " + allowed.path() + "/ok; echo b > " + denied.path() +
                             "/no 2>/dev/null; echo c >/dev/null; "
                             "(echo x > /dev/tcp/127.0.0.1/" +
                             port + ") 2>/dev/null && echo net",
                         policy, *Landlock());
  ::close(listener);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->out, "");
  EXPECT_EQ(base::ReadFile(allowed.Join("ok")).value_or(""), "a\n");
  EXPECT_FALSE(base::Exists(denied.Join("no")));
  denied.Write("still-writable", "x");
}

TEST(SandboxTest, FirstAvailableFallsBackAndFailsClosed) {
  auto refused = std::make_shared<FakeConfiner>("namespaces refused");
  auto working = std::make_shared<FakeConfiner>("");
  auto chain = FirstAvailable({refused, working});
  ASSERT_TRUE(chain->Available());
  auto res = runConfined("echo hi", {}, *chain);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "hi\n");
  EXPECT_EQ(refused->starts, 0);
  EXPECT_EQ(working->starts, 1);

  auto none = FirstAvailable({refused, std::make_shared<FakeConfiner>("landlock refused")});
  auto avail = none->Available();
  ASSERT_FALSE(avail);
  EXPECT_EQ(avail.error().message(), "namespaces refused; landlock refused");
  EXPECT_FALSE(runConfined("true", {}, *none));
  EXPECT_EQ(refused->starts, 0);
}

}  // namespace
}  // namespace tessivane::platform::sandbox
