// The run's key-value store (one file per key in the run folder's kv/) and the run's memory, a
// list of records kept under one key of that store and searched by word overlap.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/agentloop/memory.h"
#include "internal/agentloop/store.h"

namespace tessivane::agentloop {

class FileKV : public Store {
 public:
  explicit FileKV(std::string dir) : Dir(std::move(dir)) {}

  base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                               std::string_view key) override;
  // Replaces the key's file atomically (temporary file and rename), so a crash never leaves a
  // shortened value.
  base::Status Set(const base::Context& ctx, std::string_view key, std::string_view value) override;
  base::Status Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                              std::string_view prefix) override;

  // The file that holds a key: every "/" of the key becomes "__".
  std::string PathFor(std::string_view key) const;

  const std::string Dir;
};

class NaiveMemory : public Memory {
 public:
  base::Status Remember(const base::Context& ctx, MemoryRecord rec) override;
  // Never fails.
  base::Result<std::vector<MemoryRecord>> Recall(
      const base::Context& ctx, std::string_view query, int limit,
      const std::vector<std::string>& required_tags) override;

  friend base::Result<std::shared_ptr<NaiveMemory>> NewNaiveMemory(const base::Context& ctx,
                                                                   std::shared_ptr<Store> store,
                                                                   std::string key);

 private:
  NaiveMemory(std::shared_ptr<Store> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)) {}

  std::shared_mutex mu_;
  std::shared_ptr<Store> store_;
  std::string key_;
  std::vector<MemoryRecord> recs_;
};

// Opens the memory kept under `key` of `store`. An undecodable memory file is set aside under
// "<key>.corrupt-<unix seconds>" and replaced by "[]"; only a failing Get is an error.
base::Result<std::shared_ptr<NaiveMemory>> NewNaiveMemory(const base::Context& ctx,
                                                          std::shared_ptr<Store> store,
                                                          std::string key);

namespace detail {
// The word set used for matching memory records.
std::set<std::string> tokenize(std::string_view text);
}  // namespace detail

}  // namespace tessivane::agentloop
