#include "internal/verify/rules/rules.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/context.h"
#include "internal/base/test_data.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::verify::rules {
namespace {

// What the harness keeps of one function after playing the pipeline.
struct Played {
  Extraction extraction;  // with the composed spec
  Spec own;
  Verdict verdict;
};

// Plays the pipeline over the functions of the files under `root`: extraction through
// StaticExtractor, composition callees first (a name resolves to the fixture function of that
// name), and verification with the composed specs of the callees.
std::map<std::string, Played> play(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<parse::FileSource> files;
  for (const auto& p : paths) files.push_back({.Path = p});
  auto parsed =
      parse::ParseFiles(base::Context::Background(), files, {.Concurrency = 1, .Root = root});
  StaticExtractor extractor;
  std::map<std::string, Extraction> extracted;
  for (const auto& file : parsed.Result.Files) {
    EXPECT_FALSE(file->Err.has_value()) << file->File;
    for (const auto& sym : file->Symbols) {
      if (sym->Node.IsNull()) continue;
      auto mirror = astmirror::Build(sym->Node);
      pipeline::ExtractInput in{.Sym = sym, .Mirror = mirror.get(), .Src = file->Src};
      auto x = extractor.Extract(base::Context::Background(), in);
      EXPECT_TRUE(x.has_value());
      extracted[sym->Name] = *x;
    }
  }
  // Callees first: a function is composed once every fixture function it calls is.
  std::map<std::string, Spec> composed;
  Composer composer;
  while (composed.size() < extracted.size()) {
    size_t before = composed.size();
    for (const auto& [name, x] : extracted) {
      if (composed.contains(name)) continue;
      bool ready = true;
      for (const auto& c : x.Calls)
        if (c.Callee != name && extracted.contains(c.Callee) && !composed.contains(c.Callee))
          ready = false;
      if (!ready) continue;
      composed[name] = composer.Compose(x, [&](std::string_view callee) {
        pipeline::CalleeFound f;
        auto it = composed.find(std::string(callee));
        if (it != composed.end()) {
          f.spec = it->second;
          f.found = true;
        }
        return f;
      });
    }
    if (composed.size() == before) break;  // no cycles in these fixtures
  }
  std::map<std::string, Played> out;
  StaticVerifier verifier;
  for (const auto& [name, x] : extracted) {
    pipeline::VerifyInput in;
    in.Extraction = x;
    in.Extraction.Spec = composed[name];
    in.OwnSpec = x.Spec;
    in.CalleeByName.emplace();
    for (const auto& c : x.Calls)
      if (composed.contains(c.Callee)) (*in.CalleeByName)[c.Callee] = composed[c.Callee];
    auto v = verifier.Verify(base::Context::Background(), in);
    EXPECT_TRUE(v.has_value());
    out[name] = {in.Extraction, x.Spec, *v};
  }
  return out;
}

TEST(StaticVerifier, FixtureVerdicts) {
  auto played = play(base::testing::TestDataDir(), {"search.py"});

  const Verdict& guard = played["has_item"].verdict;
  EXPECT_EQ(guard.Status, "failed");
  ASSERT_EQ(guard.Rules.size(), 1u);
  EXPECT_EQ(guard.Rules[0].RuleID, "error_handling/sentinel-guard");
  EXPECT_EQ(guard.Rules[0].Distance, 1);
  EXPECT_EQ(guard.Rules[0].Reason,
            "callee find signals not found with sentinel -1, but the caller guards the result "
            "with `> 0`: index 0 (a valid hit) is treated as not found and dropped");

  const Verdict& deep = played["outer"].verdict;
  EXPECT_EQ(deep.Status, "failed");
  const RuleResult* emergent = nullptr;
  for (const auto& r : deep.Rules)
    if (r.RuleID == "complexity/emergent-deep-composition") emergent = &r;
  ASSERT_NE(emergent, nullptr);
  EXPECT_TRUE(emergent->Reason.starts_with(
      "emergent cubic: 3 nested linear layers compose across call boundaries ("))
      << emergent->Reason;
  EXPECT_EQ(emergent->Distance, 2);
  EXPECT_EQ(played["middle"].extraction.Spec.Perf.ChainDepth, 2);

  const Verdict& clean = played["clean"].verdict;
  EXPECT_EQ(clean.Status, "provisional");
  ASSERT_EQ(clean.Rules.size(), 1u);
  EXPECT_EQ(clean.Rules[0].RuleID, "static/complexity-termination-clean");
  EXPECT_EQ(clean.Rules[0].Status, "pass");
}

}  // namespace
}  // namespace tessivane::verify::rules
