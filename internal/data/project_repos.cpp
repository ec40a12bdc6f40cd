#include "internal/data/project_repos.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kDocumentColumns =
    "id, project_root, template_id, title, prompt, body, status, generated_at, model, position, "
    "created_at, updated_at, source_commit, version, tags, inputs_fingerprint, "
    "citations_verified, citations_repaired, citations_removed";

std::string encodeTags(const std::vector<std::string>& tags) {
  if (tags.empty()) return "[]";
  base::Json arr = base::Json::array();
  for (const auto& t : tags) arr.push_back(t);
  auto text = base::Marshal(arr);
  return text ? *text : "[]";
}

std::vector<std::string> decodeTags(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto v = base::DecodeStrict(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      out.emplace_back();
    } else {
      return {};
    }
  }
  return out;
}

DocumentRow scanDocument(const Rows& r) {
  DocumentRow d;
  d.ID = r.Text(0);
  d.ProjectRoot = r.Text(1);
  d.TemplateID = r.Text(2);
  d.Title = r.Text(3);
  d.Prompt = r.Text(4);
  d.Body = r.Text(5);
  d.Status = r.Text(6);
  d.GeneratedAt = r.Text(7);
  d.Model = r.Text(8);
  d.Position = r.Int64(9);
  d.CreatedAt = r.Text(10);
  d.UpdatedAt = r.Text(11);
  d.SourceCommit = r.Text(12);
  d.Version = r.Int64(13);
  d.Tags = decodeTags(r.Text(14));
  d.InputsFingerprint = r.Text(15);
  d.CitationsVerified = r.Int64(16);
  d.CitationsRepaired = r.Int64(17);
  d.CitationsRemoved = r.Int64(18);
  if (d.Version < 1) d.Version = 1;
  return d;
}

}  // namespace

// ---- documents ----

base::OrderedJson DocumentRow::ToJSON() const {
  return base::Obj()
      .Field("id", ID)
      .Field("projectRoot", ProjectRoot)
      .Field("templateId", TemplateID)
      .Field("title", Title)
      .Field("prompt", Prompt)
      .Field("body", Body)
      .Field("status", Status)
      .Field("generatedAt", GeneratedAt)
      .Field("model", Model)
      .Field("position", Position)
      .Field("createdAt", CreatedAt)
      .Field("updatedAt", UpdatedAt)
      .Field("sourceCommit", SourceCommit)
      .Field("version", Version)
      .Field("tags", Tags)
      .Field("inputsFingerprint", InputsFingerprint)
      .Field("citationsVerified", CitationsVerified)
      .Field("citationsRepaired", CitationsRepaired)
      .Field("citationsRemoved", CitationsRemoved)
      .Build();
}

Status DocumentsRepo::Save(std::string_view root, DocumentRow d) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  std::string now = detail::nowRFC3339();
  d.ProjectRoot = std::string(root);
  if (d.CreatedAt.empty()) d.CreatedAt = now;
  d.UpdatedAt = now;
  if (d.Version <= 0) d.Version = 1;
  TRY_STATUS(db->Exec(
      fmt::format("INSERT INTO documents ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?) ON CONFLICT(project_root, id) DO UPDATE SET "
                  "template_id = excluded.template_id, title = excluded.title, "
                  "prompt = excluded.prompt, body = excluded.body, status = excluded.status, "
                  "generated_at = excluded.generated_at, model = excluded.model, "
                  "position = excluded.position, updated_at = excluded.updated_at, "
                  "source_commit = excluded.source_commit, version = excluded.version, "
                  "tags = excluded.tags, inputs_fingerprint = excluded.inputs_fingerprint, "
                  "citations_verified = excluded.citations_verified, "
                  "citations_repaired = excluded.citations_repaired, "
                  "citations_removed = excluded.citations_removed",
                  kDocumentColumns),
      d.ID, d.ProjectRoot, d.TemplateID, d.Title, d.Prompt, d.Body, d.Status, d.GeneratedAt,
      d.Model, d.Position, d.CreatedAt, d.UpdatedAt, d.SourceCommit, d.Version, encodeTags(d.Tags),
      d.InputsFingerprint, d.CitationsVerified, d.CitationsRepaired, d.CitationsRemoved));
  return base::Ok();
}

Result<DocumentRow> DocumentsRepo::Load(std::string_view root, std::string_view id) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return base::Fail(base::ErrNoRows());
  ASSIGN_OR_RETURN(Rows row,
                   db->QueryRow(fmt::format("SELECT {} FROM documents WHERE project_root = "
                                            "? AND id = ?",
                                            kDocumentColumns),
                                root, id));
  return scanDocument(row);
}

