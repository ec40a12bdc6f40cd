#include "internal/taskproof/task_proof.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::taskproof {
namespace {

TEST(TaskProofRequirement, JsonForm) {
  struct {
    TaskProofRequirement req;
    std::string json;
  } cases[] = {
      {{"c", "ui", {"static_rule", "ui_test"}},
       R"({"clause":"c","category":"ui","proofKinds":["static_rule","ui_test"]})"},
      {{}, R"({"clause":"","category":"","proofKinds":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*base::Marshal(ToJson(c.req)), c.json);
    EXPECT_EQ(*TaskProofRequirementFromJson(*base::DecodeStrict(c.json)), c.req);
  }
  EXPECT_FALSE(TaskProofRequirementFromJson(*base::DecodeStrict(R"({"clause":1})")).has_value());
}

}  // namespace
}  // namespace tessivane::taskproof
