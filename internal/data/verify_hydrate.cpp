// Merging function summaries pulled from other machines into `verify_functions`: never over a
// newer or identical local row, in short transactions with pauses so that verification passes
// keep getting the write lock.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace detail {

namespace {

constexpr std::string_view kStoredFunctionColumns =
    "symbol_id, file_path, name, qualified_name, line_start, line_end, state, complexity, "
    "node_hash, rules_total, rules_failing, rules_blocking, rules_warnings, severity, risk_score, "
    "primary_category, placeholder_class, placeholder_signal, placeholder_evidence, reason, "
    "updated_at, signature, signer";

// The stored columns of a row as they were read, in the order of kStoredFunctionColumns.
SqlArgs storedValues(const VerifyFunction& f) {
  return SqlArgs{f.SymbolID,
                 f.FilePath,
                 f.Name,
                 f.QualifiedName,
                 f.LineStart,
                 f.LineEnd,
                 f.State,
                 f.Complexity,
                 f.NodeHash,
                 f.RulesTotal,
                 f.RulesFailing,
                 f.RulesBlocking,
                 f.RulesWarnings,
                 f.Severity,
                 f.RiskScore,
                 f.PrimaryCategory,
                 f.PlaceholderClass,
                 f.PlaceholderSignal,
                 f.PlaceholderEvidence,
                 f.Reason,
                 f.UpdatedAt,
                 f.Signature,
                 f.Signer};
}

// A deletion that applies only while the row is exactly as it was read: a row rewritten
// locally since then is newer than the tombstone and stays.
std::string guardedDeleteSQL() {
  std::string sql = "DELETE FROM verify_functions WHERE project_root = ?";
  std::string_view cols = kStoredFunctionColumns;
  while (!cols.empty()) {
    size_t comma = cols.find(',');
    std::string_view col = cols.substr(0, comma);
    sql += fmt::format(" AND {} IS ?", base::TrimSpace(col));
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return sql;
}

}  // namespace

Result<int64_t> writeHydratedChunk(const base::Context& ctx, const DBHandle& db,
                                   std::string_view root, const std::vector<VerifyFunction>& writes,
                                   const std::vector<VerifyFunction>& deletions) {
  if (!db || (writes.empty() && deletions.empty())) return int64_t{0};
  if (auto err = ctx.Err()) return base::Fail(*err);
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  int64_t changed = 0;
  if (!writes.empty()) {
    std::string sql = std::string(upsertVerifyFunctionSQL()) +
                      " WHERE verify_functions.updated_at = '' OR "
                      "excluded.updated_at > verify_functions.updated_at";
    for (const auto& f : writes) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      ASSIGN_OR_RETURN(int64_t n, tx.ExecArgs(sql, verifyFunctionArgs(root, f, f.UpdatedAt)));
      changed += n;
    }
  }
  if (!deletions.empty()) {
    std::string sql = guardedDeleteSQL();
    for (const auto& local : deletions) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      SqlArgs args{std::string(root)};
      for (auto& v : storedValues(local)) args.push_back(std::move(v));
      ASSIGN_OR_RETURN(int64_t n, tx.ExecArgs(sql, args));
      changed += n;
    }
  }
  TRY_STATUS(tx.Commit());
  return changed;
}

