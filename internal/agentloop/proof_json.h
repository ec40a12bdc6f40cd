// JSON helpers shared by the proof documents' writers and readers (private to this package).
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace tessivane::agentloop::detail {

// The canonical encoding of a proof document: compact, members in the order built, Go's string
// escapes, and U+FFFD always written as \ufffd, so a payload keeps its bytes (and its digest)
// when a document whose texts held invalid UTF-8 is stored and read back.
inline base::Result<std::string> EncodeProofDocument(const base::OrderedJson& doc) {
  return base::Marshal(doc, {.escape_replacement_char = true});
}

// Sorts by the primary keys `keys(e)` (a list of texts), then by the element's whole canonical
// encoding, so elements with equal keys still have one order and the document one digest.
template <typename T, typename K, typename E>
void SortByKeysThenEncoding(std::vector<T>& items, K&& keys, E&& to_json) {
  using Key = std::pair<std::vector<std::string>, std::string>;
  std::vector<Key> order_keys;
  order_keys.reserve(items.size());
  for (const auto& e : items)
    order_keys.emplace_back(keys(e), EncodeProofDocument(to_json(e)).value_or(""));
  std::vector<size_t> idx(items.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::sort(idx.begin(), idx.end(),
            [&](size_t a, size_t b) { return order_keys[a] < order_keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : idx) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// A list member that is always written: null when it has no elements.
template <typename T, typename F>
base::OrderedJson JsonListOrNull(const std::vector<T>& items, F&& to_json) {
  if (items.empty()) return nullptr;
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& e : items) a.push_back(to_json(e));
  return a;
}

// Reads the list member `key` with `read`; a missing or null member gives an empty list.
template <typename T, typename F>
base::Status ReadJsonList(const base::Json& obj, std::string_view key, std::vector<T>* out,
                          F&& read) {
  out->clear();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array())
    return base::Fail("json: cannot unmarshal into field \"" + std::string(key) + "\"");
  for (const auto& e : *it) {
    auto v = read(e);
    if (!v) return base::Fail(v.error());
    out->push_back(std::move(*v));
  }
  return base::Ok();
}

inline base::Status ReadJsonString(const base::Json& obj, std::string_view key, std::string* out) {
  ASSIGN_OR_RETURN(auto v, base::GetString(obj, key));
  *out = v.value_or("");
  return base::Ok();
}

inline base::Status ReadJsonInt(const base::Json& obj, std::string_view key, int64_t* out) {
  ASSIGN_OR_RETURN(auto v, base::GetInt(obj, key));
  *out = v.value_or(0);
  return base::Ok();
}

inline base::Status ReadJsonBool(const base::Json& obj, std::string_view key, bool* out) {
  ASSIGN_OR_RETURN(auto v, base::GetBool(obj, key));
  *out = v.value_or(false);
  return base::Ok();
}

inline base::Status NeedJsonObject(const base::Json& j, std::string_view what) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into " + std::string(what));
  return base::Ok();
}

}  // namespace tessivane::agentloop::detail
