#include "internal/verify/canon/canon.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/cacheepoch/cacheepoch.h"

namespace tessivane::verify::canon {
namespace {

// One parsed function: its file's source, the mirror of the function and its parameter names.
struct Function {
  std::string lang;
  std::string source;
  std::unique_ptr<astmirror::Node> mirror;
  std::vector<std::string> params;
};

Function ParseFirstFunction(std::string_view lang, std::string source, std::string_view kind = "") {
  Function f{std::string(lang), std::move(source), nullptr, {}};
  const std::map<std::string_view, treesitter::Grammar> grammars = {
      {"go", treesitter::Grammar::kGo},
      {"js", treesitter::Grammar::kJavaScript},
      {"ts", treesitter::Grammar::kTypeScript},
      {"py", treesitter::Grammar::kPython}};
  auto tree = treesitter::Tree::Parse(grammars.at(lang), f.source);
  EXPECT_TRUE(tree) << tree.error().message();
  if (!tree) return f;
  treesitter::Node fn;
  tree->Walk([&](const treesitter::Node& n) {
    if (fn.IsNull() &&
        (kind.empty() ? (n.Type() == "function_declaration" || n.Type() == "method_declaration" ||
                         n.Type() == "function_definition")
                      : n.Type() == kind))
      fn = n;
    return fn.IsNull();
  });
  EXPECT_FALSE(fn.IsNull());
  f.mirror = astmirror::Build(fn);
  if (const auto* params = f.mirror ? f.mirror->ChildByField("parameters") : nullptr) {
    params->Walk([&](const astmirror::Node& n) {
      if (n.Type == "identifier") f.params.emplace_back(n.Text(f.source));
      return true;
    });
  }
  return f;
}

Function LoadFixture(const std::string& rel) {
  auto src = base::ReadFile(base::testing::TestDataDir() + "/" + rel);
  EXPECT_TRUE(src) << rel;
  std::string lang = rel.substr(0, rel.find('/'));
  return ParseFirstFunction(lang, src ? *src : "");
}

std::string Canonical(const Function& f) {
  auto text = CanonicalASTFromMirror(f.lang, f.source, f.mirror.get(), f.params);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

Function ParseGoBody(std::string_view body) {
  return ParseFirstFunction("go", "package p\n\nfunc F(a int) {\n" + std::string(body) + "\n}\n");
}

TEST(CodeHash, EquivalentFunctionsShareItAndBehaviourChangesIt) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      // local names, comments, blank lines, 0x10 against 16, i++ against i += 1
      {"go/sum.go", "go/sum_renamed.go", true},
      // i++ against i = 1 + i, 0x10 against 0b10000
      {"go/sum.go", "go/sum_assign.go", true},
      // escapes and raw strings against the plain spelling of the same text
      {"go/greet.go", "go/greet_renamed.go", true},
      {"go/sum.go", "go/sum_changed.go", false},
      {"go/sum.go", "go/sum_step2.go", false},
      {"go/greet.go", "go/greet_changed.go", false},
      // the same for JavaScript: names, comments, quotes and escapes, 0x10 against 16 and
      // 0b10000, i++ against k += 1 and j = j + 1
      {"js/sum.js", "js/sum_renamed.js", true},
      {"js/sum.js", "js/sum_assign.js", true},
      {"js/sum.js", "js/sum_changed.js", false},
      {"js/sum.js", "js/sum_tag.js", false},
      // and Python
      {"py/sum.py", "py/sum_renamed.py", true},
      {"py/sum.py", "py/sum_changed.py", false},
      {"py/sum.py", "py/sum_subtract.py", false},
  };
  // Plain JavaScript without parameters parses alike under the TypeScript grammar, and "ts"
  // hashes as "js". (Parameters differ: that grammar wraps them in required_parameter.)
  const std::string plain = "function f() { let n = 0x2; n++; return [n, 'x']; }";
  Function js = ParseFirstFunction("js", plain);
  Function ts = ParseFirstFunction("ts", plain);
  EXPECT_EQ(CodeHash("ts", Canonical(ts)), CodeHash("js", Canonical(js))) << Canonical(ts) << "\n"
                                                                          << Canonical(js);

