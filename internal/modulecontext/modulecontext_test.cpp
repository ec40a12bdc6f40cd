#include "internal/modulecontext/modulecontext.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::modulecontext {
namespace {

TEST(ResolveTest, NearestPackageBelowTheProjectRoot) {
  base::TempDir root;
  root.Write("package.json", "{}");
  root.Write("web/package.json",
             R"({"dependencies":{"react":"18"},"devDependencies":{"vitest":"3"}})");
  root.Write("web/src/App.tsx", "export default function App() {}\n");
  root.Write("svc/go.mod", "module example.com/svc\n");
  root.Write("svc/pkg/a.go", "package pkg\n");
  root.Write("tools/x.py", "");

  auto web = Resolve(root.path(), "web/src/App.tsx");
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(web->ProjectRoot, root.path());
  EXPECT_EQ(web->PackageRoot, root.Join("web"));
  EXPECT_EQ(web->FileRel, "web/src/App.tsx");
  EXPECT_EQ(web->FileRelInPackage, "src/App.tsx");
  EXPECT_EQ(web->Language, "typescript");
  EXPECT_EQ(web->Toolchain, "node");
  EXPECT_EQ(web->FrameworkIDs, (std::vector<std::string>{"react", "vitest"}));

  auto svc = Resolve(root.path(), "svc/pkg/a.go");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->PackageRoot, root.Join("svc"));
  EXPECT_EQ(svc->FileRelInPackage, "pkg/a.go");
  EXPECT_EQ(svc->Toolchain, "go");

  auto top = Resolve(root.path(), "tools/x.py");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->PackageRoot, root.path());
  EXPECT_EQ(top->FileRelInPackage, "tools/x.py");
  EXPECT_EQ(top->Language, "python");

  for (std::string_view bad : {"", "../x.ts", "/etc/passwd", "web/../../x.ts"})
    EXPECT_FALSE(Resolve(root.path(), bad)) << bad;
}

}  // namespace
}  // namespace tessivane::modulecontext
