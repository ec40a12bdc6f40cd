// The role of a source file (production source, test, fixture, benchmark, generated code or
// example), from its path and the head of its content.
#pragma once

#include <string>
#include <string_view>

namespace tessivane::verify {

// One of "source", "test", "fixture", "bench", "generated", "example", "unknown".
std::string FileRole(std::string_view path, std::string_view content);

// Rules on the lower-cased base name of a path.
bool fixtureBase(std::string_view base);
bool generatedBase(std::string_view base);
bool benchBase(std::string_view base);
bool testBase(std::string_view base);

}  // namespace tessivane::verify
