// Per-project records in the project database: generated documents, framework overrides,
// architecture artefacts, code-health guidance and rules, component fixtures and source
// summaries. Every operation takes the project root first and asks the pool for its database.
//
// A missing pool or a blank root means there is nothing to do: writes succeed without effect,
// reads find nothing. A project whose database cannot be opened fails its writes with that
// error (its reads find nothing, and the pool logs why).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/data/project_pool.h"

namespace tessivane::data {

struct DocumentRow {
  std::string ID;
  std::string ProjectRoot;
  std::string TemplateID;
  std::string Title;
  std::string Prompt;
  std::string Body;
  std::string Status;
  std::string GeneratedAt;
  std::string Model;
  int64_t Position = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string SourceCommit;
  int64_t Version = 0;
  std::vector<std::string> Tags;
  std::string InputsFingerprint;
  int64_t CitationsVerified = 0;
  int64_t CitationsRepaired = 0;
  int64_t CitationsRemoved = 0;

  bool operator==(const DocumentRow&) const = default;
  base::OrderedJson ToJSON() const;
};

class DocumentsRepo {
 public:
  explicit DocumentsRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  base::Status Save(std::string_view root, DocumentRow doc) const;
  // base::ErrNoRows() when absent (also when the project has no database).
  base::Result<DocumentRow> Load(std::string_view root, std::string_view id) const;
  base::Result<std::vector<DocumentRow>> List(std::string_view root) const;
  base::Status Delete(std::string_view root, std::string_view id) const;

 private:
  ProjectPoolPtr pool_;
};

class FrameworkOverridesRepo {
 public:
  explicit FrameworkOverridesRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  base::Status Put(std::string_view root, std::string_view overridesJSON) const;
  struct Found {
    std::string Overrides;
    bool Found = false;
  };
  base::Result<Found> Get(std::string_view root) const;

 private:
  ProjectPoolPtr pool_;
};

struct ArchArtifactProvenance {
  std::string Origin;
  std::string GeneratedAt;
  std::string ArchitectureSource;
  bool operator==(const ArchArtifactProvenance&) const = default;
};

struct ArchArtifactMeta {
  int64_t SchemaVersion = 0;
  std::string UpdatedAt;
  int64_t PayloadBytes = 0;
  ArchArtifactProvenance Provenance;  // its fields appear at the top level in JSON
  bool operator==(const ArchArtifactMeta&) const = default;
  base::OrderedJson ToJSON() const;
};

inline constexpr std::string_view kArchOriginFile = "file";
inline constexpr std::string_view kArchOriginCloud = "cloud";
inline constexpr std::string_view kArchOriginBuilder = "builder";
inline constexpr std::string_view kArchOriginPipeline = "pipeline";

class ArchArtifactsRepo {
 public:
  explicit ArchArtifactsRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  base::Status PutWithProvenance(std::string_view root, std::string_view name,
                                 std::string_view payload, int64_t schemaVersion,
                                 std::string_view origin, std::string_view generatedAt,
                                 std::string_view architectureSource) const;
  struct Artifact {
    std::string Payload;
    ArchArtifactMeta Meta;
    bool Found = false;
  };
  base::Result<Artifact> Get(std::string_view root, std::string_view name) const;
  struct MetaResult {
    ArchArtifactMeta Meta;
    bool Found = false;
  };
  base::Result<MetaResult> Meta(std::string_view root, std::string_view name) const;
  struct Provenance {
    std::string GeneratedAt;
    std::string ArchitectureSource;
    bool Found = false;
  };
  base::Result<Provenance> PayloadProvenance(std::string_view root, std::string_view name) const;
  base::Status DeleteAll(std::string_view root) const;

 private:
  ProjectPoolPtr pool_;
};

// The outcome of a legacy column conversion: rows converted, then the error that ended it (a
// cancelled context, a database error, or rows left encrypted), if any.
struct LegacyConversion {
  int64_t Converted = 0;
  base::Status Status;
};

struct CodeHealthRule {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Scope;
  bool Enabled = false;
  std::string Source;
  int64_t Position = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const CodeHealthRule&) const = default;
};

struct CodeHealthRulesState {
  std::string ProjectRoot;
  std::vector<CodeHealthRule> Rules;
  std::string GuidancePath;
  std::string GuidanceExcerpt;
  std::string UpdatedAt;
  bool operator==(const CodeHealthRulesState&) const = default;
};

class CodeHealthRepo {
 public:
  explicit CodeHealthRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  // Sets the cipher for rule texts written in the encrypted era.
  CodeHealthRepo& WithLegacyCipher(cryptobox::FieldCipher cipher) {
    cipher_ = std::move(cipher);
    return *this;
  }

