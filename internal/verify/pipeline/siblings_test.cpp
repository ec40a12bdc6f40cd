#include "internal/verify/pipeline/siblings.h"

#include <gtest/gtest.h>

namespace tessivane::verify::pipeline {
namespace {

struct FileBuilder {
  graph::SymbolList syms;
  std::vector<std::string> bodies;
  int add(std::string name, std::vector<std::string> params, std::string body, int64_t start,
          int64_t end = -1) {
    auto s = std::make_shared<parse::Symbol>();
    s->Name = name;
    s->QualifiedName = "m." + name;
    s->File = "m.py";
    s->Params = std::move(params);
    s->StartByte = start;
    s->EndByte = end < 0 ? start + 10 : end;
    syms.push_back(s);
    bodies.push_back(std::move(body));
    return static_cast<int>(syms.size()) - 1;
  }
  graph::Graph build() { return graph::BuildWith(syms, nullptr); }
};

TEST(SiblingsOf, NearestReadersOfSharedParams) {
  FileBuilder f;
  int save = f.add("save", {"user", "ctx"}, "def save(user, ctx):\n  pass", 1000);
  f.add("far", {"user"}, "def far(user):\n  return user.id", 100);
  f.add("near", {"user"}, "def near(user):\n  log(user)", 900);
  f.add("mid", {"user"}, "@decorator\ndef mid(\n    user,\n):\n  # user\n  x = user", 500);
  f.add("ctxonly", {"ctx"}, "def ctxonly(ctx):\n  ctx.run()", 1200);
  f.add("comment", {"user"}, "def comment(user):\n  # user\n  obj.user\n  f(user=x)", 1100);
  graph::Graph g = f.build();
  auto sibs = siblingsOf(&g, f.bodies, save);
  ASSERT_EQ(sibs.size(), 3u);
  EXPECT_EQ(sibs[0].Name, "m.near");
  EXPECT_EQ(sibs[1].Name, "m.mid");
  EXPECT_EQ(sibs[2].Name, "m.far");
  EXPECT_EQ(sibs[0].Params, std::vector<std::string>{"user"});
  EXPECT_EQ(sibs[0].Lines, std::vector<std::string>{"log(user)"});
  EXPECT_EQ(sibs[1].Signature, "def mid(\n    user,\n):");
  EXPECT_EQ(sibs[2].Signature, "def far(user):");
}

TEST(SiblingsOf, CommonNamesNestingAndShortParams) {
  FileBuilder f;
  int judged = f.add("judged", {"item", "x", "self"}, "def judged(item):\n  item", 1000, 2000);
  for (int i = 0; i < 7; ++i)
    f.add("c" + std::to_string(i), {"item"}, "def c(item):\n  item", 3000 + i * 100);
  f.add("inner", {"x"}, "def inner(x):\n  x", 1100, 1200);
  graph::Graph g = f.build();
  EXPECT_TRUE(siblingsOf(&g, f.bodies, judged).empty());
  EXPECT_TRUE(siblingsOf(nullptr, f.bodies, 0).empty());
  EXPECT_TRUE(siblingsOf(&g, f.bodies, -1).empty());
}

TEST(ReadsName, Uses) {
  struct Case {
    const char* line;
    bool reads;
  } cases[] = {{"f(user=user)", true},    {"user == other", true}, {"user = other", true},
               {"f(user=x)", false},      {"obj.user", false},     {"username", false},
               {"f(a, user = 1)", false}, {"x => user", true}};
  for (const Case& c : cases) EXPECT_EQ(readsName(c.line, "user"), c.reads) << c.line;
}

TEST(SignatureEnd, LongSignatureAndLongLine) {
  EXPECT_EQ(signatureEnd({"@a", "@b(1)", "def f(", "  a,", ")", "  body"}), 4);
  EXPECT_EQ(signatureEnd({"class X:"}), -1);
  FileBuilder f;
  int judged = f.add("judged", {"user"}, "def judged(user):\n  user", 0);
  std::string longLine = "x = user + \"" + std::string(200, 'a') + "\"";
  f.add("six", {"user"}, "def six(\n a,\n b,\n c,\n user,\n):\n  " + longLine, 100);
  graph::Graph g = f.build();
  auto sibs = siblingsOf(&g, f.bodies, judged);
  ASSERT_EQ(sibs.size(), 1u);
  EXPECT_EQ(sibs[0].Signature, "def six(\n a,\n b,\n…");
  EXPECT_EQ(sibs[0].Lines[0], longLine.substr(0, 160) + "…");
  EXPECT_EQ(dedent({"  a", "", "    b"}), (std::vector<std::string>{"a", "", "  b"}));
}

}  // namespace
}  // namespace tessivane::verify::pipeline
