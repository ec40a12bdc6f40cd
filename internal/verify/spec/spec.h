// Caller context of a function for its spec: the recorded callers of a call site, and cutting
// caller text to a byte budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"

namespace tessivane::verify::spec {

struct UpstreamCall {
  std::string Caller, Signature, Expression;
  int64_t Line = 0;
  std::string Guard;
};

struct CallerContext {
  std::string Signature, Expression;
  std::vector<UpstreamCall> Upstream;
  int64_t UpstreamRecorded = 0;
};

base::OrderedJson ToJson(const UpstreamCall& v);
base::OrderedJson ToJson(const CallerContext& v);

// The text trimmed and, when longer than `budget` bytes, cut at a character boundary and
// followed by "\n[context truncated: <shown> of <total> bytes shown]".
std::string BoundedContext(std::string_view text, size_t budget);

}  // namespace tessivane::verify::spec
