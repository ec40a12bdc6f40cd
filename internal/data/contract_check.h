// A contract check: one rule or test that a project's code must satisfy (a row of
// `contract_checks` in the project database).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::data {

struct ContractCheck {
  std::string ID;
  std::string ProjectRoot;
  std::string ScopeType;  // "file", "symbol" or "directory"
  std::string ScopeID;
  std::string FilePath;
  std::string Kind;  // "rule" or "test"
  std::string Text;
  std::string Status;
  std::string Detail;
  std::string TestFilePath;
  std::string TestName;
  std::string SourceFingerprint;
  int64_t Position = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LastRunAt;
  bool Enabled = false;
  bool Stale = false;     // computed, not stored
  std::string ScopeName;  // computed, not stored
  std::string Source;
  std::string RuleHash;
  std::string NodeHash;
  std::string Category;
  int64_t Severity = 0;
  bool Blocking = false;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Dismissal;
  std::string DismissedAt;
  std::string DismissedBy;
  std::string DismissalRunID;
  std::string DismissalReason;

  bool operator==(const ContractCheck&) const = default;
  // Whether the check is hidden: its dismissal holds a verdict.
  bool Hidden() const { return !Dismissal.empty(); }

  // The JSON form, keys in field order; category, severity, the line numbers and the dismissal
  // fields are left out when empty.
  base::OrderedJson ToJSON() const;
  static base::Result<ContractCheck> FromJSON(const base::Json& value);
};

}  // namespace tessivane::data
