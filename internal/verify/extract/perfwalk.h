// The complexity walk over one Go, JavaScript or Python function body: loops with their bounds,
// calls with the loops around them, self recursion and termination.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {

struct PerfResult {
  verify::PerfSummary summary;
  std::vector<verify::CallFact> calls;
  std::vector<verify::BodyHazard> hazards;
};

PerfResult analyzePerf(std::string_view family, std::string_view src, const Node* fn,
                       const std::map<std::string, std::string>& sizeOf,
                       const std::map<std::string, std::string>& typeOf, std::string_view selfName);
PerfResult perfUnknown(std::string_view family, std::string_view src, const Node* fn);

bool isConstantBound(std::string_view b);
std::map<std::string, std::string> iteratedLocalBindings(std::string_view family,
                                                         std::string_view src, const Node* fn);
std::string goRangeValueName(const Node* stmt, std::string_view src);
bool jsClassicForIsOverLength(const Node* stmt);
std::string jsPatternName(const Node* left, std::string_view src);
// The element variable of a for-of loop; empty for a for-in loop over keys.
std::string jsForOfElementName(const Node* stmt, std::string_view src);
std::string firstParamName(const Node* fn, std::string_view src);
std::map<std::string, bool> stringInitializedLocals(std::string_view family, std::string_view src,
                                                    const Node* fn);
// A break, return, goto, raise or throw, or a call of panic or an exit function, anywhere below.
bool hasExit(std::string_view family, const Node* n, std::string_view src);
std::set<std::string> assignedIdentifiers(const Node* n, std::string_view src);

// Body hazards of one function, in detector order (Python detectors so far).
std::vector<verify::BodyHazard> bodyHazards(std::string_view lang, std::string_view src,
                                            const Node* fn, std::string_view name,
                                            std::string_view doc,
                                            const std::vector<verify::Param>& inputs);

std::vector<verify::BodyHazard> goHandleLeak(const Node* body, std::string_view src);
std::vector<verify::BodyHazard> goSharedMapGoroutineWrite(const Node* body, std::string_view src);
std::vector<verify::BodyHazard> goIntAccumOverflow(const Node* body, std::string_view src);

std::string upperCopy(std::string_view s);
std::vector<verify::BodyHazard> jsMutationDuringIteration(const Node* body, std::string_view src);
std::vector<verify::BodyHazard> jsMapGetUnguardedChain(const Node* body, std::string_view src);
std::vector<verify::BodyHazard> jsMoneyFloatSum(const Node* body, std::string_view src,
                                                std::string_view name);
std::vector<verify::BodyHazard> weakValidatorVsDoc(const Node* body, std::string_view src,
                                                   std::string_view name, std::string_view doc);
std::vector<verify::BodyHazard> countAllVsDoc(std::string_view lang, const Node* body,
                                              std::string_view src, std::string_view name,
                                              std::string_view doc,
                                              const std::vector<verify::Param>& inputs);

struct encLoop {
  std::string bound, desc;
  bool overCollection = false;
};

struct walkCtx {
  std::string family;
  std::string_view src;
  std::map<std::string, std::string> sizeOf, localSizeOf, typeOf;
  std::string selfName;
  std::map<std::string, bool> initializedToString;
  std::vector<verify::LoopFact> loops;
  std::vector<verify::CallFact> calls;
  std::vector<verify::BodyHazard> hazards;
  std::vector<std::vector<std::string>> terms;
  bool unknown = false;
  int64_t maxChain = 0;
  bool sawSelfCall = false, sawUnconditionalSelf = false, sawConditionalExitPrec = false;
  std::map<std::string, std::string> elemVars;

  // Enclosing loops are a persistent list: each entry links to the one around it, so handing a
  // longer list to a body copies nothing. -1 is the empty list.
  struct LoopLink {
    encLoop loop;
    int outer;
    int size;
  };
  std::vector<LoopLink> links;
  int extend(int loops, encLoop l);
  std::vector<std::string> boundsOf(int loops) const;
  int depthOf(int loops) const { return loops < 0 ? 0 : links[loops].size; }

  std::string boundOfExpr(const Node* e) const;
  struct GoBound {
    std::string bound;
    bool noExit, overCollection;
  };
  GoBound goForBound(const Node* stmt) const;
  std::string jsClassicForBound(const Node* stmt) const;
  std::string pyIterableBound(const Node* right) const;
  void pyMembership(const Node* cmp, int loops);
  bool dataScaled(const std::string& bound) const;
  bool hasDataScaledBound(int loops) const;
  void noteSearchInLoop(const std::string& bound, int loops, const std::string& desc);
  void checkStringAccum(const Node* n, int loops);
  void checkNoProgress(const Node* cond, const Node* body);
  void noteEndlessGoLoop();
  void enterLoop(const std::string& bound, int loops);
  void run(const Node* start);
};

}  // namespace tessivane::extract::detail
