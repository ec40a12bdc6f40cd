// Contract clause records and the one error type of every contract and proof check, with its
// disposition words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::agentloop {

// The identity of one source a clause or proof rests on.
struct SourceSnapshot {
  std::string ID;      // "id"
  std::string SHA256;  // "sha256": the content digest as the producer computed it
  friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

// A span of a source file; lines and columns count from 1, 0 means not given (and is not
// written).
struct SourceSpan {
  std::string Path;
  int64_t StartLine = 0;
  int64_t StartColumn = 0;
  int64_t EndLine = 0;
  int64_t EndColumn = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// One clause a task must fulfil.
struct ContractClause {
  std::string ID;
  std::string Text;
  std::string Category;  // a clause category word
  std::vector<SourceSnapshot> Sources;
  std::optional<SourceSpan> Span;  // written only when present
  friend bool operator==(const ContractClause&, const ContractClause&) = default;
};

using ProofMapDisposition = std::string;
inline constexpr std::string_view kProofMapInvalid = "invalid";
inline constexpr std::string_view kProofMapTampered = "tampered";
inline constexpr std::string_view kProofMapCoverageGap = "coverage_gap";
inline constexpr std::string_view kProofMapUnsupportedVerifier = "unsupported_verifier";
inline constexpr std::string_view kProofMapStaleSource = "stale_source";
inline constexpr std::string_view kProofMapMissingSource = "missing_source";

// The detail carried by every contract and proof check's error.
struct ProofMapValidationError : base::ErrorDetail {
  ProofMapDisposition Disposition;
  std::string Detail;

  ProofMapValidationError(ProofMapDisposition disposition, std::string detail)
      : Disposition(std::move(disposition)), Detail(std::move(detail)) {}
  // "proof map validation (<disposition>): <detail>", or "proof map validation: <disposition>"
  // when the detail is empty.
  std::string Error() const;
};

// An error whose text is ProofMapValidationError::Error() and which carries the detail.
base::Error NewProofMapValidationError(std::string_view disposition, std::string detail);

// The disposition of the first ProofMapValidationError in the error's chain when it is not
// empty; "invalid" otherwise.
std::string ProofMapValidationDisposition(const base::Error& err);

// JSON members in the order of the records; empty optional members left out.
base::OrderedJson ToJson(const SourceSnapshot& s);
base::OrderedJson ToJson(const SourceSpan& s);
base::OrderedJson ToJson(const ContractClause& c);
// Reads the records back; a member of the wrong type fails.
base::Result<SourceSnapshot> SourceSnapshotFromJson(const base::Json& j);
base::Result<SourceSpan> SourceSpanFromJson(const base::Json& j);
base::Result<ContractClause> ContractClauseFromJson(const base::Json& j);

}  // namespace tessivane::agentloop
