// String helpers with Go's semantics (strings, strconv.Quote, unicode/utf8). Strings are UTF-8
// byte strings that may hold invalid bytes; decoding follows Go: each byte that does not start a
// valid sequence is one rune U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of `s` and its width in bytes: (U+FFFD, 1) for an invalid byte, (U+FFFD, 0) for
// an empty string. Rejects overlong forms, surrogates and values above U+10FFFF, like Go.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r`; invalid code points (surrogates, > U+10FFFF) append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and the ASCII space) and
// unicode.IsSpace. Categories come from utf8proc, whose Unicode version may differ from Go's.
bool IsPrint(char32_t r);
bool IsSpace(char32_t r);

// Go's strconv.Quote (fmt's %q): double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
// printable runes kept as they are, invalid bytes as \xNN, other runes as \xNN (below U+0080),
// \uXXXX or \UXXXXXXXX.
std::string Quote(std::string_view s);

bool ValidUTF8(std::string_view s);
// Go's strings.ToValidUTF8: each run of consecutive invalid bytes becomes one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
// Replaces every invalid byte with U+FFFD on its own, as Go's encoding/json does when writing
// strings (so "\xe2\x82" becomes two replacement characters).
std::string ReplaceInvalidBytes(std::string_view s);

// Number of runes, each invalid byte counting as one (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// The first `n` runes of `s` (all of it when shorter); never cuts inside a rune.
std::string_view TruncateRunes(std::string_view s, size_t n);
// The longest prefix of at most `max_bytes` bytes that does not end inside a valid rune.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

// Trimming, as Go's strings package. Cutsets are sets of runes.
std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
// Go's strings.Cut: the text before and after the first `sep`, or nullopt when absent.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s,
                                                                 std::string_view sep);

// Go's strings.Split/SplitN: an empty `sep` splits after each rune; SplitN with n == 0 returns
// nothing, n < 0 everything, n > 0 at most n parts (the last one unsplit).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// Go's strings.Fields: the parts between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
std::string Join(std::span<const std::string_view> parts, std::string_view sep);
std::string Join(std::span<const std::string> parts, std::string_view sep);

// Unicode simple case mapping per rune (Go's strings.ToLower/ToUpper); invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Go's strconv.ParseFloat(s, 64) for decimal text (optional sign, digits with an optional
// fraction, optional exponent) and the words inf, infinity and nan in any case with an optional
// sign. No value on a syntax error or when the value overflows; an underflow gives zero or a
// subnormal, as in Go. Hexadecimal and underscore-separated forms are not read.
std::optional<double> ParseFloat(std::string_view s);

// Full Unicode case folding (utf8proc's CASEFOLD; "ß" folds to "ss"), for case-insensitive
// comparison; invalid bytes become U+FFFD.
std::string CaseFold(std::string_view s);

// Go's strings.ReplaceAll; an empty `old` inserts `repl` at the start and after each rune.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);

}  // namespace tessivane::base
