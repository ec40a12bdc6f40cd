// Facts about a JavaScript or TypeScript module that a model writing its test cannot guess: the
// export under test and how to import it, whether jest-dom is there, what the module and its
// local dependencies export, and the React test-writing guidance built from them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/index/parse/import_export.h"

namespace tessivane::testintel {

using index::parse::ParseExport;
using index::parse::ParseImport;
// Alias prefix -> folder relative to the package root.
using Aliases = std::map<std::string, std::string>;

struct exportFact {
  std::string name;
  bool isDefault = false;
};

struct depFact {
  std::string specifier;  // as the importing file writes it
  std::vector<exportFact> exports;
};

struct PrimaryExport {
  std::string symbol;
  bool isDefault = false;
  bool found = false;
};

// `import S from "P";` for a default export, else `import { S } from "P";`.
std::string importLine(const std::string& symbol, bool is_default, const std::string& specifier);

PrimaryExport primaryExport(const std::vector<ParseExport>& exports);
std::string describeParseExports(const std::vector<ParseExport>& exports);
std::string describeExportFacts(const std::vector<exportFact>& facts);
// The local modules the file imports with their value exports, sorted by specifier, at most 24.
std::vector<depFact> localDeps(const std::string& root, const Aliases& aliases,
                               const std::string& file, const std::vector<ParseImport>& imports);
std::string resolveModuleFileOnDisk(const std::string& root, const Aliases& aliases,
                                    const std::string& file, const std::string& specifier);
bool fileExists(const std::string& path);
std::optional<base::Json> readPackageJSON(const std::string& path);
bool vitestPackage(const std::string& root);
bool jestDomAvailable(const std::string& root);
std::string jestDomImportSpecifier(const std::string& root);
std::string frameworkMockGuidance(const std::vector<ParseImport>& imports, bool fetch);
std::string buildGuidance(const std::string& symbol, bool is_default,
                          const std::vector<std::string>& specifiers,
                          const std::vector<ParseExport>& exports, const std::string& root,
                          const std::string& file, const Aliases& aliases, bool fetch,
                          bool jest_dom, const std::vector<ParseImport>& imports,
                          const std::string& jest_dom_specifier);

}  // namespace tessivane::testintel
