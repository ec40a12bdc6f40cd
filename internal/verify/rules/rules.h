// The static plug-ins of the verification pipeline: the extractor over the static spec
// extraction, the composer that folds callee costs and error conventions into a caller's spec,
// and the verifier that reads failures off the extracted facts. All are stateless values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/verify/pipeline/engine.h"
#include "internal/verify/types.h"

namespace tessivane::verify::rules {

class StaticExtractor : public pipeline::Extractor {
 public:
  base::Result<Extraction> Extract(const base::Context& ctx,
                                   const pipeline::ExtractInput& in) override;
};

class Composer : public pipeline::Composer {
 public:
  Spec Compose(const Extraction& x, const pipeline::CalleeLookup& callees) override;
};

class StaticVerifier : public pipeline::Verifier {
 public:
  base::Result<Verdict> Verify(const base::Context& ctx, const pipeline::VerifyInput& in) override;
};

// Rewrites a callee's product of size factors into the caller's terms through the call's
// argument texts; false when some factor cannot be translated.
std::pair<std::vector<std::string>, bool> substituteFactors(const std::vector<std::string>& product,
                                                            const std::vector<Param>& calleeParams,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<Param>& callerParams);
// The caller's size text for one argument text.
std::pair<std::string, bool> callerDimFor(std::string_view arg,
                                          const std::vector<Param>& callerParams);

// Mismatches between each callee's error convention and the caller's use of the call's result,
// and mutations of a callee's live internal reference.
std::vector<RuleResult> boundaryFindings(const pipeline::VerifyInput& in);
// Whether a caught-type text catches everything ("*" among its comma-separated pieces).
bool catchesAll(std::string_view caught);
// Whether a caught-type text covers one raised exception name (equal names or equal bases).
bool caughtCovers(std::string_view caught, std::string_view raised);

}  // namespace tessivane::verify::rules
