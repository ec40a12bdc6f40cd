// Replaces credentials and personal data in a text with "[REDACTED:<kind>]" and reports the
// kinds replaced. Every pattern runs in time linear in the text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::guardian::pii {

class Scrubber {
 public:
  // The scrubbed text and one kind per replacement, in the order made.
  std::pair<std::string, std::vector<std::string>> Scrub(std::string_view text) const;
};

// The Luhn check of a card number: its digits (other characters skipped), 13 to 19 of them,
// with a checksum divisible by 10.
bool LuhnValid(std::string_view match);

}  // namespace tessivane::guardian::pii
