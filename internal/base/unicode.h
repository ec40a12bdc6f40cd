// Per-rune Unicode classes and case mapping with Go's unicode package semantics, and conversion
// between UTF-8 text and rune strings. Categories come from utf8proc, whose Unicode version may
// differ from Go's.
#pragma once

#include <string>
#include <string_view>

namespace tessivane::base {

// unicode.IsUpper (Lu), IsLower (Ll), IsLetter (L*), IsDigit (Nd).
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// unicode.ToUpper / ToLower: simple one-rune case mapping.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

// The runes of `s`, each invalid byte as one U+FFFD (Go's []rune(s)).
std::u32string DecodeRunes(std::string_view s);
// UTF-8 form of the runes; invalid code points become U+FFFD (Go's string(runes)).
std::string EncodeRunes(std::u32string_view runes);

// Unicode normalisation form NFC (golang.org/x/text/unicode/norm's NFC.String). Each invalid
// byte is first replaced by U+FFFD.
std::string NormalizeNFC(std::string_view s);

}  // namespace tessivane::base
