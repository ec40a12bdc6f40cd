// Severity of findings: one finding's category, severity word and detail give a level 1..5 and
// whether it blocks; the findings of a function or check fold into one summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/types.h"

namespace tessivane::verify {

// Levels of 3 and above block.
inline bool Blocking(SeverityLevel level) {
  return level >= 3;
}

struct FindingSeverity {
  verify::Category Category;
  SeverityLevel Level = 0;
  bool Blocking = false;
};

struct ClassificationSummary {
  SeverityLevel MaxLevel = 0;
  SeverityLevel Level = 0;
  int BlockingCount = 0;
  int AdvisoryCount = 0;
  std::string PrimaryCategory;
  std::vector<std::string> Categories;  // distinct, non-empty, sorted
};

FindingSeverity ClassifyFinding(std::string_view category, std::string_view severity,
                                std::string_view detail);
ClassificationSummary AggregateClassifications(const std::vector<FindingSeverity>& findings);
// 5 or 4 when the detail holds a severe phrase of that level, else 0.
int textSeverityLevel(std::string_view detail);

}  // namespace tessivane::verify
