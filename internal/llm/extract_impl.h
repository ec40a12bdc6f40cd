// Template part of ExtractJSON: decoding into a type nlohmann can convert to.
#pragma once

#include <nlohmann/json.hpp>

namespace tessivane::llm {

template <typename T>
base::Status ExtractJSON(std::string_view reply, T& target) {
  return ExtractJSON(
      reply, JSONDecodeFunc([&target](const nlohmann::json& j) -> base::Status {
        try {
          T value = j.get<T>();
          target = std::move(value);
          return base::Ok();
        } catch (const nlohmann::json::exception& e) {
          return base::Fail(std::string("json: cannot unmarshal into the target: ") + e.what());
        }
      }));
}

}  // namespace tessivane::llm
