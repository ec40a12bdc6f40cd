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

TEST(ReadFdBounded, ReadsToTheEndWithinTheLimitAndStopsPastIt) {
  TempDir dir;
  const std::string big(200000, 'x');  // several reads
  ASSERT_TRUE(WriteFile(dir.Join("small"), "0123456789"));
  ASSERT_TRUE(WriteFile(dir.Join("big"), big));
  const Error over = Error::Sentinel("too much");
  struct Case {
    std::string name;
    uint64_t limit;
    bool ok;
  } cases[] = {{"small", 10, true}, {"small", 9, false}, {"big", big.size(), true},
               {"big", big.size() - 1, false}, {"big", 0, false}};
  for (const auto& c : cases) {
    UniqueFd fd(::open(dir.Join(c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto got = ReadFdBounded(fd.get(), c.name, c.limit, over);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << " " << c.limit;
    if (c.ok)
      EXPECT_EQ(*got, c.name == "big" ? big : "0123456789");
    else
      EXPECT_TRUE(got.error().Is(over)) << got.error().message();
  }
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  auto failed = ReadFdBounded(folder.get(), "the/folder", 10, over);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read the/folder: is a directory");
}

}  // namespace
}  // namespace tessivane::base
