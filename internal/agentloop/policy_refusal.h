// Three small decisions: whether a loop shows a workspace-policy refusal to the user (the
// guardian's workspace preflight runs first and its failure leads straight to a fail node), the
// top-level JSON verdict object of a reviewer's reply, and a browser tester's feasibility and
// verdict.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

bool HasVisibleWorkspacePolicyRefusal(const LoopSpec* spec);
bool edgeCanFireOnFailure(const Edge& edge);
// The guard of an edge: its trimmed condition, "failed" for an "on_failure" edge, else "passed".
std::string effectiveGuard(const Edge& edge);
// Every "||" alternative of the guard contains "passed".
bool guardRequiresSuccess(std::string_view guard);

base::Result<std::string> ExtractReviewVerdictJSON(std::string_view reply);

enum class webTestOutcome { kFail = 0, kPass = 1, kSkip = 2 };
bool webTestFeasible(std::string_view workdir);
std::pair<std::string, webTestOutcome> webTestVerdict(std::string_view reply);

namespace detail {
// The end (one past the closing brace) of the balanced object opening at `open`, with strings and
// escapes honoured; npos when it does not close.
size_t balancedObjectEnd(std::string_view text, size_t open);
}  // namespace detail

}  // namespace tessivane::agentloop
