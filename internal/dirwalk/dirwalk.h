// Folder walks over a project: which folders a walk visits and how to climb towards the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::dirwalk {

// The folders from `dir` up to and including `root`, nearest first; both are cleaned lexically.
// A folder outside root (or root itself) gives root alone. Marker-file searches climb with it.
std::vector<std::string> UpTo(std::string_view dir, std::string_view root);

}  // namespace tessivane::dirwalk
