#include "internal/verify/pipeline/catalog.h"

#include <gtest/gtest.h>

namespace tessivane::verify::pipeline {
namespace {

parse::TypeDecl decl(std::string name, std::string file, std::string kind = "class") {
  return {name, kind, kind + " " + name + " {}", file};
}

parse::ImportDecl imp(std::string name, std::string exported, std::string module,
                      std::string file) {
  return {name, exported, module, file};
}

std::string found(const std::optional<parse::TypeDecl>& d) {
  return d ? d->Name + "@" + d->File : "-";
}

TEST(ImportReaches, Families) {
  struct Case {
    std::string family, from, name, module, candidate;
    bool want;
  };
  std::vector<Case> cases = {
      {"js", "src/app.ts", "Bar", "./x", "src/x.ts", true},
      {"js", "src/app.ts", "Bar", "./x.js", "src/x/index.tsx", true},
      {"js", "src/app.ts", "Bar", "./x", "src/y.ts", false},
      {"js", "src/app.ts", "Bar", "@/lib/x.js", "web/lib/x/index.ts", true},
      {"js", "src/app.ts", "Bar", "react", "node_modules/react/index.js", false},
      {"py", "pkg/service.py", "User", ".models", "pkg/models.py", true},
      {"py", "pkg/service.py", "User", ".models", "pkg/models/__init__.py", true},
      {"py", "pkg/service.py", "User", "..models", "models.py", true},
      {"py", "pkg/service.py", "User", "..models", "pkg/models.py", false},
      {"py", "app.py", "User", "pkg.models", "src/pkg/models/__init__.py", true},
      {"rust", "src/main.rs", "User", "crate::model::User", "src/model.rs", true},
      {"rust", "src/main.rs", "User", "crate::model::User", "src/model/mod.rs", true},
      {"rust", "src/a/b.rs", "User", "super::User", "src/x.rs", true},
      {"rust", "src/a/b.rs", "User", "super::User", "lib/x.rs", false},
      {"java", "src/App.java", "User", "com.acme.model.User",
       "src/main/java/com/acme/model/User.java", true},
      {"java", "src/App.java", "*", "com.acme.model", "src/main/java/com/acme/model/User.java",
       true},
      {"kotlin", "src/App.kt", "User", "User", "src/User.kt", false},
      {"c", "src/a.c", "x", "util.h", "src/util.h", true},
      {"go", "a/a.go", "x", "example.com/a", "a/a.go", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(importReaches(c.family, c.from, c.name, "", c.module, c.from, c.candidate), c.want)
        << c.family << " " << c.module << " " << c.candidate;
}

TEST(Catalog, VisibleFollowsScopesAndImports) {
  typeCatalog cat;
  cat.add({decl("Config", "app/a.go", "struct"), decl("Config", "app/b.go", "struct"),
           decl("Config", "lib/config/config.go", "struct"), decl("Foo", "src/x.ts"),
           decl("User", "pkg/models.py"), decl("User", "other/models.py")});
  cat.addImports(
      {imp("Bar", "Foo", "./x", "src/app.ts"), imp("User", "User", ".models", "pkg/service.py")});
  cat.addPackageImports({imp("config", "", "example.com/lib/config", "app/main.go")});
  EXPECT_EQ(found(cat.visible("go", "app/main.go", "Config")), "-");
  EXPECT_EQ(found(cat.visible("go", "app/a.go", "Config")), "Config@app/a.go");
  EXPECT_EQ(found(cat.visible("js", "src/app.ts", "Bar")), "Foo@src/x.ts");
  EXPECT_EQ(found(cat.visible("py", "pkg/service.py", "User")), "User@pkg/models.py");
  EXPECT_EQ(found(cat.visible("py", "pkg/service.py", "")), "-");

  typeCatalog both;
  both.add({decl("User", "a/user.ts"), decl("User", "b/user.ts")});
  both.addImports(
      {imp("User", "User", "../a/user", "c/app.ts"), imp("*", "*", "../b/user", "c/app.ts")});
  EXPECT_EQ(found(both.visible("js", "c/app.ts", "User")), "-");
}

TEST(Catalog, GoImportedSkipsTheStandardLibrary) {
  typeCatalog cat;
  cat.add({decl("Request", "internal/http/req.go", "struct"),
           decl("Record", "src/internal/store/record.go", "struct"),
           decl("DB", "store/db.go", "struct")});
  cat.addPackageImports({imp("http", "", "net/http", "cmd/main.go"),
                         imp("store", "", "example.com/app/internal/store", "cmd/main.go"),
                         imp("st", "", "example.com/app/store", "cmd/main.go")});
  EXPECT_EQ(found(cat.goImported("cmd/main.go", "http", "Request")), "-");
  EXPECT_EQ(found(cat.goImported("cmd/main.go", "store", "Record")),
            "Record@src/internal/store/record.go");
  EXPECT_EQ(found(cat.goImported("cmd/main.go", "st", "DB")), "DB@store/db.go");
  EXPECT_EQ(found(cat.goImported("cmd/main.go", "nope", "DB")), "-");
}

TEST(Catalog, ThroughImportsFollowsBarrelsFourDeep) {
  auto build = [](int barrels) {
    typeCatalog cat;
    cat.add({decl("User", "src/user.ts")});
    std::vector<parse::ImportDecl> re;
    for (int i = 1; i <= barrels; ++i) {
      std::string next = i == barrels ? "./user" : "./b" + std::to_string(i + 1);
      re.push_back(imp("*", "*", next, "src/b" + std::to_string(i) + ".ts"));
    }
    cat.addReExports(re);
    cat.addImports({imp("User", "User", "./b1", "src/consumer.ts")});
    return cat;
  };
  EXPECT_EQ(found(build(1).throughImports("js", "src/consumer.ts", "User")), "User@src/user.ts");
  EXPECT_EQ(found(build(4).throughImports("js", "src/consumer.ts", "User")), "User@src/user.ts");
  EXPECT_EQ(found(build(5).throughImports("js", "src/consumer.ts", "User")), "-");

  typeCatalog models;
  models.add({decl("User", "src/models/user.ts")});
  models.addReExports({imp("*", "*", "./user", "src/models/index.ts")});
  models.addImports({imp("User", "User", "./models", "src/consumer.ts")});
  EXPECT_EQ(found(models.throughImports("js", "src/consumer.ts", "User")),
            "User@src/models/user.ts");
  EXPECT_EQ(found(models.throughImports("go", "src/consumer.ts", "User")), "-");
}

TEST(Catalog, InstanceTypesAndFacts) {
  typeCatalog cat;
  cat.add({decl("Database", "app/db.py"), decl("Point", "geo/p.go", "struct")});
  cat.addInstances({{"db", "Database", "app/db.py"},
                    {"cache", "", "app/db.py"},
                    {"conn", "connect", "app/db.py"}});
  EXPECT_EQ(cat.instanceType("py", "app/db.py", "db"), "Database");
  EXPECT_EQ(cat.instanceType("py", "app/db.py", "cache"), "");
  EXPECT_EQ(cat.instanceType("py", "app/db.py", "conn"), "");
  EXPECT_EQ(cat.instanceType("py", "app/db.py", "db.x"), "");
  typeCatalog go;
  go.add({{"Point", "struct", "type Point struct {\n\tX int\n}", "geo/p.go"}});
  auto f = go.facts("other.go", "Point");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->passing, "value");
  EXPECT_FALSE(go.facts("other.go", "Missing"));
}

}  // namespace
}  // namespace tessivane::verify::pipeline