  for (const Case& c : cases) {
    Function a = LoadFixture(c.a), b = LoadFixture(c.b);
    std::string ta = Canonical(a), tb = Canonical(b);
    EXPECT_EQ(CodeHash(a.lang, ta) == CodeHash(b.lang, tb), c.same) << c.a << " vs " << c.b << "\n"
                                                                    << ta << "\n"
                                                                    << tb;
  }
}

TEST(CanonicalText, GoNamesAndIncrements) {
  struct Case {
    const char* body;
    const char* contains;
    const char* absent;
  };
  const Case cases[] = {
      {"i := 0\ni++", "(#inc1 #v0)", nullptr},
      {"i := 0\ni += 1", "(#inc1 #v0)", nullptr},
      {"i := 0\ni += 0x1", "(#inc1 #v0)", nullptr},
      {"i := 0\ni = i + 1", "(#inc1 #v0)", nullptr},
      {"i := 0\ni = 1 + i", "(#inc1 #v0)", nullptr},
      {"i := 0\ni = i - 1", "(#dec1 #v0)", nullptr},
      {"i := 0\ni--", "(#dec1 #v0)", nullptr},
      {"i := 0\ni -= 1", "(#dec1 #v0)", nullptr},
      {"i := 0\ni = 1 - i", "(binary_expression 1 - #v0)", "#dec1"},
      {"i := 0\ni += 2", "(assignment_statement(expression_list #v0) +=(expression_list 2))",
       "#inc1"},
      // a parameter keeps its name, also where a local reuses it
      {"a = 2\nif true { a := 3; _ = a }", "(expression_list a) =", "#v"},
      // declared only in the nested block but also used outside: kept everywhere
      {"if true { g := 1; _ = g }\n_ = g", "(short_var_declaration(expression_list g)", "#v"},
      // declared in the outer and in a nested block: one placeholder everywhere
      {"x := 1\nif true { x := 2; _ = x }\n_ = x", "(expression_list #v0) :=", " x"},
      // declared first in a nested block, then in the enclosing one: the scope widens
      {"if true { y := 2; _ = y }\ny := 1\n_ = y", "(expression_list #v0) :=", " y"},
      // comments and literals
      {"// note\nx := 1_000 /* more */\n_ = x", "(expression_list 1000)", "comment"},
      {"s := \"\\u00e9\\x01\\t\"\n_ = s", "\"\xc3\xa9\\x01\\t\"", nullptr},
  };
  for (const Case& c : cases) {
    std::string text = Canonical(ParseGoBody(c.body));
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.body << "\n" << text;
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.body << "\n" << text;
    }
  }
}

