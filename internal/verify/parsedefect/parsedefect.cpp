#include "internal/verify/parsedefect/parsedefect.h"

#include "internal/base/strings.h"
#include "internal/verify/severity.h"

namespace tessivane::verify::parsedefect {

Detection Detect(const std::string& functionName,
                 const std::optional<treesitterutil::ParseDefect>& defect, const Hash& nodeHash) {
  Detection d;
  if (!defect) return d;
  if (defect->Kind != treesitterutil::kDefectConflictMarker) {
    d.Withheld = defect;
    return d;
  }
  rulegen::ExtractedRule& r = d.Rule;
  r.FunctionName = functionName;
  r.Claim = std::string(kConflictClaim);
  r.Category = "correctness";
  r.Severity = "blocker";
  r.SeverityLevel = 5;
  r.Blocking = true;
  r.LineStart = static_cast<int>(defect->LineStart);
  r.LineEnd = static_cast<int>(defect->LineEnd);
  r.Status = "failing";
  r.Detail = "Unresolved merge conflict in the function body: line " +
             std::to_string(defect->LineStart) + " is " + base::Quote(defect->Witness) +
             ". Tree-sitter reports an unparseable region at bytes [" +
             std::to_string(defect->StartByte) + "," + std::to_string(defect->EndByte) +
             "); this source does not compile.";
  r.RuleHash = rulegen::RuleHashFor(functionName, r.Claim, r.Category);
  r.NodeHash = nodeHash.IsZero() ? "" : nodeHash.Hex();
  r.Confidence = 1.0;
  r.Checker = "parse:conflict-marker";
  d.Produced = true;
  return d;
}

}  // namespace tessivane::verify::parsedefect
