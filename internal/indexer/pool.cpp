#include "internal/indexer/pool.h"

namespace tessivane::indexer {

std::shared_ptr<Indexer> Pool::ForRoot(std::string_view root) {
  if (root.empty()) return Indexer::New(root);
  std::lock_guard lk(mu_);
  if (auto it = byRoot_.find(root); it != byRoot_.end()) return it->second;
  auto idx = Indexer::New(root);
  byRoot_.emplace(std::string(root), idx);
  return idx;
}

std::shared_ptr<Indexer> Pool::ForRootSeeded(std::string_view root, SnapshotPtr seed) {
  if (root.empty()) return Indexer::NewSeeded(root, std::move(seed));
  std::lock_guard lk(mu_);
  if (auto it = byRoot_.find(root); it != byRoot_.end()) return it->second;
  auto idx = Indexer::NewSeeded(root, std::move(seed));
  byRoot_.emplace(std::string(root), idx);
  return idx;
}

void Pool::Remove(std::string_view root) {
  std::lock_guard lk(mu_);
  if (auto it = byRoot_.find(root); it != byRoot_.end()) byRoot_.erase(it);
}

std::shared_ptr<Indexer> ForRoot(Pool* pool, std::string_view root) {
  if (!pool) return Indexer::New(root);
  return pool->ForRoot(root);
}

}  // namespace tessivane::indexer
