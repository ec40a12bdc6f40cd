// Proof maps: for one task of one run, how every clause of the sealed contract was proved (the
// sources read, the changed symbols, the bound rules and the clause proofs with their evidence),
// who verified it and the attestation that signs it, under a digest of its canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::agentloop {

inline constexpr std::string_view kProofMapSchema = "tessivane/proof-map/v1";
inline constexpr int64_t kProofMapSchemaVersion = 1;

struct SymbolReference {
  std::string ID;
  std::string Path;
  std::string SHA256;
  friend bool operator==(const SymbolReference&, const SymbolReference&) = default;
};

// A changed symbol the proof rests on.
struct AffectedSymbol {
  std::string ID;
  std::string Path;
  std::string SHA256;
  std::string SpecSHA256;                // written only when not empty
  std::string RuleSHA256;                // written only when not empty
  std::vector<SymbolReference> Callers;  // written only when not empty
  std::vector<SymbolReference> Callees;  // written only when not empty
  friend bool operator==(const AffectedSymbol&, const AffectedSymbol&) = default;
};

// The origins a rule binding may have: "", "extracted", "sealed_clause".
using RuleBindingOrigin = std::string;

// A rule bound to the proof; every text member but ID and SHA256 is written only when not empty.
struct RuleBinding {
  std::string ID;
  std::string SHA256;
  RuleBindingOrigin Origin;
  std::string SymbolID;
  std::string NodeHash;
  std::string SpecSHA256;
  std::string RuleHash;
  std::string ClauseID;
  std::string Status;
  std::string SourceSHA256;
  SourceSpan Span;
  friend bool operator==(const RuleBinding&, const RuleBinding&) = default;
};

using EvidenceStatus = std::string;

struct EvidenceRef {
  std::string ID;
  std::string Path;
  std::string SHA256;
  EvidenceStatus Status;
  std::optional<SourceSpan> Span;  // written only when present
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// One proof of one clause.
struct ClauseProof {
  std::string ID;
  std::string ClauseID;
  std::vector<std::string> RuleIDs;    // written only when not empty
  std::vector<std::string> SymbolIDs;  // written only when not empty
  std::string Kind;                    // a proof kind
  EvidenceStatus Status;
  std::vector<EvidenceRef> Evidence;
  std::string SourceSHA256;  // written only when not empty
  std::string SpecSHA256;    // written only when not empty
  std::string RuleSHA256;    // written only when not empty
  friend bool operator==(const ClauseProof&, const ClauseProof&) = default;
};

struct VerifierProfile {
  std::string ID;
  std::string Version;
  std::string ConfigSHA256;  // written only when not empty
  friend bool operator==(const VerifierProfile&, const VerifierProfile&) = default;
};

struct AttestationRef {
  std::string Artifact;
  std::string SHA256;
  std::string Signer;
  std::string Signature;
  friend bool operator==(const AttestationRef&, const AttestationRef&) = default;
};

struct ProofMap {
  int64_t SchemaVersion = 0;
  std::string RunID;
  std::string TaskID;
  std::string ContractSealSHA256;
  std::vector<SourceSnapshot> SourceSnapshots;
  std::vector<AffectedSymbol> AffectedSymbols;
  std::vector<RuleBinding> Rules;
  std::vector<ClauseProof> Proofs;
  VerifierProfile Verifier;
  AttestationRef Attestation;
  std::string ProofMapSHA256;
  friend bool operator==(const ProofMap&, const ProofMap&) = default;
};

struct ProofMapValidationOptions {
  std::vector<SourceSnapshot> FreshSources;  // the source identities taken now
  bool RequireRuleBindings = false;          // every proof must name a rule
};

// Builds and digests a proof map bound to the sealed contract; on failure nothing is returned.
base::Result<ProofMap> NewProofMap(const SealedTaskContract& seal,
                                   const std::vector<SourceSnapshot>& sources,
                                   const std::vector<AffectedSymbol>& symbols,
                                   const std::vector<RuleBinding>& rules,
                                   const std::vector<ClauseProof>& proofs,
                                   const VerifierProfile& verifier,
                                   const AttestationRef& attestation);
// The canonical payload: normalised, "proofMapSha256" empty.
base::Result<std::string> CanonicalJSON(const ProofMap& map);
// Checks a stored proof map against the seal it names and the fresh source snapshots.
base::Status ValidateProofMap(const SealedTaskContract& seal, const ProofMap& map,
                              const ProofMapValidationOptions& options);

base::OrderedJson ToJson(const AffectedSymbol& s);
base::OrderedJson ToJson(const RuleBinding& r);
base::Result<AffectedSymbol> AffectedSymbolFromJson(const base::Json& j);
base::Result<RuleBinding> RuleBindingFromJson(const base::Json& j);
base::OrderedJson ToJson(const ProofMap& map);
base::Result<ProofMap> ProofMapFromJson(const base::Json& j);

namespace detail {

ProofMap normalizeProofMap(ProofMap map);
base::Status validateProofMapPayload(const ProofMap& map);
base::Status validateProofMapStructure(const SealedTaskContract& seal, const ProofMap& map,
                                       const ProofMapValidationOptions& options);
base::Status validateFreshSources(const std::vector<SourceSnapshot>& recorded,
                                  const std::vector<SourceSnapshot>& fresh);
base::Status validateSymbolReferences(const std::vector<SymbolReference>& refs,
                                      std::string_view label);

}  // namespace detail
}  // namespace tessivane::agentloop
