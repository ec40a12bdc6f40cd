#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/filepath.h"
#include "internal/base/temp_dir.h"

namespace tessivane::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string P(std::string_view rel) const { return tmp_.Join(rel); }
  std::vector<std::string> Names(std::string_view rel) const {
    std::vector<std::string> out;
    auto entries = ReadDir(P(rel));
    for (const auto& e : entries.value()) out.push_back(e.name);
    return out;
  }
};

TEST_F(FilesTest, ReadMissingFileGivesGoErrorThatMatchesNotExist) {
  auto r = ReadFile(P("x/y"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + P("x/y") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsExist(r.error()));
  const auto* d = r.error().As<PathErrorDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->op, "open");
  EXPECT_EQ(d->path, P("x/y"));
  EXPECT_EQ(d->errnum, ENOENT);
  // Wrapping keeps the match.
  EXPECT_TRUE(IsNotExist(Wrap(r.error(), "load settings")));

  auto dir = ReadFile(tmp_.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + tmp_.path() + ": is a directory");
  EXPECT_FALSE(IsNotExist(dir.error()));
}

TEST_F(FilesTest, WriteReadAppendRoundTrip) {
  const std::string data("bin\0ary\xff\n", 9);
  ASSERT_TRUE(WriteFile(P("f"), data, 0600).has_value());
  EXPECT_EQ(ReadFile(P("f")).value(), data);
  EXPECT_EQ(Stat(P("f")).value().perm(), 0600u);

  ASSERT_TRUE(WriteFile(P("f"), "short").has_value());  // truncates
  EXPECT_EQ(ReadFile(P("f")).value(), "short");
  ASSERT_TRUE(AppendFile(P("f"), "+more").has_value());
  EXPECT_EQ(ReadFile(P("f")).value(), "short+more");
  ASSERT_TRUE(AppendFile(P("new"), "a").has_value());  // creates
  EXPECT_EQ(ReadFile(P("new")).value(), "a");

  std::string big(300000, 'z');
  ASSERT_TRUE(WriteFile(P("big"), big).has_value());
  EXPECT_EQ(ReadFile(P("big")).value(), big);

  auto r = WriteFile(P("missing/f"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + P("missing/f") + ": no such file or directory");
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndSetsExactMode) {
  ASSERT_TRUE(WriteFile(P("cfg"), "old", 0600).has_value());
  mode_t old_mask = ::umask(077);  // the mode is set exactly, whatever the umask
  auto st = WriteFileAtomic(P("cfg"), "new contents", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadFile(P("cfg")).value(), "new contents");
  EXPECT_EQ(Stat(P("cfg")).value().perm(), 0644u);
  EXPECT_EQ(Names(""), std::vector<std::string>{"cfg"});  // no temporary file left

  ASSERT_TRUE(WriteFileAtomic(P("fresh"), "", 0600).has_value());
  EXPECT_EQ(ReadFile(P("fresh")).value(), "");
}

TEST_F(FilesTest, WriteFileAtomicFailureLeavesOldAndNoTemp) {
  // Renaming over a non-empty folder fails after the data was written.
  tmp_.Write("target/keep", "kept");
  auto st = WriteFileAtomic(P("target"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(ReadFile(P("target/keep")).value(), "kept");
  EXPECT_EQ(Names(""), std::vector<std::string>{"target"});

  auto missing = WriteFileAtomic(P("no/such/file"), "data");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FilesTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b//c/"), 0750).has_value());
  EXPECT_TRUE(IsDir(P("a/b/c")));
  ASSERT_TRUE(MkdirAll(P("a/b/c")).has_value());  // already there

  tmp_.Write("file", "x");
  auto st = MkdirAll(P("file/sub"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + P("file") + ": not a directory");
  st = MkdirAll(P("file"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FilesTest, RemoveAllDoesNotFollowLinks) {
  tmp_.Write("outside/precious", "p");
  tmp_.Write("tree/a/b/c", "x");
  ASSERT_TRUE(Symlink(P("outside"), P("tree/a/link")).has_value());
  ASSERT_TRUE(RemoveAll(P("tree")).has_value());
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(ReadFile(P("outside/precious")).value(), "p");
  EXPECT_TRUE(RemoveAll(P("tree")).has_value());  // missing is fine
  EXPECT_FALSE(RemoveAll(tmp_.path() + "/outside/.").has_value());
  EXPECT_FALSE(RemoveAll("").has_value());

  ASSERT_TRUE(Remove(P("outside/precious")).has_value());
  auto st = Remove(P("outside/precious"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "remove " + P("outside/precious") + ": no such file or directory");
  tmp_.Write("full/x", "");
  st = Remove(P("full"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "remove " + P("full") + ": directory not empty");
}

TEST_F(FilesTest, StatAndLstat) {
  std::string f = tmp_.Write("dir/file.txt", "12345");
  struct timespec times[2] = {{1700000000, 250}, {1700000000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_TRUE(Symlink("file.txt", P("dir/link")).has_value());

  auto fi = Stat(P("dir/link"));
  ASSERT_TRUE(fi.has_value());
  EXPECT_EQ(fi->name, "link");
  EXPECT_EQ(fi->size, 5);
  EXPECT_TRUE(fi->is_regular);
  EXPECT_FALSE(fi->is_symlink);
  EXPECT_EQ(fi->mtime.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));

  auto li = Lstat(P("dir/link"));
  ASSERT_TRUE(li.has_value());
  EXPECT_TRUE(li->is_symlink);
  EXPECT_FALSE(li->is_regular);

  EXPECT_TRUE(Stat(P("dir")).value().is_dir);
  EXPECT_TRUE(Exists(f));
  EXPECT_TRUE(IsRegularFile(f));
  EXPECT_FALSE(IsDir(f));

  ASSERT_TRUE(Symlink("gone", P("dir/dangling")).has_value());
  EXPECT_FALSE(Exists(P("dir/dangling")));
  auto st = Stat(P("dir/dangling"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_EQ(st.error().message(), "stat " + P("dir/dangling") + ": no such file or directory");
  EXPECT_TRUE(Lstat(P("dir/dangling")).has_value());
}

TEST_F(FilesTest, ReadDirSortedWithTypes) {
  tmp_.Write("d/b", "");
  tmp_.Write("d/a/x", "");
  ASSERT_TRUE(Symlink("b", P("d/c")).has_value());
  auto entries = ReadDir(P("d"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "b");
  EXPECT_TRUE((*entries)[1].is_regular);
  EXPECT_EQ((*entries)[2].name, "c");
  EXPECT_TRUE((*entries)[2].is_symlink);

  auto missing = ReadDir(P("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + P("nope") + ": no such file or directory");
}

TEST(TempDirTest, CreatesAndRemovesAndMoves) {
  std::string path;
  {
    TempDir a;
    path = a.path();
    EXPECT_TRUE(filepath::IsAbs(path));
    EXPECT_TRUE(IsDir(path));
    a.Write("x/y", "z");
    TempDir b = std::move(a);
    EXPECT_EQ(b.path(), path);
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(ReadFile(b.Join("x/y")).value(), "z");
  }
  EXPECT_FALSE(Exists(path));
}

TEST(ErrnoTest, GoTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_TRUE(IsPermission(ErrnoError(EACCES)));
  EXPECT_TRUE(IsExist(PathError("mkdir", "/x", EEXIST)));
  EXPECT_EQ(PathError("mkdir", "/x", EEXIST).message(), "mkdir /x: file exists");
}

}  // namespace
}  // namespace tessivane::base
