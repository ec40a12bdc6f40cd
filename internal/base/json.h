// JSON values (nlohmann/json), Go-compatible encoding, decoding and canonical hashing, and a
// builder for struct-like documents with Go's omitempty.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_fwd.h"

namespace tessivane::base {

// Go's omitempty test: false, 0, "", null, empty array, empty object.
bool IsEmptyJsonValue(const OrderedJson& v);
bool IsEmptyJsonValue(const Json& v);

// Builds a struct-like object with keys in the order of the calls:
//   Obj().Field("name", name).FieldOmitEmpty("tags", tags).Build()
// A nested Obj is a struct: FieldOmitEmpty never leaves it out (as in Go). A Json/OrderedJson
// object or a container is a map or slice: left out when empty. A std::optional is a pointer:
// nullopt is null, left out by FieldOmitEmpty; a present value is always written.
class Obj {
 public:
  Obj() : value_(OrderedJson::object()) {}

  template <typename T>
  Obj& Field(std::string_view key, T&& v) & {
    Put(key, ToJson(std::forward<T>(v)));
    return *this;
  }
  template <typename T>
  Obj&& Field(std::string_view key, T&& v) && {
    return std::move(Field(key, std::forward<T>(v)));
  }

  template <typename T>
  Obj& FieldOmitEmpty(std::string_view key, T&& v) & {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, Obj>) {
      Put(key, ToJson(std::forward<T>(v)));
    } else if constexpr (IsOptional<D>::value) {
      if (v.has_value()) Put(key, ToJson(*std::forward<T>(v)));
    } else {
      OrderedJson j = ToJson(std::forward<T>(v));
      if (!IsEmptyJsonValue(j)) Put(key, std::move(j));
    }
    return *this;
  }
  template <typename T>
  Obj&& FieldOmitEmpty(std::string_view key, T&& v) && {
    return std::move(FieldOmitEmpty(key, std::forward<T>(v)));
  }

  const OrderedJson& Build() const& { return value_; }
  OrderedJson Build() && { return std::move(value_); }
  operator OrderedJson() const& { return value_; }
  operator OrderedJson() && { return std::move(value_); }

 private:
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  template <typename T>
  static OrderedJson ToJson(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, Obj>) {
      return std::forward<T>(v).value_;
    } else if constexpr (IsOptional<D>::value) {
      return v.has_value() ? ToJson(*std::forward<T>(v)) : OrderedJson(nullptr);
    } else {
      return OrderedJson(std::forward<T>(v));
    }
  }
  // A repeated key replaces the earlier value in place.
  void Put(std::string_view key, OrderedJson v) { value_[std::string(key)] = std::move(v); }

  OrderedJson value_;
};

// Typed reads from a decoded object, with Go-like error texts
// ("json: field \"n\": cannot unmarshal string into int"). A missing key or null gives nullopt.
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key);
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key);
Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key);
// A list of texts; a missing key or null gives an empty list.
Result<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key);

// The members of `obj` whose keys are not in `known`, in their order; for carrying unknown keys
// of a document through a read-modify-write.
OrderedJson UnknownFields(const OrderedJson& obj, const std::vector<std::string>& known);

}  // namespace tessivane::base
