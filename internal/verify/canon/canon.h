// Content hashes of verification: the canonical text of a function's syntax tree (local names
// replaced by placeholders, comments and punctuation dropped, literals and increments in one
// form), the code, spec and node hashes, and the canonical JSON that the spec hash is taken over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/verify/types.h"

namespace tessivane::verify::canon {

// The canonical text of the function under `root` ("canon: nil mirror" for a null root).
// `source` is the file the node offsets refer to; `params` are the function's own parameter
// names, which are never replaced.
base::Result<std::string> CanonicalASTFromMirror(std::string_view lang, std::string_view source,
                                                 const astmirror::Node* root,
                                                 const std::vector<std::string>& params);

// SHA-256 of "tessivane/code/v1", 0, the language ("ts"/"tsx" hash as "js"), 0, the text.
Hash CodeHash(std::string_view lang, std::string_view canonical_text);
// SHA-256 of "tessivane/spec/v5", 0, the canonical JSON of the spec with its confidence zeroed
// and its lists present.
base::Result<Hash> SpecHash(Spec spec);
// SHA-256 of "tessivane/node/v1", 0, code hash, spec hash, the number of distinct callees
// (32-bit big-endian) and the distinct callees in ascending order.
Hash NodeHash(const Hash& code, const Hash& spec, const std::vector<Hash>& callees);

// Canonical JSON: no white space, object keys in NFC sorted by their UTF-8 bytes, strings in NFC
// with only '"', '\\' and control characters escaped, numbers exactly as the encoder wrote them.
base::Result<std::string> CanonicalJSON(const base::OrderedJson& value);
base::Result<std::string> CanonicalJSON(const base::Json& value);

// Pieces of the canonical text, exposed for tests and for the parsers' own literal handling.
std::optional<std::string> normalizeIntLiteral(std::string_view text);
std::optional<std::string> jsUnescapeString(std::string_view text);
std::optional<std::string> pyUnescapeString(std::string_view text);
std::optional<std::string> goUnquoteString(std::string_view text);

// The names a function declares with the scope of each (null: function-wide), and the names
// that are never replaced.
struct Bindings {
  std::unordered_map<std::string, const astmirror::Node*> scope;
  std::unordered_set<std::string> keep;
};
enum class ScopeMode { kFunction, kBlock };
Bindings collectBindings(std::string_view lang, const astmirror::Node* root,
                         std::string_view source, const std::vector<std::string>& keep);
const astmirror::Node* nearestScope(std::string_view lang, const astmirror::Node* decl,
                                    const astmirror::Node* root, ScopeMode mode);

}  // namespace tessivane::verify::canon
