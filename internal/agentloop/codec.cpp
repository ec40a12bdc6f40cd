#include "internal/agentloop/codec.h"

#include <cmath>
#include <cstdio>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tessivane::agentloop::detail {
std::string EncodeCompact(const ojson& v) {
  return base::Marshal(v).value_or("");
}

std::string EncodeIndent(const ojson& v) {
  return base::MarshalIndent(v).value_or("");
}

std::string FormatTime(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(t);
}

std::string FormatDateTime(Time t) {
  using namespace std::chrono;
  if (IsZero(t)) return "0001-01-01 00:00:00";
  std::string s = FormatTime(floor<seconds>(t));
  // "YYYY-MM-DDTHH:MM:SSZ"
  s[10] = ' ';
  s.pop_back();
  return s;
}

std::optional<Time> ParseTime(std::string_view text) {
  // The zero time of the files' writers is year 1, which lies outside what a 64-bit nanosecond
  // clock can hold; it reads back as the zero value.
  if (text.starts_with("0001-01-01T00:00:00") && text.size() <= 30) {
    std::string_view rest = text.substr(19);
    size_t i = 0;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && rest[i] == '0') ++i;
    }
    rest = rest.substr(i);
    if (rest == "Z" || rest == "+00:00" || rest == "-00:00") return Time{};
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
}

Time NowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void FieldReader::Fail(const std::string& what) {
  if (!err_) err_ = base::Error("json: " + what);
}

const nlohmann::json* FieldReader::Raw(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::Str(const char* key, std::string& out) {
  if (auto* v = Raw(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      Fail(std::string("cannot unmarshal into field ") + key + " of type string");
  }
}

void FieldReader::Int(const char* key, int64_t& out) {
  if (auto* v = Raw(key)) {
    if (v->is_number_integer())
      out = v->get<int64_t>();
    else
      Fail(std::string("cannot unmarshal into field ") + key + " of type int");
  }
}

void FieldReader::Int(const char* key, int& out) {
  int64_t v = out;
  Int(key, v);
  out = static_cast<int>(v);
}

void FieldReader::Float(const char* key, double& out) {
  if (auto* v = Raw(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      Fail(std::string("cannot unmarshal into field ") + key + " of type float64");
  }
}

void FieldReader::Bool(const char* key, bool& out) {
  if (auto* v = Raw(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      Fail(std::string("cannot unmarshal into field ") + key + " of type bool");
  }
}

void FieldReader::TimeVal(const char* key, Time& out) {
  if (auto* v = Raw(key)) {
    std::optional<Time> t;
    if (v->is_string()) t = ParseTime(v->get<std::string>());
    if (t)
      out = *t;
    else
      Fail(std::string("cannot parse time of field ") + key);
  }
}

void FieldReader::StrList(const char* key, std::vector<std::string>& out) {
  if (auto* v = Raw(key)) {
    if (!v->is_array()) {
      Fail(std::string("cannot unmarshal into field ") + key + " of type []string");
      return;
    }
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_string())
        list.push_back(e.get<std::string>());
      else if (e.is_null())
        list.emplace_back();
      else
        Fail(std::string("cannot unmarshal into field ") + key + " of type string");
    }
    out = std::move(list);
  }
}

void FieldReader::StrMap(const char* key, std::map<std::string, std::string>& out) {
  if (auto* v = Raw(key)) {
    if (!v->is_object()) {
      Fail(std::string("cannot unmarshal into field ") + key + " of type map");
      return;
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_string())
        out[it.key()] = it.value().get<std::string>();
      else if (!it.value().is_null())
        Fail(std::string("cannot unmarshal into field ") + key + " of type string");
    }
  }
}

void FieldReader::Object(const char* key, nlohmann::json& out) {
  if (auto* v = Raw(key)) {
    if (v->is_object())
      out = *v;
    else
      Fail(std::string("cannot unmarshal into field ") + key + " of type map");
  }
}

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  auto v = base::DecodeStrict(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<int64_t> NumberValue(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

}  // namespace tessivane::agentloop::detail
