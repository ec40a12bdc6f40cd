// Helpers shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// Every table's columns (name, type, not-null flag, default, key position, in column order),
// every index's shape (unique and partial flags, key columns with their direction, the WHERE
// clause) and every trigger's statement, keyed by object name. Two databases built along
// different migration paths compare equal here when they end with the same schema.
inline std::map<std::string, std::string> schemaShape(Queryer& q, bool columnOrder = true) {
  std::map<std::string, std::string> out;
  auto lines = [&](std::string_view sql, std::string_view arg) {
    std::vector<std::string> found;
    auto rows = q.Query(sql, arg);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    if (!rows) return found;
    while (rows->Next().value_or(false)) found.push_back(rows->Text(0));
    return found;
  };
  auto join = [](std::vector<std::string> parts, bool keepOrder) {
    if (!keepOrder) std::sort(parts.begin(), parts.end());
    std::string s;
    for (const auto& p : parts) s += p + "\n";
    return s;
  };
  for (const auto& table : schemaObjects(q, "table")) {
    out["table " + table] =
        join(lines("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                   "IFNULL(dflt_value, 'NULL') || ' ' || pk FROM pragma_table_info(?) ORDER BY cid",
                   table),
             columnOrder);
    out["table " + table] +=
        join(lines("SELECT 'check ' || (instr(sql, 'CHECK') > 0) || ' autoincrement ' || "
                   "(instr(sql, 'AUTOINCREMENT') > 0) FROM sqlite_master WHERE type = 'table' AND "
                   "name = ?",
                   table),
             true);
    out["fk " + table] =
        join(lines("SELECT \"table\" || ' ' || \"from\" || ' ' || IFNULL(\"to\", '') || ' ' || "
                   "on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                   table),
             true);
    for (const auto& entry :
         lines("SELECT name || ' ' || \"unique\" || ' ' || partial FROM pragma_index_list(?)",
               table)) {
      std::string index = entry.substr(0, entry.find(' '));
      auto where = lines(
          "SELECT IFNULL(substr(sql, instr(sql, 'WHERE')), '') FROM sqlite_master "
          "WHERE type = 'index' AND name = ?",
          index);
      out["index " + index] =
          table + " " + entry + "\n" +
          join(lines("SELECT name || ' ' || \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 "
                     "ORDER BY seqno",
                     index),
               true) +
          (where.empty() ? "" : where.front());
    }
  }
  for (const auto& trigger : schemaObjects(q, "trigger")) {
    out["trigger " + trigger] = join(
        lines("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", trigger), true);
  }
  return out;
}

// Compares two schema shapes object by object, so a failure names the object that differs.
inline void expectSameSchema(const std::map<std::string, std::string>& got,
                             const std::map<std::string, std::string>& want) {
  for (const auto& [name, shape] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    EXPECT_EQ(it->second, shape) << name;
  }
  for (const auto& [name, shape] : got) {
    if (!want.contains(name)) ADD_FAILURE() << "unexpected " << name;
  }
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
