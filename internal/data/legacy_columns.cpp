// The conversion of cells written in the encrypted era back to plain text: resumable, in chunks,
// and safe against concurrent writers (a row changed since it was read is left alone).
#include <fmt/format.h>

#include "internal/data/project_repos.h"

namespace tessivane::data::detail {

using base::Result;
using base::Status;

namespace {

std::string joinColumns(const std::vector<std::string>& columns, std::string_view suffix,
                        std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += sep;
    out += columns[i];
    out += suffix;
  }
  return out;
}

}  // namespace

Result<std::vector<legacyRow>> readLegacyChunk(const base::Context&, const DBHandle& db,
                                               std::string_view table,
                                               const std::vector<std::string>& columns,
                                               int64_t afterRowID, int64_t limit) {
  std::string conditions;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) conditions += " OR ";
    conditions += columns[i] + " GLOB '" + std::string(cryptobox::kFieldPrefix) + "*'";
  }
  std::string sql = "SELECT rowid, " + joinColumns(columns, "", ", ") + " FROM " +
                    std::string(table) + "\n\t\t WHERE rowid > ? AND (" + conditions +
                    ") ORDER BY rowid LIMIT ?";
  ASSIGN_OR_RETURN(Rows rows, db->Query(sql, afterRowID, limit));
  std::vector<legacyRow> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    legacyRow row;
    row.RowID = rows.Int64(0);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      row.Values.push_back(rows.Text(static_cast<int>(i) + 1));
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<legacyChunkResult> writeLegacyChunk(const base::Context&, const DBHandle& db,
                                           std::string_view table,
                                           const std::vector<std::string>& columns,
                                           const cryptobox::FieldCipher& cipher,
                                           const std::vector<legacyRow>& rows) {
  std::string sql = "UPDATE " + std::string(table) + " SET " + joinColumns(columns, " = ?", ", ") +
                    " WHERE rowid = ? AND " + joinColumns(columns, " IS ?", " AND ");
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  legacyChunkResult result;
  for (const auto& row : rows) {
    SqlArgs args;
    bool ok = true;
    for (const auto& value : row.Values) {
      auto plain = cipher.DecryptField(value);
      if (!plain) {
        ok = false;
        break;
      }
      args.emplace_back(std::move(*plain));
    }
    if (!ok) {
      ++result.Undecryptable;
      continue;
    }
    args.emplace_back(row.RowID);
    for (const auto& value : row.Values) args.emplace_back(value);
    ASSIGN_OR_RETURN(int64_t changed, tx.ExecArgs(sql, args));
    if (changed > 0) ++result.Converted;
  }
  TRY_STATUS(tx.Commit());
  return result;
}

LegacyConversion decryptLegacyColumns(const base::Context& ctx, const DBHandle& db,
                                      const cryptobox::FieldCipher* cipher, std::string_view table,
                                      const std::vector<std::string>& columns) {
  LegacyConversion out;
  if (!db || !cipher) return out;
  int64_t last = 0;
  int64_t undecryptable = 0;
  bool previousChanged = false;
  for (;;) {
    if (auto err = ctx.Err()) {
      out.Status = base::Fail(*err);
      return out;
    }
    auto chunk = readLegacyChunk(ctx, db, table, columns, last, kLegacyChunkSize);
    if (!chunk) {
      out.Status = base::Fail(chunk.error());
      return out;
    }
    if (chunk->empty()) {
      if (undecryptable > 0) {
        out.Status = base::Fail(fmt::format(
            "{} row(s) of {} hold values this machine's key cannot decrypt; left as they are",
            undecryptable, table));
      }
      return out;
    }
    if (previousChanged) {
      if (auto st = base::SleepContext(ctx, kLegacyChunkPause); !st) {
        out.Status = st;
        return out;
      }
    }
    auto written = writeLegacyChunk(ctx, db, table, columns, *cipher, *chunk);
    if (!written) {
      out.Status = base::Fail(written.error());
      return out;
    }
    out.Converted += written->Converted;
    undecryptable += written->Undecryptable;
    previousChanged = written->Converted > 0;
    last = chunk->back().RowID;
  }
}

}  // namespace tessivane::data::detail
