// The architect's deviation review: when a mechanical gate objects to a run's changes, one model
// call judges whether the changes still made sense for what the user asked; a yes, probably or
// maybe waives the objection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

struct deviationVerdict {
  std::string Sense;
  std::string Reason;
  bool waives() const;
};

// (sense, reason, ok) of a reply; ok is false when no usable verdict is in it.
std::tuple<std::string, std::string, bool> parseDeviationVerdict(std::string_view reply);

// (sense, reason, ok): ok is false whenever no usable verdict was obtained.
std::tuple<std::string, std::string, bool> reviewDeviation(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& guardian,
    const std::string& context_mode, std::string_view request,
    const std::vector<std::string>& changed_files, std::string_view objection);

std::string deviationWaiverEvidence(std::string_view objection, std::string_view sense,
                                    std::string_view reason);

namespace detail {
// The user message of the review.
std::string deviationReviewUserMessage(std::string_view request,
                                       const std::vector<std::string>& changed_files,
                                       std::string_view objection);
}  // namespace detail

}  // namespace tessivane::services
