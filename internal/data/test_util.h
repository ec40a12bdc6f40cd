// Helpers shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/temp_dir.h"
#include "internal/data/project_pool.h"
#include "internal/data/store.h"

namespace tessivane::data::testing {

// The names of every object of one type ("table", "index", "trigger") in the main schema,
// without SQLite's own.
inline std::set<std::string> schemaObjects(Queryer& q, std::string_view type) {
  std::set<std::string> out;
  auto rows =
      q.Query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", type);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  while (rows->Next().value_or(false)) out.insert(rows->Text(0));
  return out;
}

inline std::vector<std::string> columnNames(Queryer& q, std::string_view table) {
  std::vector<std::string> out;
  auto rows = q.Query("SELECT name FROM pragma_table_info(?)", table);
  EXPECT_TRUE(rows);
  if (!rows) return out;
  while (rows->Next().value_or(false)) out.push_back(rows->Text(0));
  return out;
}

inline int64_t queryInt(Queryer& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
  return row ? row->Int64(0) : -1;
}

inline std::string queryText(Queryer& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
  return row ? row->Text(0) : "";
}

inline int64_t schemaVersion(Queryer& q) {
  return queryInt(q, "SELECT version FROM schema_meta WHERE id = 1");
}

// A state-folder provider under a temporary folder, so tests never touch the user's data.
inline ProjectPool::StateDirFunc tempStateDirs(const base::TempDir& dir) {
  std::string base = dir.path();
  return [base](std::string_view root) -> base::Result<std::string> {
    std::string path = base + "/state/" + base::Sha256Hex(root).substr(0, 16);
    TRY_STATUS(base::MkdirAll(path, 0700));
    return path;
  };
}

}  // namespace tessivane::data::testing
