#include "internal/agentloop/contract_records.h"

#include <memory>

#include "internal/base/json.h"

namespace tessivane::agentloop {

std::string ProofMapValidationError::Error() const {
  if (Detail.empty()) return "proof map validation: " + Disposition;
  return "proof map validation (" + Disposition + "): " + Detail;
}

base::Error NewProofMapValidationError(std::string_view disposition, std::string detail) {
  auto d = std::make_shared<ProofMapValidationError>(std::string(disposition), std::move(detail));
  std::string text = d->Error();
  return base::Error::WithDetail(std::move(text), std::move(d));
}

std::string ProofMapValidationDisposition(const base::Error& err) {
  if (auto* d = err.As<ProofMapValidationError>(); d != nullptr && !d->Disposition.empty())
    return d->Disposition;
  return std::string(kProofMapInvalid);
}

base::OrderedJson ToJson(const SourceSnapshot& s) {
  return base::Obj().Field("id", s.ID).Field("sha256", s.SHA256).Build();
}

base::OrderedJson ToJson(const SourceSpan& s) {
  return base::Obj()
      .Field("path", s.Path)
      .FieldOmitEmpty("startLine", s.StartLine)
      .FieldOmitEmpty("startColumn", s.StartColumn)
      .FieldOmitEmpty("endLine", s.EndLine)
      .FieldOmitEmpty("endColumn", s.EndColumn)
      .Build();
}

base::OrderedJson ToJson(const ContractClause& c) {
  base::OrderedJson sources = nullptr;
  if (!c.Sources.empty()) {
    sources = base::OrderedJson::array();
    for (const auto& s : c.Sources) sources.push_back(ToJson(s));
  }
  base::Obj o;
  o.Field("id", c.ID).Field("text", c.Text).Field("category", c.Category).Field("sources", sources);
  if (c.Span) o.Field("span", ToJson(*c.Span));
  return std::move(o).Build();
}

namespace {

base::Status Need(const base::Json& j, std::string_view what) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into " + std::string(what));
  return base::Ok();
}

}  // namespace

base::Result<SourceSnapshot> SourceSnapshotFromJson(const base::Json& j) {
  TRY_STATUS(Need(j, "SourceSnapshot"));
  SourceSnapshot s;
  ASSIGN_OR_RETURN(auto id, base::GetString(j, "id"));
  ASSIGN_OR_RETURN(auto sha, base::GetString(j, "sha256"));
  s.ID = id.value_or("");
  s.SHA256 = sha.value_or("");
  return s;
}

base::Result<SourceSpan> SourceSpanFromJson(const base::Json& j) {
  TRY_STATUS(Need(j, "SourceSpan"));
  SourceSpan s;
  ASSIGN_OR_RETURN(auto path, base::GetString(j, "path"));
  ASSIGN_OR_RETURN(auto sl, base::GetInt(j, "startLine"));
  ASSIGN_OR_RETURN(auto sc, base::GetInt(j, "startColumn"));
  ASSIGN_OR_RETURN(auto el, base::GetInt(j, "endLine"));
  ASSIGN_OR_RETURN(auto ec, base::GetInt(j, "endColumn"));
  s.Path = path.value_or("");
  s.StartLine = sl.value_or(0);
  s.StartColumn = sc.value_or(0);
  s.EndLine = el.value_or(0);
  s.EndColumn = ec.value_or(0);
  return s;
}

base::Result<ContractClause> ContractClauseFromJson(const base::Json& j) {
  TRY_STATUS(Need(j, "ContractClause"));
  ContractClause c;
  ASSIGN_OR_RETURN(auto id, base::GetString(j, "id"));
  ASSIGN_OR_RETURN(auto text, base::GetString(j, "text"));
  ASSIGN_OR_RETURN(auto category, base::GetString(j, "category"));
  c.ID = id.value_or("");
  c.Text = text.value_or("");
  c.Category = category.value_or("");
  if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: field \"sources\": cannot unmarshal into list");
    for (const auto& e : *it) {
      ASSIGN_OR_RETURN(auto s, SourceSnapshotFromJson(e));
      c.Sources.push_back(std::move(s));
    }
  }
  if (auto it = j.find("span"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(auto span, SourceSpanFromJson(*it));
    c.Span = std::move(span);
  }
  return c;
}

}  // namespace tessivane::agentloop
