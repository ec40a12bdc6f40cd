#include "services/agentloop/deviation_review.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"

namespace tessivane::services {

namespace {

constexpr size_t kMaxListedFiles = 60;

constexpr std::string_view kDeviationSystem =
    "You are the architect on a software team, reviewing whether a set of file changes made "
    "sense.\n\n"
    "A mechanical gate has objected to the changes below. The gate is conservative and often "
    "objects to reasonable work: a new module, a config file, an added dependency, an edited "
    "package.json, a lockfile, a test placed somewhere it did not expect.\n\n"
    "Your job is not to re-check the gate's rule. Judge the changes against the user's request. "
    "A change makes sense when a competent engineer given that request could reasonably have "
    "made it, even if it is not how you would have done it and even if the gate did not "
    "anticipate it; the user can always correct course later.\n\n"
    "Answer no only when the changes are clearly unrelated to the request or clearly destructive "
    "to work the user already had. Uncertainty is not a no: plausible changes get maybe.\n\n"
    "Reply only with strict JSON holding the keys sense (one of yes, probably, maybe, no) and "
    "reason (one or two sentences).";

bool knownSense(std::string_view sense) {
  const std::string s = base::ToLower(base::TrimSpace(sense));
  return s == "yes" || s == "probably" || s == "maybe" || s == "no";
}

// The text member of an object under a key matched without regard to case.
std::string foldedText(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key) && it->is_string()) return it->get<std::string>();
  return "";
}

}  // namespace

bool deviationVerdict::waives() const {
  const std::string s = base::ToLower(base::TrimSpace(Sense));
  return s == "yes" || s == "probably" || s == "maybe";
}

std::tuple<std::string, std::string, bool> parseDeviationVerdict(std::string_view reply) {
  std::string text(base::TrimSpace(reply));
  if (text.empty()) return {"", "", false};
  const std::string lower = base::ToLower(text);
  if (auto at = lower.rfind("</think>"); at != std::string::npos)
    text = std::string(base::TrimSpace(std::string_view(text).substr(at + 8)));
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return {"", "", false};
  auto doc = base::DecodeStrict(std::string_view(text).substr(open, close - open + 1));
  if (!doc || !doc->is_object()) return {"", "", false};
  // A sense or reason that is present but not text is a decoding error.
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if ((base::EqualFold(it.key(), "sense") || base::EqualFold(it.key(), "reason")) &&
        !it->is_string() && !it->is_null())
      return {"", "", false};
  deviationVerdict v{.Sense = foldedText(*doc, "sense"), .Reason = foldedText(*doc, "reason")};
  if (!knownSense(v.Sense)) return {"", "", false};
  return {v.Sense, v.Reason, true};
}

namespace detail {

std::string deviationReviewUserMessage(std::string_view request,
                                       const std::vector<std::string>& changed_files,
                                       std::string_view objection) {
  std::vector<std::string> files = changed_files;
  std::sort(files.begin(), files.end());
  if (files.size() > kMaxListedFiles) {
    const size_t more = files.size() - kMaxListedFiles;
    files.resize(kMaxListedFiles);
    files.push_back("… and " + std::to_string(more) + " more");
  }
  std::string out = "THE USER'S REQUEST\n";
  out += base::TrimSpace(request);
  out += "\n\nFILES THIS RUN CHANGED\n- ";
  out += base::Join(files, "\n- ");
  out += "\n\nTHE GATE'S OBJECTION\n";
  out += base::TrimSpace(objection);
  out += "\n\nDid these changes make sense given the request?";
  return out;
}

}  // namespace detail

std::tuple<std::string, std::string, bool> reviewDeviation(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& guardian,
    const std::string& context_mode, std::string_view request,
    const std::vector<std::string>& changed_files, std::string_view objection) {
  if (!guardian || base::TrimSpace(request).empty() || changed_files.empty())
    return {"", "", false};
  guardian::ChatRequest req;
  req.Messages = {
      {.Role = "system", .Content = std::string(kDeviationSystem)},
      {.Role = "user",
       .Content = detail::deviationReviewUserMessage(request, changed_files, objection)}};
  req.Source = "workspace.deviation-review";
  req.MaxTokens = 600;
  req.ContextMode = context_mode;
  auto resp = guardian->Chat(ctx, req);
  if (!resp) return {"", "", false};
  return parseDeviationVerdict(resp->Content);
}

std::string deviationWaiverEvidence(std::string_view objection, std::string_view sense,
                                    std::string_view reason) {
  std::string out = "ARCHITECT REVIEW WAIVED THIS OBJECTION.\nVerdict: ";
  out += base::TrimSpace(sense);
  out += " — the changes made sense for the request.\nArchitect's reason: ";
  out += base::TrimSpace(reason);
  out += "\nWaived objection (retained for audit):\n";
  out += base::TrimSpace(objection);
  return out;
}

}  // namespace tessivane::services
