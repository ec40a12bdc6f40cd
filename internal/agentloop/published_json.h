// Published JSON: a step whose output contract has the format "json" answers with exactly one
// JSON object. This is the parser and checker of such replies (numbers kept as written, nested
// duplicate keys refused, sizes bounded), the contract prompt and the one-shot repair prompt the
// model is shown, the value-kind and type-word rules, and the resolution of template tokens that
// read one key of a published object.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tessivane::agentloop {

class Engine;

inline constexpr size_t kPublishedObjectMaxBytes = 131072;
inline constexpr size_t kPublishedReplyMaxBytes = 4 * kPublishedObjectMaxBytes;
inline constexpr size_t kPublishedMaxKeys = 256;
inline constexpr size_t kPublishedValueMaxBytes = 16384;

struct PublishedObject {
  std::string Canonical;                      // white space between tokens removed
  std::vector<std::string> Keys;              // top-level keys in order
  std::map<std::string, std::string> Values;  // top-level key -> raw JSON text
};

// `contract` may be null; the declared keys are checked only for a "json" contract.
base::Result<PublishedObject> ParsePublishedJSON(std::string_view reply,
                                                 const OutputContract* contract);
// The contract prompt; empty unless the contract publishes JSON.
std::string OutputContractInstructions(const OutputContract* contract);
std::string outputContractRepairHint(const base::Error& failure, std::string_view previous);
// Resolves "out:<node>#<key>" from the engine's published objects.
std::pair<std::string, bool> ResolveTemplateToken(Engine& e, std::string_view token);
// A template token "{{out:<node>}}" or "{{out:<node>#<key>}}"; groups: the space after "{{", the
// node, "#<key>" or empty, the space before "}}".
const re2::RE2& outTokenPattern();

// "string", "array", "boolean", "null", "object", "number", or "" for an empty text.
std::string jsonValueKind(std::string_view raw);
base::Status checkJSONValueType(std::string_view raw, std::string_view type);
// "a string", "an integer", ..., "null"; "nothing" for other words.
std::string typeArticle(std::string_view word);
bool isTypeWord(std::string_view word);
// "^[A-Za-z_][A-Za-z0-9_]{0,63}$"
bool validPublishedKey(std::string_view key);
std::string contractLine(std::string_view text);

struct publishedKeyToken {
  std::string node, key;
};
std::optional<publishedKeyToken> parsePublishedKeyToken(std::string_view token);
std::optional<std::string> publishedValue(std::string_view published, std::string_view key);
std::string renderPublishedValue(std::string_view raw);

}  // namespace tessivane::agentloop
