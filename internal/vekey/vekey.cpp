#include "internal/vekey/vekey.h"

#include "internal/base/strings.h"

namespace tessivane::vekey {

namespace {

bool validSegment(std::string_view s) {
  if (base::TrimSpace(s).empty()) return false;
  return s.find_first_of(": \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string CacheKey(std::string_view kind, std::string_view engineVersion,
                     std::string_view contentHash) {
  std::string_view group, field;
  if (kind == "verdict") {
    group = "rules", field = "verdict";
  } else if (kind == "intent") {
    group = "rules", field = "intent";
  } else if (kind == "spec") {
    group = "spec", field = "payload";
  } else if (kind == "response") {
    group = "response", field = "payload";
  } else if (kind.starts_with("rule:") && validSegment(kind.substr(5))) {
    group = "rules", field = kind;
  } else {
    return "";
  }
  if (!validSegment(engineVersion) || !validSegment(contentHash)) return "";
  std::string key = "kx:ve:";
  key.append(engineVersion).append(":").append(contentHash).append(":");
  key.append(group).append(":").append(field);
  return key;
}

}  // namespace tessivane::vekey
