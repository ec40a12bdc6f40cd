#include "internal/base/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::base {
namespace {

class ConfinedRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::SetConfinedRootWalkOnly(GetParam()); }
  void TearDown() override { detail::SetConfinedRootWalkOnly(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST_P(ConfinedRootTest, RefusesPathsAndLinksLeadingOutside) {
  TempDir outside("confined-out-");
  outside.Write("secret.txt", "s");
  TempDir dir("confined-");
  dir.Write("a/file.txt", "x");
  ASSERT_TRUE(Symlink(outside.path(), dir.Join("a/out")));
  ASSERT_TRUE(Symlink("file.txt", dir.Join("a/link")));
  ASSERT_TRUE(Symlink("/etc/passwd", dir.Join("abs")));
  auto root = ConfinedRoot::Open(dir.path());
  ASSERT_TRUE(root) << root.error().message();

  struct Case {
    const char* rel;
    bool ok;
  };
  for (const Case& c :
       {Case{"a/file.txt", true}, Case{"a/./file.txt", true}, Case{"a/out/secret.txt", false},
        Case{"../secret.txt", false}, Case{"a/../../x", false}, Case{"/etc/passwd", false},
        Case{"a/link", false}, Case{"abs", false}}) {
    auto fd = root->OpenAt(c.rel, O_RDONLY);
    EXPECT_EQ(fd.has_value(), c.ok) << c.rel;
  }
  // Links are seen as links, never followed, and can be removed without touching their target.
  auto st = root->Lstat("a/out");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(*root->Readlink("a/link"), "file.txt");
  EXPECT_FALSE(root->Lstat("a/out/secret.txt"));
  ASSERT_TRUE(root->Remove("a/out"));
  EXPECT_TRUE(Exists(outside.Join("secret.txt")));
  EXPECT_TRUE(IsNotExist(root->Lstat("missing/x").error()));
}

TEST_P(ConfinedRootTest, WalkIsLexicalAndSkipsWhereAsked) {
  TempDir dir("confined-");
  for (const char* p : {"b/x", "a/y", "a/skip/z", "c"}) dir.Write(p, "1");
  auto root = ConfinedRoot::Open(dir.path());
  ASSERT_TRUE(root);
  std::vector<std::string> seen;
  ASSERT_TRUE(root->Walk("", [&](const std::string& p, const struct stat&) -> Result<bool> {
    seen.push_back(p);
    return p != "a/skip";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/skip", "a/y", "b", "b/x", "c"}));
}

}  // namespace
}  // namespace tessivane::base
