#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/discharge/discharge.h"

namespace tessivane::discharge {
namespace {

// The functions of testdata/claims.ts, each with its facts and path map.
class ClaimsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(base::testing::TestDataDir() + "/claims.ts", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    src_ = ss.str();
    ASSERT_FALSE(src_.empty());
    auto tree = treesitter::Tree::Parse(treesitter::Grammar::kTypeScript, src_);
    ASSERT_TRUE(tree.has_value());
    root_ = astmirror::Build(tree->Root());
  }

  ClaimResult check(std::string_view fn, std::string_view claim) const {
    const astmirror::Node* hit = nullptr;
    root_->Walk([&](const astmirror::Node& n) {
      if (hit != nullptr) return false;
      const astmirror::Node* name = n.ChildByField("name");
      if (n.Type == "function_declaration" && name != nullptr && name->Text(src_) == fn) hit = &n;
      return hit == nullptr;
    });
    EXPECT_NE(hit, nullptr) << fn;
    retshape::Facts facts = retshape::Analyze("ts", src_, hit);
    pathcond::Map paths = pathcond::Analyze("ts", src_, hit);
    return CheckWithPaths(fn, claim, paths, facts);
  }

  std::string src_;
  std::unique_ptr<astmirror::Node> root_;
};

TEST_F(ClaimsFile, GuardedAndConstantClaims) {
  EXPECT_EQ(check("first", "returns 0 when xs is empty"),
            (ClaimResult{"proven", "guarded-value",
                         "under the stated condition the body can reach only 1 outcome of its 2 "
                         "outcomes, and every one of them returns 0 (guard: xs.length===0)",
                         ""}));
  EXPECT_EQ(check("first", "returns 1 when xs is empty"),
            (ClaimResult{"unknown", "guarded-value",
                         "the body tests this condition and reaches 1 outcome under it, returning "
                         "0 and never 1 (guard: xs.length===0)",
                         "refuted"}));
  ClaimResult thrown = check("check", "throws a TypeError when x is null");
  EXPECT_EQ(thrown.Decision, "proven");
  EXPECT_EQ(thrown.Evidence, "guarded-throw");
  EXPECT_TRUE(thrown.Detail.ends_with("every one of them throws TypeError (guard: nullish(x))"))
      << thrown.Detail;
  EXPECT_EQ(check("status", "returns 'ok'"),
            (ClaimResult{"proven", "const-return", "the body returns 'ok' on every path", ""}));
  EXPECT_EQ(
      check("status", "returns 'done'"),
      (ClaimResult{"refuted", "const-return",
                   "the body returns 'ok' on every path \u2014 no path produces 'done'", ""}));
}

}  // namespace
}  // namespace tessivane::discharge