Result<std::map<std::string, VerifyFunction>> hydrateLocalRows(
    const base::Context& ctx, const DBHandle& db, std::string_view root,
    const std::vector<std::string>& ids) {
  std::map<std::string, VerifyFunction> out;
  for (size_t start = 0; start < ids.size(); start += kHydrateLookupSize) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    size_t end = std::min(ids.size(), start + kHydrateLookupSize);
    std::string sql = "SELECT " + std::string(kStoredFunctionColumns) +
                      " FROM verify_functions WHERE project_root = ? AND symbol_id IN (";
    SqlArgs args{std::string(root)};
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    sql += ")";
    ASSIGN_OR_RETURN(Rows rows, db->QueryArgs(sql, args));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      VerifyFunction f;
      f.ProjectRoot = std::string(root);
      f.SymbolID = rows.Text(0);
      f.FilePath = rows.Text(1);
      f.Name = rows.Text(2);
      f.QualifiedName = rows.Text(3);
      f.LineStart = rows.Int64(4);
      f.LineEnd = rows.Int64(5);
      f.State = rows.Text(6);
      f.Complexity = rows.Text(7);
      f.NodeHash = rows.Text(8);
      f.RulesTotal = rows.Int64(9);
      f.RulesFailing = rows.Int64(10);
      f.RulesBlocking = rows.Int64(11);
      f.RulesWarnings = rows.Int64(12);
      f.Severity = rows.Int64(13);
      f.RiskScore = rows.Int64(14);
      f.PrimaryCategory = rows.Text(15);
      f.PlaceholderClass = rows.Text(16);
      f.PlaceholderSignal = rows.Text(17);
      f.PlaceholderEvidence = rows.Text(18);
      f.Reason = rows.Text(19);
      f.UpdatedAt = rows.Text(20);
      f.Signature = rows.Text(21);
      f.Signer = rows.Text(22);
      std::string key = f.SymbolID;
      out[key] = std::move(f);
    }
  }
  return out;
}

}  // namespace detail

VerifyFunctionsRepo::Hydrated VerifyFunctionsRepo::ApplyHydrated(
    const base::Context& ctx, std::string_view root, const std::vector<VerifyFunction>& records,
    const std::vector<std::string>& tombstones) const {
  Hydrated out;
  if (records.empty() && tombstones.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;

  // One operation per symbol, in the order ids first appear.
  std::vector<std::string> order;
  std::map<std::string, std::optional<VerifyFunction>> ops;  // nullopt: a deletion
  for (const auto& r : records) {
    if (r.SymbolID.empty()) continue;
    if (!ops.contains(r.SymbolID)) order.push_back(r.SymbolID);
    ops[r.SymbolID] = r;
  }
  for (const auto& id : tombstones) {
    if (id.empty()) continue;
    if (!ops.contains(id)) order.push_back(id);
    ops[id] = std::nullopt;
  }

  auto local = detail::hydrateLocalRows(ctx, db, root, order);
  if (!local) {
    out.Status = base::Fail(local.error());
    return out;
  }
  std::string now = detail::nowRFC3339();

  struct Op {
    bool Write = false;
    VerifyFunction Row;  // the incoming record, or the local row a deletion was decided on
  };
  std::vector<Op> writes;
  std::vector<Op> deletions;
  for (const auto& id : order) {
    auto it = local->find(id);
    const auto& op = ops[id];
    if (op) {
      VerifyFunction rec = *op;
      rec.ProjectRoot = std::string(root);
      if (rec.UpdatedAt.empty()) rec.UpdatedAt = now;
      if (it != local->end()) {
        const VerifyFunction& have = it->second;
        if (!have.UpdatedAt.empty() && !(rec.UpdatedAt > have.UpdatedAt)) continue;
        if (VerifyFunctionContentHash(have) == VerifyFunctionContentHash(rec)) continue;
      }
      writes.push_back({true, std::move(rec)});
    } else if (it != local->end()) {
      deletions.push_back({false, it->second});
    }
  }

  std::vector<Op> all = std::move(writes);
  for (auto& d : deletions) all.push_back(std::move(d));
  for (size_t start = 0; start < all.size(); start += detail::kHydrateChunkSize) {
    if (auto err = ctx.Err()) {
      out.Status = base::Fail(*err);
      return out;
    }
    if (start > 0) {
      if (auto st = base::SleepContext(ctx, detail::kHydrateChunkPause); !st) {
        out.Status = st;
        return out;
      }
    }
    size_t end = std::min(all.size(), start + detail::kHydrateChunkSize);
    std::vector<VerifyFunction> w;
    std::vector<VerifyFunction> d;
    for (size_t i = start; i < end; ++i) (all[i].Write ? w : d).push_back(all[i].Row);
    auto n = detail::writeHydratedChunk(ctx, db, root, w, d);
    if (!n) {
      out.Status = base::Fail(n.error());
      return out;
    }
    out.Changed += *n;
  }
  return out;
}

}  // namespace tessivane::data
