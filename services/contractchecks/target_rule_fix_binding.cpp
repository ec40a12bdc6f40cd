#include "services/contractchecks/target_rule_fix_binding.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::string cleanRoot(std::string_view root) {
  return base::filepath::Clean(base::TrimSpace(root));
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

void appendItem(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

}  // namespace

core::TargetRuleFixContract targetRuleFixContractFromCheck(const data::ContractCheck& check) {
  core::TargetRuleFixContract c;
  c.CheckID = check.ID;
  c.ProjectRoot = check.ProjectRoot;
  c.ScopeType = check.ScopeType;
  c.ScopeID = check.ScopeID;
  c.FilePath = check.FilePath;
  c.Kind = check.Kind;
  c.Text = check.Text;
  if (check.Source == "extracted" && (check.Status == "failing" || check.Status == "warning"))
    c.FailureDetail = std::string(base::TrimSpace(check.Detail));
  c.Enabled = check.Enabled;
  c.Source = check.Source;
  c.RuleHash = check.RuleHash;
  c.Category = check.Category;
  c.Severity = check.Severity;
  c.Blocking = check.Blocking;
  return c;
}

std::string targetRuleFixContractFingerprintVersion(
    std::string_view projectRoot, const std::vector<core::TargetRuleFixContract>& contracts,
    targetRuleFixFingerprintForm form) {
  std::string text;
  appendItem(text, cleanRoot(projectRoot));
  auto flag = [](bool b) { return b ? "true" : "false"; };
  for (const auto& c : contracts) {
    appendItem(text, c.CheckID);
    appendItem(text, cleanRoot(c.ProjectRoot));
    appendItem(text, c.ScopeType);
    appendItem(text, c.ScopeID);
    appendItem(text, c.FilePath);
    appendItem(text, c.Kind);
    appendItem(text, c.Text);
    if (form == targetRuleFixFingerprintForm::current) appendItem(text, c.FailureDetail);
    appendItem(text, flag(c.Enabled));
    appendItem(text, c.Source);
    appendItem(text, c.RuleHash);
    appendItem(text, c.Category);
    appendItem(text, std::to_string(c.Severity));
    appendItem(text, flag(c.Blocking));
  }
  return base::Sha256Hex(text);
}

std::string targetRuleFixBindingFingerprint(std::string_view projectRoot,
                                            const std::vector<data::ContractCheck>& checks) {
  std::vector<core::TargetRuleFixContract> contracts;
  contracts.reserve(checks.size());
  for (const auto& c : checks) contracts.push_back(targetRuleFixContractFromCheck(c));
  return targetRuleFixContractFingerprintVersion(projectRoot, contracts,
                                                 targetRuleFixFingerprintForm::current);
}

bool sameTargetCheckSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto na = normalizeTargetCheckIDs(a);
  auto nb = normalizeTargetCheckIDs(b);
  if (na.size() != nb.size()) return false;
  std::sort(na.begin(), na.end());
  std::sort(nb.begin(), nb.end());
  return na == nb;
}

bool targetRuleFixBindingHasFrozenContracts(std::string_view projectRoot,
                                            const core::TargetRuleFixBinding* binding) {
  if (!binding || binding->Contracts.empty() ||
      binding->Contracts.size() != binding->CheckIDs.size())
    return false;
  const std::string root = cleanRoot(projectRoot);
  std::vector<std::string> ids, extracted;
  bool anyFailureDetail = false;
  for (const auto& c : binding->Contracts) {
    if (blank(c.CheckID) || cleanRoot(c.ProjectRoot) != root || c.Kind != "rule" || !c.Enabled ||
        blank(c.ScopeType) || blank(c.ScopeID) || blank(c.Text))
      return false;
    if (!blank(c.FailureDetail)) {
      if (c.Source != "extracted") return false;
      anyFailureDetail = true;
    }
    ids.push_back(c.CheckID);
    if (c.Source == "extracted") extracted.push_back(c.CheckID);
  }
  if (!sameTargetCheckSets(ids, binding->CheckIDs) ||
      !sameTargetCheckSets(extracted, binding->ExtractedCheckIDs))
    return false;
  if (blank(binding->Fingerprint)) return false;
  if (binding->Fingerprint ==
      targetRuleFixContractFingerprintVersion(projectRoot, binding->Contracts,
                                              targetRuleFixFingerprintForm::current))
    return true;
  return !anyFailureDetail && binding->Fingerprint == targetRuleFixContractFingerprintVersion(
                                                          projectRoot, binding->Contracts,
                                                          targetRuleFixFingerprintForm::legacy);
}

}  // namespace tessivane::services