Result<std::vector<DocumentRow>> DocumentsRepo::List(std::string_view root) const {
  std::vector<DocumentRow> out;
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query(fmt::format("SELECT {} FROM documents WHERE project_root = ? "
                                         "ORDER BY position ASC, created_at ASC",
                                         kDocumentColumns),
                             root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back(scanDocument(rows));
  }
  return out;
}

Status DocumentsRepo::Delete(std::string_view root, std::string_view id) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM documents WHERE project_root = ? AND id = ?", root, id));
  return base::Ok();
}

// ---- framework overrides ----

Status FrameworkOverridesRepo::Put(std::string_view root, std::string_view overrides) const {
  if (!pool_) return base::Ok();
  if (root.empty()) return base::Fail("framework overrides: project root required");
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  std::string text = overrides.empty() ? "{}" : std::string(overrides);
  TRY_STATUS(db->Exec(
      "INSERT INTO framework_overrides (project_root, overrides, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(project_root) DO UPDATE SET overrides = excluded.overrides, "
      "updated_at = excluded.updated_at",
      root, text, detail::nowRFC3339()));
  return base::Ok();
}

Result<FrameworkOverridesRepo::Found> FrameworkOverridesRepo::Get(std::string_view root) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Found{};
  auto row = db->QueryRow("SELECT overrides FROM framework_overrides WHERE project_root = ?", root);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Found{};
    return base::Fail(row.error());
  }
  return Found{row->Text(0), true};
}

// ---- architecture artefacts ----

base::OrderedJson ArchArtifactMeta::ToJSON() const {
  return base::Obj()
      .Field("schemaVersion", SchemaVersion)
      .Field("updatedAt", UpdatedAt)
      .Field("payloadBytes", PayloadBytes)
      .Field("origin", Provenance.Origin)
      .Field("generatedAt", Provenance.GeneratedAt)
      .Field("architectureSource", Provenance.ArchitectureSource)
      .Build();
}

Status ArchArtifactsRepo::PutWithProvenance(std::string_view root, std::string_view name,
                                            std::string_view payload, int64_t schemaVersion,
                                            std::string_view origin, std::string_view generatedAt,
                                            std::string_view architectureSource) const {
  if (!pool_) return base::Ok();
  if (root.empty() || name.empty()) {
    return base::Fail("arch artifacts: project root and name required");
  }
  if (origin != kArchOriginFile && origin != kArchOriginCloud && origin != kArchOriginBuilder &&
      origin != kArchOriginPipeline) {
    return base::Fail(fmt::format("arch artifacts: unknown origin {}", detail::quote(origin)));
  }
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  TRY_STATUS(tx.Exec(
      "INSERT INTO arch_artifacts (project_root, name, payload, schema_version, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(project_root, name) DO UPDATE SET "
      "payload = excluded.payload, schema_version = excluded.schema_version, "
      "updated_at = excluded.updated_at",
      root, name, payload, schemaVersion, detail::nowRFC3339()));
  TRY_STATUS(tx.Exec(
      "UPDATE arch_artifacts_meta SET origin = ?, generated_at = ?, architecture_source = ? "
      "WHERE project_root = ? AND name = ?",
      origin, generatedAt, architectureSource, root, name));
  return tx.Commit();
}

Result<ArchArtifactsRepo::Artifact> ArchArtifactsRepo::Get(std::string_view root,
                                                           std::string_view name) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Artifact{};
  auto row = db->QueryRow(
      "SELECT payload, schema_version, updated_at FROM arch_artifacts WHERE project_root = ? AND "
      "name = ?",
      root, name);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Artifact{};
    return base::Fail(row.error());
  }
  Artifact a;
  a.Payload = row->Text(0);
  a.Meta.SchemaVersion = row->Int64(1);
  a.Meta.UpdatedAt = row->Text(2);
  a.Meta.PayloadBytes = static_cast<int64_t>(a.Payload.size());
  a.Found = true;
  return a;
}

Result<ArchArtifactsRepo::MetaResult> ArchArtifactsRepo::Meta(std::string_view root,
                                                              std::string_view name) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return MetaResult{};
  auto row = db->QueryRow(
      "SELECT schema_version, updated_at, payload_bytes, origin, generated_at, architecture_source "
      "FROM arch_artifacts_meta WHERE project_root = ? AND name = ?",
      root, name);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return MetaResult{};
    return base::Fail(row.error());
  }
  MetaResult m;
  m.Meta.SchemaVersion = row->Int64(0);
  m.Meta.UpdatedAt = row->Text(1);
  m.Meta.PayloadBytes = row->Int64(2);
  m.Meta.Provenance = {row->Text(3), row->Text(4), row->Text(5)};
  m.Found = true;
  return m;
}

