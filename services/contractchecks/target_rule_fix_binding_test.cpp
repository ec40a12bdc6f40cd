#include "services/contractchecks/target_rule_fix_binding.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"

namespace tessivane::services {
namespace {

core::TargetRuleFixContract contract(std::string id, std::string source = "authored",
                                     std::string detail = "") {
  core::TargetRuleFixContract c;
  c.CheckID = std::move(id);
  c.ProjectRoot = "/p";
  c.ScopeType = "file";
  c.ScopeID = "a.go";
  c.FilePath = "a.go";
  c.Kind = "rule";
  c.Text = "t";
  c.FailureDetail = std::move(detail);
  c.Enabled = true;
  c.Source = std::move(source);
  return c;
}

core::TargetRuleFixBinding bind(std::vector<core::TargetRuleFixContract> cs) {
  core::TargetRuleFixBinding b;
  for (const auto& c : cs) {
    b.CheckIDs.push_back(c.CheckID);
    if (c.Source == "extracted") b.ExtractedCheckIDs.push_back(c.CheckID);
  }
  b.Contracts = std::move(cs);
  b.Fingerprint = targetRuleFixContractFingerprintVersion("/p", b.Contracts,
                                                          targetRuleFixFingerprintForm::current);
  return b;
}

TEST(TargetRuleFixFingerprint, LengthPrefixedFieldsOverTheCleanedRoot) {
  using enum targetRuleFixFingerprintForm;
  // No contracts: the cleaned root alone; an empty root cleans to ".".
  EXPECT_EQ(targetRuleFixContractFingerprintVersion(" /p/x/../ ", {}, current),
            base::Sha256Hex("2:/p"));
  EXPECT_EQ(targetRuleFixContractFingerprintVersion("", {}, current), base::Sha256Hex("1:."));

  auto c = contract("r1", "extracted", "saw é");
  c.ProjectRoot = "/p/";
  c.RuleHash = "h";
  c.Severity = -3;
  c.Blocking = true;
  const std::string fields =
      "2:r1"
      "2:/p"
      "4:file"
      "4:a.go"
      "4:a.go"
      "4:rule"
      "1:t";
  const std::string tail =
      "4:true"
      "9:extracted"
      "1:h"
      "0:"
      "2:-3"
      "4:true";
  EXPECT_EQ(targetRuleFixContractFingerprintVersion("/p", {c}, current),
            base::Sha256Hex("2:/p" + fields + "6:saw é" + tail));
  EXPECT_EQ(targetRuleFixContractFingerprintVersion("/p", {c}, legacy),
            base::Sha256Hex("2:/p" + fields + tail));

  data::ContractCheck check;
  check.ID = "r1";
  check.ProjectRoot = "/p/";
  check.ScopeType = "file";
  check.ScopeID = check.FilePath = "a.go";
  check.Kind = "rule";
  check.Text = "t";
  check.Enabled = true;
  check.Source = "extracted";
  check.Status = "failing";
  check.Detail = "  saw é \n";
  check.RuleHash = "h";
  check.Severity = -3;
  check.Blocking = true;
  EXPECT_EQ(targetRuleFixContractFromCheck(check), c);
  EXPECT_EQ(targetRuleFixBindingFingerprint("/p", {check}),
            targetRuleFixContractFingerprintVersion("/p", {c}, current));
  // A passing extracted rule, or a failing authored one, keeps no failure detail.
  check.Status = "passing";
  EXPECT_EQ(targetRuleFixContractFromCheck(check).FailureDetail, "");
  check.Status = "failing";
  check.Source = "authored";
  EXPECT_EQ(targetRuleFixContractFromCheck(check).FailureDetail, "");
}

TEST(TargetRuleFixFrozenContracts, AcceptsOnlyIntactBindings) {
  auto good = bind({contract("a"), contract("b", "extracted", "observed")});
  EXPECT_TRUE(targetRuleFixBindingHasFrozenContracts("/p/", &good));
  EXPECT_FALSE(targetRuleFixBindingHasFrozenContracts("/other", &good));
  EXPECT_FALSE(targetRuleFixBindingHasFrozenContracts("/p", nullptr));

  struct Case {
    const char* name;
    std::function<void(core::TargetRuleFixBinding&)> change;
  };
  const Case cases[] = {
      {"no contracts", [](auto& b) { b.Contracts.clear(); }},
      {"fewer contracts than ids", [](auto& b) { b.CheckIDs.push_back("c"); }},
      {"reordered contracts", [](auto& b) { std::swap(b.Contracts[0], b.Contracts[1]); }},
      {"a disabled contract", [](auto& b) { b.Contracts[0].Enabled = false; }},
      {"not a rule", [](auto& b) { b.Contracts[0].Kind = "test"; }},
      {"blank text", [](auto& b) { b.Contracts[0].Text = "  "; }},
      {"ids differ", [](auto& b) { b.CheckIDs[0] = "z"; }},
      {"extracted ids differ", [](auto& b) { b.ExtractedCheckIDs.clear(); }},
      {"blank fingerprint", [](auto& b) { b.Fingerprint = " "; }},
      {"edited text", [](auto& b) { b.Contracts[1].Text = "changed"; }},
      {"detail on an authored rule",
       [](auto& b) {
         b.Contracts[0].FailureDetail = "x";
         b.Fingerprint = targetRuleFixContractFingerprintVersion(
             "/p", b.Contracts, targetRuleFixFingerprintForm::current);
       }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.change(b);
    EXPECT_FALSE(targetRuleFixBindingHasFrozenContracts("/p", &b)) << c.name;
  }
}

TEST(TargetRuleFixFrozenContracts, LegacyFingerprintOnlyWithoutFailureDetails) {
  auto plain = bind({contract("a"), contract("b", "extracted")});
  plain.Fingerprint = targetRuleFixContractFingerprintVersion("/p", plain.Contracts,
                                                              targetRuleFixFingerprintForm::legacy);
  EXPECT_TRUE(targetRuleFixBindingHasFrozenContracts("/p", &plain));

  auto detailed = bind({contract("a"), contract("b", "extracted", "observed")});
  detailed.Fingerprint = targetRuleFixContractFingerprintVersion(
      "/p", detailed.Contracts, targetRuleFixFingerprintForm::legacy);
  EXPECT_FALSE(targetRuleFixBindingHasFrozenContracts("/p", &detailed));
}

}  // namespace
}  // namespace tessivane::services
