#include "internal/data/contract_check.h"

#include "internal/base/json.h"

namespace tessivane::data {

base::OrderedJson ContractCheck::ToJSON() const {
  return base::Obj()
      .Field("id", ID)
      .Field("projectRoot", ProjectRoot)
      .Field("scopeType", ScopeType)
      .Field("scopeId", ScopeID)
      .Field("filePath", FilePath)
      .Field("kind", Kind)
      .Field("text", Text)
      .Field("status", Status)
      .Field("detail", Detail)
      .Field("testFilePath", TestFilePath)
      .Field("testName", TestName)
      .Field("sourceFingerprint", SourceFingerprint)
      .Field("position", Position)
      .Field("createdAt", CreatedAt)
      .Field("updatedAt", UpdatedAt)
      .Field("lastRunAt", LastRunAt)
      .Field("enabled", Enabled)
      .Field("stale", Stale)
      .Field("scopeName", ScopeName)
      .Field("source", Source)
      .Field("ruleHash", RuleHash)
      .Field("nodeHash", NodeHash)
      .FieldOmitEmpty("category", Category)
      .FieldOmitEmpty("severity", Severity)
      .Field("blocking", Blocking)
      .FieldOmitEmpty("lineStart", LineStart)
      .FieldOmitEmpty("lineEnd", LineEnd)
      .FieldOmitEmpty("dismissal", Dismissal)
      .FieldOmitEmpty("dismissedAt", DismissedAt)
      .FieldOmitEmpty("dismissedBy", DismissedBy)
      .FieldOmitEmpty("dismissalRunId", DismissalRunID)
      .FieldOmitEmpty("dismissalReason", DismissalReason)
      .Build();
}

base::Result<ContractCheck> ContractCheck::FromJSON(const base::Json& v) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal non-object into ContractCheck");
  ContractCheck c;
  auto str = [&](std::string_view key, std::string& out) -> base::Status {
    ASSIGN_OR_RETURN(auto s, base::GetString(v, key));
    if (s) out = std::move(*s);
    return base::Ok();
  };
  auto num = [&](std::string_view key, int64_t& out) -> base::Status {
    ASSIGN_OR_RETURN(auto n, base::GetInt(v, key));
    if (n) out = *n;
    return base::Ok();
  };
  auto flag = [&](std::string_view key, bool& out) -> base::Status {
    ASSIGN_OR_RETURN(auto b, base::GetBool(v, key));
    if (b) out = *b;
    return base::Ok();
  };
  TRY_STATUS(str("id", c.ID));
  TRY_STATUS(str("projectRoot", c.ProjectRoot));
  TRY_STATUS(str("scopeType", c.ScopeType));
  TRY_STATUS(str("scopeId", c.ScopeID));
  TRY_STATUS(str("filePath", c.FilePath));
  TRY_STATUS(str("kind", c.Kind));
  TRY_STATUS(str("text", c.Text));
  TRY_STATUS(str("status", c.Status));
  TRY_STATUS(str("detail", c.Detail));
  TRY_STATUS(str("testFilePath", c.TestFilePath));
  TRY_STATUS(str("testName", c.TestName));
  TRY_STATUS(str("sourceFingerprint", c.SourceFingerprint));
  TRY_STATUS(num("position", c.Position));
  TRY_STATUS(str("createdAt", c.CreatedAt));
  TRY_STATUS(str("updatedAt", c.UpdatedAt));
  TRY_STATUS(str("lastRunAt", c.LastRunAt));
  TRY_STATUS(flag("enabled", c.Enabled));
  TRY_STATUS(flag("stale", c.Stale));
  TRY_STATUS(str("scopeName", c.ScopeName));
  TRY_STATUS(str("source", c.Source));
  TRY_STATUS(str("ruleHash", c.RuleHash));
  TRY_STATUS(str("nodeHash", c.NodeHash));
  TRY_STATUS(str("category", c.Category));
  TRY_STATUS(num("severity", c.Severity));
  TRY_STATUS(flag("blocking", c.Blocking));
  TRY_STATUS(num("lineStart", c.LineStart));
  TRY_STATUS(num("lineEnd", c.LineEnd));
  TRY_STATUS(str("dismissal", c.Dismissal));
  TRY_STATUS(str("dismissedAt", c.DismissedAt));
  TRY_STATUS(str("dismissedBy", c.DismissedBy));
  TRY_STATUS(str("dismissalRunId", c.DismissalRunID));
  TRY_STATUS(str("dismissalReason", c.DismissalReason));
  return c;
}

}  // namespace tessivane::data
