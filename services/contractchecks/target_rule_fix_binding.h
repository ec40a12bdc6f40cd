// The frozen form of the rules a fix run is bound to: contracts copied from contract checks, the
// fingerprint over a project root and its contracts, and the test that a binding's contracts are
// intact and still match that fingerprint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/vocabulary.h"
#include "internal/data/contract_check.h"

namespace tessivane::services {

// The two fingerprint forms: the current one covers failure details, the legacy one leaves them
// out.
enum class targetRuleFixFingerprintForm { current, legacy };

// The frozen copy of one check; the failure detail is kept only for a failing or warning
// extracted rule.
core::TargetRuleFixContract targetRuleFixContractFromCheck(const data::ContractCheck& check);

// 64 lower-case hex digits of SHA-256 over the cleaned root and each contract's fields, every
// value written as "<length in bytes>:<value>".
std::string targetRuleFixContractFingerprintVersion(
    std::string_view projectRoot, const std::vector<core::TargetRuleFixContract>& contracts,
    targetRuleFixFingerprintForm form);

// The current fingerprint of the contracts made from `checks`.
std::string targetRuleFixBindingFingerprint(std::string_view projectRoot,
                                            const std::vector<data::ContractCheck>& checks);

// True when both lists hold the same identifiers once normalised.
bool sameTargetCheckSets(const std::vector<std::string>& a, const std::vector<std::string>& b);

// True when the binding carries one complete, enabled rule contract of `projectRoot` per check
// identifier, its identifier sets agree with its contracts, and its fingerprint matches them.
bool targetRuleFixBindingHasFrozenContracts(std::string_view projectRoot,
                                            const core::TargetRuleFixBinding* binding);

}  // namespace tessivane::services
