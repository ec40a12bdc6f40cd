#include <gtest/gtest.h>

#include "internal/verify/pipeline/catalog.h"

namespace tessivane::verify::pipeline {
namespace {

Param param(std::string name, std::string type, std::string by = "", std::string mutated = "") {
  Param p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.By = std::move(by);
  p.Mutated = std::move(mutated);
  return p;
}

std::vector<std::string> names(const std::vector<goTypeRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs)
    out.push_back(r.qualifier.empty() ? r.name : r.qualifier + "." + r.name);
  return out;
}

TEST(TypeRefs, ScannersDropBuiltinsAndKeywords) {
  EXPECT_EQ(names(signatureTypeNames("Promise<User>, Record, Event, User")),
            (std::vector<std::string>{"User", "Event"}));
  EXPECT_EQ(names(goSignatureTypeRefs("(*store.Record, error)")),
            (std::vector<std::string>{"store.Record"}));
  EXPECT_EQ(names(goSignatureTypeRefs("map[string]*model.Item, chan Item, [32]byte")),
            (std::vector<std::string>{"model.Item", "Item"}));
  EXPECT_EQ(enclosingTypeName("(*Server).Handle"), "Server");
  EXPECT_EQ(enclosingTypeName("models.User.save"), "User");
  EXPECT_EQ(enclosingTypeName("save"), "");
  EXPECT_EQ(typeHeadName("Map<String, User>"), "Map");
  EXPECT_EQ(typeHeadName("List[int]"), "");
  EXPECT_EQ(typeHeadName("A | B"), "");
}

TEST(BindTypeSpecs, GoQualifiedAndAmbiguousNames) {
  typeCatalog cat;
  cat.add({{"User", "struct", "type User struct {\n\tName string\n}", "svc/user.go"},
           {"User", "struct", "type User struct {\n\tEmail *string\n}", "store/user.go"},
           {"Record", "struct", "type Record struct {\n\tID int\n}", "store/record.go"}});
  cat.addPackageImports({{"store", "", "example.com/app/store", "svc/handler.go"},
                         {"context", "", "context", "svc/handler.go"}});
  Spec spec;
  spec.Inputs = std::vector<Param>{param("ctx", "context.Context"), param("a", "store.User"),
                                   param("b", "User")};
  spec.Output.Type = "(*store.Record, error)";
  spec.Fields = {{"a", "Email", "read", "", "", ""}, {"b", "Name", "read", "", "", ""}};
  auto [bound, files] = bindTypeSpecsWithFiles("go", "svc/handler.go", "Handle", &cat, spec);
  ASSERT_TRUE(bound.Types);
  ASSERT_EQ(bound.Types->size(), 1u);
  EXPECT_EQ((*bound.Types)[0].Name, "Record");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"Record", "store/record.go"}}));
  EXPECT_EQ(bound.Fields[0].Type, "*string");
  EXPECT_EQ(bound.Fields[0].Nullable, "true");
  EXPECT_EQ(bound.Fields[1].Type, "string");

  auto [none, noFiles] = bindTypeSpecsWithFiles("go", "svc/handler.go", "F", &cat, Spec{});
  ASSERT_TRUE(none.Types);
  EXPECT_TRUE(none.Types->empty());
  EXPECT_FALSE(noFiles);
}

TEST(BindTypeSpecs, SelfFieldsFromTheEnclosingClass) {
  typeCatalog cat;
  cat.add({{"User", "class", "class User:\n    email: Optional[str]\n", "models.py"}});
  Spec spec;
  spec.Fields = {{"self", "email", "read", "", "", ""}};
  auto [bound, files] = bindTypeSpecsWithFiles("py", "models.py", "models.User.save", &cat, spec);
  EXPECT_EQ(bound.Fields[0].Type, "Optional[str]");
  ASSERT_EQ(bound.Types->size(), 1u);
  EXPECT_EQ(files->at("User"), "models.py");
}

TEST(RefinePassing, MutatedPointerWritesParams) {
  typeCatalog cat;
  cat.add({{"Buf", "class", "class Buf {\n  data: number[];\n}", "buf.ts"}});
  Spec spec;
  spec.Inputs = std::vector<Param>{param("b", "Buf", "unknown", "true")};
  spec.Effects.value = "pure, reads_params";
  Spec out = refinePassing("ts", "buf.ts", &cat, spec);
  EXPECT_EQ((*out.Inputs)[0].By, "reference");
  EXPECT_EQ(out.Effects.value, "writes_params");
  spec.Effects.value = "io";
  (*spec.Inputs)[0].Mutated = "";
  EXPECT_EQ(refinePassing("ts", "buf.ts", &cat, spec).Effects.value, "io");
}

TEST(BindConstValues, OwnFileFirstThenAgreement) {
  constIndex consts;
  consts.add({"MAX_RETRIES", "const", "3", "a.py"});
  consts.add({"MAX_RETRIES", "const", "5", "b.py"});
  consts.add({"LIMIT", "const", "9", "b.py"});
  consts.add({"LIMIT", "const", "9", "c.py"});
  Spec spec;
  spec.Globals = {
      {"MAX_RETRIES", "read", "", ""}, {"LIMIT", "read", "", ""}, {"LIMIT", "readwrite", "", ""}};
  Spec a = bindConstValues("a.py", consts, spec);
  EXPECT_EQ(a.Globals[0].Value, "3");
  EXPECT_EQ(a.Globals[1].Value, "9");
  EXPECT_EQ(a.Globals[2].Value, "");
  EXPECT_EQ(bindConstValues("z.py", consts, spec).Globals[0].Value, "");
}

}  // namespace
}  // namespace tessivane::verify::pipeline
