// Reading back the stored JSON of verdicts and extractions, and writing it deterministically.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/verify/types.h"

namespace tessivane::verify::store::detail {

// Compact JSON of the record with its fields in declared order: the same record always gives
// the same bytes.
base::Result<std::string> encodeRecord(const Verdict& v);
base::Result<std::string> encodeRecord(const Extraction& e);

base::Status decodeRecord(std::string_view text, Verdict& out);
base::Status decodeRecord(std::string_view text, Extraction& out);
base::Status decodeRecord(std::string_view text, RuleResult& out);

}  // namespace tessivane::verify::store::detail