TEST(CanonicalText, JavaScriptAndPythonRules) {
  struct Case {
    const char* lang;
    const char* source;
    const char* contains;
    const char* absent;
  };
  const Case cases[] = {
      // an update used as a value stays as it is; in a loop's update clause it is rewritten
      {"js", "function f(a) { let i = 0; g(i++); }", "(update_expression #v0 ++)", "#inc1"},
      {"js", "function f(a) { for (let i = 0; i < a; i++) {} }", "(#inc1 #v0)", nullptr},
      {"js", "function f(a) { let i = 0; i = 1 + i; }", "(#inc1 #v0)", nullptr},
      {"js", "function f(a) { let i = 0; i -= 1; }", "(#dec1 #v0)", nullptr},
      {"js", "function f(a) { let i = 0; i = 1 - i; }", "(binary_expression 1 - #v0)", "#dec1"},
      // two sibling loops each declaring i: the first loop's scope stays, so i is kept
      {"js", "function f(a) { for (let i = 0; i < a; i++) {} for (let i = 0; i < a; i++) {} }",
       "(#inc1 i)", "#v"},
      // var inside a block is function-wide
      {"js", "function f(a) { if (a) { var v = 1; } return v; }", "(return_statement return #v0)",
       nullptr},
      // a line continuation or an old octal escape: no literal form
      {"js", "function f(a) { return \"a\\\nb\"; }", "(string", nullptr},
      {"js", "function f(a) { return '\\101'; }", "(string", nullptr},
      {"js", "function f(a) { return 'it\\'s'; }", "\"it's\"", "(string"},
      // shorthand destructuring keeps a; the renamed pair binds c
      {"js", "function f(o) { const { a, b: c } = o; return a + c; }",
       "(binary_expression a + #v0)", nullptr},
      // a name that is also a shorthand property key is never replaced
      {"js", "function f(o) { let a = 1; return { a }; }", "(variable_declarator a", "#v"},
      // the attribute after the dot on self keeps its name
      {"py", "def f(self):\n    count = 1\n    self.count = count\n", "(attribute self . count)",
       nullptr},
      {"py", "def f(self):\n    count = 1\n    self.count = count\n", "(assignment #v0 = 1)",
       nullptr},
      {"py", "def f(p):\n    global n\n    n = 1\n    a, b = p\n    return n, a, b\n", "#v1",
       "#v2"},
      {"py", "def f(p):\n    from m import k\n    k = 2\n    return k\n", "return k", "#v"},
      {"py", "def f(p):\n    return g(key=1, **p)\n", "(keyword_argument key = 1)", nullptr},
      // Python's x escape gives a raw byte, its u escape a code point; bytes have no literal form
      {"py", "def f(p):\n    return b'' + u'\\xe9' + u'\\u00e9'\n",
       "(string b' ') + \"\\xe9\") + \"\xc3\xa9\"", nullptr},
  };
  for (const Case& c : cases) {
    std::string text = Canonical(ParseFirstFunction(c.lang, c.source));
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.source << "\n" << text;
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.source << "\n" << text;
    }
  }
}

TEST(CanonicalText, FuncLiteralRootKeepsItsParameters) {
  Function f = ParseFirstFunction(
      "go", "package p\n\nvar f = func(a int) int { b := a; return b }\n", "func_literal");
  EXPECT_EQ(Canonical(f),
            "(func_literal func(parameter_list(parameter_declaration a int)) int(block("
            "statement_list(short_var_declaration(expression_list #v0) :=(expression_list a))"
            "(return_statement return(expression_list #v0)))))");
}

TEST(CanonicalText, LeafRootAndNilRoot) {
  astmirror::Node leaf;
  leaf.Type = "identifier";
  leaf.Named = true;
  leaf.Start = 0;
  leaf.End = 3;
  auto text = CanonicalASTFromMirror("go", "foo", &leaf, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, " foo");
  auto none = CanonicalASTFromMirror("go", "", nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "canon: nil mirror");
}

TEST(CanonicalText, IntegerLiterals) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x1F", "31"},   {"1_000", "1000"}, {"0b101", "5"},
      {"0o17", "15"},   {"0", "0"},        {"0xFFFFFFFFFFFFFFFFFFFF", "1208925819614629174706175"},
      {"1.5", nullptr}, {"1e3", nullptr},  {"10n", nullptr},
      {"017", nullptr}, {"0x", nullptr},   {"0b12", nullptr},
      {"_", nullptr},   {"12a", nullptr},  {"0x1_F", "31"},
  };
  // Radix literals longer than any real program's keep their text.
  EXPECT_FALSE(normalizeIntLiteral("0x" + std::string(5000, 'f')));
  EXPECT_EQ(normalizeIntLiteral("0x" + std::string(4000, '0') + "1f"), "31");
  for (const auto& [in, want] : cases) {
    auto got = normalizeIntLiteral(in);
    if (want) {
      EXPECT_EQ(got, std::optional<std::string>(want)) << in;
    } else {
      EXPECT_FALSE(got) << in << " -> " << *got;
    }
  }
}

