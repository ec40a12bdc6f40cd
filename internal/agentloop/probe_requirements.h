// Probe requirements: for a clause and the proof kind bound to it, the fixed list of cases the
// proving test must cover (an external API consumer, the empty and malformed forms of each
// grammar component, mutation round trips, overlapping and cancelled work).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::agentloop {

struct ContractProbeRequirement {
  std::string ID;           // "id": lower-case words joined by hyphens
  std::string Description;  // "description"
  std::string Component;    // "component", left out when empty
  friend bool operator==(const ContractProbeRequirement&,
                         const ContractProbeRequirement&) = default;
};

// The canonical list of probe requirements of a clause (its Text and Category) for a proof kind;
// empty for every pair but api_abi/api_abi_probe, grammar/property_test, ownership/mutation_probe
// and concurrency/race_test.
std::vector<ContractProbeRequirement> ContractProbeRequirementsForClause(
    const ContractClause& clause, std::string_view proof_kind);
// Ids and descriptions trimmed; sorted by id, description, then component.
std::vector<ContractProbeRequirement> CanonicalContractProbeRequirements(
    std::vector<ContractProbeRequirement> requirements);
// No error when the supplied list, in canonical form, equals the generated one.
base::Status ValidateContractProbeRequirements(
    const ContractClause& clause, std::string_view proof_kind,
    const std::vector<ContractProbeRequirement>& supplied);

// The last word of the trimmed component, or empty.
std::string ContractProbeComponentHead(std::string_view component);
// All words but the last, when there are at least two; else empty.
std::string ContractProbeComponentDiscriminator(std::string_view component);
// True for exactly one word among marker, prefix, suffix, delimiter and separator.
bool ContractProbeAbstractRoleComponent(std::string_view component);

base::OrderedJson ToJson(const ContractProbeRequirement& r);
base::Result<ContractProbeRequirement> ContractProbeRequirementFromJson(const base::Json& j);

namespace detail {

struct contractGrammarComponent {
  std::string Phrase;
  std::string Window;
  friend bool operator==(const contractGrammarComponent&,
                         const contractGrammarComponent&) = default;
};

ContractProbeRequirement contractProbeRequirement(std::string id, std::string description);
ContractProbeRequirement contractProbeComponentRequirement(std::string id, std::string description,
                                                           std::string component);
// At most four components, sorted by phrase.
std::vector<contractGrammarComponent> contractGrammarComponents(std::string_view lower);
bool contractGrammarHasNumericBoundary(std::string_view text);
std::string contractGrammarComponentSlug(std::string_view phrase);
bool contractAPIRequiresReceiverShape(std::string_view lower);
bool contractOwnershipCombinesInputs(std::string_view lower);
bool contractGrammarHasDelimiter(std::string_view lower);
bool contractGrammarHasMarker(std::string_view lower);
bool contractWordHasLetterOrDigit(std::string_view word);

}  // namespace detail
}  // namespace tessivane::agentloop
