// Prompt pieces shared by the function oracle, the finding confirmation and the rule oracle:
// declaration capping and TYPE SPECS, the static-facts section, the call-site, callee, binding and
// environment sections, and the language tables.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/semantic.h"
#include "internal/verify/oracle/input.h"
#include "internal/verify/types.h"

namespace tessivane::verify::oracle {

// ---- Declarations, type specs and language tables ----------------------------------------------

using IdentSet = std::set<std::string, std::less<>>;

// The lower-cased identifiers of a body longer than two characters that are not stop words.
IdentSet BodyIdents(std::string_view body);
// A declaration shortened to its header, the members that matter to the body and its closer.
std::string capDeclaration(std::string_view decl, const IdentSet& idents);
bool declMethodStart(std::string_view trimmed);
bool declMentioned(std::string_view line, const IdentSet& idents);
// Groups kept lines into units: [first, last] index pairs.
std::vector<std::pair<size_t, size_t>> declUnits(const std::vector<std::string>& lines);

std::string renderTypeSpecs(const std::vector<TypeSpec>& decls, const IdentSet& idents);
std::string renderTypeSpecsBounded(const std::vector<TypeSpec>& decls, const IdentSet& idents,
                                   int64_t budget);
// Removes key=value tokens whose value is a placeholder or empty, and trailing spaces.
std::string stripUnknownTokens(std::string_view text);

struct LanguageSemantics {
  std::string Family;
  std::vector<std::string> Langs;
  std::vector<std::string> Lines;
};
struct LanguageSemanticsResult {
  const LanguageSemantics* Entry = nullptr;
  bool Known = false;
};
LanguageSemanticsResult LanguageSemanticsFor(std::string_view lang);
const std::vector<LanguageSemantics>& languageSemantics();

// The package a source path belongs to: the innermost directory that is not a generic name.
std::string PackageOf(std::string_view path);

// ---- Static facts
// --------------------------------------------------------------------------------

std::string renderStaticFacts(std::string_view lang, std::string_view role,
                              std::string_view context, std::string_view contextCaller,
                              const Spec& spec);
std::string RenderStaticFactsWithRole(const Spec& spec, std::string_view role);
std::string renderArityLine(const ArityFacts& a);
void renderParams(std::string& out, std::string_view prefix, const std::vector<Param>& params);
std::string renderParamItem(size_t pos, const Param& p);
std::string factType(std::string_view raw, std::string_view type);
std::string factSet(std::string_view vocabulary, const std::vector<std::string>& values);
std::string renderConcurrencyLine(std::string_view lang, std::string_view context,
                                  std::string_view contextCaller, const Spec& spec);
bool idleConcurrency(std::string_view line, const Spec& spec);
std::string errorModelKind(const Spec& spec);
std::string errorModelLine(const Spec& spec);
std::string loopBound(std::string_view bound, std::string_view pattern);
std::string returnsLine(const Output& out);

// ---- Call sites, callees, bindings and environment ---------------------------------------------

std::string renderCallSites(const std::vector<CallerSnippet>& callers, int maxSites,
                            int64_t budget);
std::string renderCallSite(const CallerSnippet& c);
std::string renderArgs(const std::vector<ArgFact>& args);
bool callSiteLess(const CallerSnippet& a, const CallerSnippet& b);
std::string renderCalleeContracts(const std::map<std::string, Spec>& callees,
                                  const IdentSet& idents);
void renderCalleeSpec(std::string& out, const Spec& spec, const IdentSet& idents);
std::string renderCalleeIntents(const std::map<std::string, Spec>& callees);
std::string renderUsedBindings(const std::vector<core::FunctionDependency>& deps);
std::string resolvedEnvironmentText(const Input& in);
std::string compactResolvedEnvironment(int budget, const Input& in);
std::string environmentDependencyKey(const core::FunctionDependency& d);
bool isRuntimeBinding(const core::FunctionDependency& d);
bool isResolvedResolution(std::string_view resolution);

}  // namespace tessivane::verify::oracle