TEST(CanonicalText, StringLiteralsAndRequote) {
  using Dec = std::optional<std::string> (*)(std::string_view);
  struct Case {
    Dec decode;
    const char* in;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {jsUnescapeString, R"('a\'b')", "a'b"},
      {jsUnescapeString, R"("\xe9")", "\xc3\xa9"},
      {jsUnescapeString, R"("\u{1F600}")", "\xf0\x9f\x98\x80"},
      {jsUnescapeString, R"("\u{D800}")", "\xef\xbf\xbd"},
      {jsUnescapeString, R"("\0")", std::string(1, '\0')},
      {jsUnescapeString, R"("\01")", std::nullopt},
      {jsUnescapeString, R"("\7")", std::nullopt},
      {jsUnescapeString, "\"a\\\nb\"", std::nullopt},
      {jsUnescapeString, R"("\uD800")", std::nullopt},
      {jsUnescapeString, R"("a"b")", std::nullopt},
      {jsUnescapeString, R"('a")", std::nullopt},
      {pyUnescapeString, R"(u'\xe9')", "\xe9"},
      {pyUnescapeString, R"("\101\n")", "A\n"},
      {pyUnescapeString, R"("""a"b""")", "a\"b"},
      {pyUnescapeString, R"('\N{DASH}')", std::nullopt},
      {pyUnescapeString, R"(f'x')", std::nullopt},
      {pyUnescapeString, R"("\777")", std::nullopt},
      {pyUnescapeString, R"('a'b')", std::nullopt},
      {goUnquoteString, R"("\101\x41\u0041")", "AAA"},
      {goUnquoteString, "`a\r\nb`", "a\nb"},
      {goUnquoteString, R"("\'")", std::nullopt},
      {goUnquoteString, R"("\08")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.in), c.value) << c.in;

  const std::pair<std::string, std::string> quoted[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xe9", R"("\xe9")"},
  };
  for (const auto& [in, want] : quoted) EXPECT_EQ(base::Quote(in), want) << in;
}

Hash H(uint8_t first) {
  Hash h;
  h.bytes[0] = first;
  h.bytes[31] = 7;
  return h;
}

TEST(Hashes, CodeNodeAndEpoch) {
  EXPECT_EQ(CodeHash("ts", "x"), CodeHash("js", "x"));
  EXPECT_EQ(CodeHash("tsx", "x"), CodeHash("js", "x"));
  EXPECT_NE(CodeHash("jsx", "x"), CodeHash("js", "x"));
  EXPECT_NE(CodeHash("go", "x"), CodeHash("py", "x"));

  Hash a = H(1), b = H(2), code = H(3), spec = H(4);
  std::vector<Hash> bab = {b, a, b};
  EXPECT_EQ(NodeHash(code, spec, bab), NodeHash(code, spec, {a, b}));
  EXPECT_EQ(bab, (std::vector<Hash>{b, a, b}));  // the caller's list is untouched
  EXPECT_NE(NodeHash(code, spec, {a}), NodeHash(code, spec, {a, b}));
  EXPECT_NE(NodeHash(code, spec, {}), NodeHash(spec, code, {}));

  EXPECT_NE(cacheepoch::MixWith(2, a), cacheepoch::MixWith(1, a));
  EXPECT_NE(cacheepoch::MixWith(2, a), cacheepoch::MixWith(2, b));
}

TEST(Hashes, SpecHashIgnoresConfidenceAndAbsentLists) {
  Spec s;
  s.Intent = "adds";
  s.Confidence = 0.75;
  Spec t = s;
  t.Confidence = 0.25;
  t.Inputs.emplace();
  t.Types.emplace();
  auto hs = SpecHash(s), ht = SpecHash(t);
  ASSERT_TRUE(hs && ht);
  EXPECT_EQ(*hs, *ht);
  t.Intent = "subtracts";
  EXPECT_NE(*hs, *SpecHash(t));

  auto text = CanonicalJSON(ToJson(t));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"inputs\":[]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"types\""), std::string::npos) << *text;
}

