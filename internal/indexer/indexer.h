// The project indexer: a full index build of a folder through the tree-sitter parse entry of the
// code index (symbol records by id and by file, their snippets, and the relative-path import
// edges between files), published as immutable snapshots, with the file queries over them.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/indexer/core/core.h"

namespace tessivane::indexer {

// The immutable result of one index build.
struct Snapshot {
  std::string RootPath;
  std::vector<std::string> IndexedPaths;  // sorted
  std::vector<core::SymbolRecord> Symbols;
  std::map<std::string, core::SymbolRecord> SymbolByID;
  std::map<std::string, std::vector<core::SymbolRecord>> SymbolsByFile;
  // A file to its import sources as the parser found them (files without any are absent).
  std::map<std::string, std::vector<std::string>> Imports;
  // An import prefix to the folder it names: each Go module path to its module's folder ("." for
  // the root).
  std::map<std::string, std::string> Aliases;
  // A file to the indexed files it imports (relative JS/TS imports, Go packages).
  std::map<std::string, std::vector<std::string>> DependsOn;

  // Fills SymbolByID and SymbolsByFile from Symbols.
  void Reindex();
  // The stored source snippet of a symbol ("" when unknown).
  std::string lookup(const core::SymbolRecord& symbol) const;
  std::vector<core::SymbolRecord> WithSnippets(std::vector<core::SymbolRecord> symbols) const;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Files of at most this size are indexed.
inline constexpr size_t kMaxIndexedFileBytes = 4u << 20;

class Indexer {
 public:
  static std::shared_ptr<Indexer> New(std::string_view root);
  // An indexer whose published snapshot is `seed` until its first build (ready when seeded).
  static std::shared_ptr<Indexer> NewSeeded(std::string_view root, SnapshotPtr seed);
  explicit Indexer(std::string root) : root_(std::move(root)) {}
  // Stops a background build and waits for it.
  ~Indexer();

  const std::string& Root() const { return root_; }
  // A full build; afterwards Current() is the new snapshot.
  base::Status RebuildContext(const base::Context& ctx);
  // Re-indexes the given relative paths into the current snapshot; nothing for no paths.
  base::Status RebuildPaths(const std::vector<std::string>& paths);
  // Starts a full build on the indexer's own task unless one is running or one has succeeded.
  base::Status EnsureStarted();
  // The current snapshot, or null before the first build.
  SnapshotPtr Current() const;
  // Waits until a build has succeeded and answers the current snapshot, starting a build when
  // the indexer is idle; "indexer is not ready: ..." after a failed build; the context's error
  // when it ends first.
  base::Result<SnapshotPtr> WaitForReady(const base::Context& ctx);
  // RelatedFilesFromSnapshot over the current snapshot (the paths alone without one).
  std::vector<std::string> RelatedFiles(const std::vector<std::string>& paths) const;

 private:
  enum class State { kIdle, kIndexing, kReady, kFailed };

  std::string root_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SnapshotPtr current_;
  State state_ = State::kIdle;
  std::string lastError_;
  // Serialises builds.
  std::mutex buildMu_;
  std::thread builder_;
  base::CancelFunc stopBuilder_;
};

// The snapshot of one folder, built at once.
base::Result<SnapshotPtr> BuildSnapshot(const base::Context& ctx, std::string_view root);

// The given paths, every path that imports them transitively, and every path those import
// transitively; sorted.
std::vector<std::string> RelatedFilesFromSnapshot(const std::vector<std::string>& paths,
                                                  const Snapshot& snapshot);
// The given paths and every path that imports them transitively; sorted.
std::vector<std::string> DependentFilesFromSnapshot(const std::vector<std::string>& paths,
                                                    const Snapshot& snapshot);
std::map<std::string, std::vector<std::string>> DependencyEdgesFromSnapshot(
    const Snapshot& snapshot);

}  // namespace tessivane::indexer
