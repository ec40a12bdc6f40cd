// Translation of JavaScript regular expressions into RE2 syntax. Patterns that only a
// backtracking engine can run (lookaround, backreferences, Unicode property escapes) are
// reported as such instead of translated.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct RegexTranslation {
  std::string pattern;      // RE2 syntax, when needs_backtracking is false
  bool needs_backtracking = false;
  std::string reason;       // why backtracking is needed
};

// Translates `pattern` (the text between the slashes). `dot_all` is the "s" flag, `unicode` the
// "u" flag. An error for a pattern that is not a valid JavaScript regular expression.
base::Result<RegexTranslation> translateJSRegExp(std::string_view pattern, bool dot_all,
                                                 bool unicode);

}  // namespace tessivane::agentloop
