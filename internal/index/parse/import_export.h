// Structured import and export details of a source file, read with a few regular expressions:
// ES-module rules for JavaScript, TypeScript and MDX, import rules for Go, and otherwise the
// import strings the symbol parser already found.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::index::parse {

struct ParseImport {
  std::string Source;
  std::vector<std::string> Specifiers;
  std::string Kind;  // "value", "type", "package"; empty from the raw import strings
  int Line = 0;
};

struct ParseExport {
  std::string Name;
  std::string Kind;    // the declaring keyword, or "value"/"type" for an export list
  std::string Source;  // the from-clause of an export list
  bool IsDefault = false;
  int Line = 0;
};

struct ImportExportDetails {
  std::vector<ParseImport> imports;
  std::vector<ParseExport> exports;
};

ImportExportDetails structuredImportExportDetails(std::string_view rel_path, std::string_view text,
                                                  const std::vector<std::string>& raw_imports);

namespace detail {
std::vector<std::string> parseImportSpecifiers(std::string_view clause);
std::vector<std::string> parseNamedList(std::string_view list);
}  // namespace detail

}  // namespace tessivane::index::parse
