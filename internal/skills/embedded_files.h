// The built-in skill catalog, embedded in the program at build time (a generated source holds the
// bytes of every file under bundled/), listed in ascending path order.
#pragma once

#include <span>
#include <string_view>

namespace tessivane::skills {

struct EmbeddedFile {
  std::string_view path;  // e.g. "bundled/catalog.json"
  std::string_view data;
};

std::span<const EmbeddedFile> bundledFiles();

}  // namespace tessivane::skills
