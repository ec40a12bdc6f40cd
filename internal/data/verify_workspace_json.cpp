// JSON forms of the workspace exchange records and cache records.
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/data/verify_workspace_repo.h"

namespace tessivane::data {

using base::Json;
using base::OrderedJson;
using base::Result;

base::OrderedJson ToJson(const VerifyWorkspace& w) {
  return base::Obj()
      .Field("projectRoot", w.ProjectRoot)
      .Field("workspaceId", w.WorkspaceID)
      .FieldOmitEmpty("agentRunId", w.AgentRunID)
      .FieldOmitEmpty("baseRevision", w.BaseRevision)
      .Field("state", w.State)
      .Field("phase", w.Phase)
      .Field("running", w.Running)
      .Field("exact", w.Exact)
      .FieldOmitEmpty("inventoryHash", w.InventoryHash)
      .FieldOmitEmpty("patchHash", w.PatchHash)
      .Field("localGeneration", w.LocalGeneration)
      .Field("serverRevision", w.ServerRevision)
      .Field("syncState", w.SyncState)
      .Field("filesTotal", w.FilesTotal)
      .Field("filesChanged", w.FilesChanged)
      .Field("functionsTotal", w.FunctionsTotal)
      .Field("functionsAffected", w.FunctionsAffected)
      .Field("contractHits", w.ContractHits)
      .Field("verdictHits", w.VerdictHits)
      .Field("pendingContracts", w.PendingContracts)
      .Field("issues", w.Issues)
      .Field("passing", w.Passing)
      .Field("warnings", w.Warnings)
      .Field("failed", w.Failed)
      .Field("pending", w.Pending)
      .Field("needsReview", w.NeedsReview)
      .Field("basePassing", w.BasePassing)
      .Field("baseWarnings", w.BaseWarnings)
      .Field("baseFailed", w.BaseFailed)
      .Field("basePending", w.BasePending)
      .Field("baseNeedsReview", w.BaseNeedsReview)
      .FieldOmitEmpty("error", w.Error)
      .FieldOmitEmpty("startedAt", w.StartedAt)
      .FieldOmitEmpty("updatedAt", w.UpdatedAt)
      .FieldOmitEmpty("completedAt", w.CompletedAt);
}

base::OrderedJson ToJson(const VerifyWorkspaceFile& f) {
  return base::Obj()
      .Field("filePath", f.FilePath)
      .FieldOmitEmpty("contentHash", f.ContentHash)
      .FieldOmitEmpty("deleted", f.Deleted)
      .FieldOmitEmpty("updatedAt", f.UpdatedAt);
}

base::OrderedJson ToJson(const VerifyWorkspaceSymbol& s) {
  return base::Obj()
      .Field("symbolId", s.SymbolID)
      .Field("filePath", s.FilePath)
      .FieldOmitEmpty("codeHash", s.CodeHash)
      .FieldOmitEmpty("contractInputHash", s.ContractInputHash)
      .FieldOmitEmpty("contractHash", s.ContractHash)
      .FieldOmitEmpty("nodeHash", s.NodeHash)
      .Field("state", s.State)
      .Field("name", s.Name)
      .Field("qualifiedName", s.QualifiedName)
      .Field("lineStart", s.LineStart)
      .Field("lineEnd", s.LineEnd)
      .Field("complexity", s.Complexity)
      .Field("rulesTotal", s.RulesTotal)
      .Field("rulesFailing", s.RulesFailing)
      .Field("rulesBlocking", s.RulesBlocking)
      .Field("rulesWarnings", s.RulesWarnings)
      .Field("severity", s.Severity)
      .Field("riskScore", s.RiskScore)
      .Field("primaryCategory", s.PrimaryCategory)
      .Field("reason", s.Reason)
      .FieldOmitEmpty("signature", s.Signature)
      .FieldOmitEmpty("signer", s.Signer)
      .FieldOmitEmpty("updatedAt", s.UpdatedAt);
}

base::OrderedJson ToJson(const VerifyWorkspaceSyncSnapshot& s) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : s.Files) files.push_back(ToJson(f));
  OrderedJson symbols = OrderedJson::array();
  for (const auto& sym : s.Symbols) symbols.push_back(ToJson(sym));
  return base::Obj()
      .Field("workspace", ToJson(s.Workspace))
      .Field("files", std::move(files))
      .Field("symbols", std::move(symbols))
      .Field("summaryHash", s.SummaryHash)
      .Field("signature", s.Signature)
      .Field("signer", s.Signer)
      .FieldOmitEmpty("detailsHash", s.DetailsHash)
      .FieldOmitEmpty("detailsSignature", s.DetailsSignature);
}

