// The indexers of the open project roots, one per root path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/indexer/indexer.h"

namespace tessivane::indexer {

class Pool {
 public:
  // The root's indexer, made and kept on first use; an empty root gives a new indexer the pool
  // does not keep.
  std::shared_ptr<Indexer> ForRoot(std::string_view root);
  // ForRoot, except that an indexer made here starts with `seed` as its published snapshot.
  std::shared_ptr<Indexer> ForRootSeeded(std::string_view root, SnapshotPtr seed);
  // Drops the root's indexer from the pool; holders keep theirs.
  void Remove(std::string_view root);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Indexer>, std::less<>> byRoot_;
};

// ForRoot of the pool; a new indexer of the root without a pool.
std::shared_ptr<Indexer> ForRoot(Pool* pool, std::string_view root);

}  // namespace tessivane::indexer
