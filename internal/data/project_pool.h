// The project database pool: one migrated `project.db` per project root, opened on first use,
// with the project's rows adopted once from the central database.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/data/store.h"

namespace tessivane::data {

class ProjectPool {
 public:
  // The project state folder of a normalised root, created when missing.
  using StateDirFunc = std::function<base::Result<std::string>(std::string_view root)>;

  // `central` may be absent (nothing is adopted then). `stateDir` defaults to the application's
  // project state folders.
  explicit ProjectPool(std::optional<Store> central, StateDirFunc stateDir = {});
  ~ProjectPool();
  ProjectPool(const ProjectPool&) = delete;
  ProjectPool& operator=(const ProjectPool&) = delete;

  // The project's open database: opened, migrated and adopted on first use.
  base::Result<Store> For(std::string_view root);
  // For, reduced to the handle; a failure is logged once per root and cause and gives nullptr.
  DBHandle DB(std::string_view root);
  // Whether the root's database is open in the pool right now; opens nothing.
  bool Open(std::string_view root);
  // Closes and forgets the root's database.
  base::Status Close(std::string_view root);
  // Closes every database and refuses further openings.
  void CloseAll();

 private:
  base::Status adoptFromCentral(const Store& project, const std::string& key);

  std::optional<Store> central_;
  StateDirFunc stateDir_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Store> stores_;
};

using ProjectPoolPtr = std::shared_ptr<ProjectPool>;

ProjectPoolPtr NewProjectPool(std::optional<Store> central,
                              ProjectPool::StateDirFunc stateDir = {});

// The errors of a missing pool and of the pool's own checks.
const base::Error& ErrPoolNotConfigured();  // "project pool not configured"
const base::Error& ErrPoolClosed();         // "project pool is closed"

// For on a pool that may be missing ("project pool not configured").
base::Result<Store> ProjectStoreFor(const ProjectPoolPtr& pool, std::string_view root);

namespace detail {

// The pool's key: trimmed, cleaned and absolute ("project root required").
base::Result<std::string> normalizeRoot(std::string_view root);
base::Result<Store> openProjectDB(const std::string& path);
base::Result<std::string> sharedAdoptColumns(Queryer& tx, std::string_view table);
base::Result<std::vector<std::string>> tableColumns(Queryer& tx, std::string_view schema,
                                                    std::string_view table);
void logProjectRoutingFailure(std::string_view root, const std::optional<base::Error>& err);

// The project database that a repository writes to. nullptr means "nothing to do" (no pool, or
// a blank root); a project whose database cannot be opened gives that error, so a write never
// reports success while its data is dropped.
base::Result<DBHandle> writeDB(const ProjectPoolPtr& pool, std::string_view root);
// The project database that a repository reads from; nullptr (after the once-per-cause log
// line) when there is none.
DBHandle readDB(const ProjectPoolPtr& pool, std::string_view root);

}  // namespace detail

}  // namespace tessivane::data
