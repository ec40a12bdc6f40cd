// An ordered list of HTTP header fields with case-insensitive lookup, shared by the HTTP client
// and server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::base {

// Whether two ASCII texts are equal ignoring letter case (header names, schemes, tokens).
bool EqualFoldAscii(std::string_view a, std::string_view b);

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier ones with the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended where the first one stood).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // The value of the first field of that name.
  std::optional<std::string> Get(std::string_view name) const;
  // The value of the first field of that name, or "" when there is none.
  std::string GetOr(std::string_view name, std::string_view fallback = {}) const;
  bool Has(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tessivane::base
