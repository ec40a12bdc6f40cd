#include "internal/base/error.h"

namespace tessivane::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

bool Error::Is(const Error& target) const {
  if (target.id_ && id_ == target.id_) return true;
  for (const auto& c : causes_)
    if (c.Is(target)) return true;
  return false;
}

Error Wrap(Error cause, std::string_view prefix) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.causes_.push_back(std::move(cause));
  return e;
}

Error WrapAs(Error cause, std::string message) {
  Error e;
  e.message_ = std::move(message);
  e.causes_.push_back(std::move(cause));
  return e;
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) e.message_.push_back('\n');
    e.message_ += errors[i].message_;
  }
  e.causes_ = std::move(errors);
  return e;
}

}  // namespace tessivane::base
