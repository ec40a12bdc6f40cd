#include "internal/base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::base::filepath {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(FilepathTest, CleanGoTable) {
  const PathCase cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current folder.
      {"", "."},
      // Trailing separators.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled separators.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(FilepathTest, JoinGoTable) {
  struct Case {
    std::vector<std::string> elems;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/a", "/b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"//", "a"}, "/a"},
      {{"a", "", "b"}, "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.elems), c.want) << ::testing::PrintToString(c.elems);
  EXPECT_EQ(Join("a", std::string("b"), std::string_view("../c")), "a/c");
}

TEST(FilepathTest, RelGoTable) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      // Not possible lexically.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.targ << " gave " << *got;
      EXPECT_EQ(got.error().message(),
                std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.targ << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(FilepathTest, BaseDirExtSplitGoTables) {
  const PathCase base_cases[] = {{"", "."},        {".", "."},         {"/.", "."},
                                 {"/", "/"},       {"////", "/"},      {"x/", "x"},
                                 {"abc", "abc"},   {"abc/def", "def"}, {"a/b/.x", ".x"},
                                 {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : base_cases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  const PathCase dir_cases[] = {{"", "."},         {".", "."},        {"/.", "/"},
                                {"/", "/"},        {"////", "/"},     {"/foo", "/"},
                                {"x/", "x"},       {"abc", "."},      {"abc/def", "abc"},
                                {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}};
  for (const auto& c : dir_cases) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  const PathCase ext_cases[] = {{"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
                                {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {"", ""}};
  for (const auto& c : ext_cases) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  struct SplitCase {
    const char* path;
    const char* dir;
    const char* file;
  };
  const SplitCase split_cases[] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""}, {"a", "", "a"}, {"/", "/", ""}};
  for (const auto& c : split_cases) {
    auto [d, f] = Split(c.path);
    EXPECT_EQ(d, c.dir) << c.path;
    EXPECT_EQ(f, c.file) << c.path;
  }

  EXPECT_TRUE(SplitList("").empty());
  EXPECT_EQ(SplitList("a::b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(FilepathTest, AbsResolvesAgainstWorkingFolder) {
  EXPECT_EQ(Abs("a/../b/", "/w/x"), "/w/x/b");
  EXPECT_EQ(Abs("/x/./y/..", "/w"), "/x");
  EXPECT_EQ(Abs("", "/w"), "/w");
  EXPECT_EQ(Abs("..", "/"), "/");
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));

  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  auto abs = Abs("sub/./file");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, Join(buf, "sub/file"));
}

TEST(FilepathTest, MatchGoTable) {
  enum Want { kNo, kYes, kBad };
  struct Case {
    const char* pattern;
    const char* name;
    Want want;
  };
  const Case cases[] = {
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "abc", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"a?b", "a\u263ab", kYes},
      {"a[^a]b", "a\u263ab", kYes},
      {"a???b", "a\u263ab", kNo},
      {"a[^a][^a][^a]b", "a\u263ab", kNo},
      {"[a-\u03b6]*", "\u03b1", kYes},
      {"*[a-\u03b6]", "A", kNo},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "x", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "x", kYes},
      {"[\\-x]", "-", kYes},
      {"[\\-x]", "a", kNo},
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[x-]", "-", kBad},
      {"[x-]", "z", kBad},
      {"[-x]", "x", kBad},
      {"[-x]", "-", kBad},
      {"[-x]", "a", kBad},
      {"\\", "a", kBad},
      {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"a[", "a", kBad},
      {"a[", "ab", kBad},
      {"a[", "x", kBad},
      {"a/b[", "x", kBad},
      {"*x", "xxx", kYes},
      // A mismatch early still reports a malformed rest of the pattern.
      {"x*[", "abc", kBad},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.want == kBad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_TRUE(Is(got.error(), ErrBadPattern()));
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_EQ(*got, c.want == kYes) << c.pattern << " ~ " << c.name;
    }
  }
}

class FilepathFsTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string P(std::string_view rel) const { return tmp_.Join(rel); }
};

TEST_F(FilepathFsTest, EvalSymlinksGoTable) {
  struct Node {
    const char* path;
    const char* link;  // "" for a folder
  };
  const Node nodes[] = {
      {"test", ""},
      {"test/dir", ""},
      {"test/dir/link3", "../../"},
      {"test/link1", "../test"},
      {"test/link2", "dir"},
      {"test/linkabs", "/"},
      {"test/link4", "../test2"},
      {"test2", "test/dir"},
      {"src", ""},
      {"src/pool", ""},
      {"src/pool/test", ""},
      {"src/versions", ""},
      {"src/versions/current", "../../version"},
      {"src/versions/v1", ""},
      {"src/versions/v1/modules", ""},
      {"src/versions/v1/modules/test", "../../../pool/test"},
      {"version", "src/versions/v1"},
  };
  for (const auto& n : nodes) {
    if (*n.link == '\0') {
      ASSERT_TRUE(MkdirAll(P(n.path)).has_value());
    } else {
      ASSERT_TRUE(Symlink(n.link, P(n.path)).has_value());
    }
  }
  const PathCase cases[] = {
      {"test", "test"},
      {"test/dir", "test/dir"},
      {"test/dir/../..", "."},
      {"test/link1", "test"},
      {"test/link2", "test/dir"},
      {"test/link1/dir", "test/dir"},
      {"test/link2/..", "test"},
      {"test/dir/link3", "."},
      {"test/link2/link3/test", "test"},
      {"test/linkabs", "/"},
      {"test/link4/..", "test"},
      {"src/versions/current/modules/test", "src/pool/test"},
  };
  for (const auto& c : cases) {
    auto got = EvalSymlinks(P(c.in));
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    std::string want = std::string_view(c.want) == "/" ? "/" : P(c.want);
    EXPECT_EQ(*got, want) << c.in;
  }
}

TEST_F(FilepathFsTest, EvalSymlinksErrors) {
  auto missing = EvalSymlinks(P("nope/deeper"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "lstat " + P("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  tmp_.Write("file", "x");
  auto notdir = EvalSymlinks(P("file/x"));
  ASSERT_FALSE(notdir.has_value());
  EXPECT_EQ(notdir.error().message(), "not a directory");

  ASSERT_TRUE(Symlink("loop", P("loop")).has_value());
  auto loop = EvalSymlinks(P("loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "EvalSymlinks: too many links");

  // A path relative to the working folder stays relative.
  EXPECT_EQ(EvalSymlinks(".").value_or("?"), ".");
}

TEST_F(FilepathFsTest, Glob) {
  for (const char* f : {"b.txt", "a.txt", "c.md", "sub1/x.txt", "sub2/y.txt", "sub2/z.md"})
    tmp_.Write(f, "");
  auto got = Glob(P("*.txt"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{P("a.txt"), P("b.txt")}));

  got = Glob(P("sub*/*.txt"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{P("sub1/x.txt"), P("sub2/y.txt")}));

  got = Glob(P("c.md"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{P("c.md")}));
  EXPECT_TRUE(Glob(P("missing")).value().empty());

  auto bad = Glob(P("[x-"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadPattern()));
}

}  // namespace
}  // namespace tessivane::base::filepath
