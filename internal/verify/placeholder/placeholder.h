// Placeholder bodies: a function that declares itself unfinished (marker words in its
// documentation, decorators or body), an abstract declaration, or a body that only returns a zero
// value or aborts. Purely syntactic; never fails.
#pragma once

#include <string>
#include <string_view>

#include "internal/verify/astmirror/astmirror.h"

namespace tessivane::verify::placeholder {

// "declared": the function says of itself that it is unfinished; "suspected": only the body's
// shape points to a placeholder.
using Class = std::string;

struct Finding {
  placeholder::Class Class;  // "" when nothing was found
  std::string Signal;
  std::string Evidence;  // white space collapsed, at most 200 bytes plus "…"
  int Line = 0;          // 1-based; 0 when the evidence has no node

  // Whether any placeholder signal fired.
  bool Placeholder() const { return !Class.empty(); }
  bool operator==(const Finding&) const = default;
};

// `lang` is a verification language code; `fn` the function's mirror node (may be null); `doc`
// the documentation text recorded for it.
Finding Detect(std::string_view lang, std::string_view src, const astmirror::Node* fn,
               std::string_view doc);

}  // namespace tessivane::verify::placeholder
