// The migration scripts of the central and the project database (version k at position k-1)
// and the statements that replacement steps run.
#pragma once

#include <string_view>
#include <vector>

namespace tessivane::data::detail {

const std::vector<std::string_view>& centralMigrations();
const std::vector<std::string_view>& projectMigrations();

extern const std::string_view kCentralV15Tables;
extern const std::string_view kCentralV22Dedupe;
extern const std::string_view kCentralV22Tables;
extern const std::string_view kCentralV23Index;
extern const std::string_view kOutboxCoalesceIndexSQL;
extern const std::string_view kPlaceholderOverridesSQL;

}  // namespace tessivane::data::detail
