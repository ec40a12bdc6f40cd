#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/extract.h"

namespace tessivane::extract {
namespace {

using G = treesitter::Grammar;

// The captures of every function of `src`, each as "function text: names".
std::vector<std::string> captures(G grammar, std::string_view lang, const std::string& src) {
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  auto root = astmirror::Build(tree->Root());
  std::vector<std::string> out;
  for (const auto& [span, names] : FileClosureCaptures(lang, src, root.get()))
    out.push_back(src.substr(span.Start, span.End - span.Start) + ": " + base::Join(names, ","));
  return out;
}

TEST(FileClosureCaptures, Cases) {
  struct Case {
    std::string src;
    std::vector<std::string> want;
  } cases[] = {
      {"const limit = 3; items.filter(x => x > limit);", {"x => x > limit: limit"}},
      {"function clamp(v) {}\nrun(() => { console.log(clamp(1)); });",
       {"() => { console.log(clamp(1)); }: clamp"}},
      {"export const limit = 3; run(() => limit);", {}},
      {"run((a) => { const b = a; return b; });", {}},
      {"const a = 0; run(({ a = 1, b }) => a + b);", {}},
      {"const obj = {}; const prop = 1; run(() => obj.prop);", {"() => obj.prop: obj"}},
      {"function f(n) { return xs.map(x => ys.map(y => x + y + n)) }", {"y => x + y + n: n,x"}},
      // A declaration later in the block still binds; labels, keys and names are not reads.
      {"function g() { return () => { w: for (;;) { break w; } return { key: late }; }; "
       "const late = 1; }",
       {"() => { w: for (;;) { break w; } return { key: late }; }: late"}},
      // Methods capture too; nested functions are judged on their own.
      {"const k = 1; class C { m() { return k + (() => k)(); } }",
       {"m() { return k + (() => k)(); }: k", "() => k: k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(captures(G::kJavaScript, "js", c.src), c.want) << c.src;
}

TEST(FileClosureCaptures, LanguagesAndTypes) {
  const std::string ts = "const max: number = 3; const f = (x: number): Limit => x + max;";
  const std::vector<std::string> want = {"(x: number): Limit => x + max: max"};
  for (std::string_view lang : {"ts", "tsx", "vue-sfc"})
    EXPECT_EQ(captures(G::kTypeScript, lang, ts), want) << lang;
  EXPECT_TRUE(captures(G::kTypeScript, "py", ts).empty());
  EXPECT_TRUE(captures(G::kTypeScript, "go", ts).empty());
  EXPECT_TRUE(FileClosureCaptures("js", "", nullptr).empty());
}

}  // namespace
}  // namespace tessivane::extract
