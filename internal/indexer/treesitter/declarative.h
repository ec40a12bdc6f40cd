// The parse shared by the declarative module readers.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::indexer::treesitter::detail {

// The module's tree when the registry gives the path a grammar of one of `dialects` and the
// whole file parses without an error or missing node; the parser is released before returning.
std::optional<::tessivane::treesitter::Tree> parseDeclarativeModule(
    const base::Context* ctx, std::string_view path, std::string_view src,
    std::initializer_list<std::string_view> dialects);

}  // namespace tessivane::indexer::treesitter::detail
