// Language families: how the normalised tree of a language is read and which languages spell
// their receiver "this" or carry lock state.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {

std::string syntaxOf(std::string_view lang) {
  if (lang == "c" || lang == "cpp" || lang == "java" || lang == "rust" || lang == "kotlin")
    return "js";
  return std::string(lang);
}

bool normalizedFamily(std::string_view lang) {
  return syntaxOf(lang) != lang;
}

bool thisReceiverFamily(std::string_view lang) {
  return lang == "c" || lang == "js" || lang == "cpp" || lang == "java" || lang == "kotlin";
}

bool lockFamily(std::string_view lang) {
  return lang == "c" || lang == "cpp" || lang == "go" || lang == "py" || lang == "java" ||
         lang == "rust" || lang == "kotlin";
}

std::string lockKind(std::string_view lang) {
  if (lang == "c" || lang == "cpp" || lang == "go" || lang == "rust") return "mutex";
  if (lang == "kotlin") return "async_lock";
  return "lock";
}

}  // namespace tessivane::extract::detail
