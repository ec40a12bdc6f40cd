#include "internal/verify/parse/parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse {
namespace {

namespace fs = std::filesystem;

base::OrderedJson symbolJSON(const Symbol& s) {
  base::Obj o;
  o.Field("id", s.ID)
      .Field("name", s.Name)
      .Field("qualifiedName", s.QualifiedName)
      .Field("lang", s.Lang)
      .Field("span",
             std::vector<int>{s.Span.StartLine, s.Span.StartCol, s.Span.EndLine, s.Span.EndCol})
      .Field("bytes", std::vector<int64_t>{s.StartByte, s.EndByte})
      .Field("hashBytes", std::vector<uint32_t>{s.HashNode.StartByte(), s.HashNode.EndByte()})
      .FieldOmitEmpty("doc", s.Doc)
      .Field("signature", s.SignatureText)
      .Field("exported", s.Exported)
      .FieldOmitEmpty("params", s.Params)
      .FieldOmitEmpty("callees", s.CalleeNames)
      .FieldOmitEmpty("methodOnlyCallees", s.MethodOnlyCallees);
  if (s.Defect) {
    o.Field("defect",
            base::Obj()
                .Field("kind", s.Defect->Kind)
                .Field("bytes", std::vector<int64_t>{s.Defect->StartByte, s.Defect->EndByte})
                .Field("lines", std::vector<int64_t>{s.Defect->LineStart, s.Defect->LineEnd})
                .Field("witness", s.Defect->Witness)
                .Build());
  }
  return std::move(o).Build();
}

std::vector<std::string> listRepo(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) paths.push_back(fs::relative(e.path(), root).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ParseFiles, FixtureRepositoryMatchesGolden) {
  const std::string root = base::testing::TestDataDir() + "/repo";
  std::vector<FileSource> files;
  for (const auto& p : listRepo(root)) files.push_back({p, std::nullopt});
  auto [result, err] =
      ParseFiles(base::Context::Background(), files, {.Concurrency = 4, .Root = root});
  EXPECT_FALSE(err);
  base::OrderedJson doc = base::OrderedJson::array();
  for (const auto& f : result.Files) {
    base::Obj o;
    o.Field("file", f->File).Field("lang", f->Lang);
    if (f->Err) o.Field("err", f->Err->message());
    base::OrderedJson syms = base::OrderedJson::array();
    for (const auto& s : f->Symbols) syms.push_back(symbolJSON(*s));
    o.Field("symbols", syms);
    doc.push_back(std::move(o).Build());
  }
  result.Close();
  auto got = base::Marshal(doc, {.indent = true, .trailing_newline = true, .escape_html = false});
  ASSERT_TRUE(got);
  const std::string golden = base::testing::TestDataDir() + "/golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) {
    std::ofstream(golden) << *got;
  }
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*got, want.str());
}

