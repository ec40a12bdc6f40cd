// Keys of the back end's verification cache: "kx:ve:<engine>:<hash>:<group>:<field>".
#pragma once

#include <string>
#include <string_view>

namespace tessivane::vekey {

// The key of a record kind ("verdict", "intent", "spec", "response" or "rule:<id>"), engine
// version and content hash; empty when the kind is unknown or a segment is blank or holds a
// colon, space, tab, carriage return or line feed.
std::string CacheKey(std::string_view kind, std::string_view engineVersion,
                     std::string_view contentHash);

}  // namespace tessivane::vekey
