// Declared types of members in declaration text (Go, C/C++/Java, TypeScript/Python/Kotlin and
// Rust tuple structs), and cutting declaration texts to byte budgets for prompts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/types.h"

namespace tessivane::verify {

struct MemberTypeResult {
  std::string type;
  std::string nullable;  // "true" or "false"
};
std::optional<MemberTypeResult> MemberType(std::string_view decl, std::string_view member);

// The text cut at a line boundary to fit `budget` bytes, with a marker counting the dropped lines.
std::string BoundDeclLines(std::string_view text, int64_t budget);
// The bodies cut so that together they fit `budget`; the list keeps its order.
std::vector<TypeSpec> BoundTypeSpecs(const std::vector<TypeSpec>& specs, int64_t budget);

}  // namespace tessivane::verify
