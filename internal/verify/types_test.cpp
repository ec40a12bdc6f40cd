#include "internal/verify/types.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::verify {
namespace {

TEST(Hash, PrintableForms) {
  Hash zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Hex(), std::string(64, '0'));
  Hash h;
  h.bytes[0] = 0xab;
  h.bytes[5] = 0x01;
  EXPECT_FALSE(h.IsZero());
  EXPECT_EQ(h.Hex().substr(0, 12), "ab0000000001");
  EXPECT_EQ(h.Short(), "ab0000000001");
  EXPECT_EQ(
      *base::Marshal(ToJson(zero)), "[" + std::string("0,") + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "0,";
        return s;
      }() + "0]");
}

TEST(Effect, Has) {
  const struct {
    const char* effects;
    const char* word;
    bool has;
  } cases[] = {
      {"pure, io", "io", true},
      {"pure, io", " io", false},
      {"pure, io", "IO", false},
      {"pure,io", "pure", true},
      {"", "", true},
      {"", "pure", false},
      {"reads_params", "reads", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Effect{c.effects}.Has(c.word), c.has) << c.effects << " / " << c.word;
}

class FakeClient : public LLMClient {
 public:
  base::Result<LLMResponse> Complete(const base::Context&, const LLMRequest& req) override {
    if (req.Prompt == "fail") return base::Fail("model down");
    return LLMResponse{"ok", "", 10, 3, "m"};
  }
};

TEST(LLMSpy, CountsCallsAndTokens) {
  FakeClient inner;
  LLMSpy spy(&inner);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(spy.Complete(ctx, {.Purpose = "spec", .Prompt = "a"}));
  ASSERT_TRUE(spy.Complete(ctx, {.Purpose = "judge", .Prompt = "b"}));
  ASSERT_TRUE(spy.Complete(ctx, {.Purpose = "spec", .Prompt = "c"}));
  EXPECT_FALSE(spy.Complete(ctx, {.Purpose = "spec", .Prompt = "fail"}));
  EXPECT_EQ(spy.CallCount(""), 3);
  EXPECT_EQ(spy.CallCount("spec"), 2);
  EXPECT_EQ(spy.CallCount("never"), 0);
  EXPECT_EQ(spy.Tokens(), std::make_pair(int64_t{30}, int64_t{9}));
}

TEST(Records, JsonKeysAndOmitRules) {
  Verdict v;
  v.Status = "pass";
  auto verdict = base::Marshal(ToJson(v));
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->find("\"rules\":[]"), std::string::npos) << *verdict;

  Spec s;
  auto spec = base::Marshal(ToJson(s));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->find("\"types\""), std::string::npos) << *spec;
  EXPECT_EQ(*spec,
            R"({"intent":"","inputs":null,"output":{"type":"","semantics":"","nullable":false},)"
            R"("errorModel":{"kind":"","sentinel":""},"effects":"","contracts":null,)"
            R"("perf":{"time":"","space":"","loops":null,"recursion":"","termination":"",)"
            R"("chainDepth":0},"confidence":0,"concurrency":{"applies":false},)"
            R"("arity":{"known":false,"min":0,"max":0}})");

  Extraction e;
  e.Alloc.EscapesHeap = false;
  e.Extractor = 4;
  e.Hazards.push_back({"loop", "deep", Span{1, 2, 3, 4}});
  auto ext = base::Marshal(ToJson(e));
  ASSERT_TRUE(ext);
  EXPECT_NE(ext->find(R"("alloc":{"escapesHeap":false})"), std::string::npos) << *ext;
  EXPECT_NE(ext->find(R"("hazards":[{"kind":"loop","detail":"deep","span":{"startLine":1,)"),
            std::string::npos)
      << *ext;
  EXPECT_EQ(ext->find("\"calls\""), std::string::npos);
  EXPECT_NE(ext->find(R"("extractor":4})"), std::string::npos);
}

TEST(FactVocabulary, SetsAreWrittenInVocabularyOrder) {
  EXPECT_EQ(FactVocabulary().at("file_role").size(), 7u);
  EXPECT_EQ(FactSetKeys(), (std::vector<std::string>{"effects", "sync_used", "spawns", "checked"}));
  EXPECT_EQ(CanonicalFactSet("effects", {"io", "bogus", "pure"}), "pure,io");
  EXPECT_EQ(CanonicalFactSet("checked", {"none", "error"}), "error,none");
}

}  // namespace
}  // namespace tessivane::verify
