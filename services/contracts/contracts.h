// The contracts service of the user interface: lists the code contracts the indexer builds for
// an architecture node or a symbol of the calling window's project, and applies edits to one
// contract's view. It keeps no state: the next listing builds the views from the index again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/indexer/contracts.h"
#include "internal/indexer/indexer.h"
#include "services/project_resolver.h"

namespace tessivane::services {

// The active project of the window a call came from, as the projects resolver answers it.
using ActiveProjectResolver = std::function<base::Result<ActiveProject>(const base::Context&)>;
// The indexer of a folder, created on first use.
using IndexerPool = std::function<std::shared_ptr<indexer::Indexer>(std::string_view root)>;

struct ListRequest {
  std::string ArchitectureNodeID;
  std::string SymbolID;
  base::OrderedJson ToJSON() const;
  static base::Result<ListRequest> FromJSON(const base::Json& value);
};

struct ListResponse {
  std::vector<indexer::CodeContractView> Contracts;
  base::OrderedJson ToJSON() const;
};

// Every field optional; a list given empty is present.
struct UpdateRequest {
  std::optional<std::string> Intent;
  std::optional<std::vector<std::string>> Inputs;
  std::optional<std::vector<std::string>> Outputs;
  std::optional<std::vector<std::string>> Requirements;
  std::optional<std::vector<std::string>> Effects;
  std::optional<std::string> Comments;
  std::optional<std::string> CustomGuidance;
  std::optional<std::string> ImplementationNotes;
  std::optional<std::vector<std::string>> GuardConditions;
  std::optional<std::vector<std::string>> WatchTests;
  std::optional<std::string> LiteCode;
  std::optional<bool> LockedImplementation;
  // Absent and null keys leave a field absent; a value of the wrong type is an error.
  static base::Result<UpdateRequest> FromJSON(const base::Json& value);
};

struct UpdateResponse {
  indexer::CodeContractView Contract;
  base::OrderedJson ToJSON() const;
};

class ContractsService {
 public:
  ContractsService(IndexerPool pool, ActiveProjectResolver resolver)
      : pool(std::move(pool)), resolver(std::move(resolver)) {}

  base::Status ServiceStartup(const base::Context& ctx);
  base::Result<ListResponse> List(const base::Context& ctx, const ListRequest& req);
  base::Result<UpdateResponse> Update(const base::Context& ctx, std::string_view symbolID,
                                      const UpdateRequest& req);
  // Update with an empty request; the flag has no effect.
  base::Result<UpdateResponse> GenerateLiteCode(const base::Context& ctx, std::string_view symbolID,
                                                bool regenerate);

 private:
  IndexerPool pool;
  ActiveProjectResolver resolver;
};

// The indexer of the calling window's active project and the project: "no project selected"
// for an empty project or one without a root, "indexer not wired" without a pool; the indexer of
// the workspace worktree when the project shows one, else of the root.
base::Result<std::pair<std::shared_ptr<indexer::Indexer>, ActiveProject>> indexerFromContext(
    const base::Context& ctx, const ActiveProjectResolver& resolver, const IndexerPool& pool);

}  // namespace tessivane::services
