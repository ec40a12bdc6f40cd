// The file-block reply protocol's parser: a coding model's reply carries whole files and
// deletions between marker lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

struct FileBlock {
  std::string Path;     // exactly as the model wrote it, trimmed
  std::string Content;  // the complete new file content; empty for a deletion
  bool Delete = false;

  bool operator==(const FileBlock&) const = default;
};

// The blocks of a reply in their order in the text; never fails, a reply without blocks gives
// an empty list.
std::vector<FileBlock> ParseFileBlocks(std::string_view reply);

namespace detail {
// The lines strictly inside a fence that wraps all non-blank lines, else the lines unchanged.
std::vector<std::string_view> stripWrappingFence(const std::vector<std::string_view>& lines);
}  // namespace detail

}  // namespace tessivane::agentloop
