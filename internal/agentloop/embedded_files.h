// Files embedded in the program at build time (a generated source holds their bytes), listed in
// ascending path order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessivane::agentloop {

struct EmbeddedFile {
  std::string_view path;  // e.g. "devgraphs/library/call-hello.yaml"
  std::string_view data;
};

// The development graphs: devgraphs/flows/*.yaml and devgraphs/library/*.yaml.
std::span<const EmbeddedFile> developmentGraphFiles();

// The content of one embedded development-graph file, or nullopt.
std::optional<std::string_view> developmentGraphFile(std::string_view path);

}  // namespace tessivane::agentloop