base::OrderedJson ToJson(const VerifyCacheRecord& r) {
  return base::Obj()
      .Field("kind", r.Kind)
      .Field("contentHash", r.ContentHash)
      .Field("engineVersion", r.EngineVersion)
      .Field("payload", base::Base64Encode(r.Payload))
      .Field("payloadHash", r.PayloadHash)
      .Field("trustState", r.TrustState)
      .FieldOmitEmpty("signature", r.Signature)
      .FieldOmitEmpty("signer", r.Signer)
      .Field("syncState", r.SyncState)
      .FieldOmitEmpty("createdAt", r.CreatedAt)
      .FieldOmitEmpty("updatedAt", r.UpdatedAt);
}

namespace {

// Reads the named fields of one object; a field of the wrong type is an error, a missing one
// keeps its zero value.
struct Reader {
  const Json& obj;
  std::optional<base::Error> err;
  void text(std::string_view key, std::string& out) {
    if (err) return;
    auto v = base::GetString(obj, key);
    if (!v)
      err = v.error();
    else if (*v)
      out = **v;
  }
  void num(std::string_view key, int64_t& out) {
    if (err) return;
    auto v = base::GetInt(obj, key);
    if (!v)
      err = v.error();
    else if (*v)
      out = **v;
  }
  void flag(std::string_view key, bool& out) {
    if (err) return;
    auto v = base::GetBool(obj, key);
    if (!v)
      err = v.error();
    else if (*v)
      out = **v;
  }
};

Result<VerifyWorkspace> decodeWorkspace(const Json& j) {
  VerifyWorkspace w;
  if (!j.is_object()) return w;
  Reader r{j, {}};
  r.text("projectRoot", w.ProjectRoot);
  r.text("workspaceId", w.WorkspaceID);
  r.text("agentRunId", w.AgentRunID);
  r.text("baseRevision", w.BaseRevision);
  r.text("state", w.State);
  r.text("phase", w.Phase);
  r.flag("running", w.Running);
  r.flag("exact", w.Exact);
  r.text("inventoryHash", w.InventoryHash);
  r.text("patchHash", w.PatchHash);
  r.num("localGeneration", w.LocalGeneration);
  r.num("serverRevision", w.ServerRevision);
  r.text("syncState", w.SyncState);
  r.num("filesTotal", w.FilesTotal);
  r.num("filesChanged", w.FilesChanged);
  r.num("functionsTotal", w.FunctionsTotal);
  r.num("functionsAffected", w.FunctionsAffected);
  r.num("contractHits", w.ContractHits);
  r.num("verdictHits", w.VerdictHits);
  r.num("pendingContracts", w.PendingContracts);
  r.num("issues", w.Issues);
  r.num("passing", w.Passing);
  r.num("warnings", w.Warnings);
  r.num("failed", w.Failed);
  r.num("pending", w.Pending);
  r.num("needsReview", w.NeedsReview);
  r.num("basePassing", w.BasePassing);
  r.num("baseWarnings", w.BaseWarnings);
  r.num("baseFailed", w.BaseFailed);
  r.num("basePending", w.BasePending);
  r.num("baseNeedsReview", w.BaseNeedsReview);
  r.text("error", w.Error);
  r.text("startedAt", w.StartedAt);
  r.text("updatedAt", w.UpdatedAt);
  r.text("completedAt", w.CompletedAt);
  if (r.err) return base::Fail(*r.err);
  return w;
}

Result<VerifyWorkspaceSymbol> decodeSymbol(const Json& j) {
  VerifyWorkspaceSymbol s;
  if (!j.is_object()) return base::Fail("json: cannot unmarshal symbol");
  Reader r{j, {}};
  r.text("symbolId", s.SymbolID);
  r.text("filePath", s.FilePath);
  r.text("codeHash", s.CodeHash);
  r.text("contractInputHash", s.ContractInputHash);
  r.text("contractHash", s.ContractHash);
  r.text("nodeHash", s.NodeHash);
  r.text("state", s.State);
  r.text("name", s.Name);
  r.text("qualifiedName", s.QualifiedName);
  r.num("lineStart", s.LineStart);
  r.num("lineEnd", s.LineEnd);
  r.text("complexity", s.Complexity);
  r.num("rulesTotal", s.RulesTotal);
  r.num("rulesFailing", s.RulesFailing);
  r.num("rulesBlocking", s.RulesBlocking);
  r.num("rulesWarnings", s.RulesWarnings);
  r.num("severity", s.Severity);
  r.num("riskScore", s.RiskScore);
  r.text("primaryCategory", s.PrimaryCategory);
  r.text("reason", s.Reason);
  r.text("signature", s.Signature);
  r.text("signer", s.Signer);
  r.text("updatedAt", s.UpdatedAt);
  if (r.err) return base::Fail(*r.err);
  return s;
}

}  // namespace

