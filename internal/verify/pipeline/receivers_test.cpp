#include "internal/verify/pipeline/receivers.h"

#include <gtest/gtest.h>

namespace tessivane::verify::pipeline {
namespace {

std::shared_ptr<parse::Symbol> sym(std::string file, std::string name, std::string qual,
                                   std::string lang, std::vector<std::string> callees = {}) {
  auto s = std::make_shared<parse::Symbol>();
  s->File = std::move(file);
  s->Name = std::move(name);
  s->QualifiedName = qual.empty() ? s->Name : std::move(qual);
  s->Lang = std::move(lang);
  s->CalleeNames = std::move(callees);
  return s;
}

CallSite site(std::string callee, ReceiverFact r) {
  CallSite s;
  s.Callee = std::move(callee);
  s.Receiver = std::move(r);
  return s;
}

TEST(ReceiverTypeHead, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Optional['UserRepo']", "UserRepo"},
      {"User | null | undefined", "User"},
      {"User | Admin", ""},
      {"List<User>", ""},
      {"map[string]int", ""},
      {"Array<User>", ""},
      {"*store.DB", "store.DB"},
      {"a.b.c.Client", "c.Client"},
      {"std::string", ""},
      {"&mut Config", "Config"},
      {"typing.Optional[Repo]", "Repo"},
      {"int", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(receiverTypeHead(in), want) << in;
}

TEST(ResultElement, TuplesAndNamedResults) {
  auto elem = [](std::string raw, size_t i) {
    Output o;
    o.Raw = std::move(raw);
    auto [t, ok] = resultElement(o, i);
    return ok ? t : "-";
  };
  EXPECT_EQ(elem("(f *File, err error)", 0), "*File");
  EXPECT_EQ(elem("(a, b int)", 0), "int");
  EXPECT_EQ(elem("tuple[User, int]", 0), "User");
  EXPECT_EQ(elem("(x: Map<K, V>, y: int)", 0), "Map<K, V>");
  EXPECT_EQ(elem("(User, error)", 2), "-");
  EXPECT_EQ(elem("User", 0), "-");
}

TEST(DeclaredResultHead, AwaitSelfAndGoPackages) {
  auto callee = sym("store/load.go", "load", "", "go");
  auto caller = sym("cmd/main.go", "main", "", "go");
  Output o;
  o.Raw = "(f *File, err error)";
  EXPECT_EQ(declaredResultHead(Output{.Raw = "*File"}, false, *callee, *caller), "store.File");
  EXPECT_EQ(declaredResultHead(Output{.Raw = "*File"}, false, *callee, *callee), "File");
  auto ts = sym("a.ts", "get", "", "ts");
  EXPECT_EQ(declaredResultHead(Output{.Raw = "Promise<User>"}, true, *ts, *ts), "User");
  EXPECT_EQ(declaredResultHead(Output{.Raw = "Promise<User>"}, false, *ts, *ts), "");
  auto builder = sym("b.rs", "with", "Builder.with", "rust");
  EXPECT_EQ(declaredResultHead(Output{.Raw = "&mut Self"}, false, *builder, *builder), "Builder");
  EXPECT_EQ(packageOf("/a/b/c.go/"), "b");
  EXPECT_EQ(packageOf("c.go"), "");
}

TEST(ReceiverFacts, MergesConflictsAndTypesCallResults) {
  graph::SymbolList syms = {
      sym("svc.py", "handle", "", "py", {"get_user", "user.save", "repo.save", "load"}),
      sym("svc.py", "get_user", "", "py"),
      sym("models.py", "save", "User.save", "py"),
      sym("svc.py", "fetch", "", "py"),
  };
  std::vector<Extraction> xs(4);
  xs[0].Spec.Inputs = std::vector<Param>{{.Name = "repo", .Type = "Repo"}};
  xs[0].CallSites = {site("user.save", {"call", "get_user"}), site("repo.save", {"param", "repo"}),
                     site("repo.save", {"field", "self.repo"}), site("x.run", {"global", "g"}),
                     site("x.run", {"call", "load"})};
  xs[1].Spec.Output.Type = "User";
  std::vector<const Extraction*> ptrs;
  for (const auto& x : xs) ptrs.push_back(&x);
  typeCatalog cat;
  graph::ReceiverFunc recv = receiverFacts(syms, ptrs, &cat);
  auto [user, ok] = recv(0, "user.save");
  ASSERT_TRUE(ok);
  EXPECT_EQ(user, (graph::Receiver{"call", "get_user", "User"}));
  EXPECT_EQ(recv(0, "repo.save").first, (graph::Receiver{"param", "", ""}));
  EXPECT_EQ(recv(0, "x.run").first, (graph::Receiver{"unknown", "", ""}));
  EXPECT_FALSE(recv(1, "user.save").second);
  graph::Graph g = graph::BuildWith(syms, recv);
  EXPECT_EQ(g.Resolve(0, "user.save"), std::make_pair(2, true));

  // An asynchronous producer types its result only when awaited.
  xs[1].Async = true;
  EXPECT_FALSE(receiverFacts(syms, ptrs, &cat)(0, "user.save").first.Type.size());
  xs[0].CallSites[0].Receiver->Awaited = true;
  xs[1].Spec.Output.Type = "Promise<User>";
  EXPECT_EQ(receiverFacts(syms, ptrs, &cat)(0, "user.save").first.Type, "User");
}

TEST(ReceiverFacts, ChainsGainOneLinkPerIteration) {
  // a() returns A; A.b returns B; B.c returns C; C.d returns D; D.e returns E.
  graph::SymbolList syms = {sym("m.py", "run", "", "py", {"a", "x1.b", "x2.c", "x3.d", "x4.e"}),
                            sym("m.py", "a", "", "py"),
                            sym("m.py", "b", "A.b", "py"),
                            sym("m.py", "c", "B.c", "py"),
                            sym("m.py", "d", "C.d", "py"),
                            sym("m.py", "e", "D.e", "py")};
  std::vector<Extraction> xs(6);
  xs[0].CallSites = {site("x1.b", {"call", "a"}), site("x2.c", {"call", "x1.b"}),
                     site("x3.d", {"call", "x2.c"}), site("x4.e", {"call", "x3.d"})};
  const char* outs[] = {"", "A", "B", "C", "D", "E"};
  for (int i = 1; i < 6; ++i) xs[i].Spec.Output.Type = outs[i];
  std::vector<const Extraction*> ptrs;
  for (const auto& x : xs) ptrs.push_back(&x);
  auto recv = receiverFacts(syms, ptrs, nullptr);
  EXPECT_EQ(recv(0, "x1.b").first.Type, "A");
  EXPECT_EQ(recv(0, "x2.c").first.Type, "B");
  EXPECT_EQ(recv(0, "x3.d").first.Type, "C");
  EXPECT_EQ(recv(0, "x4.e").first.Type, "");
}

TEST(CallResultType, ConstructionsAndLibraryClasses) {
  graph::SymbolList syms = {sym("app.ts", "main", "", "ts")};
  std::vector<const Extraction*> ptrs = {nullptr};
  typeCatalog cat;
  cat.add({{"Parser", "class", "class Parser {}", "app.ts"},
           {"Object", "class", "class Object {}", "app.ts"}});
  graph::Graph g = graph::BuildWith(syms, nullptr);
  EXPECT_EQ(callResultType(g, syms, ptrs, &cat, 0, {"call", "Parser"}), "Parser");
  EXPECT_EQ(callResultType(g, syms, ptrs, &cat, 0, {"call", "new(Parser)"}), "Parser");
  EXPECT_EQ(callResultType(g, syms, ptrs, &cat, 0, {"call", "Object"}), "");
  EXPECT_EQ(callResultType(g, syms, ptrs, &cat, 0, {"call", "Parser[x]"}), "");
  EXPECT_EQ(callResultType(g, syms, ptrs, &cat, 0, {"call", "Parser", false, "items"}), "");
}

}  // namespace
}  // namespace tessivane::verify::pipeline
