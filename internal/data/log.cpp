#include "internal/base/log.h"

#include "internal/data/store.h"

namespace tessivane::data::detail {

void logLine(std::string_view line) {
  base::LogLine(line);
}

}  // namespace tessivane::data::detail
