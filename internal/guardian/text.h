// Text helpers of the broker: the previews written into audit payloads, the cut of long texts,
// the default model time-out with its time-out detection, and the directives a user may type
// into a goal.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/llm/wire.h"

namespace tessivane::guardian {

// A canonical directive name, such as "FORCE-TASK-BREAKDOWN".
using Directive = std::string;
// The directives found in a text; every member maps to true.
using DirectiveSet = std::map<Directive, bool>;

// The directives written as $$NAME$$ in `text` (names compared in upper case against the accepted
// names), and the text with the recognised ones removed and its white space tidied.
std::pair<DirectiveSet, std::string> ParseDirectives(std::string_view text);

// The description of a canonical directive, or empty text.
std::string_view DirectiveDescription(std::string_view directive);

namespace detail {

// Longest text kept whole in an audit preview.
inline constexpr size_t kPreviewBytes = 4096;

// `text` itself when it fits in `max` bytes; else its longest prefix of at most `max` bytes that
// ends on a whole UTF-8 character, followed by "…".
std::string cutBytes(std::string_view text, size_t max = kPreviewBytes);

// Whether `piece` occurs in `text` with the letters A to Z compared without case.
bool containsFold(std::string_view text, std::string_view piece);
// Whether an error text reads like a time-out.
bool looksTimedOut(std::string_view err);
// TESSIVANE_LLM_TIMEOUT in whole seconds when it is a whole number above 0, else 300 seconds.
std::chrono::seconds defaultLLMTimeout();

// The content and, with images, a note of how many.
std::string previewContent(std::string_view content, const std::vector<llm::ImageData>& images);
// "role: content" of the last message, trimmed; empty for no messages. Not cut.
std::string messagePreview(const std::vector<llm::Message>& msgs);
// "role: content" of every message, separated by an empty line, trimmed. Not cut.
std::string messagesPreview(const std::vector<llm::Message>& msgs);
// The content of the first message with exactly `role`, trimmed; empty when none. Not cut.
std::string rolePreview(const std::vector<llm::Message>& msgs, std::string_view role);

// Trims blanks ending each line, folds three or more line feeds into two and runs of blanks and
// tabs into one blank, and trims the whole.
std::string collapseSpaces(std::string_view text);

}  // namespace detail
}  // namespace tessivane::guardian
