// Deterministic wording predicates over contract clauses: term matching at a left word boundary,
// standalone tokens, path-free text, the dynamic-behaviour test, the tool-selection test and the
// source-shape test (a clause that only fixes the static shape of the source). Pure functions
// without state; callers pass lower-cased text where a boundary test is made.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tessivane::agentloop::detail {

// Lower-case ASCII letters, digits and '_'; every other byte is a word boundary.
bool contractProofTokenChar(char c);

// True when any term matches: terms made only of ASCII letters at a left word boundary, any other
// term as a plain substring.
bool containsContractProofTerm(std::string_view text, std::span<const std::string_view> terms);
bool containsContractProofTerm(std::string_view text,
                               std::initializer_list<std::string_view> terms);
bool containsContractProofTermLeftBound(std::string_view text, std::string_view term);
// "author", "authors", "authored", "authoring", "authorship", "author's", "authors'" never match
// the term "auth".
bool contractProofTermIsFalseInflection(std::string_view text, size_t index, std::string_view term);
bool containsContractStandaloneToken(std::string_view text, std::string_view token);

// Every word that, without surrounding brackets, quotes and punctuation, holds "/" or "." is
// emptied; the words are joined again with single spaces.
std::string contractProofTextWithoutWorkspacePaths(std::string_view text);
bool contractClauseHasDynamicBehavior(std::string_view text);

bool isContractSourceShape(std::string_view clause);
bool contractToolSelectionDirective(std::string_view clause);

bool contractExplicitESMImportRequirement(std::string_view clause);
bool contractESMImportDeclaration(std::string_view line);
bool contractExplicitPageRoutePlacement(std::string_view clause, std::string_view lower);
bool contractLeadingPageArtifactAction(std::string_view lower);
bool contractHasLiteralRoutePath(std::string_view clause);
bool contractExplicitNamedArtifactAction(std::string_view clause, std::string_view lower);
bool contractPathLikeArtifactToken(std::string_view word);
bool contractNamedFileArtifactAction(std::string_view lower);
bool contractSeededArtifactAction(std::string_view clause, std::string_view lower);
bool contractBareArtifactClause(std::string_view clause);

// Removes any run of list-marker characters ("-*+0123456789. )\t") from the left.
std::string_view trimContractListMarkers(std::string_view s);
// Trims the bracket-and-quote set "`'\"()[]{}<>,.;:" from both ends.
std::string_view trimContractBracketsAndQuotes(std::string_view s);

}  // namespace tessivane::agentloop::detail
