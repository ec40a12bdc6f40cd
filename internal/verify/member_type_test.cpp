#include "internal/verify/member_type.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivane::verify {
namespace {

TEST(MemberType, Forms) {
  const struct {
    const char* decl;
    const char* member;
    const char* type;  // null: not found
    const char* nullable;
  } cases[] = {
      {"name?: string;", "name", "string", "true"},
      {"owner: User | null", "owner", "User | null", "true"},
      {"private final List<String> items;", "items", "List<String>", "false"},
      {"Node *next;", "next", "Node*", "true"},
      {"const Config& cfg;", "cfg", "const Config&", "false"},
      {"Left, Right *Tree", "Right", "*Tree", "true"},
      {"Count int `json:\"count\"`", "Count", "int", "false"},
      {"pub struct Pair(pub u32, Option<String>);", "1", "Option<String>", "true"},
      {"pub struct Pair(pub u32, Option<String>);", "0", "u32", "false"},
      {"type T struct {\n\t// Hidden int\n}", "Hidden", nullptr, nullptr},
      {"class A:\n    self.x: Optional[int] = None", "x", "Optional[int]", "true"},
      {"struct S {\n  int count = 3;\n};", "count", "int", "false"},
      {"", "x", nullptr, nullptr},
      {"x: int", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = MemberType(c.decl, c.member);
    if (!c.type) {
      EXPECT_FALSE(got) << c.decl << " / " << c.member << " -> " << got->type;
      continue;
    }
    ASSERT_TRUE(got) << c.decl << " / " << c.member;
    EXPECT_EQ(got->type, c.type) << c.decl;
    EXPECT_EQ(got->nullable, c.nullable) << c.decl;
  }
}

std::string ManyLines(int n, size_t width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += std::string(width, 'a' + static_cast<char>(i % 26));
  }
  return out;
}

TEST(BoundDeclLines, CutsAtLinesWithMarker) {
  std::string text = ManyLines(100, 9);  // lines of 9 bytes, 10 with their line feed
  std::string cut = BoundDeclLines(text, 200);
  // 169 bytes of room hold 16 whole lines.
  EXPECT_EQ(cut, text.substr(0, 16 * 10 - 1) + "\n\xe2\x80\xa6 (84 more lines omitted)");
  EXPECT_EQ(BoundDeclLines(text, 100000), text);
  std::string one_long(500, 'x');
  EXPECT_EQ(BoundDeclLines(one_long, 10), one_long);
  EXPECT_EQ(BoundDeclLines("aaaa\nbbbb", 5), "aaaa\n\xe2\x80\xa6 (1 more lines omitted)");
}

TEST(BoundTypeSpecs, SharesTheBudget) {
  std::vector<TypeSpec> specs = {
      {"Big1", "struct", ManyLines(100, 9)},
      {"Small", "struct", std::string(10, 's')},
      {"Big2", "struct", ManyLines(100, 9) + "x"},
  };
  auto out = BoundTypeSpecs(specs, 900);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].Body, specs[1].Body);  // share 300
  std::string first = BoundDeclLines(specs[0].Body, 445);
  EXPECT_EQ(out[0].Body, first);
  EXPECT_EQ(out[2].Body,
            BoundDeclLines(specs[2].Body, 900 - 10 - static_cast<int64_t>(first.size())));
  EXPECT_EQ(BoundTypeSpecs(specs, 0)[0].Body, specs[0].Body);
  EXPECT_EQ(BoundTypeSpecs(specs, 5000)[0].Body, specs[0].Body);
}

}  // namespace
}  // namespace tessivane::verify
