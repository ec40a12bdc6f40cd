// Lexical path handling with the semantics of Go's path/filepath on Unix: "/" is the only
// separator, and every function but Abs (without a working folder), EvalSymlinks and Glob works
// on the text alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base::filepath {

inline constexpr char kSeparator = '/';
inline constexpr char kListSeparator = ':';

// Returned (possibly wrapped) by Match and Glob for a malformed pattern:
// "syntax error in pattern".
const Error& ErrBadPattern();

// The shortest path equivalent to `path` by purely lexical processing: repeated separators
// collapse, "." elements go, ".." elements remove the element before them (and vanish after
// the root), trailing separators go. An empty result is ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with separators and cleans the result; all empty gives "".
std::string Join(const std::vector<std::string>& elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join(std::vector<std::string>{std::string(std::string_view(parts))...});
}

bool IsAbs(std::string_view path);

// Absolute form of `path`, resolved against the process's working folder when relative.
Result<std::string> Abs(std::string_view path);
// Absolute form of `path`, resolved against the given working folder (which must be absolute).
std::string Abs(std::string_view path, std::string_view working_dir);

// A relative path that, joined to `basepath`, is lexically equal to `targpath`. Errors
// "Rel: can't make T relative to B" when one is absolute and the other not, or when the
// result would need to know the current folder (a ".." in the base beyond the target).
Result<std::string> Rel(std::string_view basepath, std::string_view targpath);

// Last element with trailing separators removed; "" gives ".", all separators give "/".
std::string Base(std::string_view path);
// All but the last element, cleaned; "" gives ".".
std::string Dir(std::string_view path);
// The suffix from the last "." of the last element, or "".
std::string Ext(std::string_view path);
// Splits right after the last separator: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
// Splits a PATH-style list on ':'; an empty list gives no elements.
std::vector<std::string> SplitList(std::string_view list);

// The path with every symbolic link resolved (relative results stay relative), cleaned.
// A missing element gives the lstat error, e.g. "lstat /a/b: no such file or directory",
// which matches ErrNotExist() of files.h.
Result<std::string> EvalSymlinks(std::string_view path);

// Whether `name` matches the shell pattern: '*' any run of non-separators, '?' one
// non-separator, '[' [ '^' ] { lo [ '-' hi ] } ']' a character class, '\\' escapes. A malformed
// pattern gives ErrBadPattern().
Result<bool> Match(std::string_view pattern, std::string_view name);

// The names matching the pattern in sorted order per folder (Go's filepath.Glob). I/O errors
// are ignored; only a malformed pattern fails.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace tessivane::base::filepath
