// Helpers shared by the gateway's files.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tessivane::guardiangateway::detail {

// Decodes the first JSON value of `text` and ignores whatever follows it, as a streaming JSON
// decoder reading one value does. Depth and syntax as base::DecodeStrict.
base::Result<base::Json> DecodeFirstJSONValue(std::string_view text);

}  // namespace tessivane::guardiangateway::detail