TEST(ParseFiles, LangForPath) {
  struct Case {
    std::string_view path;
    std::string_view lang;
  };
  const Case cases[] = {
      {"a.d.ts", ""},
      {"a.D.MTS", ""},
      {"a.d.cts", ""},
      {"a.ts", "ts"},
      {"a.jsx", "tsx"},
      {"A.GO", "go"},
      {"x/Page.vue", "vue-sfc"},
      {"a.scss", ""},
      {"a.json", ""},
      {"a.kts", "kotlin"},
      {"x/.zshrc", "bash"},
      {"a.mdx", "mdx"},
      {"a.m", ""},
      {"Makefile", ""},
      // No Dockerfile grammar is built in, so Dockerfiles are not parsed.
      {"Dockerfile", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LangForPath(c.path), c.lang) << c.path;
  EXPECT_NE(GrammarFor("go"), nullptr);
  EXPECT_EQ(GrammarFor("typescript"), nullptr);
}

TEST(ParseFiles, BatchOrderSourcesAndReadFailures) {
  base::TempDir dir;
  dir.Write("real.go", "package p\nfunc A() {}\n");
  ASSERT_EQ(symlink("/dev/zero", dir.Join("zero.go").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("real.go").c_str(), dir.Join("link.go").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("pipe.go").c_str(), 0600), 0);
  {
    int fd = open(dir.Join("big.go").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kMaxFileBytes + 1), 0);
    close(fd);
  }
  std::vector<FileSource> files = {
      {"given.py", std::string("def f():\n    pass\n")},
      {"notes.txt", std::string("x")},
      {"real.go", std::nullopt},
      {"missing.go", std::nullopt},
      {"zero.go", std::nullopt},
      {"link.go", std::nullopt},
      {"pipe.go", std::nullopt},
      {"big.go", std::nullopt},
      {"../real.go", std::nullopt},
      {"empty.ts", std::string()},
  };
  auto [result, err] = ParseFiles(base::Context::Background(), files, {.Root = dir.path()});
  EXPECT_FALSE(err);
  std::vector<std::string> order;
  for (const auto& f : result.Files) order.push_back(f->File);
  EXPECT_EQ(order,
            (std::vector<std::string>{"given.py", "real.go", "missing.go", "zero.go", "link.go",
                                      "pipe.go", "big.go", "../real.go", "empty.ts"}));
  auto byName = [&](std::string_view name) {
    for (const auto& f : result.Files)
      if (f->File == name) return f;
    return std::shared_ptr<FileResult>();
  };
  EXPECT_FALSE(byName("given.py")->Err);
  EXPECT_EQ(byName("given.py")->Symbols.size(), 1u);
  ASSERT_FALSE(byName("real.go")->Err);
  EXPECT_EQ(byName("real.go")->Symbols.at(0)->ID, "real.go#A#2");
  for (std::string_view bad :
       {"missing.go", "zero.go", "link.go", "pipe.go", "big.go", "../real.go"}) {
    auto f = byName(bad);
    ASSERT_TRUE(f->Err) << bad;
    EXPECT_TRUE(f->Err->message().starts_with("parse: read " + std::string(bad) + ": "))
        << f->Err->message();
    EXPECT_FALSE(f->Tree) << bad;
  }
  EXPECT_NE(byName("big.go")->Err->message().find("larger than"), std::string::npos);
  EXPECT_NE(byName("pipe.go")->Err->message().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(byName("empty.ts")->Err);
  EXPECT_TRUE(byName("empty.ts")->Tree);
  result.Close();
  result.Close();
  EXPECT_FALSE(byName("empty.ts")->Tree);

  // Without a root, a file without text is parsed as empty and nothing is read.
  auto [noroot, err2] = ParseFiles(base::Context::Background(), {{"real.go", std::nullopt}}, {});
  ASSERT_EQ(noroot.Files.size(), 1u);
  EXPECT_FALSE(noroot.Files[0]->Err);
  EXPECT_EQ(noroot.Files[0]->Src, "");
  noroot.Close();
}

TEST(ParseFiles, DeepNestingFailsTheFileWithoutCrashing) {
  const size_t depth = 300000;
  std::string go = "package p\nvar x = " + std::string(depth, '(') + "1" + std::string(depth, ')') +
                   "\nfunc A() {}\n";
  std::string js = "const x = " + std::string(depth, '[') + std::string(depth, ']') + ";\n";
  std::string py = "x = " + std::string(depth, '(') + "1" + std::string(depth, ')') + "\n";
  auto [result, err] = ParseFiles(base::Context::Background(),
                                  {{"deep.go", go}, {"deep.js", js}, {"deep.py", py}}, {});
  ASSERT_EQ(result.Files.size(), 3u);
  for (const auto& f : result.Files) {
    ASSERT_TRUE(f->Err) << f->File;
    EXPECT_EQ(f->Err->message(), "parse " + f->File + ": syntax tree deeper than 10000 levels");
    EXPECT_TRUE(f->Symbols.empty());
  }
  result.Close();

  // Nesting below the limit is walked (iteratively) and gives its symbols.
  std::string ok =
      "package p\nfunc A() { f(" + std::string(3000, '(') + "1" + std::string(3000, ')') + ") }\n";
  auto [shallow, err2] = ParseFiles(base::Context::Background(), {{"ok.go", ok}}, {});
  ASSERT_FALSE(shallow.Files[0]->Err);
  ASSERT_EQ(shallow.Files[0]->Symbols.size(), 1u);
  EXPECT_EQ(shallow.Files[0]->Symbols[0]->CalleeNames, (std::vector<std::string>{"f"}));
  shallow.Close();
}

TEST(ParseFiles, CancelledContextFailsEachFile) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto [result, err] = ParseFiles(ctx, {{"a.go", std::string("package p\n")}}, {});
  ASSERT_TRUE(err);
  ASSERT_EQ(result.Files.size(), 1u);
  ASSERT_TRUE(result.Files[0]->Err);
  EXPECT_EQ(result.Files[0]->Err->message(), "parse a.go: context canceled");
  result.Close();
}

// "qualified name|exported|callees" of each symbol of one file.
std::vector<std::string> describe(std::string_view path, std::string_view src) {
  auto [result, err] =
      ParseFiles(base::Context::Background(), {{std::string(path), std::string(src)}}, {});
  std::vector<std::string> out;
  for (const auto& s : result.Symbols()) {
    std::string callees;
    for (const auto& c : s->CalleeNames) callees += (callees.empty() ? "" : ",") + c;
    out.push_back(s->QualifiedName + "|" + (s->Exported ? "x" : "-") + "|" + callees);
  }
  result.Close();
  return out;
}

