#include "services/contracts/contracts.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

// Starts indexing when the indexer has no snapshot yet.
base::Status ensureStarted(const base::Context& ctx, indexer::Indexer& idx) {
  if (idx.Current()) return base::Ok();
  return idx.RebuildContext(ctx);
}

base::Status readText(const base::Json& v, const char* key, std::optional<std::string>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(std::string("update request: ") + key + " is not text");
  out = it->get<std::string>();
  return base::Ok();
}

base::Status readList(const base::Json& v, const char* key,
                      std::optional<std::vector<std::string>>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(std::string("update request: ") + key + " is not a list");
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string())
      return base::Fail(std::string("update request: ") + key + " holds a value that is not text");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return base::Ok();
}

}  // namespace

base::Result<std::pair<std::shared_ptr<indexer::Indexer>, ActiveProject>> indexerFromContext(
    const base::Context& ctx, const ActiveProjectResolver& resolver, const IndexerPool& pool) {
  if (!resolver) return base::Fail("project resolver not wired");
  ASSIGN_OR_RETURN(auto project, resolver(ctx));
  if (project.Empty || base::TrimSpace(project.RootPath).empty())
    return base::Fail("no project selected");
  if (!pool) return base::Fail("indexer not wired");
  // An agent workspace's worktree is indexed in place of the project root.
  const std::string worktree = project.Workspace ? project.Workspace->WorktreePath : "";
  std::string folder = base::TrimSpace(worktree).empty() ? project.RootPath : worktree;
  auto idx = pool(folder);
  if (!idx) return base::Fail("indexer not wired");
  return std::make_pair(std::move(idx), std::move(project));
}

base::Status ContractsService::ServiceStartup(const base::Context&) {
  return base::Ok();
}

base::Result<ListResponse> ContractsService::List(const base::Context& ctx,
                                                  const ListRequest& req) {
  ASSIGN_OR_RETURN(auto found, indexerFromContext(ctx, resolver, pool));
  auto& [idx, project] = found;
  TRY_STATUS(ensureStarted(ctx, *idx));
  auto [links, ok] = indexer::LoadNodeLinks(project.RootPath);
  auto snap = idx->Current();
  ListResponse resp;
  if (snap)
    resp.Contracts =
        indexer::BuildContracts(req.ArchitectureNodeID, req.SymbolID,
                                ok && !links.ByNodeID.empty() ? &links : nullptr, *snap);
  return resp;
}

base::Result<UpdateResponse> ContractsService::Update(const base::Context& ctx,
                                                      std::string_view symbolID,
                                                      const UpdateRequest& req) {
  ASSIGN_OR_RETURN(auto found, indexerFromContext(ctx, resolver, pool));
  auto snap = found.first->Current();
  if (!snap || !snap->SymbolByID.contains(std::string(symbolID)))
    return base::Fail("symbol not found: " + std::string(symbolID));
  auto fresh = found.first->Current();
  std::vector<indexer::CodeContractView> views;
  if (fresh) views = indexer::BuildContracts("", symbolID, nullptr, *fresh);
  if (views.size() != 1) return base::Fail("contract not found for " + std::string(symbolID));
  auto& v = views.front();
  if (req.Intent) v.Intent = *req.Intent;
  if (req.Inputs) v.Inputs = *req.Inputs;
  if (req.Outputs) v.Outputs = *req.Outputs;
  if (req.Requirements) v.Requirements = *req.Requirements;
  if (req.Effects) v.Effects = *req.Effects;
  if (req.Comments) v.Comments = *req.Comments;
  if (req.CustomGuidance) v.CustomGuidance = *req.CustomGuidance;
  if (req.ImplementationNotes) v.ImplementationNotes = *req.ImplementationNotes;
  if (req.GuardConditions) v.GuardConditions = *req.GuardConditions;
  if (req.WatchTests) v.WatchTests = *req.WatchTests;
  if (req.LiteCode) {
    v.LiteCode = *req.LiteCode;
    v.LiteCodeSource = "manual";
  }
  if (req.LockedImplementation) v.LockedImplementation = *req.LockedImplementation;
  return UpdateResponse{std::move(v)};
}

base::Result<UpdateResponse> ContractsService::GenerateLiteCode(const base::Context& ctx,
                                                                std::string_view symbolID, bool) {
  return Update(ctx, symbolID, UpdateRequest{});
}

base::OrderedJson ListRequest::ToJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!ArchitectureNodeID.empty()) j["architectureNodeId"] = ArchitectureNodeID;
  if (!SymbolID.empty()) j["symbolId"] = SymbolID;
  return j;
}

base::Result<ListRequest> ListRequest::FromJSON(const base::Json& v) {
  if (!v.is_object()) return base::Fail("list request is not an object");
  ListRequest r;
  std::optional<std::string> node, symbol;
  TRY_STATUS(readText(v, "architectureNodeId", node));
  TRY_STATUS(readText(v, "symbolId", symbol));
  r.ArchitectureNodeID = node.value_or("");
  r.SymbolID = symbol.value_or("");
  return r;
}

base::OrderedJson ListResponse::ToJSON() const {
  base::OrderedJson j;
  j["contracts"] = base::OrderedJson::array();
  for (const auto& c : Contracts) j["contracts"].push_back(c.ToJSON());
  return j;
}

base::OrderedJson UpdateResponse::ToJSON() const {
  base::OrderedJson j;
  j["contract"] = Contract.ToJSON();
  return j;
}

base::Result<UpdateRequest> UpdateRequest::FromJSON(const base::Json& v) {
  if (!v.is_object()) return base::Fail("update request is not an object");
  UpdateRequest r;
  TRY_STATUS(readText(v, "intent", r.Intent));
  TRY_STATUS(readList(v, "inputs", r.Inputs));
  TRY_STATUS(readList(v, "outputs", r.Outputs));
  TRY_STATUS(readList(v, "requirements", r.Requirements));
  TRY_STATUS(readList(v, "effects", r.Effects));
  TRY_STATUS(readText(v, "comments", r.Comments));
  TRY_STATUS(readText(v, "customGuidance", r.CustomGuidance));
  TRY_STATUS(readText(v, "implementationNotes", r.ImplementationNotes));
  TRY_STATUS(readList(v, "guardConditions", r.GuardConditions));
  TRY_STATUS(readList(v, "watchTests", r.WatchTests));
  TRY_STATUS(readText(v, "liteCode", r.LiteCode));
  if (auto it = v.find("lockedImplementation"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("update request: lockedImplementation is not a flag");
    r.LockedImplementation = it->get<bool>();
  }
  return r;
}

}  // namespace tessivane::services
