// JSON and time helpers shared by the run-record files of this package: field-by-field decoding
// with encoding/json's tolerance (wrong types are reported but the other fields still decode),
// and the RFC 3339 time form used in every run-folder file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/times.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

namespace detail {

using ojson = nlohmann::ordered_json;

// Compact and two-space indented JSON text.
std::string EncodeCompact(const ojson& v);
std::string EncodeIndent(const ojson& v);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in UTC with "Z".
std::string FormatTime(Time t);
// Parses RFC 3339 with an optional fraction and "Z" or a numeric offset.
std::optional<Time> ParseTime(std::string_view text);
// "2006-01-02 15:04:05" in UTC; the zero time gives 0001-01-01 00:00:00.
std::string FormatDateTime(Time t);

Time NowUTC();

// Go-style tolerant decoding of one object: each call reads one key; a value of the wrong type
// records the first error and leaves the target untouched; null and absent keys are skipped.
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {}

  void Str(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Int(const char* key, int& out);
  void Float(const char* key, double& out);
  void Bool(const char* key, bool& out);
  void TimeVal(const char* key, Time& out);
  void StrList(const char* key, std::vector<std::string>& out);
  void StrMap(const char* key, std::map<std::string, std::string>& out);
  // Any JSON object (null leaves `out` untouched); other kinds are an error.
  void Object(const char* key, nlohmann::json& out);
  // The raw value when present and not null.
  const nlohmann::json* Raw(const char* key) const;

  void Fail(const std::string& what);
  const std::optional<base::Error>& err() const { return err_; }

 private:
  const nlohmann::json& obj_;
  std::optional<base::Error> err_;
};

// Parses JSON text; nullopt when it is not valid JSON.
std::optional<nlohmann::json> ParseJSON(std::string_view text);

// Integer value of a JSON number that is an integer or a double (truncated), as Go's
// "machine integer, 64-bit integer or double" check of untyped values.
std::optional<int64_t> NumberValue(const nlohmann::json& v);

}  // namespace detail
}  // namespace tessivane::agentloop
