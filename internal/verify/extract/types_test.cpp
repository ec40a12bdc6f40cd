#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract {
namespace {

// Each parameter as name:type:nullable:by:writable.
std::vector<std::string> paramFacts(treesitter::Grammar grammar, std::string_view lang,
                                    const std::string& src, std::string_view fnKind,
                                    std::string_view doc) {
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  auto mirror = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  mirror->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == fnKind) fn = &n;
    return fn == nullptr;
  });
  EXPECT_NE(fn, nullptr);
  std::vector<std::string> names;
  if (lang != "go") {
    // The parser's names: every identifier pattern of the parameter list, in order.
    const astmirror::Node* params = fn->ChildByField("parameters");
    for (const auto& c : params->Children) {
      if (!c->Named) continue;
      const astmirror::Node* p = c->ChildByField("pattern");
      if (p == nullptr) p = c->ChildByField("name");
      if (p == nullptr) p = c.get();
      if (p->Type != "identifier") p = detail::firstNamed(p);
      names.emplace_back(p->Text(src));
    }
  }
  verify::Extraction x = Analyze(lang, src, fn, "f", names, doc);
  std::vector<std::string> out;
  for (const auto& p : x.Spec.Inputs.value_or(std::vector<verify::Param>{}))
    out.push_back(p.Name + ":" + p.Type + ":" + (p.Nullable ? "null" : "-") + ":" + p.By + ":" +
                  p.Writable);
  return out;
}

TEST(TypeFacts, TypeScript) {
  const std::string src =
      "class Foo {}\ninterface B {}\n"
      "function f(a: string | null, b: null | undefined, c: string | number, d: (string | "
      "null)[], e: Array<User>, g: Record<string, number>, h: Promise<User>, i: Foo | string, "
      "j: A & B, k: Partial<T>, l: ReturnType<F>, m: any, n: object, o: Object, p: boolean, q: "
      "Map<string, number | null>, r: readonly string[], s: ReadonlyArray<T>, t: A & {x: 1}) {}\n";
  std::vector<std::string> want = {
      "a:string:null:value:false",
      "b::null:value:false",
      "c:string|number:-:value:false",
      "d:list<string|null>:-:reference:true",
      "e:list<User>:-:reference:true",
      "g:Record<string,number>:-:reference:true",
      "h:Promise<User>:-:reference:true",
      "i:Foo|string:-:unknown:unknown",
      "j:A & B:-:reference:true",
      "k:Partial<T>:-:reference:true",
      "l:ReturnType<F>:-:unknown:unknown",
      "m:any:-:unknown:unknown",
      "n:object:-:reference:true",
      "o:Object:-:unknown:unknown",
      "p:bool:-:value:false",
      "q:map<string,number|null>:-:reference:true",
      "r:list<string>:-:reference:false",
      "s:list<T>:-:reference:false",
      "t:A & {x: 1}:-:reference:true",
  };
  EXPECT_EQ(paramFacts(treesitter::Grammar::kTypeScript, "ts", src, "function_declaration", ""),
            want);
}

TEST(TypeFacts, JSDoc) {
  const std::string doc =
      "/**\n * @param {...number} a\n * @param {?Array.<string>} b\n * @param {Headers} c\n"
      " * @param {ns.Type} d\n * @param {string=} [e=bob]\n * @param {Object} opts.verbose\n"
      " * @param {number} a second tag loses\n */";
  const std::string src = "function f(a, b, c, d, e) {}\n";
  std::vector<std::string> want = {"a::-:value:false", "b::-:reference:true", "c::-:reference:true",
                                   "d::-:unknown:unknown", "e::-:value:false"};
  EXPECT_EQ(paramFacts(treesitter::Grammar::kJavaScript, "js", src, "function_declaration", doc),
            want);
}

TEST(TypeFacts, Python) {
  const std::string src =
      "class Foo:\n    pass\n\n"
      "def f(a: Optional[List[int]], b: 'Foo', c: int | None, d: typing.Sequence[str], e: "
      "collections.abc.Mapping, g: Optional, h: np.ndarray, i: Dict[str, List[int]], j: set, k: "
      "Union[int, None]):\n    pass\n";
  std::vector<std::string> want = {
      "a:list<int>:null:reference:true",
      "b:'Foo':-:reference:true",
      "c:int:null:value:false",
      "d:typing.Sequence<string>:-:reference:false",
      "e:collections.abc.Mapping:-:reference:false",
      "g:Optional:-:unknown:unknown",
      "h:np.ndarray:-:unknown:unknown",
      "i:map<string,list<int>>:-:reference:true",
      "j:set<>:-:reference:true",
      "k:Union<int>:null:value:false",
  };
  EXPECT_EQ(paramFacts(treesitter::Grammar::kPython, "py", src, "function_definition", ""), want);
}

TEST(TypeFacts, Go) {
  const std::string src =
      "package p\n\ntype Handler func(w Writer)\n\ntype (\n\tGrouped func()\n)\n\ntype ID int\n\n"
      "type Node struct{}\n\ntype Reader interface{ Read() }\n\ntype Box[T any] struct{}\n\n"
      "func f(h Handler, g Grouped, id ID, n Node, r Reader, t time.Time, d time.Duration, b "
      "[]byte, a [4]byte, p *int, m map[string][]int, bx Box[int], e error) {}\n";
  std::vector<std::string> want = {
      "h:Handler:null:reference:true",
      "g:Grouped:-:unknown:unknown",
      "id:ID:-:value:false",
      "n:Node:-:value:false",
      "r:Reader:null:reference:true",
      "t:time.Time:-:value:false",
      "d:time.Duration:-:value:false",
      "b:list<byte>:null:reference:true",
      "a:list<byte>:-:value:false",
      "p:int:null:pointer:true",
      "m:map<string,list<int>>:null:reference:true",
      "bx:Box[int]:-:unknown:unknown",
      "e:error:null:reference:true",
  };
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, src);
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> names = {"h", "g", "id", "n", "r",  "t", "d",
                                    "b", "a", "p",  "m", "bx", "e"};
  auto mirror = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  mirror->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == "function_declaration") fn = &n;
    return fn == nullptr;
  });
  ASSERT_NE(fn, nullptr);
  verify::Extraction x = Analyze("go", src, fn, "f", names, "");
  std::vector<std::string> got;
  for (const auto& p : *x.Spec.Inputs)
    got.push_back(p.Name + ":" + p.Type + ":" + (p.Nullable ? "null" : "-") + ":" + p.By + ":" +
                  p.Writable);
  EXPECT_EQ(got, want);
}

TEST(TypeFacts, SameFileDeclaration) {
  const std::string src = "type FooBar struct{}\ntype Gen[T any] interface{}\n";
  EXPECT_FALSE(detail::sameFileDecl("go", src, "Foo").has_value());
  EXPECT_EQ(detail::sameFileDecl("go", src, "Gen").value_or(""), "type Gen[T any] interface{}");
  EXPECT_FALSE(detail::sameFileDecl("go", src, "a.b").has_value());
  EXPECT_FALSE(detail::sameFileDecl("go", "type a.b int\n", "a.b").has_value());
  EXPECT_FALSE(detail::sameFileDecl("rust", src, "Gen").has_value());
  // A name full of pattern characters is escaped, never a broken pattern.
  EXPECT_FALSE(detail::sameFileDecl("js", src, "(*+?").has_value());
  EXPECT_EQ(detail::splitTopLevel("a|Map<b|c>|(d|e)", '|'),
            (std::vector<std::string>{"a", "Map<b|c>", "(d|e)"}));
}

}  // namespace
}  // namespace tessivane::extract
