// Errors as values: an Error is a message with an optional wrapped cause, an optional identity
// (for matching sentinels with Is) and an optional typed detail (for matching with As).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::base {

// Typed information an error can carry, found again with Error::As<T>() anywhere in its chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // A sentinel: an error with its own identity. Copies share it, so Is(Wrap(s, "x"), s) holds.
  static Error Sentinel(std::string message);

  // An error that carries a typed detail; its text is `message`.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // The full text, including the texts of every wrapped cause.
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

  // The directly wrapped causes (one for Wrap, several for Join); empty for a leaf.
  const std::vector<Error>& causes() const { return causes_; }

  // Whether this error or any error it wraps has the identity of `target`. An error without an
  // identity matches only by identity too, so plain texts never match by accident.
  bool Is(const Error& target) const;

  // The first detail of type T in this error's chain (depth first), or nullptr.
  template <typename T>
  const T* As() const {
    if (auto* d = dynamic_cast<const T*>(detail_.get())) return d;
    for (const auto& c : causes_)
      if (auto* d = c.template As<T>()) return d;
    return nullptr;
  }

  friend Error Wrap(Error cause, std::string_view prefix);
  friend Error WrapAs(Error cause, std::string message);
  friend Error Join(std::vector<Error> errors);

 private:
  Error() = default;
  std::string message_;
  std::vector<Error> causes_;
  std::shared_ptr<const int> id_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// std::expected-based results: Result<T> carries a value or an Error; Status carries nothing or
// an Error.
template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

// "prefix: cause" — the counterpart of fmt.Errorf("prefix: %w", err).
Error Wrap(Error cause, std::string_view prefix);

// An error with a text of its own that still matches `cause` with Is and As (fmt.Errorf with %w
// in the middle of the text).
Error WrapAs(Error cause, std::string message);

// Several errors as one: texts joined by line feeds; Is matches any of them. Returns the single
// error when given one.
Error Join(std::vector<Error> errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().Is(target);
}

}  // namespace tessivane::base

// Early return for Result/Status values: TRY_STATUS(expr) returns the error of a failing Status or
// Result; ASSIGN_OR_RETURN(lhs, expr) unwraps a Result into lhs.
#define TESSIVANE_CONCAT_INNER(a, b) a##b
#define TESSIVANE_CONCAT(a, b) TESSIVANE_CONCAT_INNER(a, b)

#define TRY_STATUS(expr)                                                       \
  do {                                                                         \
    auto&& _tessivane_r = (expr);                                              \
    if (!_tessivane_r) return ::std::unexpected(std::move(_tessivane_r).error()); \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(TESSIVANE_CONCAT(_tessivane_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
