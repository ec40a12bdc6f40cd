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

std::shared_ptr<Indexer> ForRoot(Pool* pool, std::string_view root) {
  if (!pool) return Indexer::New(root);
  return pool->ForRoot(root);
}

}  // namespace tessivane::indexer
