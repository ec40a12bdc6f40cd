// Helpers shared by the files of the extraction package; not for use outside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/types.h"

namespace tessivane::extract::detail {

using Node = astmirror::Node;

// Nesting beyond this many levels is not followed by the nested-type readers; the rest of the
// node is read as its own text.
inline constexpr int kMaxTypeDepth = 256;

// The node's bytes, with offsets clamped to the source; "" for no node.
std::string_view text(const Node* n, std::string_view src);
std::string trimSpace(std::string_view s);
const Node* firstNamed(const Node* n);

// Type text normalisation: the normal text and whether the type admits no value.
struct NormType {
  std::string text;
  bool nullable = false;
};
NormType normalizeTSType(const Node* n, std::string_view src);
std::string tsTypeArgText(const Node* n, std::string_view src);
bool tsAdmitsNullish(const Node* n, std::string_view src);
bool tsNullableAfterAwait(const Node* n, std::string_view src);
NormType normalizePyType(const Node* n, std::string_view src);
NormType normalizeGoType(const Node* n, std::string_view src);
bool goNamedTypeNilable(std::string_view name, std::string_view src);

// The cache of name lookups in one source: the slot for `key` (empty when not yet looked up).
std::optional<std::optional<std::string>>* lookupCache(std::string_view src,
                                                       const std::string& key);

// Passing facts of a parameter type.
struct memberFacts {
  std::string by, writable;
  bool operator==(const memberFacts&) const = default;
};
memberFacts tsFactsNode(const Node* n, std::string_view src);
memberFacts tsFactsString(std::string_view t, std::string_view src);
// Present (possibly empty) when the doc text holds "@param".
std::optional<std::map<std::string, std::string>> jsdocParamTypes(std::string_view doc);
memberFacts pyFacts(std::string_view annotation, std::string_view name, bool first,
                    std::string_view src);
memberFacts goFacts(const Node* n, std::string_view src);
// The declaration line of a type named `name` in the same file, for "go", "js", "py", "java".
std::optional<std::string> sameFileDecl(std::string_view lang, std::string_view src,
                                        std::string_view name);
memberFacts declFacts(std::string_view line);
memberFacts combineMembers(const std::vector<memberFacts>& pairs);
std::vector<std::string> splitTopLevel(std::string_view s, char sep);

// Signatures.
std::string rawTypeText(const Node* n, std::string_view src);
std::string defaultText(const Node* n, std::string_view src);
std::set<std::string> iteratedIdentifiers(std::string_view lang, std::string_view src,
                                          const Node* fn);
struct Signature {
  std::vector<verify::Param> inputs;
  verify::Output output;
  verify::ArityFacts arity;
  bool complete = false;
  bool typedOutput = false;
};
Signature analyzeSignature(std::string_view lang, std::string_view src, const Node* fn,
                           const std::vector<std::string>& params,
                           const std::set<std::string>& iterated, std::string_view doc);
// What the C/C++, Java, Kotlin and Rust readers return.
struct ReaderResult {
  std::vector<verify::Param> params;
  verify::Output output;
  verify::ArityFacts arity;
  bool typed = false;
};
ReaderResult cxxSignature(std::string_view src, const Node* fn);
ReaderResult javaSignature(std::string_view src, const Node* fn);
ReaderResult kotlinSignature(std::string_view src, const Node* fn);
ReaderResult rustSignature(std::string_view src, const Node* fn);
verify::ErrorModel rustSignatureErrorModel(std::string_view src, const Node* fn);
// The record of a C-style "..." parameter.
verify::Param cVariadicRecord();
bool goResultTuple(std::string_view lang, std::string_view src, const Node* fn);

// Error model and the callees whose results are returned.
std::pair<verify::ErrorModel, std::vector<std::string>> analyzeErrorModel(
    std::string_view lang, std::string_view src, const Node* fn, bool resultTuple,
    const verify::Output& out);
std::string calleeName(std::string_view lang, const Node* fn, std::string_view src);
std::string calleeNameJS(const Node* n, std::string_view src);
std::string calleeNamePy(const Node* n, std::string_view src);
std::string calleeNameGo(const Node* n, std::string_view src);
std::string receiverName(const Node* n, std::string_view src);
// A path text with all white space removed and every "::" written ".".
std::string scopedName(std::string_view t);

// Receiver and returned member.
std::string methodReceiver(std::string_view lang, std::string_view src, const Node* fn,
                           const std::vector<verify::Param>& inputs);
bool returnsSharedRef(std::string_view lang, std::string_view src, const Node* fn);
std::string intentFromDoc(std::string_view doc);

// A rewritten copy of a Rust, Java, C, C++ or Kotlin function tree read with the JavaScript
// node kinds; null for the other languages, whose trees are read as they are.
std::unique_ptr<Node> normalizeMirror(std::string_view lang, std::string_view src, const Node* fn);

// Call sites of the subtree of `start` in source order, each with its callee name; nested
// function declarations (and, outside the rewritten languages, function values that are not
// iteration callbacks) are not entered.
bool isIterationCallbackSlot(std::string_view src, const Node* args);
void collectCallSites(std::string_view lang, std::string_view src, const Node* fn,
                      const Node* start,
                      const std::function<void(const std::string&, const Node*)>& visit);
// The identifier uses and the direct writes of one function body, by name, built with one walk
// so that the uses of every bound call result are found without walking the body again.
struct usageScope {
  std::string lang;
  std::string_view src;
  const Node* fn = nullptr;
  const Node* body = nullptr;
  // Identifier uses in walk order.
  std::unordered_map<std::string, std::vector<const Node*>> uses;
  // For each direct write of a name, the outermost assignment-like node the walk meets holding it.
  std::unordered_map<std::string, std::vector<const Node*>> writes;
  usageScope(std::string_view lang, std::string_view src, const Node* fn, const Node* body);
};
// How the result of one call is used: the uses of the result, then its try guard.
std::vector<verify::UsageFact> usageOfCall(const usageScope& scope, const Node* call);
std::vector<verify::UsageFact> usageOfCall(std::string_view lang, std::string_view src,
                                           const Node* fn, const Node* body, const Node* call);
std::vector<verify::UsageFact> usageOfCallResult(const usageScope& scope, const Node* call);
std::optional<verify::UsageFact> classifyUse(std::string_view lang, std::string_view src,
                                             const Node* node);
verify::UsageFact classifyCmp(std::string_view src, const Node* op, const Node* node);
std::string useDetail(std::string_view src, const Node* node, const Node* parent);
std::string argumentOf(std::string_view src, const Node* call);
std::optional<std::string> intLiteralText(const Node* n, std::string_view src);
std::string noSpaces(std::string_view t);
std::vector<verify::UsageFact> usagesOfIdent(const usageScope& scope, const std::string& name,
                                             const Node* binding);
std::vector<verify::UsageFact> goTupleUsage(const usageScope& scope, const Node* decl);
// Error guards and language rules on a call result.
std::optional<std::string> tryGuardOf(std::string_view lang, std::string_view src,
                                      const Node* call);
std::vector<std::string> catchTypesOf(const Node* clause, std::string_view src);
std::vector<std::string> exceptTypesOf(const Node* clause, std::string_view src);
std::optional<verify::UsageFact> classifyUseFamily(std::string_view lang, std::string_view src,
                                                   const Node* node, const Node* parent);
std::string rustPatternCheck(const Node* pattern, std::string_view src);
std::string mutatingCallOn(std::string_view src, const Node* member);
struct binding {
  std::string name;
  const Node* node = nullptr;
};
std::optional<binding> bindingOf(std::string_view lang, std::string_view src, const Node* node,
                                 const Node* parent);
bool isReassigned(const usageScope& scope, const std::string& name, const Node* bindingNode);
// "js" for the languages whose trees are rewritten onto the JavaScript kinds, else the code.
std::string mirrorFamily(std::string_view lang);
void attachUsage(std::string_view lang, std::string_view src, const Node* fn,
                 std::vector<verify::CallFact>& calls);

// Language families.
std::string syntaxOf(std::string_view lang);
bool normalizedFamily(std::string_view lang);
bool thisReceiverFamily(std::string_view lang);
bool lockFamily(std::string_view lang);
std::string lockKind(std::string_view lang);
// Whether a call of `callee` reaches files, the console, the network, the environment,
// processes, sleeping timers or a logger.
bool isIOCalleeFor(std::string_view lang, std::string_view callee);
// "thread", "task", "timer", "process" or "" for a call of `callee` (`isNew`: a constructor
// call) in the rewritten languages.
std::string spawnKind(std::string_view lang, std::string_view callee, bool isNew);
// The synchronisation kind of a call in the rewritten languages, or "".
std::string syncKind(std::string_view lang, std::string_view callee, bool isNew);
// A C++ scoped lock guard type; a C++ thread object type.
bool raiiLockType(std::string_view t);
bool cxxThreadType(std::string_view t);

// Vocabulary of mutating, read-only and wrapping callees. A family table maps a language key to
// a set of names; `familyLookup` consults only the key's entry when the table has one (even an
// empty one) and the generic set otherwise.
using NameSet = std::set<std::string, std::less<>>;
using FamilyTable = std::map<std::string, NameSet, std::less<>>;
const FamilyTable& familyMutators();
const NameSet& passMutators();
const FamilyTable& familyMutatingFunctions();
const NameSet& mutatingFunctions();
const FamilyTable& familyReadOnlyMethods();
const NameSet& readOnlyMethods();
const FamilyTable& familyReadOnlyFunctions();
const NameSet& readOnlyFunctions();
const FamilyTable& familyWrapperCallees();
bool familyLookup(const FamilyTable& family, const NameSet& generic, std::string_view lang,
                  std::string_view name);
// Method names compare with the member name of the callee; function names with the whole callee
// text (Rust and C++ paths in their dotted form).
bool isMutatorMethod(std::string_view lang, std::string_view name);
bool isMutatingFunction(std::string_view lang, std::string_view name);
bool isReadOnlyMethod(std::string_view lang, std::string_view name);
bool isReadOnlyFunction(std::string_view lang, std::string_view name);
bool isWrapperCallee(std::string_view lang, std::string_view name);

// Call sites. `lineBase` is the offset line 1 starts at; `receiver` is the method receiver's
// name, counted as a parameter.
std::vector<verify::CallSite> analyzeCallSites(std::string_view lang, std::string_view src,
                                               const Node* fn, uint32_t lineBase,
                                               const std::vector<verify::Param>& params,
                                               std::string_view receiver);
// Mutating method names of "js" and "py", whose values the family table of mutating methods
// leaves to the generic set.
const FamilyTable& mutatingMethods();
// The expression a wrapper ("(x)", "await x", "x?", "x!", "x as T", ...) holds, or null for any
// other node.
const Node* unwrapOnce(const Node* n);
const Node* unwrapFully(const Node* n);
// The expression an access chain (a.b[i].c, (await f()).x, this.items) starts from, or null.
const Node* chainRoot(const Node* n);
// The text without white space, cut to `limit` bytes with "…" as its last character.
std::string compactDetail(std::string_view t, size_t limit);

}  // namespace tessivane::extract::detail
