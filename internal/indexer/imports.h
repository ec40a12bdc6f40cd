// Import edges of an index snapshot: relative JavaScript/TypeScript imports resolved to indexed
// files, Go import paths resolved through the module paths of go.mod files to the indexed Go files
// of the imported package; the importers of (possibly deleted) files; and the import resolver the
// semantic model uses over a snapshot.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/indexer/indexer.h"
#include "internal/semantic/semantic.h"

namespace tessivane::indexer {

namespace detail {
struct indexedFiles;
}

// A file to the indexed files it imports (sorted, without itself), from the files' import sources
// and the aliases (import prefix → folder relative to the root, "." for the root).
std::map<std::string, std::vector<std::string>> BuildDependsOn(
    const std::vector<std::string>& indexedPaths,
    const std::map<std::string, std::vector<std::string>>& imports,
    const std::map<std::string, std::string>& aliases);

// The indexed files one import source of `from` names: one file for a JavaScript/TypeScript
// import, the package's non-test Go files for a Go import; none when it names nothing indexed.
std::vector<std::string> ResolveImportFiles(std::string_view from, std::string_view spec,
                                            const std::vector<std::string>& indexedPaths,
                                            const std::map<std::string, std::string>& aliases);

// The module path of a go.mod text ("" when it declares none).
std::string GoModulePath(std::string_view gomod);

// The files importing any of `paths` (transitively), resolved with `paths` counted as indexed
// (so deleted files still have their importers), and for each Go path the indexed Go files of
// its folder; sorted, without `paths` themselves.
std::vector<std::string> ImportersOf(const std::vector<std::string>& paths,
                                     const Snapshot& snapshot);

// Whether the import graph sees every importer of the file: Go, JavaScript and TypeScript.
bool ImportGraphCoversDeletion(std::string_view path);

// Resolves the imports of a file to declarations in the snapshot.
class SnapshotImportResolver : public semantic::ImportResolver,
                               public semantic::ResolutionConfigHasher {
 public:
  explicit SnapshotImportResolver(SnapshotPtr snapshot);
  std::pair<::tessivane::core::DeclarationRef, bool> ResolveImport(
      std::string_view filePath, std::string_view language,
      ::tessivane::core::ImportBinding binding) override;
  std::string ResolutionConfigHash() override { return configHash_; }

 private:
  SnapshotPtr snap_;
  std::shared_ptr<const detail::indexedFiles> indexed_;
  std::string configHash_;
};

// A resolver over the snapshot (its indexed paths, symbols, imports and aliases); null for a
// null snapshot.
std::shared_ptr<SnapshotImportResolver> NewSnapshotImportResolver(SnapshotPtr snapshot);

}  // namespace tessivane::indexer