TEST(CanonicalJSON, KeysStringsAndNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":{"d":[true,null],"c":"x"}})", R"({"a":{"c":"x","d":[true,null]},"b":1})"},
      {R"(["\t\u0001\n\r\"\\"])", R"(["\t\u0001\n\r\"\\"])"},
      {R"(["</a> & \u2028 /"])", "[\"</a> & \xe2\x80\xa8 /\"]"},
      {R"({"e\u0301":"e\u0301"})", "{\"\xc3\xa9\":\"\xc3\xa9\"}"},
      {R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {R"([1.5,-0,1e21,0.000001,1e-7,12345678901234567890])",
       "[1.5,-0,1e+21,0.000001,1e-7,12345678901234567890]"},
  };
  for (const auto& [in, want] : cases) {
    auto v = base::DecodeLenient(in);
    ASSERT_TRUE(v) << in;
    auto got = CanonicalJSON(*v);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  auto collide = base::DecodeLenient(R"({"e\u0301":1,"\u00e9":2})");
  ASSERT_TRUE(collide);
  auto err = CanonicalJSON(*collide);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "canon: NFC key collision: \"e\xcc\x81\" vs \"\xc3\xa9\"");
}

// The four hashes of a set of records, recomputed by an independent Python script from the
// canonical text, the function spec's JSON and the callees.
TEST(Hashes, ReproducedByIndependentScript) {
  const char* fixtures[] = {"go/sum.go", "js/sum.js", "py/sum.py"};
  std::vector<std::string> langs = {"go", "ts", "py"};
  std::vector<Hash> previous;
  std::string records;
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(fixtures); ++i) {
    Function f = LoadFixture(fixtures[i]);
    std::string text = Canonical(f);
    Spec spec;
    spec.Intent = "r\xc3\xa9sum\x65\xcc\x81 <b> & \"q\"\t" + std::to_string(i);
    spec.Confidence = 0.5 + static_cast<double>(i);
    spec.Effects.value = "pure,io";
    if (i == 1) {
      spec.Inputs = std::vector<Param>{{.Name = "name", .Type = "string"}};
      spec.Types = std::vector<TypeSpec>{{"T", "struct", "type T struct{}"}};
      spec.Perf.Loops = std::vector<LoopFact>{{"n", 1}};
      spec.Concurrency.Awaits = 3;
      spec.Arity = {true, 1, 1, false};
      spec.Contracts = std::vector<Contract>{{"c1", "intent", "returns x", "high", {}}};
      spec.Contracts->front().IOSamples.push_back(
          {"s", {base::OrderedJson(2.5), base::OrderedJson("x")}, base::OrderedJson(1e21), "llm"});
    }
    Hash code = CodeHash(langs[i], text);
    auto spec_hash = SpecHash(spec);
    ASSERT_TRUE(spec_hash);
    std::vector<Hash> callees = previous;
    callees.insert(callees.end(), previous.begin(), previous.end());  // repeated on purpose
    Hash node = NodeHash(code, *spec_hash, callees);
    Hash mixed = cacheepoch::MixWith(2, node);
    previous.push_back(node);
    want.push_back(code.Hex() + " " + spec_hash->Hex() + " " + node.Hex() + " " + mixed.Hex());

    auto spec_json = base::Marshal(ToJson(spec));
    ASSERT_TRUE(spec_json);
    base::OrderedJson cl = base::OrderedJson::array();
    for (const Hash& c : callees) cl.push_back(c.Hex());
    base::OrderedJson rec = {
        {"lang", langs[i]}, {"text", text}, {"spec", *spec_json}, {"callees", cl}, {"epoch", 2}};
    records += *base::Marshal(rec) + "\n";
  }
  base::TempDir dir;
  std::string path = dir.path() + "/records.jsonl";
  ASSERT_TRUE(base::WriteFile(path, records));
  base::Command cmd;
  cmd.path = "python3";
  cmd.args = {base::testing::TestDataDir() + "/hashes.py", path};
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->err;
  std::string expected;
  for (const auto& w : want) expected += w + "\n";
  EXPECT_EQ(run->out, expected);
}

}  // namespace
}  // namespace tessivane::verify::canon
