// Two small repositories on the central database: the change-analysis cache and the window
// state of the user interface.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/data/store.h"

namespace tessivane::data {

struct ChangeAnalysisEntry {
  std::string Result;
  std::string AnalyzedAt;
  bool operator==(const ChangeAnalysisEntry&) const = default;
};

// Cached results of change analyses under a key the caller computes. Without a handle every
// operation succeeds without effect.
class ChangeAnalysisRepo {
 public:
  explicit ChangeAnalysisRepo(DBHandle db) : db_(std::move(db)) {}
  // The cached result; empty when absent.
  base::Result<std::string> Get(std::string_view key) const;
  // The cached result with its time; both empty when absent.
  base::Result<ChangeAnalysisEntry> GetEntry(std::string_view key) const;
  base::Status Set(std::string_view key, std::string_view ref, std::string_view model,
                   std::string_view result) const;
  base::Status Delete(std::string_view key) const;

 private:
  DBHandle db_;
};

// Named values of the window state.
class UIStateRepo {
 public:
  explicit UIStateRepo(DBHandle db) : db_(std::move(db)) {}
  base::Result<std::string> Get(std::string_view key) const;
  // Every stored value. On a failure part-way, `values` holds the rows read before it.
  struct All {
    std::map<std::string, std::string> values;
    base::Status status;
  };
  All GetAll() const;
  base::Status Set(std::string_view key, std::string_view value) const;
  base::Status Delete(std::string_view key) const;

 private:
  DBHandle db_;
};

inline ChangeAnalysisRepo NewChangeAnalysisRepo(DBHandle db) {
  return ChangeAnalysisRepo(std::move(db));
}
inline UIStateRepo NewUIStateRepo(DBHandle db) {
  return UIStateRepo(std::move(db));
}

}  // namespace tessivane::data
