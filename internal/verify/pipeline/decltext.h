// Context the oracle input carries beside the function itself: the declaration texts its
// environment points to, the flows of the object fields a method touches, and the packages of
// the types it and its callees use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/semantic.h"
#include "internal/verify/graph/graph.h"
#include "internal/verify/oracle/input.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::verify::pipeline {

struct SymbolOutcome;

// Declaration statements by target key, shared by every run of one engine.
class declarationTexts {
 public:
  void capture(const std::vector<core::FunctionDependency>& deps,
               const std::unordered_map<std::string, std::string>& contents);
  std::string lookup(const core::DeclarationRef& ref) const;
  base::Status recoverMissing(const base::Context& ctx,
                              const std::vector<core::FunctionEnvironment>& envs,
                              const std::vector<parse::FileSource>& files,
                              std::string_view sourceRoot,
                              const std::unordered_map<std::string, std::string>& fingerprints);

 private:
  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> text;
};

// The statement that starts at 1-based `line`, up to 400 lines, balanced in brackets.
std::string declarationStatement(std::string_view contents, int64_t line);

std::vector<oracle::FieldFlow> fieldFlowsOf(const graph::Graph* g,
                                            const std::vector<std::string>& bodies, int index,
                                            const std::vector<FieldFact>& fields);
std::set<std::string, std::less<>> instanceNames(std::string_view body, std::string_view owner,
                                                 std::string_view typeName);
bool touchesMember(std::string_view line, std::string_view member,
                   const std::set<std::string, std::less<>>& names);
bool assignsField(std::string_view line, std::string_view owner, std::string_view name);

std::optional<std::map<std::string, std::string>> typeModulesOf(
    const graph::Graph& g, const std::vector<SymbolOutcome>& outcomes, int index);

}  // namespace tessivane::verify::pipeline
