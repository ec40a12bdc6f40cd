// Rewrites of a model-written JavaScript/TypeScript test that fix its usual mistakes before it
// is written to disk. Each returns the new code and whether it changed anything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testintel/plugins.h"

namespace tessivane::testintel {

Correction correctComponentImport(const std::string& code, const std::string& symbol,
                                  bool is_default, const std::vector<std::string>& specifiers);
std::string normalizeSpec(std::string_view spec);
struct ClauseFix {
  std::string clause;
  bool fixed = false;
};
ClauseFix fixClause(std::string_view clause, const std::string& symbol, bool is_default);
std::string importedName(std::string_view entry);
std::string rebuildClause(const std::string& default_binding, const std::string& namespace_binding,
                          const std::vector<std::string>& entries);
Correction rewriteRequireMockAccess(const std::string& code);
bool hasNamedImport(const std::string& code, const std::string& name, const std::string& module);
std::string injectNamedImports(const std::string& code,
                               const std::map<std::string, std::string>& names);
long lastImportEnd(const std::string& code);
Correction wrapMockedFactoryFns(const std::string& code);
size_t jsValueEnd(std::string_view code, size_t start);
Correction disambiguateHeadingQueries(const std::string& code);
Correction ensureJestDomImport(const std::string& code, const std::string& specifier);
Correction downgradeJestDomMatchers(const std::string& code);

}  // namespace tessivane::testintel
