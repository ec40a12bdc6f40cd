// Template part of ExtractJSON: decoding into a type nlohmann can convert to, as leniently as
// Go's decoder: object keys match the target's field names without regard to case, keys the
// target does not know are ignored, and fields the value lacks keep their default.
#pragma once

#include <concepts>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace tessivane::llm {

namespace detail {

// The value with the keys of every object that `shape` describes renamed to the shape's
// spelling when they match it only without regard to case, and the shape's members the value
// lacks added with the shape's values; nullopt when nothing needs to change.
std::optional<nlohmann::json> conformToShape(const nlohmann::json& value,
                                             const nlohmann::json& shape);
// Adds, to every object in `value` that lacks `key` but has a member whose key matches it
// without regard to case, that member's value under `key`. Returns whether any was added.
bool addFoldedKey(nlohmann::json& value, const std::string& key);
// The key named by a decoder's "key 'k' not found" error, or nullopt for other errors.
std::optional<std::string> missingKeyOf(const nlohmann::json::exception& e);

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

// conformToShape for a target of type T: records through the JSON form of a default T (their
// field names and defaults), containers element by element.
template <typename T>
std::optional<nlohmann::json> conformToTarget(const nlohmann::json& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, std::string> ||
                std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    return std::nullopt;
  } else if constexpr (isOptional<U>::value) {
    if (v.is_null()) return std::nullopt;
    return conformToTarget<typename U::value_type>(v);
  } else if constexpr (requires {
                         typename U::mapped_type;
                         typename U::key_type;
                       }) {
    if (!v.is_object()) return std::nullopt;
    std::optional<nlohmann::json> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto c = conformToTarget<typename U::mapped_type>(it.value());
      if (!c) continue;
      if (!out) out = v;
      (*out)[it.key()] = std::move(*c);
    }
    return out;
  } else if constexpr (requires(U & u) {
                         typename U::value_type;
                         std::begin(u);
                       }) {
    if (!v.is_array()) return std::nullopt;
    std::optional<nlohmann::json> out;
    for (size_t i = 0; i < v.size(); ++i) {
      auto c = conformToTarget<typename U::value_type>(v[i]);
      if (!c) continue;
      if (!out) out = v;
      (*out)[i] = std::move(*c);
    }
    return out;
  } else if constexpr (std::is_default_constructible_v<U> &&
                       std::is_constructible_v<nlohmann::json, const U&>) {
    if (!v.is_object()) return std::nullopt;
    nlohmann::json shape;
    try {
      shape = nlohmann::json(U{});
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    return conformToShape(v, shape);
  } else {
    return std::nullopt;
  }
}

// addFoldedKey for a target of type T: within the records it holds, never in the keys of its
// maps, which are data.
template <typename T>
bool addFoldedKeyTo(nlohmann::json& v, const std::string& key) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, std::string> ||
                std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    return false;
  } else if constexpr (isOptional<U>::value) {
    return addFoldedKeyTo<typename U::value_type>(v, key);
  } else if constexpr (requires {
                         typename U::mapped_type;
                         typename U::key_type;
                       }) {
    bool added = false;
    if (v.is_object())
      for (auto& x : v) added = addFoldedKeyTo<typename U::mapped_type>(x, key) || added;
    return added;
  } else if constexpr (requires(U & u) {
                         typename U::value_type;
                         std::begin(u);
                       }) {
    bool added = false;
    if (v.is_array())
      for (auto& x : v) added = addFoldedKeyTo<typename U::value_type>(x, key) || added;
    return added;
  } else {
    return addFoldedKey(v, key);
  }
}

}  // namespace detail

template <typename T, typename>
base::Status ExtractJSON(std::string_view reply, T& target) {
  return ExtractJSON(
      reply, JSONDecodeFunc([&target](const nlohmann::json& j) -> base::Status {
        std::optional<nlohmann::json> conformed = detail::conformToTarget<T>(j);
        // A decoder that asks for a key the value has only in another case gets it under the
        // name it asked for (for targets whose defaults say nothing of that level).
        for (int tries = 0;; ++tries) {
          try {
            T value = (conformed ? *conformed : j).template get<T>();
            target = std::move(value);
            return base::Ok();
          } catch (const nlohmann::json::exception& e) {
            auto key = detail::missingKeyOf(e);
            if (key && tries < 64) {
              if (!conformed) conformed = j;
              if (detail::addFoldedKeyTo<T>(*conformed, *key)) continue;
            }
            return base::Fail(std::string("json: cannot unmarshal into the target: ") + e.what());
          }
        }
      }));
}

}  // namespace tessivane::llm
