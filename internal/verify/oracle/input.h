// The records that describe one function to the function oracle: the function itself, its
// callers with their call-site facts, sibling functions, field flows, callee specs, library
// contracts and semantic environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/core/semantic.h"
#include "internal/verify/spec/spec.h"
#include "internal/verify/types.h"

namespace tessivane::verify::oracle {

struct CallSiteFacts {
  std::string FileRole;
  int64_t Line = 0;
  std::vector<ArgFact> Args;
  std::string Guard;
  std::string Awaited;
  std::vector<std::string> Checked;
  bool Analyzed = false;
};

struct CallerSnippet {
  std::shared_ptr<spec::CallerContext> Context;
  std::string Caller;
  std::string Snippet;
  std::string Usage;
  std::string UsageDetail;
  std::shared_ptr<CallSiteFacts> Site;
};

struct Sibling {
  std::string Name;
  std::vector<std::string> Params;
  std::string Signature;
  std::vector<std::string> Lines;
};

struct FieldUse {
  std::string Method;
  std::vector<std::string> Lines;
};

struct FieldFlow {
  std::string Field;
  std::string CreatedIn;
  std::string Created;
  std::vector<FieldUse> Uses;
};

struct PromptSection {
  std::string Name;
  std::string Body;
};

// The text of a declaration a function depends on; empty when unknown.
using DeclarationTextFunc = std::function<std::string(const core::DeclarationRef&)>;

struct Input {
  std::map<std::string, std::string> CalleeBodies;
  int64_t LineStart = 0;
  std::string Name;
  std::string QualifiedName;
  std::string File;
  verify::Lang Lang;
  std::string Doc;
  std::string SignatureText;
  std::string BodyText;
  std::string FileRole;
  Spec Static;
  std::map<std::string, Spec> CalleeSpecs;
  std::vector<LibraryContract> LibraryContracts;
  std::vector<CallerSnippet> Callers;
  std::vector<Sibling> Siblings;
  std::vector<FieldFlow> FieldFlows;
  std::map<std::string, std::string> TypeModules;
  std::string CallerConsensus;
  std::vector<std::string> ClosureCaptures;
  std::vector<core::FunctionDependency> Environment;
  DeclarationTextFunc DeclarationText;  // never serialised
  std::vector<std::string> CallSpellings;
  std::string EnvironmentHash;
  bool ScopeAnalysisUnavailable = false;
  std::vector<RuleRef> ExistingRules;
};

base::OrderedJson ToJson(const CallSiteFacts& v);
base::OrderedJson ToJson(const CallerSnippet& v);
base::OrderedJson ToJson(const Sibling& v);
base::OrderedJson ToJson(const FieldUse& v);
base::OrderedJson ToJson(const FieldFlow& v);
base::OrderedJson ToJson(const PromptSection& v);

// The LIBRARY CONTRACTS prompt section: at most `maxCount` contracts (below 1: no limit) within
// `budget` bytes (0: no budget; the first contract is always written), and a line counting the
// ones left out. Empty for no contracts.
std::string renderLibraryContracts(const std::vector<LibraryContract>& contracts, int maxCount,
                                   int64_t budget);
std::string renderLibraryContract(const LibraryContract& c);

}  // namespace tessivane::verify::oracle