Result<ArchArtifactsRepo::Provenance> ArchArtifactsRepo::PayloadProvenance(
    std::string_view root, std::string_view name) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Provenance{};
  auto row = db->QueryRow(
      "SELECT CASE WHEN json_valid(payload) THEN json_extract(payload, '$.generatedAt') END, "
      "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.architectureSource') END "
      "FROM arch_artifacts WHERE project_root = ? AND name = ?",
      root, name);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Provenance{};
    return base::Fail(row.error());
  }
  return Provenance{row->OptionalText(0).value_or(""), row->OptionalText(1).value_or(""), true};
}

Status ArchArtifactsRepo::DeleteAll(std::string_view root) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM arch_artifacts WHERE project_root = ?", root));
  return base::Ok();
}

// ---- code health ----

Result<CodeHealthRepo::Rules> CodeHealthRepo::LoadRules(std::string_view root) const {
  Rules out;
  out.State.ProjectRoot = std::string(root);
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return out;
  {
    auto row = db->QueryRow(
        "SELECT guidance_path, guidance_excerpt, updated_at FROM code_health_state WHERE "
        "project_root = ?",
        root);
    if (!row) {
      if (base::Is(row.error(), base::ErrNoRows())) return out;
      return base::Fail(row.error());
    }
    out.State.GuidancePath = row->Text(0);
    out.State.GuidanceExcerpt = row->Text(1);
    out.State.UpdatedAt = row->Text(2);
  }
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT id, title, description, scope, enabled, source, "
                                        "position, created_at, updated_at FROM code_health_rules "
                                        "WHERE project_root = ? ORDER BY position ASC, created_at "
                                        "ASC, id ASC",
                                        root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    CodeHealthRule r;
    r.ID = rows.Text(0);
    ASSIGN_OR_RETURN(r.Title, cipher_.DecryptField(rows.Text(1)));
    ASSIGN_OR_RETURN(r.Description, cipher_.DecryptField(rows.Text(2)));
    r.Scope = rows.Text(3);
    r.Enabled = rows.Int64(4) != 0;
    r.Source = rows.Text(5);
    r.Position = rows.Int64(6);
    r.CreatedAt = rows.Text(7);
    r.UpdatedAt = rows.Text(8);
    out.State.Rules.push_back(std::move(r));
  }
  out.Found = true;
  return out;
}

Status CodeHealthRepo::SaveRules(std::string_view root, const CodeHealthRulesState& state) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  TRY_STATUS(tx.Exec(
      "INSERT INTO code_health_state (project_root, guidance_path, guidance_excerpt, updated_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT(project_root) DO UPDATE SET "
      "guidance_path = excluded.guidance_path, guidance_excerpt = excluded.guidance_excerpt, "
      "updated_at = excluded.updated_at",
      root, state.GuidancePath, state.GuidanceExcerpt, state.UpdatedAt));
  TRY_STATUS(tx.Exec("DELETE FROM code_health_rules WHERE project_root = ?", root));
  for (std::size_t i = 0; i < state.Rules.size(); ++i) {
    const auto& r = state.Rules[i];
    int64_t position = r.Position == 0 ? static_cast<int64_t>(i) : r.Position;
    TRY_STATUS(tx.Exec(
        "INSERT INTO code_health_rules (project_root, id, title, description, scope, enabled, "
        "source, position, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        root, r.ID, r.Title, r.Description, r.Scope, r.Enabled, r.Source, position, r.CreatedAt,
        r.UpdatedAt));
  }
  return tx.Commit();
}

Result<CodeHealthRepo::Audit> CodeHealthRepo::LoadAudit(std::string_view root,
                                                        std::string_view kind) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Audit{};
  auto row = db->QueryRow(
      "SELECT audit_json FROM code_health_audits WHERE project_root = ? AND kind = ?", root, kind);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Audit{};
    return base::Fail(row.error());
  }
  return Audit{row->Text(0), true};
}

Status CodeHealthRepo::SaveAudit(std::string_view root, std::string_view kind,
                                 std::string_view auditJSON, std::string_view updatedAt) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(
      db->Exec("INSERT INTO code_health_audits (project_root, kind, audit_json, updated_at) VALUES "
               "(?, ?, ?, "
               "?) ON CONFLICT(project_root, kind) DO UPDATE SET audit_json = excluded.audit_json, "
               "updated_at = excluded.updated_at",
               root, kind, auditJSON, updatedAt));
  return base::Ok();
}

