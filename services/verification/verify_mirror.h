// The contract mirror: one keyed memory per verified function in the Recollo memory service,
// holding the function's state and its enabled rules, so that coding agents reading the service
// find them. A function is written again only when its text changed since the last write of
// this process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/contract_check.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "services/swarm_memory_project.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

// Where mirrored memories go; the Recollo client is one.
class RecolloSetter {
 public:
  virtual ~RecolloSetter() = default;
  virtual base::Status Set(const base::Context& ctx, std::string_view projectID,
                           std::string_view keyPath, std::string_view content,
                           std::string_view category) = 0;
};

// The setter and memory project of a root; no setter or an empty id: the root is not mirrored.
struct RecolloTarget {
  std::shared_ptr<RecolloSetter> Setter;
  std::string ProjectID;
};
using RecolloTargetFunc = std::function<RecolloTarget(std::string_view root)>;

class ContractMirror {
 public:
  ContractMirror(std::shared_ptr<data::VerifyFunctionsRepo> verifyFns,
                 std::shared_ptr<data::ContractChecksRepo> rules, RecolloTargetFunc target)
      : verifyFns(std::move(verifyFns)), rules(std::move(rules)), target(std::move(target)) {}

  // Writes the functions of the root whose memory changed; the number written, and the error
  // that ended the sync (a listing failure or the context's end).
  std::pair<int, base::Status> SyncProject(const base::Context& ctx, std::string_view root);
  // SyncProject as the orchestrator runs it after a pass: a failure is printed on standard
  // output as "[verify] recollo mirror <root>: <error>" and returned.
  base::Status SyncProjectReported(const base::Context& ctx, std::string_view root);

 private:
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFns;
  std::shared_ptr<data::ContractChecksRepo> rules;
  RecolloTargetFunc target;
  std::mutex mu;
  std::set<std::string, std::less<>> running;
  std::map<std::string, std::string, std::less<>> pushed;  // root + "|" + symbol id -> digest
};

// The target of the guardian's memory-service settings: a Recollo client for its URL and key
// with the project id of the root; nothing without a key or an id.
RecolloTargetFunc NewGuardianRecolloTarget(std::shared_ptr<guardian::Guardian> g,
                                           RecolloOverrideLookup projects);
RecolloTarget guardianRecolloClient(const guardian::Guardian* g,
                                    const RecolloOverrideLookup& projects, std::string_view root);
// The memory project of the root: the id recorded for the project, else the folder's, else the
// default.
std::string recolloProjectIDForRoot(const RecolloOverrideLookup& projects, std::string_view root);

std::string renderContractPayload(const std::vector<data::ContractCheck>& rules,
                                  const data::VerifyFunction& fn);
// "project.<id>.contracts.<path segments>.<function>.contract", or empty without a usable
// function name.
std::string contractKeypath(std::string_view projectID, std::string_view filePath,
                            std::string_view functionName);
std::string snakeSegment(std::string_view text);

}  // namespace tessivane::services
