// The blocking rule of a function whose body still holds an unresolved merge conflict. Other
// parse defects are handed back as withheld: an unparseable region alone does not prove that
// the source is broken.
#pragma once

#include <optional>
#include <string>

#include "internal/treesitterutil/treesitterutil.h"
#include "internal/verify/rulegen/rulegen.h"
#include "internal/verify/types.h"

namespace tessivane::verify::parsedefect {

inline constexpr std::string_view kConflictClaim =
    "The function body is syntactically complete source, with no unresolved merge conflict.";

struct Detection {
  rulegen::ExtractedRule Rule;
  bool Produced = false;
  std::optional<treesitterutil::ParseDefect> Withheld;
};

Detection Detect(const std::string& functionName,
                 const std::optional<treesitterutil::ParseDefect>& defect, const Hash& nodeHash);

}  // namespace tessivane::verify::parsedefect
