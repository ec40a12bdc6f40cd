// The no-change attestation: a coding node that was expected to change files may instead claim
// the work is done, but only by citing existing lines ("NO CHANGE REQUIRED" and one or more
// "SATISFIED-BY: path:line — why" lines) inside the task's approved file scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct noChangeCitation {
  std::string Path;
  int Line = 0;
  std::string Why;

  bool operator==(const noChangeCitation&) const = default;
};

struct noChangeAttestation {
  std::vector<noChangeCitation> Citations;
  std::string Text;  // the whole reply, trimmed
  bool OK = false;   // at least one citation
};

noChangeAttestation parseNoChangeAttestation(std::string_view reply);
std::optional<noChangeCitation> parseNoChangeCitation(std::string_view text);
// The rest of `text` after `prefix` (letter case ignored), trimmed.
std::optional<std::string> cutPrefixFold(std::string_view text, std::string_view prefix);
base::Status verifyNoChangeAttestation(std::string_view workspace,
                                       const std::vector<std::string>& approved,
                                       const std::vector<noChangeCitation>& citations);
std::string normalizeCitationPath(std::string_view path);
base::Result<int> countFileLines(std::string_view path);

}  // namespace tessivane::agentloop