  struct Rules {
    CodeHealthRulesState State;
    bool Found = false;
  };
  base::Result<Rules> LoadRules(std::string_view root) const;
  base::Status SaveRules(std::string_view root, const CodeHealthRulesState& state) const;
  struct Audit {
    std::string AuditJSON;
    bool Found = false;
  };
  base::Result<Audit> LoadAudit(std::string_view root, std::string_view kind) const;
  base::Status SaveAudit(std::string_view root, std::string_view kind, std::string_view auditJSON,
                         std::string_view updatedAt) const;
  // Rewrites encrypted rule titles and descriptions as plain text: the rows converted, and an
  // error that may come after some rows were converted.
  LegacyConversion DecryptLegacyFields(const base::Context& ctx, std::string_view root) const;

 private:
  ProjectPoolPtr pool_;
  cryptobox::FieldCipher cipher_;
};

struct ComponentFixtureRow {
  std::string ProjectRoot;
  std::string SymbolID;
  std::string Data;
  std::string UpdatedAt;
  bool operator==(const ComponentFixtureRow&) const = default;
  base::OrderedJson ToJSON() const;
};

class ComponentFixturesRepo {
 public:
  explicit ComponentFixturesRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  base::Status Put(std::string_view root, std::string_view symbolID, std::string_view data) const;
  base::Result<std::vector<ComponentFixtureRow>> List(std::string_view root) const;
  struct Found {
    ComponentFixtureRow Row;
    bool Found = false;
  };
  base::Result<Found> Get(std::string_view root, std::string_view symbolID) const;
  base::Status Delete(std::string_view root, std::string_view symbolID) const;

 private:
  ProjectPoolPtr pool_;
};

struct SourceSummaryRow {
  std::string ProjectRoot;
  std::string FilePath;
  std::string SourceFingerprint;
  std::string Summary;
  std::string SymbolsJSON;
  std::string GeneratedAt;
  bool operator==(const SourceSummaryRow&) const = default;
  base::OrderedJson ToJSON() const;
};

class SourceSummariesRepo {
 public:
  explicit SourceSummariesRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  base::Status Put(std::string_view root, std::string_view filePath, std::string_view fingerprint,
                   std::string_view summary, std::string_view symbolsJSON,
                   std::string_view generatedAt) const;
  struct Found {
    SourceSummaryRow Row;
    bool Found = false;
  };
  base::Result<Found> Get(std::string_view root, std::string_view filePath) const;
  base::Status Delete(std::string_view root, std::string_view filePath) const;

 private:
  ProjectPoolPtr pool_;
};

inline DocumentsRepo NewDocumentsRepo(ProjectPoolPtr p) {
  return DocumentsRepo(std::move(p));
}
inline FrameworkOverridesRepo NewFrameworkOverridesRepo(ProjectPoolPtr p) {
  return FrameworkOverridesRepo(std::move(p));
}
inline ArchArtifactsRepo NewArchArtifactsRepo(ProjectPoolPtr p) {
  return ArchArtifactsRepo(std::move(p));
}
inline CodeHealthRepo NewCodeHealthRepo(ProjectPoolPtr p) {
  return CodeHealthRepo(std::move(p));
}
inline ComponentFixturesRepo NewComponentFixturesRepo(ProjectPoolPtr p) {
  return ComponentFixturesRepo(std::move(p));
}
inline SourceSummariesRepo NewSourceSummariesRepo(ProjectPoolPtr p) {
  return SourceSummariesRepo(std::move(p));
}

namespace detail {

// One row of the legacy column conversion: its rowid and the texts of the converted columns.
struct legacyRow {
  int64_t RowID = 0;
  std::vector<std::string> Values;
};

// Rewrites the encrypted cells of `columns` in `table` as plain text, in chunks of 250 rows.
LegacyConversion decryptLegacyColumns(const base::Context& ctx, const DBHandle& db,
                                      const cryptobox::FieldCipher* cipher, std::string_view table,
                                      const std::vector<std::string>& columns);
base::Result<std::vector<legacyRow>> readLegacyChunk(const base::Context& ctx, const DBHandle& db,
                                                     std::string_view table,
                                                     const std::vector<std::string>& columns,
                                                     int64_t afterRowID, int64_t limit);
struct legacyChunkResult {
  int64_t Converted = 0;
  int64_t Undecryptable = 0;
};
base::Result<legacyChunkResult> writeLegacyChunk(const base::Context& ctx, const DBHandle& db,
                                                 std::string_view table,
                                                 const std::vector<std::string>& columns,
                                                 const cryptobox::FieldCipher& cipher,
                                                 const std::vector<legacyRow>& rows);

// Tuning of the conversion: rows per chunk, and the pause before a chunk that follows one in
// which rows changed.
inline constexpr int64_t kLegacyChunkSize = 250;
inline constexpr std::chrono::milliseconds kLegacyChunkPause{100};

}  // namespace detail

}  // namespace tessivane::data