LegacyConversion CodeHealthRepo::DecryptLegacyFields(const base::Context& ctx,
                                                     std::string_view root) const {
  if (!pool_ || !cipher_.HasKey()) return {};
  auto db = detail::writeDB(pool_, root);
  if (!db) return {0, base::Fail(db.error())};
  if (!*db) return {};
  return detail::decryptLegacyColumns(ctx, *db, &cipher_, "code_health_rules",
                                      {"title", "description"});
}

// ---- component fixtures ----

base::OrderedJson ComponentFixtureRow::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("symbolId", SymbolID)
      .Field("data", Data)
      .Field("updatedAt", UpdatedAt)
      .Build();
}

Status ComponentFixturesRepo::Put(std::string_view root, std::string_view symbolID,
                                  std::string_view data) const {
  if (!pool_) return base::Ok();
  if (root.empty() || symbolID.empty()) {
    return base::Fail("component fixtures: project root and symbol id required");
  }
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  std::string text = data.empty() ? "{}" : std::string(data);
  TRY_STATUS(db->Exec(
      "INSERT INTO component_fixtures (project_root, symbol_id, data, updated_at) VALUES (?, ?, ?, "
      "?) ON CONFLICT(project_root, symbol_id) DO UPDATE SET data = excluded.data, "
      "updated_at = excluded.updated_at",
      root, symbolID, text, detail::nowRFC3339()));
  return base::Ok();
}

Result<std::vector<ComponentFixtureRow>> ComponentFixturesRepo::List(std::string_view root) const {
  std::vector<ComponentFixtureRow> out;
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT project_root, symbol_id, data, updated_at FROM "
                                        "component_fixtures WHERE project_root = ? ORDER BY "
                                        "symbol_id",
                                        root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3)});
  }
  return out;
}

Result<ComponentFixturesRepo::Found> ComponentFixturesRepo::Get(std::string_view root,
                                                                std::string_view symbolID) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Found{};
  auto row = db->QueryRow(
      "SELECT project_root, symbol_id, data, updated_at FROM component_fixtures WHERE "
      "project_root = ? AND symbol_id = ?",
      root, symbolID);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Found{};
    return base::Fail(row.error());
  }
  return Found{{row->Text(0), row->Text(1), row->Text(2), row->Text(3)}, true};
}

Status ComponentFixturesRepo::Delete(std::string_view root, std::string_view symbolID) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM component_fixtures WHERE project_root = ? AND symbol_id = ?",
                      root, symbolID));
  return base::Ok();
}

// ---- source summaries ----

base::OrderedJson SourceSummaryRow::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("filePath", FilePath)
      .Field("sourceFingerprint", SourceFingerprint)
      .Field("summary", Summary)
      .Field("symbolsJson", SymbolsJSON)
      .Field("generatedAt", GeneratedAt)
      .Build();
}

Status SourceSummariesRepo::Put(std::string_view root, std::string_view filePath,
                                std::string_view fingerprint, std::string_view summary,
                                std::string_view symbolsJSON, std::string_view generatedAt) const {
  if (!pool_) return base::Ok();
  if (root.empty() || filePath.empty()) {
    return base::Fail("source summaries: project root and file path required");
  }
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  std::string generated = generatedAt.empty() ? detail::nowRFC3339() : std::string(generatedAt);
  std::string symbols = symbolsJSON.empty() ? "[]" : std::string(symbolsJSON);
  TRY_STATUS(db->Exec(
      "INSERT INTO source_summaries (project_root, file_path, source_fingerprint, summary, "
      "symbols_json, generated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(project_root, file_path) "
      "DO UPDATE SET source_fingerprint = excluded.source_fingerprint, summary = excluded.summary, "
      "symbols_json = excluded.symbols_json, generated_at = excluded.generated_at",
      root, filePath, fingerprint, summary, symbols, generated));
  return base::Ok();
}

Result<SourceSummariesRepo::Found> SourceSummariesRepo::Get(std::string_view root,
                                                            std::string_view filePath) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return Found{};
  auto row = db->QueryRow(
      "SELECT project_root, file_path, source_fingerprint, summary, symbols_json, generated_at "
      "FROM source_summaries WHERE project_root = ? AND file_path = ?",
      root, filePath);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Found{};
    return base::Fail(row.error());
  }
  return Found{{row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Text(5)},
               true};
}

Status SourceSummariesRepo::Delete(std::string_view root, std::string_view filePath) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM source_summaries WHERE project_root = ? AND file_path = ?", root,
                      filePath));
  return base::Ok();
}

}  // namespace tessivane::data
