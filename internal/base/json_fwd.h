// The JSON value types and the encode/decode entry points, without nlohmann/json's full header.
// Include this in headers that only pass JSON values around; include json.h where values are
// built or inspected.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

// Objects of Json keep their keys sorted (Go's maps); objects of OrderedJson keep insertion order
// (Go's structs, fields in declaration order).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonEncodeOptions {
  // Two-space indentation with ": " after keys (Go's MarshalIndent(v, "", "  ")); compact when
  // false (Go's Marshal).
  bool indent = false;
  // Append "\n" after the document, as Go's json.Encoder does.
  bool trailing_newline = false;
  // Escape '<', '>' and '&' as \u003c, \u003e, \u0026 (Go's default; SetEscapeHTML(false) turns
  // it off).
  bool escape_html = true;
  // Also write a literal U+FFFD as \ufffd, the escape that invalid UTF-8 becomes, so a document
  // that held invalid bytes writes the same bytes again after it was read back.
  bool escape_replacement_char = false;
};

// Go's encoding/json output. Strings: '"' and '\\' backslash-escaped; \b \f \n \r \t short
// forms; other bytes below 0x20 as \u00XX (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026
// when escape_html; U+2028 and U+2029 as \u2028 \u2029; each byte of invalid UTF-8 as \ufffd;
// everything else literal, including DEL and all valid non-ASCII text. Numbers: integers in
// decimal; doubles in the shortest form that reads back to the same value, without ".0", in
// exponent form when the absolute value is below 1e-6 or at least 1e21 ("1e+21", "1e-7").
// Binary values are written as standard base64 strings, like Go's []byte. Fails for NaN and
// infinities ("json: unsupported value: NaN"), as Go does.
Result<std::string> Marshal(const Json& value, const JsonEncodeOptions& options = {});
Result<std::string> Marshal(const OrderedJson& value, const JsonEncodeOptions& options = {});
inline Result<std::string> MarshalIndent(const Json& value) {
  return Marshal(value, {.indent = true});
}
inline Result<std::string> MarshalIndent(const OrderedJson& value) {
  return Marshal(value, {.indent = true});
}

// Canonical form: object keys sorted by their bytes at every level (whatever the value type),
// no white space, strings and numbers exactly as Marshal writes them with escape_html on (so
// '<' '>' '&' are \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes \ufffd, all
// other non-ASCII literal UTF-8), no trailing newline. Decoding a canonical text and writing it
// again gives the same bytes, except where the value held invalid UTF-8 (written as \ufffd, read
// back as a real U+FFFD, then written literally).
Result<std::string> Canonical(const Json& value);
Result<std::string> Canonical(const OrderedJson& value);
// SHA-256 of the canonical form, as 64 lower-case hex digits.
Result<std::string> CanonicalSHA256(const Json& value);
Result<std::string> CanonicalSHA256(const OrderedJson& value);

// Nesting deeper than this fails to decode, so hostile input cannot exhaust the stack of code
// that walks the result recursively.
inline constexpr size_t kJsonDefaultMaxDepth = 1000;

struct JsonDecodeOptions {
  size_t max_depth = kJsonDefaultMaxDepth;
  // When set, the document must be an object whose keys are all in this list; another key fails
  // with `json: unknown field "k"` (Go's DisallowUnknownFields, top level).
  std::optional<std::vector<std::string>> known_fields;
};

// Strict decoding with Go's json.Unmarshal syntax: one value, only white space after it
// ("invalid character 'x' after top-level value"), no comments or trailing commas. Invalid UTF-8
// inside strings is accepted with each bad byte read as U+FFFD, as Go does. Errors read like
// "json: unexpected end of JSON input" or "json: syntax error at byte 7: ...".
Result<Json> DecodeStrict(std::string_view text, const JsonDecodeOptions& options = {});

// The same syntax, keeping object keys in the order of the input, unknown keys included, so a
// document read, changed and written back keeps everything it did not touch in place.
Result<OrderedJson> DecodeLenient(std::string_view text, size_t max_depth = kJsonDefaultMaxDepth);

}  // namespace tessivane::base