TEST(Walkers, QualifiedNamesExportsAndCallees) {
  struct Case {
    std::string_view path;
    std::string_view src;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a.go",
       "package p\ntype T struct{}\nfunc (t T) lower() { go func() { run(a(b())) }() }\n",
       {"T.lower|-|run,a,b"}},
      {"a.ts",
       "export class A {\n  constructor() {}\n  m() {}\n  get g() { return 1 }\n"
       "  handler = () => go();\n  obj = { run() { r() } };\n}\nclass B { m() {} }\n",
       {"A.constructor|x|", "A.m|x|", "A.g|x|", "A.handler|x|go", "A.run|-|r", "B.m|-|"}},
      {"a.ts",
       "function f() { const inner = () => 1 }\nfunction g() { function inner() { h() } g2(); g2() "
       "}\n",
       {"f|-|", "f.inner|-|", "g|-|g2,g2", "g.inner|-|h"}},
      {"a.js",
       "const { a } = () => 1;\nconst o = { p: () => 1 };\nexports.x = function () {};\n"
       "function run() { call(() => inner()); values.reduce(sum, start) }\n",
       {"run|-|call,inner,values.reduce,sum,start"}},
      {"a.py",
       "class A:\n    def m(self):\n        def f():\n            pass\n",
       {"A.m|x|", "A.m.f|x|"}},
      {"a.rs",
       "impl Display for Wrapper { fn fmt(&self) {} }\nmod inner { fn free() {} }\n",
       {"Wrapper.fmt|-|", "free|-|"}},
      {"A.java",
       "class A { void run() { new Runnable() { public void method() {} }; } }\n",
       {"A.run|-|Runnable", "A.run.method|-|"}},
      {"a.kt",
       "object O { fun f() {} }\nfun <T> List<T>.second() {}\n",
       {"O.f|-|", "List.second|-|"}},
      // Script blocks only, found without regard to case; an unclosed one contributes nothing.
      {"a.vue",
       "<template><p>{{ x() }}</p></template>\n<SCRIPT lang=\"ts\">\nfunction a() { b() }\n"
       "</Script>\n<script>\nfunction c() {}\n",
       {"a|-|b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.path, c.src), c.want) << c.src;
}

TEST(Walkers, AWalkerThatThrowsFailsOnlyItsFile) {
  struct Throwing : detail::langExtractor {
    detail::SymbolList extract(Node root, std::string_view source,
                               std::string_view path) const override {
      if (path == "bad.go") throw std::runtime_error("boom");
      return detail::goExtractor().extract(root, source, path);
    }
  } throwing;
  detail::setExtractorOverrideForTest(&throwing);
  auto [result, err] = ParseFiles(base::Context::Background(),
                                  {{"bad.go", std::string("package p\nfunc A() {}\n")},
                                   {"good.go", std::string("package p\nfunc B() {}\n")}},
                                  {});
  detail::setExtractorOverrideForTest(nullptr);
  ASSERT_EQ(result.Files.size(), 2u);
  ASSERT_TRUE(result.Files[0]->Err);
  EXPECT_EQ(result.Files[0]->Err->message(), "parse bad.go: extractor panic: boom");
  EXPECT_TRUE(result.Files[0]->Symbols.empty());
  EXPECT_FALSE(result.Files[1]->Err);
  EXPECT_EQ(result.Files[1]->Symbols.size(), 1u);
  result.Close();
}

TEST(Walkers, GoDocIsTheCommentBlockDirectlyAbove) {
  auto [result, err] =
      ParseFiles(base::Context::Background(),
                 {{"a.go", std::string("package p\n\n// third\n\n// one\n// two\nfunc A() {}\n\n"
                                       "// detached\n\nfunc B() {}\n")}},
                 {});
  auto syms = result.Symbols();
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_EQ(syms[0]->Doc, "// one\n// two");
  EXPECT_EQ(syms[1]->Doc, "");
  result.Close();
}

TEST(MethodOnlyCallees, Rule) {
  using detail::methodOnlyNames;
  EXPECT_FALSE(methodOnlyNames({"foo"}, {}));
  EXPECT_EQ(methodOnlyNames({"foo", "foo"}, {"foo"}), std::vector<std::string>{});
  EXPECT_EQ(methodOnlyNames({"z", "foo", "z", "foo"}, {"z", "foo", "foo", "z"}),
            (std::vector<std::string>{"foo", "z"}));

  struct Case {
    std::string_view src;
    std::vector<std::string> callees;
    std::optional<std::vector<std::string>> method_only;
  };
  const Case cases[] = {
      {"function f() { foo(); x().foo(); }", {"foo", "foo", "x"}, std::vector<std::string>{}},
      {"function f() { x().foo(); y().foo(); }",
       {"foo", "x", "foo", "y"},
       std::vector<std::string>{"foo"}},
      {"function f() { a.run(); }", {"a.run"}, std::nullopt},
      {"function f() { (x().foo)(); }", {"foo", "x"}, std::vector<std::string>{"foo"}},
  };
  for (const Case& c : cases) {
    auto [result, err] =
        ParseFiles(base::Context::Background(), {{"a.js", std::string(c.src)}}, {});
    ASSERT_EQ(result.Files[0]->Symbols.size(), 1u) << c.src;
    const Symbol& s = *result.Files[0]->Symbols[0];
    EXPECT_EQ(s.CalleeNames, c.callees) << c.src;
    EXPECT_EQ(s.MethodOnlyCallees, c.method_only) << c.src;
    result.Close();
  }
}

}  // namespace
}  // namespace tessivane::parse