Result<VerifyWorkspaceSyncSnapshot> DecodeVerifyWorkspaceSyncSnapshot(std::string_view text) {
  ASSIGN_OR_RETURN(Json j, base::DecodeStrict(text));
  if (!j.is_object()) return base::Fail("json: cannot unmarshal workspace snapshot");
  VerifyWorkspaceSyncSnapshot s;
  if (j.contains("workspace")) {
    ASSIGN_OR_RETURN(s.Workspace, decodeWorkspace(j["workspace"]));
  }
  if (j.contains("files") && j["files"].is_array()) {
    for (const auto& f : j["files"]) {
      if (!f.is_object()) return base::Fail("json: cannot unmarshal workspace file");
      VerifyWorkspaceFile file;
      Reader r{f, {}};
      r.text("filePath", file.FilePath);
      r.text("contentHash", file.ContentHash);
      r.flag("deleted", file.Deleted);
      r.text("updatedAt", file.UpdatedAt);
      if (r.err) return base::Fail(*r.err);
      s.Files.push_back(std::move(file));
    }
  }
  if (j.contains("symbols") && j["symbols"].is_array()) {
    for (const auto& sym : j["symbols"]) {
      ASSIGN_OR_RETURN(auto decoded, decodeSymbol(sym));
      s.Symbols.push_back(std::move(decoded));
    }
  }
  Reader r{j, {}};
  r.text("summaryHash", s.SummaryHash);
  r.text("signature", s.Signature);
  r.text("signer", s.Signer);
  r.text("detailsHash", s.DetailsHash);
  r.text("detailsSignature", s.DetailsSignature);
  if (r.err) return base::Fail(*r.err);
  return s;
}

Result<VerifyCacheRecord> DecodeVerifyCacheRecord(std::string_view text) {
  ASSIGN_OR_RETURN(Json j, base::DecodeStrict(text));
  if (!j.is_object()) return base::Fail("json: cannot unmarshal verify cache record");
  VerifyCacheRecord rec;
  std::string payload;
  Reader r{j, {}};
  r.text("kind", rec.Kind);
  r.text("contentHash", rec.ContentHash);
  r.text("engineVersion", rec.EngineVersion);
  r.text("payload", payload);
  r.text("payloadHash", rec.PayloadHash);
  r.text("trustState", rec.TrustState);
  r.text("signature", rec.Signature);
  r.text("signer", rec.Signer);
  r.text("syncState", rec.SyncState);
  r.text("createdAt", rec.CreatedAt);
  r.text("updatedAt", rec.UpdatedAt);
  if (r.err) return base::Fail(*r.err);
  ASSIGN_OR_RETURN(rec.Payload, base::Base64Decode(payload));
  return rec;
}

}  // namespace tessivane::data
