#include "internal/core/semantic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/core/codec.h"

namespace tessivane::core {
namespace {

// Digests computed outside the code, e.g.
//   printf 'tessivane/function-environment/v1\0001\000ts-1\000\000console\037value\037call'
//          '\037external\037resolved\037\037\037\037\037\000external-calls\000' | sha256sum
constexpr char kFixtureEnvHash[] =
    "bc6b753f80eccdbe484c024b772fb04f99ad38299eca70c271729937daba337f";
//   printf 'tessivane/semantic-file/v1\0001\000ts-1\000src/a.ts\000typescript\000\000'
//          'b\037foo\037value\037function\037t1\037ts\037\037\000<env hash>\000' | sha256sum
constexpr char kFixtureFileHash[] =
    "94f930267a3f8bcdd190e1be66c6a891fee2837623677a2855d93ff7dc1ffe81";
//   printf 'tessivane/function-environment/v1\0001\000ts-1\000\000' | sha256sum
constexpr char kNoDepsEnvHash[] =
    "f7319d15335b3dde7e561e2d53196bb11a40332c55386bb0fd3600585d89171d";

FunctionDependency Dep(std::string local, std::string usage, std::string origin,
                       std::string resolution) {
  FunctionDependency d;
  d.LocalName = std::move(local);
  d.Namespace = "value";
  d.Usage = std::move(usage);
  d.Origin = std::move(origin);
  d.Resolution = std::move(resolution);
  return d;
}

SemanticFile Fixture() {
  SemanticFile f;
  f.AdapterVersion = " ts-1 ";
  f.FilePath = " ./src\\a.ts";
  f.Language = "typescript";
  f.SourceFingerprint = "fp";
  SemanticBinding b;
  b.Key = " b ";
  b.Name = "foo";
  b.Namespace = "value";
  b.Kind = "function";
  b.Declaration.TargetKey = "t1";
  b.Declaration.DeclaredLanguage = "ts";
  b.Declaration.FilePath = "./././lib/x.ts";
  f.Bindings.push_back(b);
  FunctionEnvironment fn;
  fn.OwnerKey = " foo ";
  fn.Dependencies.push_back(Dep(" console", "call", "external", "resolved"));
  f.Functions.push_back(fn);
  return f;
}

TEST(Semantic, FixtureHashesMatchDigestsBuiltByHand) {
  SemanticFile f = Fixture();
  FinalizeSemanticFile(&f);
  EXPECT_EQ(f.SchemaVersion, 1u);
  EXPECT_EQ(f.FilePath, "src/a.ts");
  EXPECT_EQ(f.Bindings[0].Key, "b");
  EXPECT_EQ(f.Bindings[0].Declaration.FilePath, "lib/x.ts");
  ASSERT_EQ(f.Functions.size(), 1u);
  EXPECT_EQ(f.Functions[0].OwnerKey, "foo");
  EXPECT_EQ(f.Functions[0].Effects, std::vector<std::string>{"external-calls"});
  EXPECT_FALSE(f.Functions[0].Pure);
  EXPECT_EQ(f.Functions[0].EnvironmentHash, kFixtureEnvHash);
  EXPECT_EQ(f.SemanticHash, kFixtureFileHash);

  SemanticFile again = f;
  FinalizeSemanticFile(&again);
  EXPECT_EQ(again, f);

  FunctionEnvironment bare;
  SemanticFile g;
  g.AdapterVersion = "ts-1";
  g.Functions.push_back(bare);
  FinalizeSemanticFile(&g);
  EXPECT_TRUE(g.Functions[0].Pure);
  EXPECT_TRUE(g.Functions[0].Effects.empty());
  EXPECT_EQ(g.Functions[0].EnvironmentHash, kNoDepsEnvHash);

  FinalizeSemanticFile(nullptr);
}

TEST(Semantic, OrderDoesNotMatter) {
  auto build = [](bool reversed) {
    SemanticFile f;
    f.AdapterVersion = "a";
    std::vector<SemanticBinding> bindings(3);
    for (int i = 0; i < 3; ++i) {
      bindings[i].Key = "k" + std::to_string(i);
      bindings[i].Name = "n";
    }
    std::vector<FunctionEnvironment> fns(2);
    fns[0].OwnerKey = "alpha";
    fns[0].Dependencies = {Dep("x", "write", "module", ""), Dep("y", "call", "external", "")};
    fns[1].OwnerKey = "beta";
    fns[1].Dependencies = {Dep("z", "read", "module", "dynamic")};
    if (reversed) {
      std::reverse(bindings.begin(), bindings.end());
      std::reverse(fns.begin(), fns.end());
      std::reverse(fns[1].Dependencies.begin(), fns[1].Dependencies.end());
    }
    f.Bindings = bindings;
    f.Functions = fns;
    FinalizeSemanticFile(&f);
    return f;
  };
  SemanticFile a = build(false), b = build(true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Bindings[0].Key, "k0");
  EXPECT_EQ(a.Functions[0].OwnerKey, "alpha");
  EXPECT_EQ(a.Functions[0].Effects,
            (std::vector<std::string>{"external-calls", "writes-module-state"}));
  EXPECT_EQ(a.Functions[1].Effects, std::vector<std::string>{"dynamic-deps"});
}

TEST(Semantic, WhatEntersTheFileHash) {
  SemanticFile base = Fixture();
  FinalizeSemanticFile(&base);
  const std::string h = base.SemanticHash;

  using Mutator = void (*)(SemanticFile&);
  const Mutator unchanged[] = {
      [](SemanticFile& f) { f.SourceFingerprint = "other"; },
      [](SemanticFile& f) { f.Bindings[0].Declaration.SymbolID = "sym"; },
      [](SemanticFile& f) { f.Bindings[0].Declaration.FilePath = "elsewhere.ts"; },
      [](SemanticFile& f) { f.Bindings[0].Declaration.Span.StartLine = 9; },
      [](SemanticFile& f) { f.Functions[0].OwnerKey = "renamed"; },
      [](SemanticFile& f) { f.Functions[0].Facts = FunctionFacts{.Async = true}; },
      [](SemanticFile& f) { f.Functions[0].Dependencies[0].Declaration.SymbolID = "s"; },
      [](SemanticFile& f) { f.Language = "  typescript\t"; },
      [](SemanticFile& f) { f.Bindings[0].Name = " foo\n"; },
  };
  for (size_t i = 0; i < std::size(unchanged); ++i) {
    SemanticFile f = base;
    unchanged[i](f);
    FinalizeSemanticFile(&f);
    EXPECT_EQ(f.SemanticHash, h) << "unchanged case " << i;
  }

  const Mutator changed[] = {
      [](SemanticFile& f) { f.AdapterVersion = "ts-2"; },
      [](SemanticFile& f) { f.ResolutionConfigHash = "r"; },
      [](SemanticFile& f) { f.Language = "javascript"; },
      [](SemanticFile& f) { f.FilePath = "src/b.ts"; },
      [](SemanticFile& f) { f.Bindings[0].Kind = "class"; },
      [](SemanticFile& f) { f.Bindings[0].Namespace = " value"; },
      [](SemanticFile& f) { f.Bindings[0].Import = ImportBinding{.LocalName = "foo"}; },
      [](SemanticFile& f) { f.Functions[0].Dependencies[0].Usage = "read"; },
      [](SemanticFile& f) { f.Functions[0].Dependencies[0].Origin = "external "; },
      [](SemanticFile& f) { f.Functions[0].Dependencies[0].Type.CanonicalID = "c"; },
  };
  for (size_t i = 0; i < std::size(changed); ++i) {
    SemanticFile f = base;
    changed[i](f);
    FinalizeSemanticFile(&f);
    EXPECT_NE(f.SemanticHash, h) << "changed case " << i;
  }
}

// The file hash of a record as it stands (not finalized): the functions' environment hashes
// enter sorted, whatever the order of the functions, and the resolution configuration hash
// enters trimmed.
TEST(Semantic, FileHashOfARecordAsItStands) {
  SemanticFile base = Fixture();
  base.ResolutionConfigHash = "r";
  FunctionEnvironment second;
  second.OwnerKey = "bar";
  second.Dependencies.push_back(Dep("state", "write", "module", ""));
  base.Functions.push_back(second);
  const std::string h = SemanticFileHash(base);

  struct Case {
    void (*mutate)(SemanticFile&);
    bool same;
  } cases[] = {
      {[](SemanticFile& f) { std::reverse(f.Functions.begin(), f.Functions.end()); }, true},
      {[](SemanticFile& f) { f.ResolutionConfigHash = " r\t"; }, true},
      {[](SemanticFile& f) { f.ResolutionConfigHash = "r2"; }, false},
      {[](SemanticFile& f) { f.Functions.pop_back(); }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SemanticFile f = base;
    cases[i].mutate(f);
    EXPECT_EQ(SemanticFileHash(f) == h, cases[i].same) << "case " << i;
  }
}

TEST(Semantic, EffectsAndPaths) {
  EXPECT_EQ(FunctionEffects({Dep("a", "write", "enclosing", "ambiguous")}),
            (std::vector<std::string>{"dynamic-deps", "writes-enclosing-state"}));
  EXPECT_EQ(FunctionEffects({Dep("a", "construct", "external", ""),
                             Dep("b", "write", "package", ""), Dep("c", "Write", "module", "")}),
            (std::vector<std::string>{"external-calls", "writes-module-state"}));
  EXPECT_TRUE(FunctionEffects({}).empty());

  SemanticFile f;
  f.FilePath = "././name";
  FinalizeSemanticFile(&f);
  EXPECT_EQ(f.FilePath, "name");
  f.FilePath = "a\\b\\..\\c";
  FinalizeSemanticFile(&f);
  EXPECT_EQ(f.FilePath, "a/b/../c");

  // The hash does not change its inputs.
  std::vector<FunctionDependency> deps = {Dep(" b", "call", "x", ""), Dep("a", "call", "x", "")};
  const auto copy = deps;
  FunctionEnvironmentHash(1, "v", "", deps, {"z", "a"});
  EXPECT_EQ(deps, copy);
}

TEST(Semantic, JsonForm) {
  SemanticFile f = Fixture();
  FinalizeSemanticFile(&f);
  const std::string json = base::Marshal(ToJson(f)).value();
  EXPECT_EQ(json,
            std::string(R"({"schemaVersion":1,"adapterVersion":" ts-1 ","filePath":"src/a.ts",)") +
                R"("language":"typescript","sourceFingerprint":"fp","bindings":[{"key":"b",)" +
                R"("name":"foo","namespace":"value","kind":"function","declaration":)" +
                R"({"targetKey":"t1","filePath":"lib/x.ts","declaredLanguage":"ts"}}],)" +
                R"("functions":[{"ownerKey":"foo","dependencies":[{"localName":"console",)" +
                R"("namespace":"value","usage":"call","origin":"external","resolution":)" +
                R"("resolved","declaration":{}}],"effects":["external-calls"],"pure":false,)" +
                R"("environmentHash":")" + kFixtureEnvHash + R"("}],"semanticHash":")" +
                kFixtureFileHash + R"("})");
  SemanticFile back;
  ASSERT_TRUE(FromJson(base::DecodeStrict(json).value(), &back).has_value());
  EXPECT_EQ(back, f);

  // A schema version beyond 32 bits is refused, whether the document holds it as an unsigned or
  // as a signed number, rather than cut to its low bits.
  const base::Json tooBig[] = {base::DecodeStrict(R"({"schemaVersion":4294967297})").value(),
                               base::Json{{"schemaVersion", int64_t{4294967297}}}};
  for (const auto& doc : tooBig) {
    SemanticFile out;
    auto r = FromJson(doc, &out);
    ASSERT_FALSE(r.has_value()) << out.SchemaVersion;
    EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field \"schemaVersion\"");
  }
}

}  // namespace
}  // namespace tessivane::core
